// Deeper video end to end: markwelder marks a 10-bit HEVC clip with HDR10
// metadata and the PQ transfer, and a 10-bit 4:2:2 H.264 clip with the HLG
// transfer (1500 frames each, so that payload segments 20 .. 24 exist);
// ffprobe checks the A/B properties and what the outputs keep of the input,
// markdetect reads every payload segment back from the 10-bit outputs and
// from 8-bit conversions of them, and markpack packages both pairs. Two
// short clips more: 10-bit H.264 whose container holds HDR10 metadata, and
// 12-bit 4:2:2 HEVC.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern "C" {
#include <libavcodec/packet.h>
}

#include "support/ToolTestSupport.h"

namespace quor::test {
namespace {

using nlohmann::json;

constexpr int kFrames = 1500;
constexpr int kFirstMarkedDifference = 1200;

struct Clip {
    const char* name;
    const char* encode;  // ffmpeg's options that make the input
    const char* pixelFormat;
    const char* profile;  // as ffprobe names it
    const char* transfer;
    bool hdr10;  // mastering display and content light level expected
    // Packaged: the codec string and the HDR signalling of the manifests.
    const char* codecs;
    const char* videoRange;
    int transferCode;
};

const Clip kClips[] = {
    {"hevc10",
     "-c:v libx265 -preset ultrafast -crf 16 -pix_fmt yuv420p10le -color_primaries bt2020 -color_trc "
     "smpte2084 "
     "-colorspace bt2020nc -color_range tv -x265-params "
     "'log-level=error:master-display=G(13250,34500)B(7500,3000)"
     "R(34000,16000)WP(15635,16450)L(10000000,50):max-cll=1000,400'",
     "yuv420p10le", "Main 10", "smpte2084", true,
     // Profile 2 (Main 10), compatibility flags 4 (bit 2 reversed), main
     // tier, level 2 (60) for 320x180 at 30 fps, progressive frames only.
     "hvc1.2.4.L60.90", "PQ", 16},
    {"h264422",
     "-c:v libx264 -preset ultrafast -pix_fmt yuv422p10le -color_primaries bt2020 -color_trc arib-std-b67 "
     "-colorspace bt2020nc -color_range tv",
     "yuv422p10le", "High 4:2:2", "arib-std-b67", false,
     // Profile 122 (High 4:2:2), no constraint flags, level 1.3.
     "avc1.7a000d", "HLG", 18},
};

void PrintTo(const Clip& clip, std::ostream* out)
{
    *out << clip.name;
}

const std::string& Media()
{
    static const std::string dir = SharedMediaDir("high-bit-depth", [](const std::string& d) {
        bool ok = true;
        for (const Clip& clip : kClips) {
            const std::string input = d + "/" + clip.name + ".mp4";
            ok = ok && Ffmpeg("-f lavfi -i testsrc2=size=320x180:rate=30 -frames:v " +
                              std::to_string(kFrames) + " " + clip.encode + " " + ShellQuote(input));
            if (ok) {
                const RunResult run = RunMarkwelder({input, d + "/out/" + clip.name + ".mp4"});
                ok = run.status == 0;
                if (!ok) {
                    std::cerr << run.err;
                }
            }
            for (int k = 0; ok && k < 2; ++k) {
                const std::string output = d + "/out/" + clip.name + "_" + std::to_string(k) + ".mp4";
                ok = Ffmpeg("-i " + ShellQuote(output) +
                            " -c:v libx264 -preset ultrafast -crf 12 -pix_fmt yuv420p " +
                            ShellQuote(d + "/out/" + clip.name + "_" + std::to_string(k) + "_8bit.mp4"));
            }
        }
        // 12-bit 4:2:2 HEVC, which x265 encodes at that depth.
        ok =
            ok && Ffmpeg(
                      "-f lavfi -i testsrc2=size=320x180:rate=30 -frames:v 90 -c:v libx265 -preset ultrafast "
                      "-pix_fmt yuv422p12le -x265-params log-level=error " +
                      ShellQuote(d + "/hevc12.mp4"));
        if (ok) {
            const RunResult run = RunMarkwelder({d + "/hevc12.mp4", d + "/out/hevc12.mp4"});
            ok = run.status == 0;
            if (!ok) {
                std::cerr << run.err;
            }
        }
        // 10-bit H.264 in Matroska whose container states the HDR10
        // metadata (FFmpeg's H.264 decoder does not read it from the SEI).
        if (ok) {
            ok = Ffmpeg("-i " + ShellQuote(d + "/out/hevc10_0.mp4") +
                        " -frames:v 120 -c:v libx264 -preset ultrafast -pix_fmt yuv420p10le " +
                        ShellQuote(d + "/h264hdr.mkv"));
            const RunResult run = RunMarkwelder({d + "/h264hdr.mkv", d + "/out/h264hdr.mkv"});
            ok = ok && run.status == 0;
        }
        return ok;
    });
    return dir;
}

class HighBitDepthChain : public testing::TestWithParam<Clip> {
protected:
    void SetUp() override { ASSERT_FALSE(Media().empty()); }
    static std::string Input() { return Media() + "/" + GetParam().name + ".mp4"; }
    static std::string Output(int k, const std::string& suffix = "")
    {
        return Media() + "/out/" + GetParam().name + "_" + std::to_string(k) + suffix + ".mp4";
    }
};

// Equal packet layouts and sizes, identical packets before frame 1200 and
// differing ones from there, a key frame every 60 frames and none between.
TEST_P(HighBitDepthChain, OutputsKeepTheAbProperties)
{
    const auto video0 = PacketsOfType(ReadPackets(Output(0)), AVMEDIA_TYPE_VIDEO);
    const auto video1 = PacketsOfType(ReadPackets(Output(1)), AVMEDIA_TYPE_VIDEO);
    ASSERT_EQ(video0.size(), static_cast<size_t>(kFrames));
    ASSERT_EQ(video1.size(), video0.size());
    int firstDifferent = -1;
    for (size_t n = 0; n < video0.size(); ++n) {
        ASSERT_EQ(video0[n].pts, video1[n].pts) << n;
        ASSERT_EQ(video0[n].dts, video1[n].dts) << n;
        ASSERT_EQ(video0[n].flags, video1[n].flags) << n;
        ASSERT_EQ(video0[n].data.size(), video1[n].data.size()) << n;
        ASSERT_EQ((video0[n].flags & AV_PKT_FLAG_KEY) != 0, n % 60 == 0) << n;
        if (firstDifferent < 0 && video0[n].data != video1[n].data) {
            firstDifferent = static_cast<int>(n);
        }
    }
    EXPECT_EQ(firstDifferent, kFirstMarkedDifference);

    const auto file0 = ReadFile(Output(0));
    const auto file1 = ReadFile(Output(1));
    ASSERT_EQ(file0.size(), file1.size());
    const auto boxes = TopLevelBoxes(file0);
    ASSERT_EQ(boxes.size(), TopLevelBoxes(file1).size());
    uint64_t mdatBegin = 0;
    uint64_t mdatEnd = 0;
    for (const Box& box : boxes) {
        if (box.type == "mdat") {
            mdatBegin = box.offset + 8;
            mdatEnd = box.offset + box.size;
        }
    }
    for (size_t k = 0; k < file0.size(); ++k) {
        if (file0[k] != file1[k]) {
            ASSERT_TRUE(k >= mdatBegin && k < mdatEnd) << "byte " << k << " differs outside the media data";
        }
    }
}

// What ffprobe shows of the video stream and of its first frame (where the
// SEI's HDR10 metadata is), less what the re-encoding may change.
std::string StreamDescription(const std::string& path)
{
    return Ffprobe(
        "-select_streams v -show_entries stream=codec_name,profile,pix_fmt,color_range,color_space,"
        "color_transfer,color_primaries:stream_side_data -of flat",
        path);
}

std::string FirstFrameSideData(const std::string& path)
{
    return Ffprobe(
        "-select_streams v -read_intervals %+#1 -show_entries frame=color_transfer:frame_side_data="
        "side_data_type,red_x,red_y,green_x,green_y,blue_x,blue_y,white_point_x,white_point_y,"
        "min_luminance,max_luminance,max_content,max_average -of flat",
        path);
}

TEST_P(HighBitDepthChain, OutputsKeepDepthChromaColourAndHdrMetadata)
{
    const Clip& clip = GetParam();
    const std::string stream0 = StreamDescription(Output(0));
    EXPECT_EQ(stream0, StreamDescription(Output(1)));
    EXPECT_NE(stream0.find("pix_fmt=\"" + std::string(clip.pixelFormat) + "\""), std::string::npos)
        << stream0;
    EXPECT_NE(stream0.find("profile=\"" + std::string(clip.profile) + "\""), std::string::npos) << stream0;
    EXPECT_NE(stream0.find("color_transfer=\"" + std::string(clip.transfer) + "\""), std::string::npos)
        << stream0;
    EXPECT_NE(stream0.find("color_primaries=\"bt2020\""), std::string::npos) << stream0;
    EXPECT_NE(stream0.find("color_space=\"bt2020nc\""), std::string::npos) << stream0;
    EXPECT_NE(stream0.find("color_range=\"tv\""), std::string::npos) << stream0;

    const std::string frame0 = FirstFrameSideData(Output(0));
    EXPECT_EQ(frame0, FirstFrameSideData(Output(1)));
    if (clip.hdr10) {
        // The input's SEI, in the outputs' SEI and in their container.
        const std::string input = FirstFrameSideData(Input());
        EXPECT_EQ(frame0, input);
        for (const std::string& text : {frame0, stream0}) {
            EXPECT_NE(text.find("Mastering display metadata"), std::string::npos) << text;
            EXPECT_NE(text.find("green_x=\"13250/50000\""), std::string::npos) << text;
            EXPECT_NE(text.find("max_luminance=\"10000000/10000\""), std::string::npos) << text;
            EXPECT_NE(text.find("min_luminance=\"50/10000\""), std::string::npos) << text;
            EXPECT_NE(text.find("max_content=1000"), std::string::npos) << text;
            EXPECT_NE(text.find("max_average=400"), std::string::npos) << text;
        }
    } else {
        EXPECT_EQ(frame0.find("Mastering display"), std::string::npos) << frame0;
    }
}

// The container's HDR10 metadata of an H.264 input goes into both outputs'
// SEI (x264's) and their container.
TEST(HighBitDepthH264, ContainerHdrMetadataReachesTheSeiAndTheContainer)
{
    ASSERT_FALSE(Media().empty());
    const std::string input = Ffprobe("-show_entries stream_side_data -of flat", Media() + "/h264hdr.mkv");
    ASSERT_NE(input.find("max_content=1000"), std::string::npos) << input;
    for (int k = 0; k < 2; ++k) {
        const std::string output = Media() + "/out/h264hdr_" + std::to_string(k) + ".mkv";
        EXPECT_EQ(Ffprobe("-show_entries stream_side_data -of flat", output), input);
        const RunResult sei = RunCommand("ffmpeg -nostdin -v trace -i " + ShellQuote(output) +
                                         " -frames:v 1 -c copy -bsf:v trace_headers -f null - 2>&1");
        // trace_headers prints "<bit offset> <name> <bits> = <value>".
        for (const char* field :
             {"max_display_mastering_luminance +[01]+ = 10000000\n",
              "min_display_mastering_luminance +[01]+ = 50\n", "max_content_light_level +[01]+ = 1000\n",
              "max_pic_average_light_level +[01]+ = 400\n"}) {
            EXPECT_TRUE(std::regex_search(sei.out, std::regex(field))) << output << ": " << field;
        }
    }
}

// 12-bit 4:2:2 HEVC comes out at 12 bits 4:2:2 (x265's Main 4:2:2 12),
// every frame in both outputs, which agree before the payload.
TEST(HighBitDepthHevc12, KeepsItsDepthAndChroma)
{
    ASSERT_FALSE(Media().empty());
    for (int k = 0; k < 2; ++k) {
        const std::string output = Media() + "/out/hevc12_" + std::to_string(k) + ".mp4";
        EXPECT_EQ(Ffprobe("-select_streams v -show_entries stream=pix_fmt,profile -of csv=p=0", output),
                  "Rext,yuv422p12le\n");
        EXPECT_EQ(CountDecodedFrames(output), 90);
    }
    EXPECT_EQ(ReadFile(Media() + "/out/hevc12_0.mp4"), ReadFile(Media() + "/out/hevc12_1.mp4"));
}

RunResult RunProgram(const char* program, const std::vector<std::string>& args)
{
    std::ostringstream command;
    command << ShellQuote(program);
    for (const auto& arg : args) {
        command << ' ' << ShellQuote(arg);
    }
    return RunCommand(command.str());
}

bool IsPayload(int64_t n)
{
    return n >= 2 && (n - 2) % 130 >= 18;
}

// Output k carries symbol k in every payload segment (20 .. 24), read from
// the 10-bit file and from its 8-bit conversion.
TEST_P(HighBitDepthChain, MarkdetectReadsEveryPayloadSegment)
{
    for (const std::string suffix : {"", "_8bit"}) {
        for (int k = 0; k < 2; ++k) {
            SCOPED_TRACE(Output(k, suffix));
            const RunResult run = RunProgram(MARKDETECT_PATH, {"--json", Output(k, suffix)});
            ASSERT_EQ(run.status, 0) << run.err;
            const json report = json::parse(run.out, nullptr, false);
            ASSERT_FALSE(report.is_discarded()) << run.out;
            std::map<int64_t, json> read;
            for (const auto& segment : report["segments"]) {
                read[segment["index"].get<int64_t>()] = segment["symbol"];
            }
            int payload = 0;
            for (int64_t n = 0; n < kFrames / 60; ++n) {
                if (!IsPayload(n)) {
                    continue;
                }
                ++payload;
                ASSERT_TRUE(read.count(n) != 0) << "segment " << n << " missing: " << run.out;
                EXPECT_EQ(read[n], json(k)) << "segment " << n;
            }
            EXPECT_EQ(payload, 5);
        }
    }
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each pair packaged: the codec string from the stream's own configuration
// (profile, tier, level, constraint flags) and the HDR signalling of its
// transfer in both manifests.
TEST_P(HighBitDepthChain, ManifestsCarryCodecStringAndHdrSignalling)
{
    const Clip& clip = GetParam();
    const std::string title = ScratchDir() + "/title-" + clip.name;
    std::filesystem::remove_all(title);
    const RunResult run = RunProgram(MARKPACK_PATH, {title, Output(0), Output(1)});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string codecs = clip.codecs;
    const std::string hls = ReadText(title + "/index.m3u8");
    EXPECT_NE(hls.find("CODECS=\"" + codecs + "\""), std::string::npos) << hls;
    EXPECT_NE(hls.find(",VIDEO-RANGE=" + std::string(clip.videoRange) + "\n"), std::string::npos) << hls;
    const std::string dash = ReadText(title + "/manifest.mpd");
    EXPECT_NE(dash.find("codecs=\"" + codecs + "\""), std::string::npos) << dash;
    const std::string cicp = "<SupplementalProperty schemeIdUri=\"urn:mpeg:mpegB:cicp:";
    const std::vector<std::string> properties = {
        "ColourPrimaries\" value=\"9\"",
        "TransferCharacteristics\" value=\"" + std::to_string(clip.transferCode) + "\"",
        "MatrixCoefficients\" value=\"9\""};
    for (const std::string& property : properties) {
        EXPECT_NE(dash.find(cicp + property + "/>"), std::string::npos) << property << "\n" << dash;
    }
    // The init segment describes HDR10 video as the marked file does: its
    // mastering display and light level (mdcv, clli), and nothing where
    // the file has none.
    const std::string init = Ffprobe("-show_entries stream_side_data -of flat", title + "/video/init.mp4");
    EXPECT_EQ(init, Ffprobe("-show_entries stream_side_data -of flat", Output(0))) << init;
    EXPECT_EQ(init.find("Mastering display metadata") != std::string::npos, clip.hdr10) << init;
}

INSTANTIATE_TEST_SUITE_P(Clips, HighBitDepthChain, testing::ValuesIn(kClips),
                         [](const testing::TestParamInfo<Clip>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace quor::test
