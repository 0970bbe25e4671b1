// The shared input stage on its own, as a second program uses it: every
// decoded frame of files in several containers, bit depths and sizes, the
// decoders drained at the end, and the inputs it refuses.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "VideoFrameReader.h"
#include "support/ToolTestSupport.h"

namespace quor {
namespace {

using test::Ffmpeg;
using test::ShellQuote;

class MediaInput : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_media = test::SharedMediaDir("media-input", [](const std::string& d) {
            const std::string src = "-f lavfi -i testsrc2=size=160x90:rate=25 ";
            std::ofstream(d + "/playlist.mp4") << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n"
                                                  "http://127.0.0.1:9/segment.ts\n#EXT-X-ENDLIST\n";
            // B-frames make the decoders hold frames back until drained.
            return Ffmpeg(src + "-f lavfi -i sine=sample_rate=48000 -frames:v 20 -t 0.8 -c:v libx264 -bf 2 " +
                          "-pix_fmt yuv420p -c:a aac " + ShellQuote(d + "/h264.mp4")) &&
                   Ffmpeg(
                       "-f lavfi -i testsrc2=size=162x92:rate=30 -frames:v 12 -c:v libx265 -x265-params "
                       "log-level=error:bframes=3 -pix_fmt yuv420p10le " +
                       ShellQuote(d + "/hevc10.mkv")) &&
                   Ffmpeg("-f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 15 -c:v mpeg2video -bf 2 " +
                          ShellQuote(d + "/mpeg2.ts")) &&
                   Ffmpeg(
                       "-f lavfi -i testsrc2=size=160x90:rate=24 -vf scale=161:91 -frames:v 6 -c:v ffv1 "
                       "-pix_fmt "
                       "yuv444p12le " +
                       ShellQuote(d + "/odd.mkv")) &&
                   Ffmpeg(src +
                          "-f lavfi -i testsrc=size=128x96:rate=25 -map 0 -map 1 -t 0.36 -c:v libx264 " +
                          "-bf 1 -pix_fmt yuv420p " + ShellQuote(d + "/twovideos.mp4")) &&
                   Ffmpeg("-f lavfi -i sine=sample_rate=48000 -t 0.3 -c:a aac " +
                          ShellQuote(d + "/audio.mp4"));
        });
        ASSERT_FALSE(s_media.empty());
    }
    static std::string s_media;
};
std::string MediaInput::s_media;

struct Decoded {
    InputStatus status = InputStatus::Ok;
    VideoFrameReader::Next end = VideoFrameReader::Next::End;
    std::vector<VideoStreamInfo> streams;
    std::map<int, std::vector<int64_t>> pts;  // by stream, in the order given out
    bool framesMatchInfo = true;              // size and format of every frame as announced
    std::string err;
};

Decoded DecodeAll(const std::string& path, const VideoDecoderOptions& options = {})
{
    Decoded result;
    VideoFrameReader reader;
    testing::internal::CaptureStderr();
    result.status = reader.open(path, options);
    if (result.status == InputStatus::Ok) {
        for (const int i : reader.videoStreams()) {
            result.streams.push_back(reader.decoder(i)->info());
        }
        FramePtr frame = MakeFrame();
        int stream = -1;
        while ((result.end = reader.next(frame.get(), &stream)) == VideoFrameReader::Next::Frame) {
            const VideoStreamInfo& info = reader.decoder(stream)->info();
            result.framesMatchInfo = result.framesMatchInfo && frame->width == info.width &&
                                     frame->height == info.height && frame->format == info.pixelFormat;
            result.pts[stream].push_back(frame->pts);
        }
    }
    result.err = testing::internal::GetCapturedStderr();
    return result;
}

TEST_F(MediaInput, EveryFrameOfEachContainerDepthAndSizeInPresentationOrder)
{
    struct Row {
        const char* file;
        AVCodecID codec;
        int width;
        int height;
        AVPixelFormat format;
        AVRational frameRate;
        size_t frames;
    };
    const std::vector<Row> rows = {
        {"h264.mp4", AV_CODEC_ID_H264, 160, 90, AV_PIX_FMT_YUV420P, {25, 1}, 20},
        {"hevc10.mkv", AV_CODEC_ID_HEVC, 162, 92, AV_PIX_FMT_YUV420P10LE, {30, 1}, 12},
        {"mpeg2.ts", AV_CODEC_ID_MPEG2VIDEO, 176, 144, AV_PIX_FMT_YUV420P, {25, 1}, 15},
        {"odd.mkv", AV_CODEC_ID_FFV1, 161, 91, AV_PIX_FMT_YUV444P12LE, {24, 1}, 6},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        const Decoded decoded = DecodeAll(s_media + "/" + row.file);
        ASSERT_EQ(decoded.status, InputStatus::Ok) << decoded.err;
        EXPECT_EQ(decoded.end, VideoFrameReader::Next::End) << decoded.err;
        ASSERT_EQ(decoded.streams.size(), 1u);
        const VideoStreamInfo& info = decoded.streams[0];
        EXPECT_EQ(info.codec, row.codec);
        EXPECT_EQ(info.width, row.width);
        EXPECT_EQ(info.height, row.height);
        EXPECT_EQ(info.pixelFormat, row.format);
        EXPECT_EQ(av_cmp_q(info.frameRate, row.frameRate), 0);
        EXPECT_EQ(av_cmp_q(info.timeBase, av_inv_q(row.frameRate)), 0) << "one frame per tick";
        EXPECT_TRUE(decoded.framesMatchInfo);
        // Every frame, the ones held back for reordering included, one tick
        // apart in presentation order.
        const std::vector<int64_t>& pts = decoded.pts.at(info.index);
        ASSERT_EQ(pts.size(), row.frames);
        for (size_t k = 1; k < pts.size(); ++k) {
            EXPECT_EQ(pts[k], pts[k - 1] + 1) << "frame " << k;
        }
        EXPECT_NE(decoded.err.find("[V:IN] is:time_base="), std::string::npos) << decoded.err;
        EXPECT_EQ(decoded.err.find("!!!"), std::string::npos) << decoded.err;
    }
}

TEST_F(MediaInput, TwoVideoStreamsAndNoVideo)
{
    const Decoded two = DecodeAll(s_media + "/twovideos.mp4");
    ASSERT_EQ(two.status, InputStatus::Ok) << two.err;
    EXPECT_EQ(two.end, VideoFrameReader::Next::End);
    ASSERT_EQ(two.streams.size(), 2u);
    EXPECT_EQ(two.streams[1].width, 128);
    EXPECT_EQ(two.pts.at(0).size(), 9u);
    EXPECT_EQ(two.pts.at(1).size(), 9u);
    EXPECT_TRUE(two.framesMatchInfo);

    const Decoded audio = DecodeAll(s_media + "/audio.mp4");
    ASSERT_EQ(audio.status, InputStatus::Ok) << audio.err;
    EXPECT_TRUE(audio.streams.empty());
    EXPECT_EQ(audio.end, VideoFrameReader::Next::End);
    EXPECT_TRUE(audio.pts.empty());
}

TEST_F(MediaInput, RefusedInputs)
{
    struct Row {
        const char* name;
        std::string path;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"missing file", "/nonexistent/in.mp4", "!!! ERROR !!! avformat_open_input fail : "},
        {"playlist disguised as MP4 reaches no network", s_media + "/playlist.mp4",
         "not on whitelist 'file'"},
        {"URL", "http://127.0.0.1:9/in.mp4", "!!! ERROR !!! avformat_open_input fail : "},
    };
    for (const auto& row : rows) {
        const Decoded decoded = DecodeAll(row.path);
        EXPECT_EQ(decoded.status, InputStatus::OpenFailed) << row.name;
        EXPECT_NE(decoded.err.find(row.message), std::string::npos) << row.name << "\n" << decoded.err;
    }
}

TEST_F(MediaInput, AcceptSeesTheStreamBeforeItsDecoderOpens)
{
    std::vector<VideoStreamInfo> seen;
    VideoDecoderOptions options;
    options.accept = [&seen](const VideoStreamInfo& info) {
        seen.push_back(info);
        return info.pixelFormat == AV_PIX_FMT_YUV420P;
    };
    const Decoded refused = DecodeAll(s_media + "/hevc10.mkv", options);
    EXPECT_EQ(refused.status, InputStatus::Refused);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].pixelFormat, AV_PIX_FMT_YUV420P10LE);
    EXPECT_EQ(seen[0].frameCount, 0) << "Matroska states no frame count";
    EXPECT_EQ(refused.err.find("[V:IN] is:time_base="), std::string::npos) << "refused before opening";

    seen.clear();
    const Decoded accepted = DecodeAll(s_media + "/h264.mp4", options);
    EXPECT_EQ(accepted.status, InputStatus::Ok);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].frameCount, 20) << "MP4 states its frame count";
    EXPECT_EQ(accepted.pts.at(0).size(), 20u);
}

}  // namespace
}  // namespace quor
