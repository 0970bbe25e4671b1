// End to end: markwelder on an H.264 clip longer than the unmarked lead-in,
// sync and header (1200 frames) with audio, subtitles, chapters, metadata and
// data streams, and on a short HEVC clip; the outputs are read back through
// ffprobe and the FFmpeg libraries.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
}

#include "markwel/Configuration.h"
#include "support/ToolTestSupport.h"

namespace quor::test {
namespace {

// Frames before the first one whose marks differ between the two symbols:
// 120 unmarked, then the sync and the eight header entries of 120 frames.
constexpr size_t kFirstDifferentFrame = 1200;
// Distance between key frames in both outputs, and the segment length when the outputs are
// spliced. Frame 1200 is a multiple of it (20 * 60), so the first differing frame is itself a key
// frame.
constexpr size_t kGop = 60;

// One transcode and its result. The program gets a single output name and writes two files, with
// _0 and _1 put before the extension: out/film.mp4 gives out/film_0.mp4 and out/film_1.mp4.
struct Job {
    std::string input;
    std::string output0;
    std::string output1;
    RunResult run;
};

// Each clip is made and transcoded once per test program.
class LongH264Clip : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The lambda captures nothing, so the result of the run reaches the Job below through the
        // directory, by SaveRun and then LoadRun, not through a variable.
        const std::string dir = SharedMediaDir("long-h264", [](const std::string& d) {
            // The temporary stream is destroyed at the end of the statement, which flushes and
            // closes the file before ffmpeg reads it. The same holds for the chapter file.
            std::ofstream(d + "/subs.srt") << "1\n00:00:01,000 --> 00:00:03,000\nfirst line\n\n"
                                              "2\n00:00:40,000 --> 00:00:42,500\nsecond line\n";
            // Chapter times are in milliseconds. The last END, 52800, is the clip's full length:
            // 1320 frames at 25 per second are 52.8 s.
            std::ofstream(d + "/chapters.txt")
                << ";FFMETADATA1\ntitle=Chaptered film\n"
                   "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=20000\ntitle=Opening\n"
                   "[CHAPTER]\nTIMEBASE=1/1000\nSTART=20000\nEND=52800\ntitle=Rest\n";
            // 1320 frames with B-frames (so the decoder holds frames back),
            // AAC, mov_text, chapters (which bring a chapter data track) and
            // a timecode data track.
            const bool made = Ffmpeg(
                "-f lavfi -i testsrc2=size=160x90:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                "-i " +
                ShellQuote(d + "/subs.srt") + " -i " + ShellQuote(d + "/chapters.txt") +
                " -map 0:v -map 1:a -map 2:s -map_metadata 3 -map_chapters 3 -frames:v 1320 -t 52.8"
                " -c:v libx264 -pix_fmt yuv420p -c:a aac -c:s mov_text -metadata comment=container-note"
                " -metadata:s:v:0 handler_name=PictureHandler -metadata:s:a:0 handler_name=SoundTrack"
                " -timecode 00:00:00:00 " +
                ShellQuote(d + "/film.mp4"));
            // The return value tells only whether the clip was made. A failed transcode is still
            // saved, and SetUp reports it together with its error output.
            if (made) {
                // The output goes into a subdirectory that nothing in this lambda creates.
                SaveRun(d, RunMarkwelder({d + "/film.mp4", d + "/out/film.mp4"}));
            }
            return made;
        });
        ASSERT_FALSE(dir.empty());
        job = new Job{dir + "/film.mp4", dir + "/out/film_0.mp4", dir + "/out/film_1.mp4", LoadRun(dir)};
    }
    static void TearDownTestSuite()
    {
        // The suite may be set up again in the same process, for example with --gtest_repeat, so
        // the pointer is cleared after the delete and SetUpTestSuite allocates a new Job.
        delete job;
        job = nullptr;
    }
    // A fatal failure here keeps the test body from running, so the tests below can take it that
    // the transcode exited with 0.
    void SetUp() override { ASSERT_EQ(job->run.status, 0) << job->run.err; }

    // Static because googletest builds a new fixture object for each test, while the Job must
    // outlive them all.
    static Job* job;
};
Job* LongH264Clip::job = nullptr;

// Checks that the two outputs agree packet by packet in everything but content, so that either can
// stand in for the other at any packet. The ASSERT macros leave only this function: after a fatal
// failure here the calling test still goes on to its next line.
void ExpectPairedLayout(const Job& job, size_t expectedFrames)
{
    const auto video0 = PacketsOfType(ReadPackets(job.output0), AVMEDIA_TYPE_VIDEO);
    const auto video1 = PacketsOfType(ReadPackets(job.output1), AVMEDIA_TYPE_VIDEO);
    // Both counts are settled before the loop, which indexes the two lists with the same k.
    ASSERT_EQ(video0.size(), expectedFrames) << "every decoded input frame is in output 0";
    ASSERT_EQ(video1.size(), expectedFrames) << "every decoded input frame is in output 1";
    for (size_t k = 0; k < video0.size(); ++k) {
        SCOPED_TRACE("packet " + std::to_string(k));
        ASSERT_EQ(video0[k].pts, video1[k].pts);
        ASSERT_EQ(video0[k].dts, video1[k].dts);
        // Only the sizes must match, not the bytes, because the marks may make the contents
        // differ.
        ASSERT_EQ(video0[k].data.size(), video1[k].data.size());
        ASSERT_EQ(video0[k].flags, video1[k].flags);
        ASSERT_EQ(video0[k].pts, video0[k].dts) << "no B-frames: decode order is presentation order";
        if (k > 0) {
            ASSERT_GT(video0[k].dts, video0[k - 1].dts);
        }
        // Comparing the two truth values checks both directions: packet 120 must carry the key
        // flag, and packet 121 must not.
        ASSERT_EQ((video0[k].flags & AV_PKT_FLAG_KEY) != 0, k % kGop == 0)
            << "key frames exactly every 60 frames";
    }
    // Decoding also shows every frame: none lies outside the track's edit.
    EXPECT_EQ(CountDecodedFrames(job.output0), static_cast<int64_t>(expectedFrames));
    EXPECT_EQ(CountDecodedFrames(job.output1), static_cast<int64_t>(expectedFrames));
}

TEST_F(LongH264Clip, BothOutputsHaveTheSamePacketLayoutWithEveryFrame)
{
    const int64_t inputFrames = CountDecodedFrames(job->input);
    // The literal count guards the clip itself and matches the wcount text expected below.
    ASSERT_EQ(inputFrames, 1320);
    ExpectPairedLayout(*job, static_cast<size_t>(inputFrames));
    EXPECT_NE(job->run.err.find("wcount=(1320, 1320)"), std::string::npos) << job->run.err;
    // The newline on each side requires DONE to stand alone on its line.
    EXPECT_NE(job->run.err.find("\nDONE\n"), std::string::npos);
    EXPECT_NE(job->run.err.find("forensic mark embedding success\n"), std::string::npos);
}

TEST_F(LongH264Clip, PacketsIdenticalBeforeFrame1200AndDifferentFromThere)
{
    const auto video0 = PacketsOfType(ReadPackets(job->output0), AVMEDIA_TYPE_VIDEO);
    const auto video1 = PacketsOfType(ReadPackets(job->output1), AVMEDIA_TYPE_VIDEO);
    ASSERT_EQ(video0.size(), video1.size());
    // Makes sure the differing part is really exercised. With 1320 packets it holds 120 of them,
    // two whole key frame intervals.
    ASSERT_GT(video0.size(), kFirstDifferentFrame + 100);
    for (size_t k = 0; k < video0.size(); ++k) {
        if (k < kFirstDifferentFrame) {
            ASSERT_EQ(video0[k].data, video1[k].data) << "packet " << k;
        } else {
            // Not fatal, unlike the check above, so one run lists every packet from 1200 on that
            // is wrongly the same in both outputs.
            EXPECT_NE(video0[k].data, video1[k].data) << "packet " << k;
        }
    }
}

TEST_F(LongH264Clip, AudioAndSubtitlePacketsAreTheInputs)
{
    const auto input = ReadPackets(job->input);
    for (const std::string& output : {job->output0, job->output1}) {
        const auto packets = ReadPackets(output);
        for (const AVMediaType type : {AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_SUBTITLE}) {
            const auto expected = PacketsOfType(input, type);
            const auto actual = PacketsOfType(packets, type);
            // Without this, a type missing from the input would pass unnoticed when the output
            // lacks it too, since two empty lists are equal.
            ASSERT_FALSE(expected.empty());
            ASSERT_EQ(actual.size(), expected.size()) << output << " type " << type;
            for (size_t k = 0; k < expected.size(); ++k) {
                ASSERT_EQ(actual[k].data, expected[k].data) << output << " type " << type << " packet " << k;
                // Exact: copied packets keep their time base or one it divides.
                ASSERT_EQ(av_rescale_q(actual[k].pts, actual[k].timeBase, expected[k].timeBase),
                          expected[k].pts)
                    << output << " type " << type << " packet " << k;
            }
        }
    }
}

TEST_F(LongH264Clip, StreamsChaptersMetadataAndOneCreationTime)
{
    const std::string entries =
        "stream=index,codec_type,codec_tag_string:stream_tags=handler_name:format_tags:chapter=start,end:"
        "chapter_tags";
    const auto input = FfprobeEntries(entries, job->input);
    const auto out0 = FfprobeEntries(entries, job->output0);
    const auto out1 = FfprobeEntries(entries, job->output1);
    // Proves that the input has a timecode track, so the search for tmcd in the outputs below has
    // something to miss. A key that is absent makes at() throw, which fails the test.
    ASSERT_EQ(input.at("streams.stream.4.codec_tag_string"), "tmcd");
    for (const auto* out : {&out0, &out1}) {
        // Video, audio and subtitles keep their order; the data streams are
        // left out (the muxer adds its own chapter track after them).
        EXPECT_EQ(out->at("streams.stream.0.codec_type"), "video");
        EXPECT_EQ(out->at("streams.stream.1.codec_type"), "audio");
        EXPECT_EQ(out->at("streams.stream.2.codec_type"), "subtitle");
        // Looks through all values instead of one stream index, so a timecode track is caught
        // wherever it lands.
        for (const auto& [key, value] : *out) {
            EXPECT_NE(value, "tmcd") << key;
        }
        EXPECT_EQ(out->at("streams.stream.0.tags.handler_name"), "PictureHandler");
        EXPECT_EQ(out->at("streams.stream.1.tags.handler_name"), "SoundTrack");
        EXPECT_EQ(out->at("format.tags.title"), "Chaptered film");
        EXPECT_EQ(out->at("format.tags.comment"), "container-note");
        for (const std::string key :
             {"chapters.chapter.0.start", "chapters.chapter.0.end", "chapters.chapter.0.tags.title",
              "chapters.chapter.1.start", "chapters.chapter.1.end", "chapters.chapter.1.tags.title"}) {
            EXPECT_EQ(out->at(key), input.at(key)) << key;
        }
    }
    // The input carries no creation time, so the one in the outputs was added during the
    // transcode. It has to be equal in both, or the files would differ outside the media data.
    EXPECT_EQ(input.count("format.tags.creation_time"), 0u);
    ASSERT_EQ(out0.count("format.tags.creation_time"), 1u);
    EXPECT_EQ(out0.at("format.tags.creation_time"), out1.at("format.tags.creation_time"));
    EXPECT_TRUE(std::regex_match(out0.at("format.tags.creation_time"),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000000Z)")));
    // Codec type 2 is AVMEDIA_TYPE_DATA. Streams 3 and 4 of the input are the chapter track and
    // the timecode track, and each must be reported as left out.
    for (const char* line : {"!!! ERROR !!! stream(3d) unhandled codec_type(2), ignore it\n",
                             "!!! ERROR !!! stream(4d) unhandled codec_type(2), ignore it\n"}) {
        EXPECT_NE(job->run.err.find(line), std::string::npos) << line;
    }
}

TEST_F(LongH264Clip, FilesHaveTheSameSizeAndDifferOnlyInsideTheMediaData)
{
    const auto file0 = ReadFile(job->output0);
    const auto file1 = ReadFile(job->output1);
    ASSERT_EQ(file0.size(), file1.size());
    const auto boxes0 = TopLevelBoxes(file0);
    const auto boxes1 = TopLevelBoxes(file1);
    ASSERT_EQ(boxes0.size(), boxes1.size());
    uint64_t mdatBegin = 0;
    uint64_t mdatEnd = 0;
    for (size_t b = 0; b < boxes0.size(); ++b) {
        EXPECT_EQ(boxes0[b].type, boxes1[b].type);
        EXPECT_EQ(boxes0[b].offset, boxes1[b].offset);
        EXPECT_EQ(boxes0[b].size, boxes1[b].size);
        if (boxes0[b].type == "mdat") {
            // Skips the box header of a 4-byte size and a 4-byte type. A box at offset 48 with
            // size 1000 gives the range 56 up to, but not including, 1048.
            mdatBegin = boxes0[b].offset + 8;
            mdatEnd = boxes0[b].offset + boxes0[b].size;
        }
    }
    // Also fails when no mdat box was found, since both bounds are then still 0.
    ASSERT_LT(mdatBegin, mdatEnd);
    size_t differing = 0;
    for (size_t k = 0; k < file0.size(); ++k) {
        if (file0[k] != file1[k]) {
            ++differing;
            ASSERT_TRUE(k >= mdatBegin && k < mdatEnd) << "byte " << k << " differs outside the media data";
        }
    }
    // Guards against two identical files, which would pass the loop without testing anything.
    EXPECT_GT(differing, 0u);
}

TEST_F(LongH264Clip, SegmentsTakenAlternatelyFromBothOutputsDecodeCleanly)
{
    const std::string spliced = ScratchDir() + "/spliced.mp4";
    // Segments of 60 frames each begin at a key frame, so the source can change at every boundary
    // without a reference into the other file. The 1320 frames make 22 segments.
    ASSERT_TRUE(WriteAlternatingSegments({job->output0, job->output1}, static_cast<int>(kGop), spliced));
    // With -v error ffmpeg prints nothing unless something goes wrong, and -xerror turns an error
    // into a failing exit status, so both the status and the empty error text are checked.
    const RunResult decode =
        RunCommand("ffmpeg -nostdin -v error -xerror -i " + ShellQuote(spliced) + " -f null -");
    EXPECT_EQ(decode.status, 0);
    EXPECT_EQ(decode.err, "");
    EXPECT_EQ(CountDecodedFrames(spliced), 1320);
}

TEST_F(LongH264Clip, NoMessageShowsAKey)
{
    // The program ran with the built-in seeds, which this process's
    // configuration holds as its defaults.
    const auto& pairs = Configuration::getInstance()->symbolPairs;
    // Keeps the loop from passing on an empty list.
    ASSERT_EQ(pairs.size(), 3u);
    for (const SymbolPair& pair : pairs) {
        EXPECT_EQ(job->run.err.find(std::to_string(pair.seed)), std::string::npos);
    }
}

class ShortHevcClip : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The frame limit, not the duration, ends the video: at 30 frames per second a 131st frame
        // would start at 4.333 s, still inside 4.34 s.
        const std::string dir = SharedMediaDir("short-hevc", [](const std::string& d) {
            // x265's default B-frames make the decoder hold frames back.
            const bool made = Ffmpeg(
                "-f lavfi -i testsrc2=size=160x90:rate=30 -f lavfi -i sine=sample_rate=44100"
                " -frames:v 130 -t 4.34 -c:v libx265 -x265-params log-level=error"
                " -pix_fmt yuv420p -c:a aac " +
                ShellQuote(d + "/clip.mp4"));
            if (made) {
                SaveRun(d, RunMarkwelder({d + "/clip.mp4", d + "/clip_out.mp4"}));
            }
            return made;
        });
        ASSERT_FALSE(dir.empty());
        job = new Job{dir + "/clip.mp4", dir + "/clip_out_0.mp4", dir + "/clip_out_1.mp4", LoadRun(dir)};
    }
    static void TearDownTestSuite()
    {
        delete job;
        job = nullptr;
    }
    void SetUp() override { ASSERT_EQ(job->run.status, 0) << job->run.err; }

    static Job* job;
};
Job* ShortHevcClip::job = nullptr;

TEST_F(ShortHevcClip, BothOutputsAreHevcWithTheSamePacketLayout)
{
    for (const std::string& output : {job->output0, job->output1}) {
        // The csv option p=0 drops the section name, so the whole output is one codec name per
        // video stream. A second video stream would add a line and fail the comparison.
        EXPECT_EQ(Ffprobe("-select_streams v -show_entries stream=codec_name -of csv=p=0", output), "hevc\n");
    }
    const int64_t inputFrames = CountDecodedFrames(job->input);
    ASSERT_EQ(inputFrames, 130);
    // For 130 frames this expects key frames at packets 0, 60 and 120, the last interval being cut
    // short.
    ExpectPairedLayout(*job, static_cast<size_t>(inputFrames));
    // All of this clip lies before the first differing mark.
    EXPECT_EQ(ReadFile(job->output0), ReadFile(job->output1));
    // x265 encodes one frame at a time: with frames in flight its rate
    // control depends on thread timing, and on a loaded machine with many
    // cores the two encoders parted before any mark (the run was refused).
    EXPECT_TRUE(std::regex_search(job->run.err, std::regex("frame threads / pool features *: 1 /")))
        << job->run.err;
}

}  // namespace
}  // namespace quor::test
