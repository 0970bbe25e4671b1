// markdetect end to end: markwelder marks a generated 320x180 clip once (the
// clip the whole-chain test marks too, made once for both); the copies are
// spliced from its two outputs with ffmpeg's concat demuxer
// (whole 60-frame GOPs, segment N from the output a session's sequence
// names), transformed with ffmpeg or two of them averaged frame by frame;
// markdetect reads them back and its JSON report is checked against the
// sequences that made them.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "markwel/SessionSequence.h"
#include "support/ToolTestSupport.h"

namespace quor::test {
namespace {

using nlohmann::json;

constexpr int kClipFrames = 5400;  // segments 0 .. 89: payload 20 .. 89
static_assert(kMarkedClipFrames >= kClipFrames, "the shared marked clip is too short");
constexpr int kShortFrames = 1800;  // segments 0 .. 29: payload 20 .. 29
constexpr int kFps = 30;
constexpr int64_t kFirstPayload = 20;
constexpr const char* kPayloadOffset = "40";  // source time of the payload-only copies' first frame
constexpr const char* kSessionKey = "5c0ffee05eed5e55105c0ffee05eed5e55105c0ffee05eed5e55105c0ffee0aa";
constexpr const char* kSession = "4711";
// Two sessions of the candidates file; the splice takes segments where their
// sequences agree from either and alternates between them where they differ.
constexpr const char* kSpliceA = "viewer-2";
constexpr const char* kSpliceB = "viewer-4";

bool IsPayload(int64_t n)
{
    return n >= 2 && (n - 2) % 130 >= 18;
}

SessionSequence& Sequence()
{
    static SessionSequence* sequence = [] {
        SessionSequence::Key key{};
        SessionSequence::parseKey(kSessionKey, key);
        return new SessionSequence(key);
    }();
    return *sequence;
}

// The same key's sequences of a title packaged with the biased code for
// four colluders.
constexpr int kColluders = 4;
BiasedSessionSequence& BiasedSequence()
{
    static BiasedSessionSequence* sequence = [] {
        SessionSequence::Key key{};
        SessionSequence::parseKey(kSessionKey, key);
        return new BiasedSessionSequence(key, kColluders);
    }();
    return *sequence;
}

// The symbol of every segment of a copy made for one session (of a title
// of the biased code: BiasedSymbols).
std::map<int64_t, int> SessionSymbols(const std::string& session, int frames)
{
    std::map<int64_t, int> symbols;
    for (int64_t n = 0; n < frames / 60; ++n) {
        symbols[n] = IsPayload(n) ? Sequence().bit(session, static_cast<uint64_t>(n)) : 0;
    }
    return symbols;
}

std::map<int64_t, int> BiasedSymbols(const std::string& session, int frames)
{
    std::map<int64_t, int> symbols;
    for (int64_t n = 0; n < frames / 60; ++n) {
        symbols[n] = IsPayload(n) ? BiasedSequence().bit(session, static_cast<uint64_t>(n)) : 0;
    }
    return symbols;
}

std::map<int64_t, int> SpliceSymbols(int frames)
{
    std::map<int64_t, int> symbols;
    int turn = 0;
    for (int64_t n = 0; n < frames / 60; ++n) {
        const int a = IsPayload(n) ? Sequence().bit(kSpliceA, static_cast<uint64_t>(n)) : 0;
        const int b = IsPayload(n) ? Sequence().bit(kSpliceB, static_cast<uint64_t>(n)) : 0;
        symbols[n] = a == b ? a : (turn++ % 2 == 0 ? a : b);
    }
    return symbols;
}

// Whole GOPs of the two outputs, segment n from output symbols[n], from
// segment `first` on.
bool Splice(const std::string& dir, const std::map<int64_t, int>& symbols, int64_t first,
            const std::string& path)
{
    const std::string list = path + ".txt";
    std::ofstream out(list);
    for (const auto& [n, symbol] : symbols) {
        if (n < first) {
            continue;
        }
        out << "file '" << dir << "/out/clip_" << symbol << ".mp4'\ninpoint " << 2 * n << "\noutpoint "
            << 2 * (n + 1) << "\n";
    }
    out.close();
    return Ffmpeg("-f concat -safe 0 -i " + ShellQuote(list) + " -map 0:v -c copy " + ShellQuote(path));
}

const std::string& Media()
{
    static const std::string dir = SharedMediaDir("detect-media", [](const std::string& d) {
        const std::string reencode = " -c:v libx264 -preset ultrafast -crf 12 ";
        // clip.mp4 and its outputs out/clip_0.mp4 and out/clip_1.mp4 are the
        // shared marked clip's (320x180 at 30 fps, with audio).
        const std::string clip = MarkedClipDir();
        bool ok = !clip.empty();
        if (ok) {
            std::error_code error;
            std::filesystem::create_directories(d + "/out", error);
            std::filesystem::create_symlink(clip + "/clip.mp4", d + "/clip.mp4", error);
            for (const char* output : {"/clip_0.mp4", "/clip_1.mp4"}) {
                if (!error) {
                    std::filesystem::create_symlink(clip + "/marked" + output, d + "/out" + output, error);
                }
            }
            ok = !error;
        }
        std::ofstream(d + "/session.key") << kSessionKey << "\n";
        std::ofstream candidates(d + "/viewers.txt");
        candidates << "# the viewers of one screening\n";
        for (int k = 0; k < 10; ++k) {
            candidates << "viewer-" << k << "\n";
        }
        candidates.close();
        const std::string frames = " -frames:v " + std::to_string(kShortFrames);
        // The session and splice copies hold the payload segments only (their
        // first frame is source frame 1200, at 40 s), read at that offset;
        // the other copies start earlier and are aligned by their sync.
        ok = ok && Splice(d, SessionSymbols(kSession, kShortFrames), 0, d + "/session-full.mp4") &&
             Splice(d, SessionSymbols(kSession, kClipFrames), kFirstPayload, d + "/session.mp4") &&
             Splice(d, SpliceSymbols(kClipFrames), kFirstPayload, d + "/splice.mp4") &&
             // Two sessions' copies averaged frame by frame.
             Splice(d, SessionSymbols(kSpliceA, kShortFrames), 0, d + "/session-a.mp4") &&
             Splice(d, SessionSymbols(kSpliceB, kShortFrames), 0, d + "/session-b.mp4") &&
             Ffmpeg("-i " + ShellQuote(d + "/session-a.mp4") + " -i " + ShellQuote(d + "/session-b.mp4") +
                    " -filter_complex " + ShellQuote("[0:v][1:v]blend=all_mode=average") + reencode +
                    "-pix_fmt yuv420p " + ShellQuote(d + "/averaged.mp4")) &&
             // 7.3 s cut away (frames 0 .. 218), 10-bit, Matroska.
             Ffmpeg("-ss 7.3 -i " + ShellQuote(d + "/session-full.mp4") + " -frames:v " +
                    std::to_string(kShortFrames - 219) + reencode + "-pix_fmt yuv420p10le " +
                    ShellQuote(d + "/trimmed.mkv")) &&
             Ffmpeg("-i " + ShellQuote(d + "/session-full.mp4") + frames + " -vf fps=25" + reencode +
                    "-pix_fmt yuv420p -f mpegts " + ShellQuote(d + "/fps25.ts")) &&
             // Every 10th frame dropped and the rest played on at 30 fps
             // (11% fast); slowed by 8% and resampled to 30 fps; played at
             // 25 fps frame for frame (a source of 25 fps, to the reader).
             Ffmpeg("-i " + ShellQuote(d + "/session-full.mp4") + frames + " -vf " +
                    ShellQuote("select='mod(n,10)',setpts=N/(30*TB)") + " -r 30" + reencode +
                    "-pix_fmt yuv420p " + ShellQuote(d + "/dropped10.mp4")) &&
             Ffmpeg("-i " + ShellQuote(d + "/session-full.mp4") + " -frames:v " +
                    std::to_string(std::lround(kShortFrames / 0.92)) + " -vf setpts=PTS/0.92 -r 30" +
                    reencode + "-pix_fmt yuv420p " + ShellQuote(d + "/slow8.mp4")) &&
             Ffmpeg("-i " + ShellQuote(d + "/session-full.mp4") + frames + " -vf setpts=PTS*1.2 -r 25" +
                    reencode + "-pix_fmt yuv420p " + ShellQuote(d + "/as25.mp4")) &&
             Ffmpeg("-i " + ShellQuote(d + "/session-full.mp4") + frames + " -vf crop=288:162,scale=320:180" +
                    reencode + "-pix_fmt yuv420p " + ShellQuote(d + "/cropped.mp4")) &&
             Ffmpeg("-i " + ShellQuote(d + "/session-full.mp4") + frames + " -vf " +
                    ShellQuote("rotate=3*PI/180") + reencode + "-pix_fmt yuv420p " +
                    ShellQuote(d + "/turned.mp4")) &&
             Ffmpeg("-i " + ShellQuote(d + "/clip.mp4") + frames + " -map 0:v -c copy " +
                    ShellQuote(d + "/unmarked.mp4")) &&
             // Cuts without a sync: source frames 1300 .. 3299, 40 frames
             // into segment 21, of the session's copy (which starts at source
             // frame 1200), of output 1 and of the unmarked clip.
             Ffmpeg("-i " + ShellQuote(d + "/session.mp4") + " -vf trim=start_frame=100:end_frame=2100," +
                    "setpts=PTS-STARTPTS" + reencode + "-pix_fmt yuv420p " + ShellQuote(d + "/nosync.mp4")) &&
             Ffmpeg("-i " + ShellQuote(d + "/out/clip_1.mp4") +
                    " -map 0:v -vf trim=start_frame=1300:end_frame=3300,setpts=PTS-STARTPTS" + reencode +
                    "-pix_fmt yuv420p " + ShellQuote(d + "/nosync-output1.mp4")) &&
             Ffmpeg("-i " + ShellQuote(d + "/clip.mp4") +
                    " -map 0:v -vf trim=start_frame=1300:end_frame=3300,setpts=PTS-STARTPTS" + reencode +
                    "-pix_fmt yuv420p " + ShellQuote(d + "/nosync-unmarked.mp4")) &&
             // The session's copy of a title of the biased code, and a cut
             // of it without a sync: source frames 1300 .. 4299.
             Splice(d, BiasedSymbols(kSession, kClipFrames), kFirstPayload, d + "/session-biased.mp4") &&
             Ffmpeg("-i " + ShellQuote(d + "/session-biased.mp4") +
                    " -vf trim=start_frame=100:end_frame=3100,setpts=PTS-STARTPTS" + reencode +
                    "-pix_fmt yuv420p " + ShellQuote(d + "/nosync-biased.mp4")) &&
             Ffmpeg("-i " + ShellQuote(d + "/out/clip_0.mp4") + frames + " -map 0:v -c copy " +
                    ShellQuote(d + "/output0.mp4")) &&
             Ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -c:a aac " +
                    ShellQuote(d + "/sound.m4a")) &&
             Ffmpeg("-f lavfi -i testsrc2=size=320x180:rate=30 -frames:v 20 -c:v libx264 -pix_fmt yuv420p " +
                    ShellQuote(d + "/tiny.mp4"));
        std::ofstream(d + "/notes.txt") << "not a video\n";
        std::ofstream(d + "/biased.json")
            << "{\"sessionFunction\": 2, \"colluders\": " << kColluders << "}\n";
        return ok;
    });
    return dir;
}

RunResult RunMarkdetect(const std::vector<std::string>& args, const std::string& directory = "")
{
    return RunProgram(MARKDETECT_PATH, args, "", directory);
}

json ReadJson(const std::vector<std::string>& args)
{
    std::vector<std::string> all = {"--json"};
    all.insert(all.end(), args.begin(), args.end());
    const RunResult run = RunMarkdetect(all);
    EXPECT_EQ(run.status, 0) << run.err;
    const json report = json::parse(run.out, nullptr, false);
    EXPECT_FALSE(report.is_discarded()) << run.out;
    return report.is_discarded() ? json::object() : report;
}

std::vector<std::string> Accused(const json& report)
{
    std::vector<std::string> names;
    for (const auto& candidate : report["identification"]["accused"]) {
        names.push_back(candidate["session"].get<std::string>());
    }
    return names;
}

struct Tally {
    int right = 0;
    int wrong = 0;
    int undecided = 0;
    int missing = 0;
};

// Each payload segment in [first, last] against the symbol it was made with.
Tally Check(const json& report, const std::map<int64_t, int>& symbols, int64_t first, int64_t last)
{
    std::map<int64_t, json> read;
    for (const auto& segment : report["segments"]) {
        read[segment["index"].get<int64_t>()] = segment;
    }
    Tally tally;
    for (int64_t n = first; n <= last; ++n) {
        if (!IsPayload(n)) {
            continue;
        }
        const auto it = read.find(n);
        if (it == read.end()) {
            ++tally.missing;
        } else if (it->second["symbol"].is_null()) {
            ++tally.undecided;
        } else if (it->second["symbol"].get<int>() == symbols.at(n)) {
            ++tally.right;
        } else {
            ++tally.wrong;
            ADD_FAILURE() << "segment " << n << " read " << it->second.dump();
        }
    }
    return tally;
}

class Markdetect : public testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(Media().empty()); }
    static std::string At(const std::string& name) { return Media() + "/" + name; }
};

TEST_F(Markdetect, ReadsEverySegmentOfASessionCopyAndNamesTheSessionAmongTenThousand)
{
    const std::vector<std::string> args = {"--session-key",  At("session.key"), "--candidate-range", "0-9999",
                                           "--offset",       kPayloadOffset,    "--source-fps",      "30",
                                           At("session.mp4")};
    const json report = ReadJson(args);
    // One copy, one report: read again on another number of threads, the
    // same to the last digit.
    std::vector<std::string> threeThreads = {"--threads", "3"};
    threeThreads.insert(threeThreads.end(), args.begin(), args.end());
    EXPECT_EQ(ReadJson(threeThreads).dump(), report.dump());
    ASSERT_TRUE(report["alignment"]["aligned"].get<bool>()) << report["alignment"].dump();
    const Tally tally = Check(report, SessionSymbols(kSession, kClipFrames), 0, kClipFrames / 60 - 1);
    EXPECT_EQ(tally.right, 70) << tally.wrong << " wrong, " << tally.undecided << " undecided, "
                               << tally.missing << " missing";
    for (const auto& segment : report["segments"]) {
        const int64_t n = segment["index"].get<int64_t>();
        const double start = 2.0 * static_cast<double>(n - kFirstPayload);
        EXPECT_NEAR(segment["start"].get<double>(), start, 0.05);
        EXPECT_NEAR(segment["end"].get<double>(), start + 2.0 - 1.0 / kFps, 0.05);
        EXPECT_EQ(segment["frames"].get<int>(), 60);
    }
    ASSERT_EQ(Accused(report), std::vector<std::string>{kSession}) << report["identification"].dump();
    EXPECT_LE(report["identification"]["accused"][0]["pValue"].get<double>(), 1e-6);
    EXPECT_EQ(report["identification"]["candidates"].get<uint64_t>(), 10000u);
}

TEST_F(Markdetect, ProgressCoversScoringWithAnEstimate)
{
    // Three million candidates on two threads take some seconds to score:
    // the progress line counts them and tells the time left.
    const RunResult run = RunMarkdetect({"--progress", "--threads", "2", "--session-key", At("session.key"),
                                         "--candidate-range", "0-2999999", "--offset", kPayloadOffset,
                                         "--source-fps", "30", At("session.mp4")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("\rscored 3000000 of 3000000 candidates (100.0%)"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(" s left"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("named: " + std::string(kSession)), std::string::npos) << run.out;
}

TEST_F(Markdetect, ScoresByTheTitlesSessionFunction)
{
    // The session's copy follows the unbiased function: read as a title of
    // the biased one, the same evidence names nobody.
    std::ofstream(At("function-2.json")) << "{\"sessionFunction\": 2, \"colluders\": 4}\n";
    std::ofstream(At("function-1.json")) << "{\"sessionFunction\": 1}\n";
    const struct {
        const char* file;
        int version;
        bool named;
    } rows[] = {{"function-1.json", 1, true}, {"function-2.json", 2, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        const json report = ReadJson({"--session-key", At("session.key"), "--session-function", At(row.file),
                                      "--candidate-range", "0-9999", "--offset", kPayloadOffset,
                                      "--source-fps", "30", At("session.mp4")});
        EXPECT_EQ(report["identification"]["sessionFunction"].get<int>(), row.version);
        EXPECT_EQ(Accused(report) == std::vector<std::string>{kSession}, row.named)
            << report["identification"].dump();
        if (!row.named) {
            EXPECT_TRUE(Accused(report).empty());
        }
    }
}

TEST_F(Markdetect, ReportsTheMixturesOfAnAveragedCopyAndNamesBothSessions)
{
    // Two sessions' copies averaged frame by frame: where their bits agree
    // the copy holds that symbol, where they differ both at half strength.
    const std::string dir = ScratchDir() + "/averaged";
    std::filesystem::create_directories(dir);
    const auto a = SessionSymbols(kSpliceA, kClipFrames);
    const auto b = SessionSymbols(kSpliceB, kClipFrames);
    ASSERT_TRUE(Splice(Media(), a, kFirstPayload, dir + "/a.mp4"));
    ASSERT_TRUE(Splice(Media(), b, kFirstPayload, dir + "/b.mp4"));
    ASSERT_TRUE(
        Ffmpeg("-i " + ShellQuote(dir + "/a.mp4") + " -i " + ShellQuote(dir + "/b.mp4") +
               " -filter_complex [0:v][1:v]blend=all_mode=average -c:v libx264 -preset ultrafast -crf 12 "
               "-pix_fmt yuv420p " +
               ShellQuote(dir + "/averaged.mp4")));
    const json report =
        ReadJson({"--session-key", At("session.key"), "--candidates", At("viewers.txt"), "--eps", "1e-3",
                  "--offset", kPayloadOffset, "--source-fps", "30", dir + "/averaged.mp4"});
    int agree = 0;
    int differ = 0;
    int mixtures = 0;
    for (const auto& segment : report["segments"]) {
        const int64_t n = segment["index"].get<int64_t>();
        if (a.at(n) == b.at(n)) {
            ++agree;
            EXPECT_EQ(segment["symbol"], json(a.at(n))) << segment.dump();
        } else {
            ++differ;
            mixtures += segment["symbol"] == json("both") ? 1 : 0;
            EXPECT_NE(segment["symbol"], json(0)) << segment.dump();
            EXPECT_NE(segment["symbol"], json(1)) << segment.dump();
            EXPECT_LT(std::fabs(segment["llr"].get<double>()), 1.0)
                << "fits neither symbol: " << segment.dump();
        }
    }
    EXPECT_EQ(agree + differ, 70);
    EXPECT_GE(mixtures, differ * 9 / 10) << mixtures << " of " << differ;
    EXPECT_EQ(report["counts"]["mixtures"].get<int>(), mixtures);
    const auto names = Accused(report);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{kSpliceA, kSpliceB}))
        << report["identification"].dump();
}

TEST_F(Markdetect, NamesBothSessionsOfATwoSessionSplice)
{
    const json report =
        ReadJson({"--session-key", At("session.key"), "--candidates", At("viewers.txt"), "--eps", "1e-3",
                  "--offset", kPayloadOffset, "--source-fps", "30", At("splice.mp4")});
    const Tally tally = Check(report, SpliceSymbols(kClipFrames), 0, kClipFrames / 60 - 1);
    EXPECT_EQ(tally.wrong, 0);
    const auto names = Accused(report);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{kSpliceA, kSpliceB}))
        << report["identification"].dump();
}

// Where the two sessions' bits differ, the average holds both patterns at
// half strength: those segments read as both, the others as the symbol both
// sessions had, and the summary says the copy looks averaged.
TEST_F(Markdetect, ReadsBothSymbolsInACopyAveragedFromTwoSessions)
{
    const auto a = SessionSymbols(kSpliceA, kShortFrames);
    const auto b = SessionSymbols(kSpliceB, kShortFrames);
    const RunResult run = RunMarkdetect({"--json", At("averaged.mp4")});
    ASSERT_EQ(run.status, 0) << run.err;
    const json report = json::parse(run.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << run.out;
    ASSERT_TRUE(report["alignment"]["aligned"].get<bool>()) << report["alignment"].dump();
    int agreeing = 0;
    int differing = 0;
    for (const auto& segment : report["segments"]) {
        const int64_t n = segment["index"].get<int64_t>();
        SCOPED_TRACE(segment.dump());
        if (a.at(n) == b.at(n)) {
            ++agreeing;
            EXPECT_EQ(segment["symbol"], json(a.at(n)));
        } else {
            ++differing;
            EXPECT_EQ(segment["symbol"], json("both"));
            EXPECT_GE(segment["z0"].get<double>(), 4.0);
            EXPECT_GE(segment["z1"].get<double>(), 4.0);
            EXPECT_LT(std::fabs(segment["llr"].get<double>()), 1.0);
            EXPECT_LT(std::fabs(segment["weight"].get<double>()), 4.0);
        }
    }
    // Segments 20 .. 29 of these two sessions hold both kinds.
    ASSERT_GE(agreeing, 1);
    ASSERT_GE(differing, 1);
    EXPECT_EQ(report["counts"]["mixtures"].get<int>(), differing);
    EXPECT_EQ(report["counts"]["undecided"].get<int>(), 0);
    EXPECT_NE(run.err.find(std::to_string(differing) + " mixture"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("the copy looks averaged"), std::string::npos) << run.err;
}

TEST_F(Markdetect, FindsAlignmentAndGeometryOfTransformedCopies)
{
    struct Row {
        const char* file;
        double sourceStart;  // source time of the copy's first frame
        bool scaled;         // the marked region changed its size in the copy
        double rateTolerance;
        // Source frames per copy second, where the copy was retimed: the
        // source's rate times the speed found (which of the usual rates
        // the reader takes for the source's is a guess; the product is not).
        double framesPerSecond = kFps;
        double rate = kFps;  // the source rate reported
        std::vector<std::string> options = {};
        double rotation = 0.0;  // degrees, clockwise
    };
    const Row rows[] = {
        {"trimmed.mkv", 7.3, false, 0.01},  // first 7.3 s cut away, 10-bit
        {"fps25.ts", 0, false, 0.04},       // 30 -> 25 fps, MPEG-TS time stamps from 1.4 s
        {"cropped.mp4", 0, true, 0.01},     // 10% cropped away and scaled back
        {"dropped10.mp4", 0, false, 0.01, kFps * 10.0 / 9},
        {"slow8.mp4", 0, false, 0.01, kFps * 0.92},
        {"as25.mp4", 0, false, 1e-9, 25.0, 25.0},
        {"dropped10.mp4 at a given 30", 0, false, 0.01, kFps * 10.0 / 9, kFps, {"--source-fps", "30"}},
        {"turned.mp4", 0, false, 0.01, kFps, kFps, {}, 3.0},  // turned by 3 degrees
    };
    const auto symbols = SessionSymbols(kSession, kClipFrames);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        std::vector<std::string> args = row.options;
        const std::string file = row.file;
        args.push_back(At(file.substr(0, file.find(' '))));
        const json report = ReadJson(args);
        ASSERT_TRUE(report["alignment"]["aligned"].get<bool>()) << report["alignment"].dump();
        // 29.97 and 30 differ by 2.2 frames over the 72 s of the 25 fps copy,
        // too little for its 50-frame segments to tell them apart.
        const double rate = report["alignment"]["sourceFrameRate"].get<double>();
        const double speed = report["alignment"]["speed"].get<double>();
        EXPECT_NEAR(rate, row.rate, row.rate == kFps ? 0.04 : 1e-9);
        // A retimed copy of one preamble pins its speed to some frames over
        // its length.
        EXPECT_NEAR(rate * speed / row.framesPerSecond, 1.0,
                    row.framesPerSecond == kFps ? row.rateTolerance / kFps : 0.002)
            << speed;
        if (row.framesPerSecond == kFps) {
            EXPECT_EQ(speed, 1.0);
        }
        const double expected = row.sourceStart - report["video"]["firstPts"].get<double>() * speed;
        EXPECT_NEAR(report["alignment"]["offsetSeconds"].get<double>(), expected, 0.05);
        if (row.scaled) {
            EXPECT_TRUE(report["geometry"]["found"].get<bool>());
            EXPECT_NEAR(report["geometry"]["scale"].get<double>(), 1 / 0.9, 0.03);
        }
        if (row.rotation != 0.0) {
            EXPECT_TRUE(report["geometry"]["found"].get<bool>());
            EXPECT_NEAR(report["geometry"]["rotation"].get<double>(), row.rotation, 0.3);
            EXPECT_NEAR(report["geometry"]["scaleX"].get<double>(), 1.0, 0.03);
            EXPECT_NEAR(report["geometry"]["scaleY"].get<double>(), 1.0, 0.03);
        }
        // Payload segments 20 .. 29 lie wholly inside each copy.
        const Tally tally = Check(report, symbols, 20, kShortFrames / 60 - 1);
        EXPECT_EQ(tally.wrong, 0);
        EXPECT_EQ(tally.missing, 0);
        EXPECT_GE(tally.right, 9) << tally.undecided << " undecided";
    }
}

// A source rate given that the copy does not bear out, not even at a
// speed within reach of it: not aligned, with the reason, and no segment.
TEST_F(Markdetect, RefusesAWrongSourceRateWithItsReason)
{
    const json report = ReadJson({"--source-fps", "29.97", At("as25.mp4")});
    const json& alignment = report["alignment"];
    EXPECT_FALSE(alignment["aligned"].get<bool>()) << alignment.dump();
    const std::string reason = alignment["reason"].get<std::string>();
    EXPECT_EQ(reason.rfind("not aligned: ", 0), 0u) << reason;
    EXPECT_NE(reason.find("nor does any speed"), std::string::npos) << reason;
    EXPECT_TRUE(report["segments"].empty());
}

// A copy that starts past the lead-in may come from any later cycle of the
// film: it is scored at each that --source-duration leaves room for (at
// 30 fps a cycle is 260 s), the bound counts them, and the placement that
// names the session is its true one, the first. Ten payload segments name
// one of 20 candidates at eps 0.1 only while the placements are few.
TEST_F(Markdetect, ScoresACutAtEveryCycleTheFilmLeavesRoomFor)
{
    struct Row {
        std::vector<std::string> duration;
        uint64_t placements;
        bool named;
    };
    const Row rows[] = {
        {{"--source-duration", "780"}, 3, true},  // 3 cycles: the copy fits at 0, 1 and 2
        {{"--source-duration", "0:05:00"}, 1, true},
        {{}, 56, false},  // the default four hours: 20 x 56 x 2^-10 > 0.1
    };
    for (const Row& row : rows) {
        std::vector<std::string> args = {"--session-key", At("session.key"), "--candidate-range",
                                         "4700-4719",     "--eps",           "0.1"};
        args.insert(args.end(), row.duration.begin(), row.duration.end());
        args.push_back(At("trimmed.mkv"));
        const json report = ReadJson(args);
        SCOPED_TRACE(testing::PrintToString(row.duration));
        ASSERT_TRUE(report["alignment"]["cycleAmbiguous"].get<bool>()) << report["alignment"].dump();
        const json& id = report["identification"];
        EXPECT_EQ(id["placements"].get<uint64_t>(), row.placements);
        ASSERT_FALSE(id["best"].empty());
        EXPECT_EQ(id["best"][0]["session"], kSession);
        EXPECT_EQ(id["best"][0]["placement"].get<uint64_t>(), 0u);
        EXPECT_EQ(id["best"][0]["firstSegment"].get<uint64_t>(), 20u);
        if (row.named) {
            EXPECT_EQ(Accused(report), std::vector<std::string>{kSession});
            EXPECT_EQ(id["placement"]["cycle"].get<uint64_t>(), 0u);
            EXPECT_NEAR(id["placement"]["offsetSeconds"].get<double>(),
                        report["alignment"]["offsetSeconds"].get<double>(), 1e-6);
        } else {
            EXPECT_TRUE(Accused(report).empty());
            EXPECT_TRUE(id["placement"].is_null());
        }
    }
}

// A cut without a sync (source frames 1300 .. 3299: payload only) is read at
// its segment phase, with indices from its own first segment, and placed by
// the identification: every segment offset the film leaves room for is
// tried, and the bound counts them. Within a five-minute film the session
// is named at its true place (segment 21, 43.33 s); within the default four
// hours, 34 segments are too few for 20 candidates at 7,167 offsets. Without
// a session key such a cut is not aligned and nothing is read, as before.
TEST_F(Markdetect, PlacesACutWithoutASyncByTheIdentification)
{
    struct Row {
        std::vector<std::string> duration;
        uint64_t placements;
        bool named;
    };
    const Row rows[] = {
        {{"--source-duration", "300"}, 117, true},
        {{}, 7167, false},
    };
    const std::map<int64_t, int> symbols = SessionSymbols(kSession, kClipFrames);
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.duration));
        std::vector<std::string> args = {"--session-key", At("session.key"), "--candidate-range",
                                         "4700-4719"};
        args.insert(args.end(), row.duration.begin(), row.duration.end());
        args.push_back(At("nosync.mp4"));
        const json report = ReadJson(args);
        const json& alignment = report["alignment"];
        EXPECT_FALSE(alignment["aligned"].get<bool>());
        ASSERT_EQ(alignment["placedBy"], "identification") << alignment.dump();
        EXPECT_EQ(alignment["sourceFrameRate"].get<double>(), 30.0);
        // Segment r of the copy is source segment 21 + r.
        int right = 0;
        for (const auto& segment : report["segments"]) {
            const int64_t index = segment["index"].get<int64_t>();
            if (!segment["symbol"].is_null()) {
                EXPECT_EQ(segment["symbol"].get<int>(), symbols.at(21 + index)) << segment.dump();
                ++right;
            }
        }
        EXPECT_GE(right, 33);
        const json& id = report["identification"];
        EXPECT_EQ(id["placements"].get<uint64_t>(), row.placements);
        ASSERT_FALSE(id["best"].empty());
        EXPECT_EQ(id["best"][0]["session"], kSession);
        EXPECT_EQ(id["best"][0]["firstSegment"].get<uint64_t>(), 21u);
        if (row.named) {
            EXPECT_EQ(Accused(report), std::vector<std::string>{kSession});
            EXPECT_EQ(id["placement"]["shift"].get<uint64_t>(), 21u);
            EXPECT_NEAR(id["placement"]["offsetSeconds"].get<double>(), 1300.0 / kFps, 1.0 / kFps);
            EXPECT_LE(id["accused"][0]["log10PValue"].get<double>(), -6.0);
        } else {
            EXPECT_TRUE(Accused(report).empty());
            EXPECT_TRUE(id["placement"].is_null());
        }
    }
    const json plain = ReadJson({At("nosync.mp4")});
    EXPECT_FALSE(plain["alignment"]["aligned"].get<bool>());
    EXPECT_FALSE(plain["alignment"].contains("placedBy"));
    EXPECT_TRUE(plain["segments"].empty());
}

TEST_F(Markdetect, NamesNobodyOnAnUnmarkedOrOneOutputCopy)
{
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int absent;  // the symbol no segment of the copy holds
        bool placedByIdentification;
    };
    const Row rows[] = {
        // Searched for the sync, which it does not hold: with a session key
        // it is placed by the identification too.
        {"unmarked, searched for the sync", {At("unmarked.mp4")}, 1, true},
        {"unmarked, read at offset 0", {"--offset", "0", At("unmarked.mp4")}, 1, false},
        {"every segment from output 0", {At("output0.mp4")}, 1, false},
        // Without a sync: scored at every segment offset of four hours.
        {"unmarked, no sync", {At("nosync-unmarked.mp4")}, 1, true},
        {"every segment from output 1, no sync", {At("nosync-output1.mp4")}, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = {"--session-key", At("session.key"), "--candidate-range", "0-9999"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const json report = ReadJson(args);
        EXPECT_TRUE(Accused(report).empty()) << report["identification"].dump();
        EXPECT_EQ(report["alignment"].value("placedBy", ""),
                  row.placedByIdentification ? "identification" : "")
            << report["alignment"].dump();
        for (const auto& segment : report["segments"]) {
            EXPECT_NE(segment["symbol"], json(row.absent))
                << "no segment of this copy is symbol " << row.absent << ": " << segment.dump();
        }
    }
}

// The test picture of the unmarked clip repeats itself; the sync search
// must not take it for a sync at any rate or speed.
TEST_F(Markdetect, FindsNoSyncInAnUnmarkedClip)
{
    const json report = ReadJson({At("unmarked.mp4")});
    EXPECT_FALSE(report["alignment"]["aligned"].get<bool>()) << report["alignment"].dump();
    EXPECT_TRUE(report["segments"].empty());
}

TEST_F(Markdetect, RefusesBadInputsWithOneLineAndItsStatus)
{
    std::ofstream(At("one-seed.txt")) << "12345\n";
    std::ofstream(At("short.key")) << std::string(kSessionKey).substr(1) << "\n";
    std::ofstream(At("bad-candidates.txt")) << "alice\n# fine\nbob smith\n";
    std::ofstream(At("function-3.json")) << "{\"sessionFunction\": 3}\n";
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const Row rows[] = {
        {"no video stream", {At("sound.m4a")}, 30, "no video stream"},
        {"not media", {At("notes.txt")}, 30, "Invalid data"},
        {"too short for any segment", {At("tiny.mp4")}, 30, "too short"},
        {"unreadable file", {At("missing.mp4")}, 41, "can't read suspect file"},
        {"a directory", {Media()}, 41, "directory"},
        {"seed file of one seed", {"--seed-file", At("one-seed.txt"), At("tiny.mp4")}, 44, "seed file"},
        {"seed out of range", {"--seed0", "1", "--seed1", "2147483647", At("tiny.mp4")}, 44, "seeds"},
        {"session key of 63 digits",
         {"--session-key", At("short.key"), "--candidate-range", "0-9", At("tiny.mp4")},
         44,
         "session key file"},
        {"candidate that is no session id",
         {"--session-key", At("session.key"), "--candidates", At("bad-candidates.txt"), At("tiny.mp4")},
         45,
         "line 3"},
        {"the whole 64-bit range of candidates",
         {"--session-key", At("session.key"), "--candidate-range", "0-18446744073709551615", At("tiny.mp4")},
         45,
         "more than 1000000000 candidates"},
        {"a session function of no known version",
         {"--session-key", At("session.key"), "--session-function", At("function-3.json"),
          "--candidate-range", "0-9", At("tiny.mp4")},
         44,
         "session function file"},
        {"candidates without a session key",
         {"--candidate-range", "0-9", At("tiny.mp4")},
         2,
         "--session-key"},
        {"unknown option", {"--frobnicate", At("tiny.mp4")}, 2, "unknown option"},
        {"no suspect", {}, 2, "suspect"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const RunResult run = RunMarkdetect(row.args);
        EXPECT_EQ(run.status, row.status) << run.err;
        // One error line, the last; notices of the input stage may come first.
        const size_t marker = run.err.find("!!! ERROR !!! ");
        ASSERT_NE(marker, std::string::npos) << run.err;
        EXPECT_TRUE(marker == 0 || run.err[marker - 1] == '\n') << run.err;
        EXPECT_EQ(run.err.find('\n', marker), run.err.size() - 1) << "one error line, the last: " << run.err;
        EXPECT_NE(run.err.find(row.message, marker), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find(std::string(kSessionKey).substr(1, 16)), std::string::npos) << "no key shown";
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
}

// The embedding key is taken by one set of rules in both programs: a key
// that markwelder refuses must not read as "no mark found" here, and the
// refusal is the same status and the same line in both.
TEST(MarkdetectKey, RefusedExactlyAsMarkwelderRefusesIt)
{
    const std::string dir = ScratchDir() + "/key-rules";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/three.txt") << "12 34 56\n";
    std::ofstream(dir + "/signed.txt") << "12 -34\n";
    const std::vector<std::vector<std::string>> keys = {
        {"--seed0", "7"},
        {"--seed1", "7"},
        {"--seed0", "12abc", "--seed1", "34"},
        {"--seed0", "12", "--seed1", "34x"},
        {"--seed0", "-5"},
        {"--seed0", "-5", "--seed1", "34"},
        {"--seed0", "5", "--seed1", "0"},
        {"--seed0", "", "--seed1", "34"},
        {"--seed0", " 12", "--seed1", "34"},
        {"--seed0", "1e6", "--seed1", "34"},
        {"--seed0", "12", "--seed1", "2147483647"},
        {"--seed0", "12", "--seed1", "99999999999999999999"},
        {"--seed-file", dir + "/three.txt"},
        {"--seed-file", dir + "/signed.txt"},
        {"--seed-file", dir + "/missing.txt"},
        {"--seed-file", dir},
    };
    for (const auto& key : keys) {
        SCOPED_TRACE(testing::PrintToString(key));
        std::vector<std::string> welder = key;
        welder.insert(welder.end(), {dir + "/in.mp4", dir + "/out.mp4"});
        std::vector<std::string> detect = key;
        detect.push_back(dir + "/in.mp4");
        const RunResult marked = RunMarkwelder(welder);
        const RunResult read = RunMarkdetect(detect);
        EXPECT_EQ(marked.status, 44) << marked.err;
        EXPECT_EQ(read.status, 44) << read.err;
        EXPECT_EQ(read.err.rfind("!!! ERROR !!! ", 0), 0u) << read.err;
        EXPECT_EQ(read.err, marked.err);
    }
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(Markdetect, WritesTheInvestigatorsReportAsANewFileOnly)
{
    const std::string dir = ScratchDir() + "/report";
    std::filesystem::create_directories(dir);
    const std::string page = dir + "/session.html";
    const std::vector<std::string> args = {"--session-key", At("session.key"), "--candidate-range", "0-9999",
                                           "--offset",      kPayloadOffset,    "--source-fps",      "30",
                                           "--json"};
    std::vector<std::string> first = args;
    first.insert(first.end(), {"--report", page, At("session.mp4")});
    const RunResult run = RunMarkdetect(first);
    ASSERT_EQ(run.status, 0) << run.err;
    const json report = json::parse(run.out);
    const std::string html = ReadText(page);

    // The page shows the file as sha256sum sees it, one mark per segment of
    // the JSON report, and the session named there; no key.
    const RunResult sum = RunCommand("sha256sum " + ShellQuote(At("session.mp4")));
    ASSERT_EQ(sum.status, 0);
    EXPECT_NE(html.find("<code>" + sum.out.substr(0, 64) + "</code>"), std::string::npos);
    size_t marks = 0;
    for (size_t at = html.find("<circle class=\"segment "); at != std::string::npos;
         at = html.find("<circle class=\"segment ", at + 1)) {
        ++marks;
    }
    EXPECT_EQ(marks, report["segments"].size());
    EXPECT_NE(html.find("<td class=\"session\">" + std::string(kSession) + "</td>"), std::string::npos);
    for (size_t k = 0; k + 8 <= std::string(kSessionKey).size(); k += 8) {
        EXPECT_EQ(html.find(std::string(kSessionKey).substr(k, 8)), std::string::npos)
            << "no part of the key";
    }

    // The name is taken: refused before any decoding, the page left as it was.
    struct Row {
        const char* name;
        std::string path;
        const char* message;
    };
    const Row rows[] = {
        {"an existing report", page, "report file exists, not overwritten"},
        {"the suspect itself", At("session.mp4"), "report file exists"},
        {"a missing directory", dir + "/none/page.html", "can't write report in"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> again = args;
        again.insert(again.end(), {"--report", row.path, At("session.mp4")});
        const RunResult refused = RunMarkdetect(again);
        EXPECT_EQ(refused.status, 43) << refused.err;
        EXPECT_EQ(refused.err.rfind("!!! ERROR !!! ", 0), 0u) << "the only line: " << refused.err;
        EXPECT_EQ(refused.err.find('\n'), refused.err.size() - 1) << refused.err;
        EXPECT_NE(refused.err.find(row.message), std::string::npos) << refused.err;
        EXPECT_TRUE(refused.out.empty());
    }
    EXPECT_EQ(ReadText(page), html);
}

// A cut without a sync of a title of the biased code (source frames
// 1300 .. 4299 of the session's copy, 51 payload segments) is read at its
// segment phase too and placed by the identification at every segment
// offset of a three-minute film. Its score needs more segments than the
// agreement score does: these name the session at eps 0.1, at its true
// place, and nobody else. The page ranks the others as they were scored,
// at every offset.
TEST_F(Markdetect, PlacesACutWithoutASyncOfABiasedTitle)
{
    const std::string page = ScratchDir() + "/nosync-biased.html";
    const RunResult run =
        RunMarkdetect({"--json", "--session-key", At("session.key"), "--session-function", At("biased.json"),
                       "--candidate-range", "4700-4719", "--eps", "0.1", "--source-duration", "180",
                       "--report", page, At("nosync-biased.mp4")});
    ASSERT_EQ(run.status, 0) << run.err;
    const json report = json::parse(run.out);
    ASSERT_EQ(report["alignment"]["placedBy"], "identification") << report["alignment"].dump();
    const std::map<int64_t, int> symbols = BiasedSymbols(kSession, kClipFrames);
    int right = 0;
    for (const auto& segment : report["segments"]) {
        if (!segment["symbol"].is_null()) {
            EXPECT_EQ(segment["symbol"].get<int>(), symbols.at(21 + segment["index"].get<int64_t>()))
                << segment.dump();
            ++right;
        }
    }
    EXPECT_GE(right, 50);
    const json& id = report["identification"];
    EXPECT_EQ(id["sessionFunction"].get<int>(), 2);
    EXPECT_EQ(id["placements"].get<uint64_t>(), 40u);
    ASSERT_EQ(Accused(report), std::vector<std::string>{kSession}) << id.dump();
    EXPECT_EQ(id["placement"]["shift"].get<uint64_t>(), 21u);
    EXPECT_NEAR(id["placement"]["offsetSeconds"].get<double>(), 1300.0 / kFps, 1.0 / kFps);
    EXPECT_LE(id["accused"][0]["log10PValue"].get<double>(), -1.0);
    ASSERT_GE(id["best"].size(), 2u);
    const std::string html = ReadText(page);
    const size_t others = html.find("id=\"others\"");
    ASSERT_NE(others, std::string::npos);
    const std::string cell = "<td class=\"session\">";
    const size_t first = html.find(cell, others);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(html.substr(first + cell.size(), html.find('<', first + cell.size()) - first - cell.size()),
              id["best"][1]["session"].get<std::string>());
}

TEST_F(Markdetect, TakesANameThatLooksLikeAProtocolAsALocalFile)
{
    const std::string dir = ScratchDir() + "/protocol-names";
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(Ffmpeg("-i " + ShellQuote(At("output0.mp4")) + " -frames:v 120 -c copy " +
                       ShellQuote(dir + "/pipe:clip.mp4")));
    const RunResult local = RunMarkdetect({"--json", "pipe:clip.mp4"}, dir);
    EXPECT_EQ(local.status, 0) << local.err;
    EXPECT_NE(local.out.find("\"width\": 320"), std::string::npos) << local.out;
    const RunResult remote = RunMarkdetect({"http://127.0.0.1:9/clip.mp4"}, dir);
    EXPECT_EQ(remote.status, 41) << remote.err;
}

}  // namespace
}  // namespace quor::test
