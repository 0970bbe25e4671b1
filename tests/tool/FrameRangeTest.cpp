// End to end: markwelder --range marks one range of frames of a film. The
// chunks of a clip are compared with the job of the whole clip: the frames
// they hold, their time stamps, their key frames, and where the two
// symbols' marks start to differ.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
}

#include "support/ToolTestSupport.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;

constexpr int kFrames = 1320;

// The clip (with audio and B-frames, so that the decoder holds frames back
// and a frame's number is not its packet's), and the job of the whole clip.
const std::string& Media()
{
    static const std::string dir = SharedMediaDir("frame-range", [](const std::string& d) {
        const bool made =
            Ffmpeg("-f lavfi -i testsrc2=size=160x90:rate=25 -f lavfi -i sine=sample_rate=48000 -frames:v " +
                   std::to_string(kFrames) + " -t 52.8 -c:v libx264 -pix_fmt yuv420p -c:a aac " +
                   ShellQuote(d + "/clip.mp4")) &&
            Ffmpeg("-i " + ShellQuote(d + "/clip.mp4") + " -map 0:v -map 0:v -c copy " +
                   ShellQuote(d + "/two-videos.mp4"));
        if (made) {
            SaveRun(d, RunMarkwelder({d + "/clip.mp4", d + "/whole/clip.mp4"}));
        }
        return made;
    });
    return dir;
}

class FrameRange : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(Media().empty());
        const RunResult whole = LoadRun(Media());
        ASSERT_EQ(whole.status, 0) << whole.err;
    }
    static std::string Whole(int symbol)
    {
        return Media() + "/whole/clip_" + std::to_string(symbol) + ".mp4";
    }
};

// Each chunk holds exactly its frames, on the whole job's time stamps, a key
// frame at its start and every 60 frames, and no stream but the video; the
// chunks together hold every frame once.
TEST_F(FrameRange, ChunksHoldTheirFramesOnTheWholeJobsTimeStamps)
{
    struct Chunk {
        std::string range;
        int first;
        int count;
    };
    // The last one without a count runs to the end; NUT keeps the film's
    // time stamps exactly.
    const std::vector<Chunk> chunks = {{"0:600", 0, 600}, {"600:660", 600, 660}, {"1260", 1260, 60}};
    const auto whole = PacketsOfType(ReadPackets(Whole(0)), AVMEDIA_TYPE_VIDEO);
    ASSERT_EQ(whole.size(), static_cast<size_t>(kFrames));
    const std::string out = ScratchDir() + "/chunks";
    int total = 0;
    for (const Chunk& chunk : chunks) {
        SCOPED_TRACE(chunk.range);
        const std::string name = out + "/c" + std::to_string(chunk.first) + ".nut";
        const RunResult run = RunMarkwelder({"--range", chunk.range, Media() + "/clip.mp4", name});
        ASSERT_EQ(run.status, 0) << run.err;
        // Key frames every 250 frames in the clip: the later chunks start
        // decoding at one of them, not at frame 0.
        const bool seeked = run.err.find("[RANGE] decoding from frame ") != std::string::npos;
        EXPECT_EQ(seeked, chunk.first > 0) << run.err;
        for (int symbol = 0; symbol < 2; ++symbol) {
            const std::string path =
                out + "/c" + std::to_string(chunk.first) + "_" + std::to_string(symbol) + ".nut";
            const auto packets = ReadPackets(path);
            const auto video = PacketsOfType(packets, AVMEDIA_TYPE_VIDEO);
            EXPECT_EQ(video.size(), packets.size()) << "video only";
            ASSERT_EQ(video.size(), static_cast<size_t>(chunk.count));
            EXPECT_EQ(CountDecodedFrames(path), chunk.count);
            for (size_t k = 0; k < video.size(); ++k) {
                const PacketRecord& expected = whole[static_cast<size_t>(chunk.first) + k];
                ASSERT_EQ(av_rescale_q(video[k].pts, video[k].timeBase, expected.timeBase), expected.pts)
                    << "frame " << chunk.first + k;
                ASSERT_EQ((video[k].flags & AV_PKT_FLAG_KEY) != 0, k % 60 == 0)
                    << "frame " << chunk.first + k;
            }
        }
        total += chunk.count;
    }
    EXPECT_EQ(total, kFrames);
}

// The marks of a frame depend on its number only: in a chunk from 1140 the
// two outputs agree on frames 1140 .. 1199 (the header) and differ from
// 1200 (the payload), as in the whole job. A chunk whose embedders started
// from the beginning of the schedule would agree on every frame.
TEST_F(FrameRange, MarksFollowTheFramesNumberInTheFilm)
{
    const std::string name = ScratchDir() + "/late/c.mp4";
    const RunResult run = RunMarkwelder({"--range", "1140:180", Media() + "/clip.mp4", name});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto video0 = PacketsOfType(ReadPackets(ScratchDir() + "/late/c_0.mp4"), AVMEDIA_TYPE_VIDEO);
    const auto video1 = PacketsOfType(ReadPackets(ScratchDir() + "/late/c_1.mp4"), AVMEDIA_TYPE_VIDEO);
    ASSERT_EQ(video0.size(), 180u);
    ASSERT_EQ(video1.size(), 180u);
    for (size_t k = 0; k < video0.size(); ++k) {
        EXPECT_EQ(video0[k].data.size(), video1[k].data.size()) << "frame " << 1140 + k;
        if (k < 60) {
            EXPECT_EQ(video0[k].data, video1[k].data) << "frame " << 1140 + k;
        } else {
            EXPECT_NE(video0[k].data, video1[k].data) << "frame " << 1140 + k;
        }
    }
}

TEST_F(FrameRange, RangesTheInputCannotServeAreRefused)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string words;
    };
    const std::string clip = Media() + "/clip.mp4";
    const std::string usage = "Markwelder Version=1.2.2\nUsage : ";
    const std::vector<Case> cases = {
        {"first frame off the key frames",
         {"--range", "100:60", clip, "{out}/o.mp4"},
         2,
         "!!! ERROR !!! --range must be FIRST:COUNT or FIRST, FIRST a multiple of 60 and COUNT at least 1: "
         "100:60\n"},
        {"count of 0", {"--range", "60:0", clip, "{out}/o.mp4"}, 2, "COUNT at least 1: 60:0\n"},
        {"range past the end",
         {"--range", "1260:120", clip, "{out}/o.mp4"},
         53,
         "!!! ERROR !!! the input ends after 1320 frames, before the end of the range 1260:120\n"},
        {"first frame past the end",
         {"--range", "1320", clip, "{out}/o.mp4"},
         53,
         "!!! ERROR !!! the input ends after 1320 frames, before the end of the range 1320:\n"},
        {"two video streams",
         {"--range", "0:60", Media() + "/two-videos.mp4", "{out}/o.mp4"},
         30,
         "!!! ERROR !!! --range needs exactly one video stream to mark, the input has 2\n"},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = ScratchDir() + "/refused" + std::to_string(serial++);
        fs::create_directories(out);
        std::vector<std::string> args = c.args;
        for (std::string& arg : args) {
            if (arg == "{out}/o.mp4") {
                arg = out + "/o.mp4";
            }
        }
        const RunResult run = RunMarkwelder(args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.words), std::string::npos) << c.words << "\n---\n" << run.err;
        EXPECT_EQ(run.err.find("forensic mark embedding success"), std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace quor::test
