// markdetect's own functions: option values, the candidates file and the
// conversion of high-bit-depth luma to 8 bits.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "Candidates.h"
#include "DetectOptions.h"
#include "LumaPlane.h"

namespace quor {
namespace {

// Runs tables of inputs through the option parsers, the candidates file reader, the placement
// counts and the luma conversion, and compares the results with those written in each row. Parsed
// values are compared only for accepted input; refused input is judged by the return value or
// status and, in some tests, also by the error text or by outputs that kept their starting values.
// Output variables are made anew inside the row loops, so one row cannot colour the next. The
// candidates file is the exception: one path, rewritten for each row and deleted at the end.
TEST(DetectOptions, CandidateRanges)
{
    struct Row {
        const char* text;
        bool ok;
        // Compared only when ok is true; the zeros in refused rows are fillers.
        uint64_t first, last;
    };
    // Both ends belong to the range, so 7-7 is a range of one. The largest 64-bit value is
    // accepted and the number after it refused, which catches a parser that lets the sum wrap
    // round to 0. Signs, a leading zero, a missing end and a third number are refused too.
    const Row rows[] = {
        {"0-999999", true, 0, 999999},
        {"7-7", true, 7, 7},
        {"0-18446744073709551615", true, 0, UINT64_MAX},
        {"9-1", false, 0, 0},
        {"01-5", false, 0, 0},
        {"-5", false, 0, 0},
        {"5-", false, 0, 0},
        {"1-2-3", false, 0, 0},
        {"+1-2", false, 0, 0},
        {"0-18446744073709551616", false, 0, 0},
        {"a-b", false, 0, 0},
    };
    for (const Row& row : rows) {
        // No row holds 42, so a parser that stores the first number before it refuses the second,
        // as it might for 9-1, is noticed below.
        uint64_t first = 42;
        uint64_t last = 42;
        EXPECT_EQ(parse_candidate_range(row.text, first, last), row.ok) << row.text;
        if (row.ok) {
            EXPECT_EQ(first, row.first) << row.text;
            EXPECT_EQ(last, row.last) << row.text;
        } else {
            EXPECT_EQ(first, 42u) << "unchanged on refusal: " << row.text;
        }
    }
}

TEST(DetectOptions, FrameRates)
{
    struct Row {
        const char* text;
        bool ok;
        double rate;
    };
    // A rate is a decimal number or a fraction. 30000/1001 is about 29.97003 and must not be
    // folded into 29.97, which has its own row. A zero denominator, trailing letters, nan and 1e9
    // must be refused, not passed on as a rate.
    const Row rows[] = {
        {"30", true, 30},    {"29.97", true, 29.97}, {"30000/1001", true, 30000.0 / 1001},
        {"0", false, 0},     {"-25", false, 0},      {"25/0", false, 0},
        {"25fps", false, 0}, {"nan", false, 0},      {"1e9", false, 0},
        {"", false, 0},
    };
    for (const Row& row : rows) {
        double rate = -1;
        EXPECT_EQ(parse_frame_rate(row.text, rate), row.ok) << row.text;
        if (row.ok) {
            // Allows a few units in the last place, enough for a different order of arithmetic but
            // far too little to take 29.97 for 30000/1001.
            EXPECT_DOUBLE_EQ(rate, row.rate) << row.text;
        }
    }
}

TEST(DetectOptions, ValuesAndPairing)
{
    struct Row {
        std::vector<std::string> args;
        bool run;
        DetectStatus status;
    };
    // The status tells the kinds of refusal apart: malformed values and options that do not go
    // together give Usage, a reversed or too large range BadCandidates, a bad or half-given seed
    // pair BadKey. A session key needs exactly one source of candidates, and a session function
    // needs the key. The range 0-18446744073709551615 holds 2^64 ids, a count that wraps to 0 in
    // 64 bits, so a limit tested on last - first + 1 alone would let it through.
    const Row rows[] = {
        {{"copy.mp4"}, true, DetectStatus::Ok},
        {{"--json", "--progress", "--threads", "4", "--eps", "1e-9", "--offset", "-7.3", "copy.mp4"},
         true,
         DetectStatus::Ok},
        {{}, false, DetectStatus::Usage},
        {{"a.mp4", "b.mp4"}, false, DetectStatus::Usage},
        {{"--threads", "2.5", "copy.mp4"}, false, DetectStatus::Usage},
        {{"--eps", "1", "copy.mp4"}, false, DetectStatus::Usage},
        {{"--offset", "x", "copy.mp4"}, false, DetectStatus::Usage},
        {{"--candidate-range", "0-9", "copy.mp4"}, false, DetectStatus::Usage},
        {{"--session-key", "k", "copy.mp4"}, false, DetectStatus::Usage},
        {{"--session-key", "k", "--candidates", "c", "--candidate-range", "0-9", "copy.mp4"},
         false,
         DetectStatus::Usage},
        {{"--session-key", "k", "--candidate-range", "9-0", "copy.mp4"}, false, DetectStatus::BadCandidates},
        {{"--session-function", "f.json", "copy.mp4"}, false, DetectStatus::Usage},
        {{"--session-key", "k", "--session-function", "f.json", "--candidate-range", "0-9", "copy.mp4"},
         true,
         DetectStatus::Ok},
        // At most 10^9 candidates in a range, which one run scores in minutes.
        {{"--session-key", "k", "--candidate-range", "1-1000000000", "copy.mp4"}, true, DetectStatus::Ok},
        {{"--session-key", "k", "--candidate-range", "1-1000000001", "copy.mp4"},
         false,
         DetectStatus::BadCandidates},
        {{"--session-key", "k", "--candidate-range", "0-18446744073709551615", "copy.mp4"},
         false,
         DetectStatus::BadCandidates},
        {{"--seed0", "5", "--seed1", "2147483647", "copy.mp4"}, false, DetectStatus::BadKey},
        {{"--seed0", "5", "--seed1", "0", "copy.mp4"}, false, DetectStatus::BadKey},
        {{"--seed0", "7", "copy.mp4"}, false, DetectStatus::BadKey},
        {{"--seed0", "12abc", "--seed1", "34", "copy.mp4"}, false, DetectStatus::BadKey},
        {{"--seed0", "-5", "copy.mp4"}, false, DetectStatus::BadKey},
        {{"--no-such-option", "copy.mp4"}, false, DetectStatus::Usage},
        {{"--source-duration", "1:30:00", "copy.mp4"}, true, DetectStatus::Ok},
        {{"--source-duration", "0", "copy.mp4"}, false, DetectStatus::Usage},
    };
    for (const Row& row : rows) {
        std::vector<std::string> words = {"markdetect"};
        words.insert(words.end(), row.args.begin(), row.args.end());
        // The parser takes pointers to writable characters, as main gets them. They point into the
        // strings of words, so words must be complete before this loop and stay unchanged until
        // the parse is over: a push_back could move the strings and leave the pointers dangling.
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        // The closing null that main's argv has too; the count passed below is words.size(), which
        // leaves it out.
        argv.push_back(nullptr);
        // Made new for each row, so that a session key or seed left from an earlier row cannot
        // complete a pair in this one.
        DetectOptions options;
        // Both captures end before the first expectation, because googletest prints failures to
        // stdout and they would be swallowed otherwise. What was printed to stdout is dropped;
        // stderr is kept, since the parser must hand its reason back in the message and print
        // nothing there.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const DetectOutcome outcome =
            parse_detect_command_line(static_cast<int>(words.size()), argv.data(), options);
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string line = testing::PrintToString(row.args);
        EXPECT_EQ(outcome.run, row.run) << line << err;
        EXPECT_EQ(outcome.status, row.status) << line << err;
        EXPECT_TRUE(err.empty()) << "the entry function prints the reason: " << err;
        // A run that stops must say why, whatever its status.
        if (!row.run) {
            EXPECT_FALSE(outcome.message.empty()) << line;
            EXPECT_EQ(outcome.message.find('\n'), std::string::npos) << "one line: " << outcome.message;
        }
    }
}

TEST(DetectOptions, SeedsAsMarkwelderTakesThem)
{
    // Separate strings give each argument a writable buffer, which a string literal would not.
    std::string a0 = "markdetect", a1 = "--seed0", a2 = "12", a3 = "--seed1", a4 = "34", a5 = "copy.mp4";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data(), nullptr};
    DetectOptions options;
    // Six arguments, the closing null not counted. A refusal ends the test here, since the options
    // would then say nothing about the seeds.
    ASSERT_TRUE(parse_detect_command_line(6, argv, options).run);
    EXPECT_EQ(options.seed0, 12);
    EXPECT_EQ(options.seed1, 34);
    EXPECT_EQ(options.suspectPath, "copy.mp4");
}

TEST(DetectOptions, Durations)
{
    struct Row {
        const char* text;
        bool ok;
        double seconds;
    };
    // Two forms are accepted: plain seconds, or hours:minutes:seconds with two digits each for
    // minutes and seconds, both below 60, and an optional fraction. So 2:00:00.5 is 2 * 3600 + 0.5
    // = 7200.5. Hours go up to 1000, which is 3600000 s; 1001 is refused. Two fields, as in 1:00,
    // are refused, as they could be read as minutes or as hours. Zero is refused in either form.
    const Row rows[] = {
        {"2700", true, 2700},
        {"95.5", true, 95.5},
        {"1:30:00", true, 5400},
        {"0:05:25", true, 325},
        {"2:00:00.5", true, 7200.5},
        {"1000:00:00", true, 3600000},
        {"0", false, 0},
        {"-60", false, 0},
        {"0:00:00", false, 0},
        {"1:60:00", false, 0},
        {"1:00:60", false, 0},
        {"1:5:00", false, 0},
        {"1:00", false, 0},
        {"1:00:0", false, 0},
        {"1:00:00.", false, 0},
        {"1:00:+5", false, 0},
        {"1001:00:00", false, 0},
        {"1:00:00:00", false, 0},
        {"4h", false, 0},
        {"", false, 0},
        {"nan", false, 0},
    };
    for (const Row& row : rows) {
        // No accepted duration is negative, so -1 left in place shows that a refusal wrote
        // nothing.
        double seconds = -1;
        EXPECT_EQ(parse_duration(row.text, seconds), row.ok) << row.text;
        if (row.ok) {
            EXPECT_DOUBLE_EQ(seconds, row.seconds) << row.text;
        } else {
            EXPECT_EQ(seconds, -1) << "unchanged on refusal: " << row.text;
        }
    }
}

// The cycles a copy may come from: at 30 fps a cycle is 7800 frames (260 s);
// the copy's last frame must stay inside the film at each.
TEST(Candidates, CyclePlacementsFitTheFilm)
{
    struct Row {
        const char* name;
        bool aligned;
        bool ambiguous;
        double offset;    // source time of copy time 0
        double lastCopy;  // the copy's last frame, copy time
        double film;      // seconds
        uint64_t count;
    };
    // The count includes the placement as read. With offset 40 and last frame at 100, the copy
    // ends at 140 s of the film; (7200 - 140) / 260 is 27.15, so 27 later cycles fit and the count
    // is 28. In the exact fit the last frame is number 15599; one cycle later it is 23399, the
    // last of 23400. One frame more gives 23400, outside the film. A copy already past the end
    // still counts 1.
    const Row rows[] = {
        {"not ambiguous", true, false, 40, 100, 7200, 1},
        {"not aligned", false, true, 40, 100, 7200, 1},
        {"two hours, last frame at 140 s", true, true, 40, 100, 7200, 28},
        {"last placement ends on the film's last frame", true, true, 0, 7800.0 / 30 * 2 - 1.0 / 30, 3 * 260.0,
         2},
        {"one frame more and it does not fit", true, true, 0, 7800.0 / 30 * 2, 3 * 260.0, 1},
        {"the copy reaches past the film", true, true, 0, 1000, 600, 1},
        {"default four hours", true, true, 40, 100, 4 * 3600.0, 55},
    };
    for (const Row& row : rows) {
        ReadResult reading;
        reading.aligned = row.aligned;
        reading.cycleAmbiguous = row.ambiguous;
        reading.sourceFrameRate = 30;
        reading.offsetSeconds = row.offset;
        const Placements placements = cycle_placements(reading, row.lastCopy, row.film);
        EXPECT_EQ(placements.count, row.count) << row.name;
        // With a single placement there is nothing to step to. The step is counted in segments: a
        // cycle of 260 s holds 130 segments of 2 s.
        if (row.count > 1) {
            EXPECT_EQ(placements.step, 130u) << row.name;
        }
    }
}

// The segment offsets of a copy read without the sync: every whole segment
// later that keeps its last frame inside the film, none for a copy the sync
// placed or one already past the film's end.
TEST(Candidates, SegmentPlacementsFitTheFilm)
{
    struct Row {
        const char* name;
        bool relative;
        double offset;    // the phase: source time of copy time 0
        double lastCopy;  // the copy's last frame, copy time
        double film;      // seconds
        uint64_t count;
    };
    // In the first relative row the copy ends on frame 2039 and the film on 8999: (8999 - 2039) /
    // 60 = 116 shifts, and 117 with the unshifted one. Four hours are 432000 frames, so (431999 -
    // 2039) / 60 = 7166 gives 7167. Frame 8939 has room for exactly one shift, to 8999.
    const Row rows[] = {
        {"placed by its sync", false, 0, 100, 7200, 1},
        // Frames 40 .. 2039 of a 9000-frame film: the last frame moves by 60
        // frames a shift up to 8999.
        {"2000 frames 40 into segment 0, five minutes", true, 40.0 / 30, 1999.0 / 30, 300, 117},
        {"the last shift ends on the film's last frame", true, 0, 8999.0 / 30, 300, 1},
        {"one frame more: none but as read", true, 0, 9000.0 / 30, 300, 1},
        {"the last frame one segment before the end", true, 0, 8939.0 / 30, 300, 2},
        {"default four hours", true, 40.0 / 30, 1999.0 / 30, 4 * 3600.0, 7167},
    };
    for (const Row& row : rows) {
        ReadResult reading;
        reading.relativeIndices = row.relative;
        reading.sourceFrameRate = 30;
        reading.offsetSeconds = row.offset;
        const Placements placements = segment_placements(reading, row.lastCopy, row.film);
        EXPECT_EQ(placements.count, row.count) << row.name;
        // Here a step is one segment, not the 130 of a whole cycle.
        if (row.count > 1) {
            EXPECT_EQ(placements.step, 1u) << row.name;
        }
    }
}

TEST(Candidates, FileRules)
{
    // The process id keeps test runs that share the temporary directory from writing to each
    // other's file.
    const std::string path = testing::TempDir() + "/candidates-" + std::to_string(getpid()) + ".txt";
    struct Row {
        const char* name;
        const char* content;
        bool ok;
        std::vector<std::string> ids;
        // A part of the message to look for, not all of it, so the wording around it can change.
        const char* error;
    };
    // A # starts a comment after an id as well as at the start of a line, blanks around an id are
    // cut, and a repeated id keeps only its first place. Line numbers in errors count from 1. One
    // bad line refuses the whole file, even after good ids, and a file without ids is an error,
    // not an empty list.
    const Row rows[] = {
        {"comments, blank lines, CRLF, spaces and a repeat",
         "# viewers of the premiere\n\nalice\r\n  bob.2  # late\n\talice\n~x_y-z\n",
         true,
         {"alice", "bob.2", "~x_y-z"},
         ""},
        {"an id with a space", "alice\nbob\ncarol smith\n", false, {}, "line 3"},
        {"an id with a slash", "../etc\n", false, {}, "line 1"},
        {"an id of 65 characters",
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n",
         false,
         {},
         "line 1"},
        {"only comments", "# nobody\n\n", false, {}, "no session id"},
    };
    for (const Row& row : rows) {
        // Binary mode keeps the \r\n of the first row as written. The unnamed stream is closed at
        // the end of this statement, so the content is on file before the reader opens it, and
        // opening it again cuts off the previous row's content.
        std::ofstream(path, std::ios::binary) << row.content;
        std::vector<std::string> ids;
        std::string error;
        EXPECT_EQ(read_candidates_file(path, ids, error), row.ok) << row.name << ": " << error;
        if (row.ok) {
            EXPECT_EQ(ids, row.ids) << row.name;
        } else {
            EXPECT_NE(error.find(row.error), std::string::npos) << row.name << ": " << error;
        }
    }
    std::vector<std::string> ids;
    std::string error;
    // A directory can be opened for reading on Linux and fails only at the first read, so checking
    // the open alone would not be enough.
    EXPECT_FALSE(read_candidates_file(testing::TempDir(), ids, error)) << "a directory";
    EXPECT_FALSE(read_candidates_file(path + ".missing", ids, error));
    unlink(path.c_str());
}

TEST(LumaPlane, HighBitDepthSamplesRoundToEightBits)
{
    struct Row {
        const char* name;
        int depth;
        int shift;
        bool bigEndian;
        std::vector<unsigned> samples;
        std::vector<uint8_t> expected;
    };
    // Samples are rounded to nearest and capped at 255. With 10 bits, 1 gives (1 + 2) / 4 = 0 and
    // 2 gives 1; 1022 gives 1024 / 4 = 256, which without the cap would wrap to 0 in a byte. With
    // 16 bits the half is 128, so 127 gives 0 and 128 gives 1.
    const Row rows[] = {
        {"10-bit little-endian",
         10,
         0,
         false,
         {0, 1, 2, 3, 64, 940, 1021, 1022, 1023},
         {0, 0, 1, 1, 16, 235, 255, 255, 255}},
        {"10-bit big-endian", 10, 0, true, {0, 2, 513, 1023}, {0, 1, 128, 255}},
        {"12-bit", 12, 0, false, {7, 8, 4080, 4095}, {0, 1, 255, 255}},
        {"10 bits in the high bits of the word (p010)", 10, 6, false, {2, 3, 512, 1023}, {1, 1, 128, 255}},
        {"16-bit", 16, 0, false, {127, 128, 65535}, {0, 1, 255}},
    };
    for (const Row& row : rows) {
        std::vector<uint8_t> words;
        for (const unsigned sample : row.samples) {
            const unsigned word = sample << row.shift;
            // The two bytes are split and ordered by hand, so the test data does not depend on the
            // byte order of the machine.
            const uint8_t lo = static_cast<uint8_t>(word & 255);
            const uint8_t hi = static_cast<uint8_t>(word >> 8);
            words.push_back(row.bigEndian ? hi : lo);
            words.push_back(row.bigEndian ? lo : hi);
        }
        // Bits outside the sample (p010's low bits) must not leak in.
        if (row.shift > 0) {
            // Sets the unused low bits in the first byte of each word, which is the low byte only
            // in little-endian data; the one shifted row is little-endian. A big-endian shifted
            // row would need the second byte instead.
            for (size_t k = 0; k < words.size(); k += 2) {
                words[k] |= static_cast<uint8_t>((1u << row.shift) - 1);
            }
        }
        // No row expects 77, so an output byte that was never written shows up in the comparison.
        std::vector<uint8_t> out(row.samples.size(), 77);
        to_8bit_luma(words.data(), static_cast<int>(row.samples.size()), row.depth, row.shift, row.bigEndian,
                     out.data());
        EXPECT_EQ(out, row.expected) << row.name;
    }
}

}  // namespace
}  // namespace quor
