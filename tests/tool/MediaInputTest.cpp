// The shared input stage on its own, as the detector uses it: every decoded
// frame of files in several containers, bit depths and sizes, of every video
// stream or of the best one, the decoders drained at the end, and the inputs
// it refuses, each failure handed up with its message and none printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "VideoFrameReader.h"

extern "C" {
#include <libavutil/imgutils.h>
}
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
                          ShellQuote(d + "/audio.mp4")) &&
                   // Groups of 10 frames, each closed by an IDR frame, audio between.
                   Ffmpeg(src + "-f lavfi -i sine=sample_rate=48000 -frames:v 40 -t 1.6 -c:v libx264 " +
                          "-x264-params keyint=10:min-keyint=10:scenecut=0:bframes=0 -pix_fmt yuv420p " +
                          "-c:a aac " + ShellQuote(d + "/groups.mp4")) &&
                   // Groups of 12 frames with B-frames (references among them)
                   // closed by IDR frames; ten such groups, then groups that
                   // stay open (recovery points, not IDR frames); groups that
                   // stay open from the first on; HEVC's open groups (CRA).
                   Ffmpeg(
                       "-f lavfi -i testsrc2=size=160x90:rate=25,noise=alls=6:allf=t -frames:v 150 "
                       "-c:v libx264 -x264-params keyint=12:min-keyint=5:bframes=3:b-pyramid=normal "
                       "-pix_fmt yuv420p " +
                       ShellQuote(d + "/bframes.mp4")) &&
                   // The same at 1080p: luma planes of 2 MB, held on huge pages.
                   Ffmpeg(
                       "-f lavfi -i testsrc2=size=1920x1080:rate=25,noise=alls=6:allf=t -frames:v 60 "
                       "-c:v libx264 -preset ultrafast -x264-params "
                       "keyint=12:min-keyint=5:bframes=3:b-pyramid=normal "
                       "-pix_fmt yuv420p " +
                       ShellQuote(d + "/bframes1080.mp4")) &&
                   Ffmpeg(
                       "-f lavfi -i testsrc2=size=160x90:rate=25,noise=alls=6:allf=t -frames:v 200 "
                       "-c:v libx264 -x264-params keyint=30:min-keyint=30:scenecut=0:bframes=3:open-gop=1 "
                       "-forced-idr 1 -force_key_frames 'expr:lt(t,4.5)*gte(t,n_forced*0.48)' "
                       "-pix_fmt yuv420p " +
                       ShellQuote(d + "/mixed.mp4")) &&
                   Ffmpeg(
                       "-f lavfi -i testsrc2=size=160x90:rate=25 -frames:v 90 -c:v libx264 -x264-params "
                       "keyint=12:bframes=2:open-gop=1 -pix_fmt yuv420p " +
                       ShellQuote(d + "/opengop.mp4")) &&
                   Ffmpeg(
                       "-f lavfi -i testsrc2=size=160x90:rate=25 -frames:v 60 -c:v libx265 -x265-params "
                       "log-level=error:keyint=12:min-keyint=12:bframes=3 -pix_fmt yuv420p10le " +
                       ShellQuote(d + "/cra.mp4"));
        });
        ASSERT_FALSE(s_media.empty());
    }
    static std::string s_media;
};
std::string MediaInput::s_media;

struct Decoded {
    InputStatus status = InputStatus::Ok;
    std::string failure;  // the message handed up
    VideoFrameReader::Next end = VideoFrameReader::Next::End;
    std::vector<VideoStreamInfo> streams;
    std::map<int, std::vector<int64_t>> pts;  // by stream, in the order given out
    bool framesMatchInfo = true;              // size and format of every frame as announced
    std::string err;  // what the stage printed, then the failure as a program prints it
};

Decoded DecodeAll(const std::string& path, const VideoFrameReaderOptions& options)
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
    EXPECT_EQ(result.err.find("!!!"), std::string::npos) << "the stage prints no failure: " << result.err;
    result.failure = reader.failure().message;
    EXPECT_EQ(reader.failure().failed(),
              result.status != InputStatus::Ok || result.end == VideoFrameReader::Next::Failed);
    if (reader.failure().failed() && !result.failure.empty()) {
        result.err += "!!! ERROR !!! " + result.failure + "\n";
    }
    return result;
}

Decoded DecodeAll(const std::string& path, const VideoDecoderOptions& options = {})
{
    VideoFrameReaderOptions all;
    all.decoder = options;
    return DecodeAll(path, all);
}

Decoded DecodeBest(const std::string& path)
{
    VideoFrameReaderOptions best;
    best.streams = VideoStreams::Best;
    return DecodeAll(path, best);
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
        for (const VideoStreams streams : {VideoStreams::All, VideoStreams::Best}) {
            SCOPED_TRACE(std::string(row.file) +
                         (streams == VideoStreams::Best ? ", best stream" : ", all streams"));
            const Decoded decoded = streams == VideoStreams::Best ? DecodeBest(s_media + "/" + row.file)
                                                                  : DecodeAll(s_media + "/" + row.file);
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

    // The best of the two alone (the one av_find_best_stream names): its
    // frames only, the other stream's packets skipped, one decoder opened.
    const Decoded best = DecodeBest(s_media + "/twovideos.mp4");
    ASSERT_EQ(best.status, InputStatus::Ok) << best.err;
    EXPECT_EQ(best.end, VideoFrameReader::Next::End);
    ASSERT_EQ(best.streams.size(), 1u);
    EXPECT_EQ(best.streams[0].index, 0);
    EXPECT_EQ(best.streams[0].width, 160);
    EXPECT_EQ(best.pts.size(), 1u);
    EXPECT_EQ(best.pts.at(0), two.pts.at(0));
    EXPECT_EQ(std::count(best.err.begin(), best.err.end(), '\n'), 2) << "one decoder's notices: " << best.err;

    for (const auto& audio : {DecodeAll(s_media + "/audio.mp4"), DecodeBest(s_media + "/audio.mp4")}) {
        ASSERT_EQ(audio.status, InputStatus::Ok) << audio.err;
        EXPECT_TRUE(audio.streams.empty());
        EXPECT_EQ(audio.end, VideoFrameReader::Next::End);
        EXPECT_TRUE(audio.pts.empty());
    }
}

TEST_F(MediaInput, ContainerWhitelistAndInterruption)
{
    VideoFrameReaderOptions mp4Only;
    mp4Only.input.formats = "mov";
    const Decoded mp4 = DecodeAll(s_media + "/h264.mp4", mp4Only);
    EXPECT_EQ(mp4.status, InputStatus::Ok) << mp4.err;
    EXPECT_EQ(mp4.pts.at(0).size(), 20u);
    for (const char* other : {"hevc10.mkv", "mpeg2.ts"}) {
        const Decoded refused = DecodeAll(s_media + "/" + other, mp4Only);
        EXPECT_EQ(refused.status, InputStatus::OpenFailed) << other;
        EXPECT_EQ(refused.failure.rfind("avformat_open_input fail : ", 0), 0u)
            << other << ": " << refused.failure;
    }

    const AVIOInterruptCB stop{[](void*) { return 1; }, nullptr};
    VideoFrameReaderOptions stopped;
    stopped.input.interrupt = &stop;
    const Decoded interrupted = DecodeAll(s_media + "/h264.mp4", stopped);
    EXPECT_EQ(interrupted.status, InputStatus::OpenFailed);
    EXPECT_EQ(interrupted.failure, "avformat_open_input fail : " + DescribeFfmpegError(AVERROR_EXIT));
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

// The stage decodes part of each group for a reader of one video stream:
// of groups of 10 frames closed by IDR frames, at a fifth of a 10-tick
// segment, the two frames before the cut-off; the last group whole; the
// audio packets between skipped. It tells where the spans left out lie
// about each frame given out. The decoder's effort is chosen per stream
// after its parameters are known.
TEST_F(MediaInput, SampledGroupsOfTheOneStreamDecoded)
{
    VideoFrameReaderOptions options;
    options.streams = VideoStreams::Best;
    std::vector<int> seen;
    options.decoder.adjust = [&seen](const VideoStreamInfo& info, VideoDecoderOptions& chosen) {
        seen.push_back(info.width);
        chosen.skipLoopFilter = AVDISCARD_ALL;
    };
    VideoFrameReader reader;
    testing::internal::CaptureStderr();
    ASSERT_EQ(reader.open(s_media + "/groups.mp4", options), InputStatus::Ok);
    ASSERT_EQ(reader.videoStreams().size(), 1u);
    const int stream = reader.videoStreams()[0];
    EXPECT_EQ(seen, std::vector<int>{160});
    EXPECT_EQ(reader.decoder(stream)->context()->skip_loop_filter, AVDISCARD_ALL);
    ASSERT_TRUE(reader.sampleGroups(GopSampling{0.2, 10, 0}));
    std::vector<int64_t> pts;
    std::vector<std::pair<int64_t, int64_t>> around;  // the spans left out before and after
    FramePtr frame = MakeFrame();
    int from = -1;
    VideoFrameReader::Next next;
    while ((next = reader.next(frame.get(), &from)) == VideoFrameReader::Next::Frame) {
        EXPECT_EQ(from, stream);
        pts.push_back(frame->pts);
        const VideoFrameReader::LeftOut leftOut = reader.leftOutAround();
        around.emplace_back(leftOut.endBefore, leftOut.startAfter);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(next, VideoFrameReader::Next::End) << reader.failure().message;
    std::vector<int64_t> expected = {0, 1, 10, 11, 20, 21};
    const int64_t none = AV_NOPTS_VALUE;
    std::vector<std::pair<int64_t, int64_t>> spans = {{none, 2}, {none, 2}, {10, 12},
                                                      {10, 12},  {20, 22},  {20, 22}};
    for (int64_t t = 30; t < 40; ++t) {
        expected.push_back(t);
        spans.emplace_back(30, none);
    }
    EXPECT_EQ(pts, expected);
    EXPECT_EQ(around, spans);

    // Every second group whole: groups 1 and 3 (the last).
    testing::internal::CaptureStderr();
    ASSERT_EQ(reader.open(s_media + "/groups.mp4", options), InputStatus::Ok);
    ASSERT_TRUE(reader.sampleGroups(GopSampling{0.2, 10, 2}));
    pts.clear();
    while (reader.next(frame.get(), &from) == VideoFrameReader::Next::Frame) {
        pts.push_back(frame->pts);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(pts.size(), 2u + 10 + 2 + 10);

    // Refused (and the read left whole) with two video streams decoded, and
    // once frames have been given out.
    testing::internal::CaptureStderr();
    VideoFrameReader two;
    ASSERT_EQ(two.open(s_media + "/twovideos.mp4"), InputStatus::Ok);
    EXPECT_FALSE(two.sampleGroups(GopSampling{0.2, 10, 0}));
    VideoFrameReader started;
    ASSERT_EQ(started.open(s_media + "/groups.mp4", options), InputStatus::Ok);
    ASSERT_EQ(started.next(frame.get(), &from), VideoFrameReader::Next::Frame);
    EXPECT_FALSE(started.sampleGroups(GopSampling{0.2, 10, 0}));
    size_t frames = 1;
    while (started.next(frame.get(), &from) == VideoFrameReader::Next::Frame) {
        ++frames;
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(frames, 40u);
}

// The fast read's frames, decoded by one decoder or by decoders of groups
// side by side: their time stamps and luma planes in the order given out.
struct LumaFrames {
    std::vector<int64_t> pts;
    std::vector<std::vector<uint8_t>> luma;
    std::vector<int> formats;
    std::vector<std::pair<int64_t, int64_t>> leftOut;  // VideoFrameReader::leftOutAround() at each
    bool ended = false;
};

LumaFrames ReadSampled(const std::string& path, const GroupDecoding* decoding)
{
    LumaFrames out;
    VideoFrameReaderOptions options;
    options.streams = VideoStreams::Best;
    options.decoder.threads = 3;
    options.decoder.skipLoopFilter = AVDISCARD_ALL;
    options.decoder.skipFrame = AVDISCARD_NONREF;
    VideoFrameReader reader;
    testing::internal::CaptureStderr();
    EXPECT_EQ(reader.open(path, options), InputStatus::Ok);
    // Every third group whole, the rest up to 40% of a 10-frame segment.
    EXPECT_TRUE(reader.sampleGroups(GopSampling{0.4, 10, 3}));
    if (decoding != nullptr) {
        EXPECT_TRUE(reader.decodeGroupsAtOnce(*decoding));
        EXPECT_FALSE(reader.sampleGroups(GopSampling{0.4, 10, 3})) << "decided before";
    }
    FramePtr frame = MakeFrame();
    int stream = -1;
    VideoFrameReader::Next next;
    while ((next = reader.next(frame.get(), &stream)) == VideoFrameReader::Next::Frame) {
        out.pts.push_back(frame->pts);
        out.formats.push_back(frame->format);
        const VideoFrameReader::LeftOut around = reader.leftOutAround();
        out.leftOut.emplace_back(around.endBefore, around.startAfter);
        const int bytes = av_image_get_linesize(static_cast<AVPixelFormat>(frame->format), frame->width, 0);
        std::vector<uint8_t> plane;
        for (int y = 0; y < frame->height; ++y) {
            const uint8_t* row = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
            plane.insert(plane.end(), row, row + bytes);
        }
        out.luma.push_back(std::move(plane));
    }
    testing::internal::GetCapturedStderr();
    out.ended = next == VideoFrameReader::Next::End;
    EXPECT_TRUE(out.ended) << reader.failure().message;
    return out;
}

// Groups decoded side by side give the frames one decoder gives, in the
// same order with the same time stamps and pixels: groups of H.264 with
// B-frames closed by IDR frames (decoded apart), groups that stay open
// (recovery points, HEVC's CRA: the stream's own decoder from the first
// IDR group on that the next key frame does not close), with 2 and 3
// decoders, with room for all frames ahead and with none (every decoder
// ahead of the one given out then waits), the frames whole or their luma
// alone.
TEST_F(MediaInput, GroupsDecodedAtOnceGiveTheFramesOfOneDecoder)
{
    // How many of the frames come from groups decoded apart (their luma
    // alone held then): all, the first ones (IDR groups, then groups that
    // stay open: the stream's own decoder gives the rest, whole), none.
    enum class Apart { All, First, None };
    const std::vector<std::pair<std::string, Apart>> files = {{"bframes.mp4", Apart::All},
                                                              {"bframes1080.mp4", Apart::All},
                                                              {"mixed.mp4", Apart::First},
                                                              {"opengop.mp4", Apart::None},
                                                              {"cra.mp4", Apart::None}};
    for (const auto& [name, apartDecoded] : files) {
        SCOPED_TRACE(name);
        const LumaFrames serial = ReadSampled(s_media + "/" + name, nullptr);
        ASSERT_GT(serial.pts.size(), 20u);
        if (apartDecoded == Apart::All) {
            // Spans left out, each before the next frame given out after it.
            ASSERT_NE(serial.leftOut.back().first, AV_NOPTS_VALUE);
            for (size_t i = 0; i < serial.pts.size(); ++i) {
                EXPECT_TRUE(serial.leftOut[i].first == AV_NOPTS_VALUE ||
                            serial.leftOut[i].first <= serial.pts[i]);
                EXPECT_TRUE(serial.leftOut[i].second == AV_NOPTS_VALUE ||
                            serial.leftOut[i].second > serial.pts[i]);
            }
        }
        for (const int decoders : {2, 3}) {
            for (const size_t heldBytes : {size_t{64} << 20, size_t{1}}) {
                for (const bool lumaOnly : {false, true}) {
                    SCOPED_TRACE(std::to_string(decoders) + " decoders, " + std::to_string(heldBytes) +
                                 " bytes ahead, luma only " + std::to_string(lumaOnly));
                    GroupDecoding decoding;
                    decoding.decoders = decoders;
                    decoding.heldBytes = heldBytes;
                    decoding.lumaOnly = lumaOnly;
                    const LumaFrames apart = ReadSampled(s_media + "/" + name, &decoding);
                    EXPECT_EQ(apart.pts, serial.pts);
                    EXPECT_EQ(apart.leftOut, serial.leftOut);
                    EXPECT_TRUE(apart.luma == serial.luma);
                    ASSERT_EQ(apart.formats.size(), serial.formats.size());
                    const int grey =
                        serial.formats[0] == AV_PIX_FMT_YUV420P10LE ? AV_PIX_FMT_GRAY10LE : AV_PIX_FMT_GRAY8;
                    size_t greys = 0;
                    while (greys < apart.formats.size() && apart.formats[greys] == grey) {
                        ++greys;
                    }
                    for (size_t i = greys; i < apart.formats.size(); ++i) {
                        ASSERT_EQ(apart.formats[i], serial.formats[i]) << i;
                    }
                    if (!lumaOnly || apartDecoded == Apart::None) {
                        EXPECT_EQ(greys, 0u);
                    } else if (apartDecoded == Apart::All) {
                        EXPECT_EQ(greys, apart.formats.size());
                    } else {
                        EXPECT_GT(greys, 20u);
                        EXPECT_LT(greys + 20, apart.formats.size());
                    }
                }
            }
        }
    }

    // Refused with one decoder, with two video streams and once frames
    // have been given out.
    testing::internal::CaptureStderr();
    VideoFrameReader one;
    ASSERT_EQ(one.open(s_media + "/bframes.mp4"), InputStatus::Ok);
    EXPECT_FALSE(one.decodeGroupsAtOnce(GroupDecoding{1}));
    VideoFrameReader two;
    ASSERT_EQ(two.open(s_media + "/twovideos.mp4"), InputStatus::Ok);
    EXPECT_FALSE(two.decodeGroupsAtOnce(GroupDecoding{}));
    VideoFrameReader started;
    ASSERT_EQ(started.open(s_media + "/bframes.mp4"), InputStatus::Ok);
    FramePtr frame = MakeFrame();
    int from = -1;
    ASSERT_EQ(started.next(frame.get(), &from), VideoFrameReader::Next::Frame);
    EXPECT_FALSE(started.decodeGroupsAtOnce(GroupDecoding{}));
    testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace quor
