// End to end: the program's exit statuses and messages for its command
// lines, the inputs it refuses, the key options and a few small jobs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/ToolTestSupport.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;

// One run of the program and what it must leave behind. The placeholders are replaced in the
// expected messages as well as in the arguments, so a message can name a path that is known only
// at run time.
struct Case {
    const char* name;
    std::vector<std::string> args;  // "{media}" and "{out}" are replaced
    int status;
    std::vector<std::string> present;  // parts of standard error
    std::vector<std::string> absent;
    std::string environment = "";
};

// Replaces every occurrence of both placeholders, {media} first.
std::string Expand(std::string text, const std::string& media, const std::string& out)
{
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{media}", media}, {"{out}", out}}) {
        // The search resumes behind the inserted value, so a value that contains its own
        // placeholder cannot loop forever. With out = /tmp/case0, "{out}/o.mp4" becomes
        // "/tmp/case0/o.mp4" and the search goes on at position 10.
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
            text.replace(at, key.size(), value);
        }
    }
    return text;
}

// Runs each case in an output directory of its own and checks the status,
// the messages, and that a failed run leaves no output behind.
void RunCases(const std::vector<Case>& cases, const std::string& media, bool failuresWriteNothing = true)
{
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A directory for each case keeps the emptiness check below from seeing another case's
        // files. The numbers start at 0 again with each call, so a test that calls this twice in
        // one scratch directory would mix them.
        const std::string out = ScratchDir() + "/case" + std::to_string(serial++);
        fs::create_directories(out);
        std::vector<std::string> args;
        for (const auto& arg : c.args) {
            args.push_back(Expand(arg, media, out));
        }
        const RunResult run = RunMarkwelder(args, c.environment);
        // EXPECT rather than ASSERT, so that one wrong case does not keep the remaining ones from
        // running.
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.out, "") << "nothing goes to standard output";
        for (const auto& part : c.present) {
            EXPECT_NE(run.err.find(Expand(part, media, out)), std::string::npos) << part << "\n---\n"
                                                                                 << run.err;
        }
        for (const auto& part : c.absent) {
            EXPECT_EQ(run.err.find(Expand(part, media, out)), std::string::npos) << part << "\n---\n"
                                                                                 << run.err;
        }
        // Early exits with status 0, such as the help text, are not covered by this check.
        if (failuresWriteNothing && c.status != 0) {
            EXPECT_TRUE(fs::is_empty(out)) << "a refused job writes no output";
        }
    }
}

// MARKWELDER_PATH has to be a string literal, since it is joined to its neighbours at compile
// time. The usage text repeats the path the program was started by.
const std::string kUsageHead =
    "Markwelder Version=1.2.2\nUsage : " MARKWELDER_PATH " [OPTION] input output\n\n";

// Some of these exits report status 0 although no job was done, so the messages are what tells
// them apart. The order of the checks shows as well: the same unreadable input gives 41 when the
// output directory exists but 43 when that directory's parent is missing. The refused seed,
// 2147483647, is one above the largest allowed, and its digits must not be repeated in the
// message.
TEST(CommandLine, UsageTextAndEarlyExits)
{
    const std::vector<Case> cases = {
        {"no arguments", {}, 0, {"you must enter input file name \n\n" + kUsageHead}, {}},
        {"single positional name is never the output",
         {"-i", "in.mp4", "out.mp4"},
         0,
         {"you must enter output file name \n\n" + kUsageHead},
         {}},
        {"help",
         {"--help"},
         0,
         {kUsageHead, " -h  --help                   display this help and exit\n\n"},
         {"seed"}},
        {"unknown option stops with the usage text",
         {"--bogus", "-h"},
         2,
         {MARKWELDER_PATH ": unrecognized option '--bogus'\n" + kUsageHead},
         {}},
        {"unreadable input",
         {"/nonexistent/in.mp4", "{out}/o.mp4"},
         41,
         {"can't access, /nonexistent/in.mp4\n"},
         {}},
        {"output directory whose parent is missing",
         {"/nonexistent/in.mp4", "{out}/a/b/o.mp4"},
         43,
         {"!!! ERROR !!! can't access output dir: {out}/a/b, {out}/a/b/o.mp4\n"},
         {}},
        {"rejected letter box",
         {"--letter_box", "1:2:3", "in.mp4", "o.mp4"},
         0,
         {"\ninvalid '--letter_box'\n"},
         {}},
        {"seed the generator cannot use",
         {"--seed0", "2147483647", "--seed1", "3", "in.mp4", "{out}/o.mp4"},
         44,
         {"!!! ERROR !!! seeds must be from 1 to 2147483646\n"},
         {"2147483647\n"}},
    };
    // No case here uses {media}, so no clips have to be made.
    RunCases(cases, "");
}

// Holds clips that the tests of this fixture share. They only read them; a test that needs another
// name or a file at risk copies the clip to its scratch directory first.
class CommandLineMedia : public testing::Test {
protected:
    // GoogleTest calls this once before the fixture's first test, not once per test, which is why
    // the path is static.
    static void SetUpTestSuite()
    {
        s_media = SharedMediaDir("cli-media", [](const std::string& d) {
            // The trailing space matters, as further options are appended directly.
            const std::string src = "-f lavfi -i testsrc2=size=160x90:rate=25 ";
            const std::string audio = "-f lavfi -i sine=sample_rate=48000 ";
            // The temporary stream is closed at the end of the statement, so the file is complete
            // before anything reads it. The address is the local machine's, so even a program that
            // followed the playlist would not leave it.
            std::ofstream(d + "/playlist.mp4") << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n"
                                                  "http://127.0.0.1:9/segment.ts\n#EXT-X-ENDLIST\n";
            // The steps are joined by &&, so the first failure ends the chain and is what the
            // callback returns. Later tests rely on the lengths: 10 frames at 25 per second are
            // the 0.4 s to which the sound is cut, and 0.48 s gives 12 frames in each of the two
            // video streams. The raw streams a.h264 and b.h264 must exist before cat joins them,
            // and the joined one before it is put into MP4.
            return Ffmpeg(src + audio + "-frames:v 10 -t 0.4 -c:v libx264 -pix_fmt yuv420p -c:a aac " +
                          ShellQuote(d + "/tiny.mp4")) &&
                   Ffmpeg(src + "-frames:v 5 -c:v libx264 -pix_fmt yuv444p10le " +
                          ShellQuote(d + "/deep444.mp4")) &&
                   Ffmpeg(src + "-frames:v 5 -c:v libx264rgb " + ShellQuote(d + "/rgb.mp4")) &&
                   Ffmpeg(src +
                          "-f lavfi -i testsrc2=size=128x96:rate=25 -map 0 -map 1 -frames:v 5 -c:v libx264 " +
                          ShellQuote(d + "/twosizes.mp4")) &&
                   Ffmpeg(src +
                          "-f lavfi -i testsrc=size=160x90:rate=25 -map 0 -map 1 -t 0.48 -c:v libx264 "
                          "-pix_fmt yuv420p " +
                          ShellQuote(d + "/twovideos.mp4")) &&
                   Ffmpeg(audio + "-t 0.5 -c:a aac " + ShellQuote(d + "/audio.mp4")) &&
                   // A size change inside one H.264 stream: two raw streams
                   // joined, then put into MP4 as they are.
                   Ffmpeg(src + "-frames:v 8 -c:v libx264 -bf 0 " + ShellQuote(d + "/a.h264")) &&
                   Ffmpeg("-f lavfi -i testsrc2=size=128x96:rate=25 -frames:v 8 -c:v libx264 -bf 0 " +
                          ShellQuote(d + "/b.h264")) &&
                   RunCommand("cat " + ShellQuote(d + "/a.h264") + " " + ShellQuote(d + "/b.h264") + " > " +
                              ShellQuote(d + "/ab.h264"))
                           .status == 0 &&
                   Ffmpeg("-r 25 -i " + ShellQuote(d + "/ab.h264") + " -c copy " +
                          ShellQuote(d + "/resize.mp4"));
        });
        // An empty path means the clips could not be made, and the tests would then fail for
        // reasons of their own.
        ASSERT_FALSE(s_media.empty());
    }
    static std::string s_media;
};
std::string CommandLineMedia::s_media;

// Every case ends with status 30, so the message shows which check refused the job. Cases about
// the input's name or the log level use an output that fails anyway, which keeps them short.
TEST_F(CommandLineMedia, RefusedJobsAndTheirMessages)
{
    const std::string same = "!!! ERROR !!! infile/outfile is same: ";
    // The same clip under two names: the content is equal, so a different outcome can come only
    // from the name.
    const std::string upperCase = ScratchDir() + "/tiny.MP4";
    const std::string noDot = ScratchDir() + "/tiny_mp4";
    fs::copy_file(s_media + "/tiny.mp4", upperCase);
    fs::copy_file(s_media + "/tiny.mp4", noDot);
    // An output o.xyz shows up as o_0.xyz in the messages, because the program puts the output's
    // number before the extension. The three log level cases belong together: the environment's
    // DEBUG brings FFmpeg's message out, an empty option takes it away again, and a lower-case
    // level does not bring it out.
    const std::vector<Case> cases = {
        {"output name is the input name",
         {"{media}/tiny.mp4", "{media}/tiny.mp4"},
         30,
         {same + "{media}/tiny.mp4\n"},
         {"##finalize\n##"}},
        {"output name without a dot",
         {"{media}/tiny.mp4", "{out}/noext"},
         30,
         {"!!! ERROR !!! invalid input file name: {out}/noext\n##finalize\n"},
         {"WARNNING"}},
        {"upper-case MP4 draws the warning",
         {upperCase, "{out}/noext"},
         30,
         {"!!! WARNNING !!! currently, only mp4 files are officially supported.\n\n"},
         {}},
        {"name ending in mp4 without a dot",
         {noDot, "{out}/noext"},
         30,
         {"invalid input file name"},
         {"WARNNING"}},
        {"extension no muxer knows",
         {"{media}/tiny.mp4", "{out}/o.xyz"},
         30,
         {"!!! ERROR !!! alloc output context fail, outfile={out}/o_0.xyz\n",
          "!!! ERROR !!! ## open output file fail, step1\n"},
         {}},
        {"output directory is a regular file",
         {"{media}/tiny.mp4", "{media}/audio.mp4/o.mp4"},
         30,
         {"!!! ERROR !!! can't open outputfile: {media}/audio.mp4/o_0.mp4 :",
          "!!! ERROR !!! ## open output file fail, step1\n"},
         {}},
        {"ten-bit 4:4:4 video",
         {"{media}/deep444.mp4", "{out}/o.mp4"},
         30,
         {"!!! ERROR !!! stream(0) pixel format(yuv444p10le) is not supported, only 8-bit planar YUV and 10- "
          "or "
          "12-bit 4:2:0 or 4:2:2 planar YUV video can be marked\n",
          "!!! ERROR !!! ## open input file fail\n"},
         {}},
        {"planar RGB video",
         {"{media}/rgb.mp4", "{out}/o.mp4"},
         30,
         {"pixel format(gbrp) is not supported"},
         {}},
        {"video streams of two sizes",
         {"{media}/twosizes.mp4", "{out}/o.mp4"},
         30,
         {"!!! ERROR !!! stream(1) differs from the first video stream in size, format or frame rate, not "
          "supported\n"},
         {}},
        {"playlist disguised as MP4 reaches no network",
         {"{media}/playlist.mp4", "{out}/o.mp4"},
         30,
         {"not on whitelist 'file'", "!!! ERROR !!! ## open input file fail\n"},
         {}},
        {"log level from the environment",
         {"{media}/tiny.mp4", "{out}/o.xyz"},
         30,
         {"Before avformat_find_stream_info"},
         {},
         "QUOR_FFMPEG_DEBUG_LEVEL=DEBUG"},
        {"empty --ffmpeg_log removes the environment's level",
         {"--ffmpeg_log=", "{media}/tiny.mp4", "{out}/o.xyz"},
         30,
         {},
         {"Before avformat_find_stream_info"},
         "QUOR_FFMPEG_DEBUG_LEVEL=DEBUG"},
        {"level names are case-sensitive",
         {"--ffmpeg_log", "debug", "{media}/tiny.mp4", "{out}/o.xyz"},
         30,
         {},
         {"Before avformat_find_stream_info"}},
    };
    RunCases(cases, s_media);
}

// Compares files rather than spellings: the input must be recognised directly, through a detour in
// the path and through a symbolic link.
TEST_F(CommandLineMedia, OutputNeverOverwritesTheInput)
{
    const std::string dir = ScratchDir() + "/overwrite";
    fs::create_directories(dir + "/sub");
    // The input already carries the suffix _0, so asking for film.mp4 makes the first output fall
    // on it.
    fs::copy_file(s_media + "/tiny.mp4", dir + "/film_0.mp4");
    // Asking for alias.mp4 makes the second output alias_1.mp4, which leads to the input, while
    // the first output has a harmless name.
    fs::create_symlink(dir + "/film_0.mp4", dir + "/alias_1.mp4");
    // Read before the first run, so that later comparisons are with the untouched bytes.
    const auto original = ReadFile(dir + "/film_0.mp4");
    struct Row {
        const char* name;
        std::string output;
    };
    const std::vector<Row> rows = {
        {"output 0 is the input", dir + "/film.mp4"},
        {"output 0 is the input by another path", dir + "/sub/../film.mp4"},
        {"output 1 is a link to the input", dir + "/alias.mp4"},
    };
    for (const auto& row : rows) {
        const RunResult run = RunMarkwelder({dir + "/film_0.mp4", row.output});
        EXPECT_EQ(run.status, 30) << row.name << "\n" << run.err;
        // The message names the input as it was given, whichever spelling the output used.
        EXPECT_NE(run.err.find("!!! ERROR !!! infile/outfile is same: " + dir + "/film_0.mp4\n"),
                  std::string::npos)
            << row.name << "\n"
            << run.err;
        EXPECT_EQ(ReadFile(dir + "/film_0.mp4"), original) << row.name;
    }
    // The other output of each pair must not remain either: film_1.mp4 for the first two rows,
    // alias_0.mp4 for the third.
    EXPECT_FALSE(fs::exists(dir + "/film_1.mp4"));
    EXPECT_FALSE(fs::exists(dir + "/alias_0.mp4"));
}

// Status 30 in the first two cases means that the seeds were accepted and the job failed later, at
// the output; 44 means that the seeds themselves were refused. Standard error is searched for the
// digits, and RunCases requires standard output to be empty, so an accepted seed may not appear in
// either.
TEST_F(CommandLineMedia, KeyIsTakenButNeverShown)
{
    const std::string key = ScratchDir() + "/keyfile";
    // One seed per line; the stream is a temporary, so the file is written out before the program
    // starts.
    std::ofstream(key) << "123456789\n987654321\n";
    // Holds a valid first seed and no second one. The message may name this file but not repeat
    // the seed in it.
    const std::string badKey = ScratchDir() + "/badkey";
    std::ofstream(badKey) << "123456789\n";
    // Each run stops at the output (.xyz), after both embedders were set up.
    const std::vector<Case> cases = {
        {"seeds on the command line",
         {"--seed0", "123456789", "--seed1", "987654321", "{media}/tiny.mp4", "{out}/o.xyz"},
         30,
         {"use custom seed"},
         {"123456789", "987654321"}},
        {"seeds from the key file",
         {"--seed-file", key, "{media}/tiny.mp4", "{out}/o.xyz"},
         30,
         {"use custom seed"},
         {"123456789", "987654321"}},
        {"one seed only is refused",
         {"--seed0", "7", "{media}/tiny.mp4", "{out}/o.mp4"},
         44,
         {"!!! ERROR !!! --seed0 and --seed1 must be given together\n"},
         {"use custom seed"}},
        {"negative seed is refused",
         {"--seed0", "-3", "--seed1", "4", "{media}/tiny.mp4", "{out}/o.mp4"},
         44,
         {"!!! ERROR !!! seeds must be from 1 to 2147483646\n"},
         {"use custom seed"}},
        {"key file with one seed",
         {"--seed-file", badKey, "{media}/tiny.mp4", "{out}/o.mp4"},
         44,
         {"!!! ERROR !!! seed file must hold two seeds from 1 to 2147483646: " + badKey + "\n"},
         {"123456789"}},
    };
    RunCases(cases, s_media);
}

// Complete jobs, each with an output directory of its own. Where later steps read the written
// files the status is checked with ASSERT, since they would make no sense after a failed run.
TEST_F(CommandLineMedia, SmallJobs)
{
    // A missing output directory is created, and a name ending in '/' takes
    // the input's base name.
    const std::string made = ScratchDir() + "/newdir";
    RunResult run = RunMarkwelder({"--letter_box=4:4:0:0", s_media + "/tiny.mp4", made + "/"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::is_directory(made));
    // Both outputs must keep all 10 frames of the clip.
    EXPECT_EQ(CountDecodedFrames(made + "/tiny_0.mp4"), 10);
    EXPECT_EQ(CountDecodedFrames(made + "/tiny_1.mp4"), 10);
    EXPECT_NE(run.err.find("forensic mark embedding success\n"), std::string::npos);

    // The NVIDIA codecs are asked for; where FFmpeg has them but the machine
    // cannot run them (no GPU here), FFmpeg's defaults take over. libx264
    // has no named profiles, so only the NVENC attempts set one.
    const std::string hardware = ScratchDir() + "/hardware";
    run = RunMarkwelder({"-n", "-c", s_media + "/tiny.mp4", hardware + "/h.mp4"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("decoder(name=h264, "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("encoder(name=libx264, "), std::string::npos) << run.err;
    // Captures `run` by reference, so it searches the messages of the most recent run; it has to
    // be used before `run` is assigned again.
    const auto count = [&](const std::string& part) {
        size_t n = 0;
        for (size_t at = run.err.find(part); at != std::string::npos; at = run.err.find(part, at + 1)) {
            ++n;
        }
        return n;
    };
    // Not compared with a fixed number, because it depends on the machine's FFmpeg: it is 0 where
    // h264_nvenc is not built in. The number of profile messages has to match it in either case.
    const size_t nvencAttempts =
        count("!!! WARNNING !!! h264_nvenc is not usable here, using the default encoder\n");
    EXPECT_EQ(count("SET H264 profile"), nvencAttempts) << run.err;
    // One encoder for each of the two outputs.
    EXPECT_EQ(count("encoder(name=libx264, "), 2u) << run.err;
    EXPECT_EQ(count("TODO H264 constraint_set flags"), 0u) << "High profile has no flags";
    EXPECT_EQ(CountDecodedFrames(hardware + "/h_1.mp4"), 10);

    // Two video streams of one size and rate: each is marked, encoded and
    // paired on its own, in both outputs.
    const std::string two = ScratchDir() + "/two";
    run = RunMarkwelder({s_media + "/twovideos.mp4", two + "/t.mp4"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Two streams of 12 frames make 24 packets in each output.
    EXPECT_NE(run.err.find("wcount=(24, 24)"), std::string::npos) << run.err;
    const auto packets0 = ReadPackets(two + "/t_0.mp4");
    const auto packets1 = ReadPackets(two + "/t_1.mp4");
    // The sizes are settled first because the loop indexes both lists with one counter.
    ASSERT_EQ(packets0.size(), 24u);
    ASSERT_EQ(packets1.size(), 24u);
    // The outputs have to agree packet by packet in stream, time and size, while the contents are
    // not compared.
    for (size_t k = 0; k < packets0.size(); ++k) {
        EXPECT_EQ(packets0[k].stream, packets1[k].stream) << k;
        EXPECT_EQ(packets0[k].pts, packets1[k].pts) << k;
        EXPECT_EQ(packets0[k].data.size(), packets1[k].data.size()) << k;
    }

    // Audio only: copied to both outputs, no video encoded or drained.
    const std::string audio = ScratchDir() + "/audio";
    run = RunMarkwelder({s_media + "/audio.mp4", audio + "/a.mp4"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("ecount=(0, 0), wcount=(0, 0), wsize=(0, 0), flush=0\n"), std::string::npos)
        << run.err;
    // Taken straight from the input, so the comparison shows that the sound was copied and not
    // encoded again.
    const auto input = PacketsOfType(ReadPackets(s_media + "/audio.mp4"), AVMEDIA_TYPE_AUDIO);
    for (const std::string& output : {audio + "/a_0.mp4", audio + "/a_1.mp4"}) {
        const auto copied = ReadPackets(output);
        // Has to hold before the loop, which runs over the input's packets and indexes the copy
        // with the same k.
        ASSERT_EQ(copied.size(), input.size()) << output;
        for (size_t k = 0; k < input.size(); ++k) {
            EXPECT_EQ(copied[k].data, input[k].data) << output << " packet " << k;
        }
    }

    // A size change inside the stream ends the job with 53; what was written
    // stays a complete, readable file.
    const std::string resized = ScratchDir() + "/resized";
    run = RunMarkwelder({s_media + "/resize.mp4", resized + "/r.mp4"});
    // EXPECT, because the files are worth checking even when the status is wrong: this job is
    // meant to fail and still leave output.
    EXPECT_EQ(run.status, 53) << run.err;
    EXPECT_NE(
        run.err.find("!!! ERROR !!! decoded frame (128x96 yuv420p) differs from the job's video (160x90 "
                     "yuv420p), not supported\n"),
        std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("forensic mark embedding fail, 53\n"), std::string::npos);
    for (const std::string& output : {resized + "/r_0.mp4", resized + "/r_1.mp4"}) {
        // The clip has 8 frames of 160x90 followed by 8 of 128x96. All 8 from before the change
        // must be in both files, so frames still held by the encoder may not be lost when the job
        // stops.
        EXPECT_EQ(CountDecodedFrames(output), 8) << output;
    }
}

}  // namespace
}  // namespace quor::test
