// End to end: markwelder under faults and hostile input. One table of
// generated inputs, damaged files, odd streams, mistyped command lines, a
// full disk and signals; each row checks the exit status, the words that
// tell what happened and, where frames are written, that every input frame
// is in both outputs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

#include "support/ToolTestSupport.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;

const std::string kSuccess = "forensic mark embedding success\n";

// What a row expects of the outputs out/o_0.* and out/o_1.*.
enum class Outputs {
    Unchecked,   // whatever was written
    None,        // the job stopped before anything was written
    EveryFrame,  // both hold every decoded frame of the input
    SameFrames,  // both are complete files holding the same frames
};

struct Stream {
    int disposition;
    int colorPrimaries;
    int colorTransfer;
    int colorSpace;
    int colorRange;
    double rotation;  // NaN without a display matrix
};

// The streams of a file as libavformat reads them.
std::vector<Stream> ReadStreams(const std::string& path)
{
    std::vector<Stream> streams;
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) {
        return streams;
    }
    if (avformat_find_stream_info(input, nullptr) >= 0) {
        for (unsigned i = 0; i < input->nb_streams; ++i) {
            const AVStream* st = input->streams[i];
            const AVCodecParameters* par = st->codecpar;
            const auto* matrix = reinterpret_cast<const int32_t*>(
                av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
            streams.push_back({st->disposition, par->color_primaries, par->color_trc, par->color_space,
                               par->color_range,
                               matrix != nullptr ? av_display_rotation_get(matrix) : std::nan("")});
        }
    }
    avformat_close_input(&input);
    return streams;
}

double Seconds(int64_t ts, AVRational base)
{
    return static_cast<double>(ts) * av_q2d(base);
}

// Puts `text` over the first `what` found at or after the first `after`.
bool Damage(const std::string& path, const std::string& after, const std::string& what,
            const std::string& text)
{
    std::vector<uint8_t> file = ReadFile(path);
    const std::string content(file.begin(), file.end());
    const size_t start = content.find(after);
    const size_t at = start == std::string::npos ? start : content.find(what, start);
    if (at == std::string::npos) {
        return false;
    }
    std::copy(text.begin(), text.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    return true;
}

// Every input of the table, made once.
bool MakeMedia(const std::string& d)
{
    const std::string src = "-f lavfi -i testsrc2=size=160x90:rate=25 ";
    const std::string audio = "-f lavfi -i sine=sample_rate=48000 ";
    const std::string h264 = "-c:v libx264 -bf 0 -pix_fmt yuv420p ";
    const auto at = [&](const char* name) { return ShellQuote(d + "/" + name); };
    bool made =
        Ffmpeg(src + audio + "-frames:v 50 -t 2 " + h264 + "-c:a aac " + at("clip.mp4")) &&
        // The last three frames step back in time: 46 is followed by frames
        // at 45, 46 and 47 (the decoding times keep rising).
        Ffmpeg("-i " + at("clip.mp4") +
               " -c copy -bsf:v \"setts=dts=DTS-2048:pts=if(gte(N\\,47)\\,PTS-1024\\,PTS)\" " +
               at("backwards.mp4")) &&
        Ffmpeg(src + "-frames:v 100 " + h264 + at("raw.h264")) &&
        // Pairs of frames 1 ms apart, 80 ms between pairs: on the 25 fps
        // grid the two frames of a pair fall on one time stamp.
        Ffmpeg(src + audio +
               "-frames:v 130 -t 5.2 -vf \"settb=1/1000,setpts=(floor(N/2)*0.08+mod(N\\,2)*0.01)/TB\" "
               "-fps_mode passthrough -video_track_timescale 1000 " +
               h264 + "-c:a aac " + at("vfr.mp4")) &&
        // A microsecond time base, and frames on one time stamp: frames 21
        // and 129 get the presentation time of the frame before them.
        Ffmpeg(src + audio + "-frames:v 130 -t 5.2 " + h264 + "-video_track_timescale 1000000 -c:a aac " +
               at("micro-base.mp4")) &&
        Ffmpeg("-i " + at("micro-base.mp4") +
               " -c copy -bsf:v \"setts=dts=DTS-80000:pts=if(eq(N\\,21)+gte(N\\,129)\\,PTS-40000\\,PTS)\" " +
               at("micro.mp4")) &&
        Ffmpeg(src + "-frames:v 50 " + h264 +
               "-color_primaries bt709 -color_trc bt709 -colorspace bt709 -color_range tv " +
               at("colour.mp4")) &&
        Ffmpeg("-i " + at("colour.mp4") + " -c copy -metadata:s:v:0 rotate=90 " + at("rotated.mp4")) &&
        Ffmpeg(audio + "-t 1 -c:a aac " + at("audio.mp4")) &&
        Ffmpeg("-f lavfi -i color=red:size=64x64 -frames:v 1 " + at("cover.png")) &&
        Ffmpeg("-i " + at("clip.mp4") + " -i " + at("cover.png") +
               " -map 0 -map 1 -c copy -disposition:v:1 attached_pic " + at("cover.mp4")) &&
        Ffmpeg(src + "-frames:v 5 -c:v rawvideo -pix_fmt nv12 " + at("nv12.nut")) &&
        Ffmpeg(src + "-frames:v 5 -c:v mpeg4 " + at("mpeg4.mp4")) &&
        Ffmpeg(src + "-frames:v 130 " + h264 + at("long.mp4")) &&
        // Nine seconds in MPEG-TS, to be fed through a FIFO.
        Ffmpeg(src + audio + "-frames:v 225 -t 9 " + h264 + "-c:a aac " + at("stream.ts"));
    if (!made) {
        return false;
    }
    // AV1 where this FFmpeg can make it.
    if (RunCommand("ffmpeg -hide_banner -encoders | grep -q libaom-av1").status == 0) {
        made = Ffmpeg(src + "-frames:v 5 -c:v libaom-av1 -cpu-used 8 " + at("av1.mp4"));
    }
    // A video track whose sample entry and handler are both damaged: what
    // is left is a stream of unknown kind next to the audio.
    fs::copy_file(d + "/clip.mp4", d + "/damaged.mp4");
    return made && Damage(d + "/damaged.mp4", "stsd", "avc1", "xxxx") &&
           Damage(d + "/damaged.mp4", "hdlr", "vide", "xxxx");
}

struct Fault {
    const char* name;
    std::vector<std::string> args;  // "{media}" and "{out}" are replaced
    int status;
    std::string words;  // part of standard error that tells what happened
    Outputs outputs;
    // Runs the job itself (a script around the program) instead of the
    // plain command line; a status of -1 from it skips the row with a
    // message (a machine that cannot mount a tmpfs, an FFmpeg without AV1).
    std::function<RunResult(const std::string& media, const std::string& out)> run = nullptr;
    // Checks of this row's own, on the input and the two outputs.
    std::function<void(const std::string& input, const std::string& out0, const std::string& out1)> check =
        nullptr;
    std::string input = "";  // the input whose frames the outputs hold, when not the first argument
};

std::string Expand(std::string text, const std::string& media, const std::string& out)
{
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{media}", media}, {"{out}", out}}) {
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
            text.replace(at, key.size(), value);
        }
    }
    return text;
}

// The two outputs in `out`, whatever their extension.
std::vector<std::string> OutputsIn(const std::string& out)
{
    std::vector<std::string> found;
    for (const char* suffix : {"_0", "_1"}) {
        for (const auto& entry : fs::recursive_directory_iterator(out)) {
            if (entry.is_regular_file() && entry.path().stem().string().size() >= 2 &&
                entry.path().stem().string().ends_with(suffix)) {
                found.push_back(entry.path().string());
                break;
            }
        }
    }
    return found;
}

void ExpectTimesRiseStrictly(const std::string& path)
{
    const auto video = PacketsOfType(ReadPackets(path), AVMEDIA_TYPE_VIDEO);
    for (size_t k = 1; k < video.size(); ++k) {
        EXPECT_GT(video[k].pts, video[k - 1].pts) << path << " packet " << k;
        EXPECT_GT(video[k].dts, video[k - 1].dts) << path << " packet " << k;
    }
}

// What the ffmpeg program says when it finds time stamps that do not rise
// (and changes them): any of these means a frame's timing was lost.
bool ComplainsOfTimeStamps(const std::string& messages)
{
    return messages.find("Non-monotonous DTS") != std::string::npos ||
           messages.find("non monotonically increasing") != std::string::npos;
}

// Both outputs cut into MPEG-TS segments (90 kHz) by the ffmpeg program, the
// way HLS packagers do it, and the segments played back to back taking them
// in turn from output 0 and output 1: no time stamp collapses on the way,
// the mix holds every frame of the input in rising time, and it remuxes
// without a muxer error.
void ExpectMpegTsMix(const std::string& input, const std::string& out0, const std::string& out1)
{
    const std::string dir = (fs::path(out0).parent_path() / "ts").string();
    std::vector<std::vector<std::string>> segments(2);
    for (int k = 0; k < 2; ++k) {
        const std::string folder = dir + "/" + std::to_string(k);
        fs::create_directories(folder);
        const RunResult cut =
            RunCommand("ffmpeg -nostdin -hide_banner -v warning -y -i " + ShellQuote(k == 0 ? out0 : out1) +
                       " -map 0 -c copy -f segment -segment_format mpegts -segment_time 1 " +
                       ShellQuote(folder + "/seg_%d.ts"));
        EXPECT_EQ(cut.status, 0) << cut.err;
        EXPECT_FALSE(ComplainsOfTimeStamps(cut.err)) << cut.err;
        for (int n = 0; FileExists(folder + "/seg_" + std::to_string(n) + ".ts"); ++n) {
            segments[static_cast<size_t>(k)].push_back(folder + "/seg_" + std::to_string(n) + ".ts");
        }
    }
    ASSERT_GE(segments[0].size(), 3u) << "a mix needs segments from both outputs";
    ASSERT_EQ(segments[0].size(), segments[1].size());
    const std::string mix = dir + "/mix.ts";
    {
        std::ofstream joined(mix, std::ios::binary);
        for (size_t n = 0; n < segments[0].size(); ++n) {
            const std::vector<uint8_t> bytes = ReadFile(segments[n % 2][n]);
            joined.write(reinterpret_cast<const char*>(bytes.data()),
                         static_cast<std::streamsize>(bytes.size()));
        }
    }
    EXPECT_EQ(CountDecodedFrames(mix), CountDecodedFrames(input)) << "every frame is in the mix";
    ExpectTimesRiseStrictly(mix);
    const RunResult remux = RunCommand("ffmpeg -nostdin -hide_banner -v warning -y -i " + ShellQuote(mix) +
                                       " -map 0 -c copy -f mpegts " + ShellQuote(dir + "/remux.ts"));
    EXPECT_EQ(remux.status, 0) << remux.err;
    EXPECT_FALSE(ComplainsOfTimeStamps(remux.err)) << remux.err;
}

// Frame k of each output starts within one input tick of input frame k,
// key frames come every 60 frames whatever the timing, and the audio is
// the input's, packet for packet and time for time.
void ExpectInputTimes(const std::string& input, const std::string& out0, const std::string& out1)
{
    const auto in = ReadPackets(input);
    const auto inVideo = PacketsOfType(in, AVMEDIA_TYPE_VIDEO);
    const auto inAudio = PacketsOfType(in, AVMEDIA_TYPE_AUDIO);
    ASSERT_FALSE(inVideo.empty());
    const double tick = av_q2d(inVideo.front().timeBase);
    for (const std::string& output : {out0, out1}) {
        const auto packets = ReadPackets(output);
        const auto video = PacketsOfType(packets, AVMEDIA_TYPE_VIDEO);
        const auto audio = PacketsOfType(packets, AVMEDIA_TYPE_AUDIO);
        ASSERT_EQ(video.size(), inVideo.size()) << output;
        for (size_t k = 0; k < video.size(); ++k) {
            EXPECT_NEAR(Seconds(video[k].pts, video[k].timeBase),
                        Seconds(inVideo[k].pts, inVideo[k].timeBase), tick)
                << output << " frame " << k;
            EXPECT_EQ((video[k].flags & AV_PKT_FLAG_KEY) != 0, k % 60 == 0) << output << " frame " << k;
        }
        ASSERT_EQ(audio.size(), inAudio.size()) << output;
        for (size_t k = 0; k < audio.size(); ++k) {
            EXPECT_DOUBLE_EQ(Seconds(audio[k].pts, audio[k].timeBase),
                             Seconds(inAudio[k].pts, inAudio[k].timeBase))
                << output << " audio " << k;
        }
        ExpectTimesRiseStrictly(output);
    }
}

// A job whose input is a FIFO that holds a whole clip and then stays open:
// the program reads the clip (all but what the FIFO buffers, once the
// feeder is done), waits for more and gets `signal`.
RunResult Interrupted(const std::string& media, const std::string& out, const char* signal)
{
    // With job control the program runs in a process group of its own and
    // gets the signals' default dispositions; without it a shell makes a
    // background job ignore SIGINT.
    std::string script = R"(set -m
mkfifo @fifo@ || exit 1
( cat @clip@; touch @fed@; exec sleep 60 ) > @fifo@ & feeder=$!
@job@ & job=$!
n=0; while [ ! -e @fed@ ] && [ $n -lt 600 ]; do sleep 0.05; n=$((n+1)); done
sleep 0.5; kill -@signal@ $job; wait $job; status=$?
kill $feeder 2>/dev/null; rm -f @fifo@ @fed@
exit $status
)";
    const std::pair<std::string, std::string> fills[] = {
        {"@fifo@", ShellQuote(out + "/input.ts")},
        {"@fed@", ShellQuote(out + "/fed")},
        {"@clip@", ShellQuote(media + "/stream.ts")},
        {"@job@", MarkwelderCommand({out + "/input.ts", out + "/o.mp4"})},
        {"@signal@", signal},
    };
    for (const auto& [key, value] : fills) {
        for (size_t at = script.find(key); at != std::string::npos;
             at = script.find(key, at + value.size())) {
            script.replace(at, key.size(), value);
        }
    }
    return RunCommand("bash -c " + ShellQuote(script));
}

// The job's outputs go to a tmpfs a little smaller than they need.
RunResult OnFullDisk(const std::string& media, const std::string& out)
{
    const std::string disk = out + "/disk";
    fs::create_directories(disk);
    if (RunCommand("mount -t tmpfs -o size=96k tmpfs " + ShellQuote(disk)).status != 0) {
        return {-1, "", ""};
    }
    RunResult run = RunMarkwelder({media + "/long.mp4", disk + "/o.mp4"});
    RunCommand("umount " + ShellQuote(disk));
    return run;
}

class FaultTable : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_media = SharedMediaDir("fault-media", MakeMedia);
        ASSERT_FALSE(s_media.empty());
    }
    static std::string s_media;
};
std::string FaultTable::s_media;

TEST_F(FaultTable, EachFaultEndsAsItShould)
{
    const std::string key = ScratchDir() + "/fifo-key";
    ASSERT_EQ(mkfifo(key.c_str(), 0600), 0);
    const std::string hugeKey = ScratchDir() + "/huge-key";
    std::ofstream(hugeKey) << "11 22\n";
    fs::resize_file(hugeKey, 300u << 20);  // sparse: costs no disk
    const std::string usage = "Markwelder Version=1.2.2\nUsage : ";
    const std::string refusedKey = "!!! ERROR !!! seed file must be a regular file of at most 4096 bytes: ";

    const std::vector<Fault> faults = {
        // Mistyped command lines stop before anything is written.
        {"misspelt long option",
         {"--seed-fiel=key", "{media}/clip.mp4", "{out}/o.mp4"},
         2,
         "unrecognized option '--seed-fiel=key'\n" + usage,
         Outputs::None},
        {"unknown option",
         {"--frobnicate", "{media}/clip.mp4", "{out}/o.mp4"},
         2,
         "unrecognized option '--frobnicate'\n" + usage,
         Outputs::None},
        {"ambiguous abbreviation",
         {"--seed", "5", "{media}/clip.mp4", "{out}/o.mp4"},
         2,
         "option '--seed' is ambiguous",
         Outputs::None},
        {"option without its value",
         {"{media}/clip.mp4", "{out}/o.mp4", "--seed0"},
         2,
         "option '--seed0' requires an argument\n" + usage,
         Outputs::None},
        // Seeds are read whole, in range and as a pair.
        {"seed with an exponent",
         {"--seed0", "1e6", "--seed1", "5", "{media}/clip.mp4", "{out}/o.mp4"},
         44,
         "!!! ERROR !!! seeds must be from 1 to 2147483646\n",
         Outputs::None},
        {"seed that is no number",
         {"--seed0", "abc", "--seed1", "5", "{media}/clip.mp4", "{out}/o.mp4"},
         44,
         "!!! ERROR !!! seeds must be from 1 to 2147483646\n",
         Outputs::None},
        {"one seed alone",
         {"--seed0", "5", "{media}/clip.mp4", "{out}/o.mp4"},
         44,
         "!!! ERROR !!! --seed0 and --seed1 must be given together\n",
         Outputs::None},
        // Only a small regular file is read as a key.
        {"endless key file",
         {"--seed-file", "/dev/zero", "{media}/clip.mp4", "{out}/o.mp4"},
         44,
         refusedKey + "/dev/zero\n",
         Outputs::None},
        {"key file that is a FIFO",
         {"--seed-file", key, "{media}/clip.mp4", "{out}/o.mp4"},
         44,
         refusedKey + key + "\n",
         Outputs::None},
        {"300 MB key file",
         {"--seed-file", hugeKey, "{media}/clip.mp4", "{out}/o.mp4"},
         44,
         refusedKey + hugeKey + "\n",
         Outputs::None},
        // A letter-box margin beyond int is a rejected value (status 0
        // after the complaint, as for any rejected value).
        {"letter-box margin beyond int",
         {"-l", "4294967296:4294967297:0:0", "{media}/clip.mp4", "{out}/o.mp4"},
         0,
         "\ninvalid '--letter_box'\n",
         Outputs::None},
        {"bars that leave no picture",
         {"-l", "45:45:0:0", "{media}/clip.mp4", "{out}/o.mp4"},
         30,
         "!!! ERROR !!! letter box 45:45:0:0 leaves no picture of 160 x 90\n",
         Outputs::None},

        // Failures while writing are failures of the job.
        {"disk full near the end", {}, 53, "No space left on device", Outputs::Unchecked, OnFullDisk},
        {"weighting that fails on a one-row picture",
         {"-l", "44:45:0:0", "{media}/long.mp4", "{out}/o.mp4"},
         53,
         "!!! ERROR !!! embed fail\n",
         Outputs::SameFrames},

        // Time stamps: every frame is written, in rising time.
        {"last frames step back in time",
         {"{media}/backwards.mp4", "{out}/o.mp4"},
         0,
         kSuccess,
         Outputs::EveryFrame,
         nullptr,
         [](const std::string&, const std::string& out0, const std::string& out1) {
             ExpectTimesRiseStrictly(out0);
             ExpectTimesRiseStrictly(out1);
         }},
        {"raw H.264 without time stamps",
         {"{media}/raw.h264", "{out}/o.mp4"},
         0,
         kSuccess,
         Outputs::EveryFrame,
         nullptr,
         [](const std::string&, const std::string& out0, const std::string& out1) {
             for (const std::string& output : {out0, out1}) {
                 const auto video = PacketsOfType(ReadPackets(output), AVMEDIA_TYPE_VIDEO);
                 ASSERT_EQ(video.size(), 100u);
                 EXPECT_DOUBLE_EQ(Seconds(video.back().pts - video.front().pts, video.back().timeBase), 3.96)
                     << output << ": 100 frames at 25 fps";
             }
             ExpectTimesRiseStrictly(out0);
         }},
        {"frames on one time stamp in a microsecond time base",
         {"{media}/micro.mp4", "{out}/o.mp4"},
         0,
         kSuccess,
         Outputs::EveryFrame,
         nullptr,
         [](const std::string& input, const std::string& out0, const std::string& out1) {
             ExpectTimesRiseStrictly(out0);
             ExpectTimesRiseStrictly(out1);
             ExpectMpegTsMix(input, out0, out1);
         }},
        {"frames closer than the frame rate's grid",
         {"{media}/vfr.mp4", "{out}/o.mp4"},
         0,
         kSuccess,
         Outputs::EveryFrame,
         nullptr,
         ExpectInputTimes},

        // Streams: what is video to mark, and what goes with it.
        {"video track damaged beyond use",
         {"{media}/damaged.mp4", "{out}/o.mp4"},
         30,
         "!!! ERROR !!! stream(0) is of no kind FFmpeg knows and the input has no video stream",
         Outputs::None},
        {"audio without video",
         {"{media}/audio.mp4", "{out}/o.mp4"},
         0,
         "!!! WARNNING !!! the input has no video stream: the outputs carry no mark\n",
         Outputs::Unchecked,
         nullptr,
         [](const std::string&, const std::string& out0, const std::string& out1) {
             const auto audio = PacketsOfType(ReadPackets(out0), AVMEDIA_TYPE_AUDIO);
             EXPECT_FALSE(audio.empty());
             EXPECT_EQ(audio.size(), PacketsOfType(ReadPackets(out1), AVMEDIA_TYPE_AUDIO).size());
         },
         "{media}/audio.mp4"},
        {"rotated clip with a colour description",
         {"{media}/rotated.mp4", "{out}/o.mp4"},
         0,
         kSuccess,
         Outputs::EveryFrame,
         nullptr,
         [](const std::string& input, const std::string& out0, const std::string& out1) {
             const Stream in = ReadStreams(input).at(0);
             ASSERT_EQ(std::abs(in.rotation), 90.0);
             ASSERT_EQ(in.colorPrimaries, AVCOL_PRI_BT709);
             for (const std::string& output : {out0, out1}) {
                 const Stream video = ReadStreams(output).at(0);
                 EXPECT_EQ(video.rotation, in.rotation) << output;
                 EXPECT_EQ(video.colorPrimaries, in.colorPrimaries) << output;
                 EXPECT_EQ(video.colorTransfer, in.colorTransfer) << output;
                 EXPECT_EQ(video.colorSpace, in.colorSpace) << output;
                 EXPECT_EQ(video.colorRange, in.colorRange) << output;
             }
         }},
        {"cover art",
         {"{media}/cover.mp4", "{out}/o.mp4"},
         0,
         kSuccess,
         Outputs::EveryFrame,
         nullptr,
         [](const std::string& input, const std::string& out0, const std::string& out1) {
             const auto cover = [](const std::string& path) {
                 std::vector<std::vector<uint8_t>> pictures;
                 const auto streams = ReadStreams(path);
                 for (const auto& packet : ReadPackets(path)) {
                     if ((streams.at(static_cast<size_t>(packet.stream)).disposition &
                          AV_DISPOSITION_ATTACHED_PIC) != 0) {
                         pictures.push_back(packet.data);
                     }
                 }
                 return pictures;
             };
             const auto original = cover(input);
             ASSERT_EQ(original.size(), 1u);
             EXPECT_EQ(cover(out0), original);
             EXPECT_EQ(cover(out1), original);
         }},
        {"raw NV12 video",
         {"{media}/nv12.nut", "{out}/o.mp4"},
         30,
         "!!! ERROR !!! stream(0) codec(rawvideo) is not supported, only H.264 and HEVC video can be "
         "marked\n",
         Outputs::None},
        {"MPEG-4 part 2 video",
         {"{media}/mpeg4.mp4", "{out}/o.mp4"},
         30,
         "!!! ERROR !!! stream(0) codec(mpeg4) is not supported",
         Outputs::None},
        {"AV1 video",
         {"{media}/av1.mp4", "{out}/o.mp4"},
         30,
         "!!! ERROR !!! stream(0) codec(av1) is not supported",
         Outputs::None,
         [](const std::string& media, const std::string& out) {
             if (!FileExists(media + "/av1.mp4")) {
                 return RunResult{-1, "", ""};
             }
             return RunMarkwelder({media + "/av1.mp4", out + "/o.mp4"});
         }},

        // Output names are paths, never URLs.
        {"output name with a protocol prefix",
         {},
         0,
         kSuccess,
         Outputs::EveryFrame,
         [](const std::string& media, const std::string& out) {
             return RunCommand("cd " + ShellQuote(out) + " && " +
                               MarkwelderCommand({media + "/clip.mp4", "pipe:x.ts"}));
         },
         [](const std::string&, const std::string& out0, const std::string&) {
             EXPECT_EQ(fs::path(out0).filename(), "pipe:x_0.ts");
         },
         "{media}/clip.mp4"},
        {"output name with a file: prefix",
         {},
         0,
         kSuccess,
         Outputs::EveryFrame,
         [](const std::string& media, const std::string& out) {
             return RunCommand("cd " + ShellQuote(out) + " && " +
                               MarkwelderCommand({media + "/clip.mp4", "file:sub/x.mp4"}));
         },
         [](const std::string&, const std::string& out0, const std::string&) {
             EXPECT_EQ(fs::path(out0).parent_path().filename(), "file:sub");
             EXPECT_FALSE(fs::exists(fs::path(out0).parent_path().parent_path() / "sub"));
         },
         "{media}/clip.mp4"},

        // Signals end the job early, with both outputs complete files.
        {"SIGINT half-way",
         {},
         54,
         "!!! ERROR !!! the job was interrupted (signal 2): the outputs are incomplete\n",
         Outputs::SameFrames,
         [](const std::string& media, const std::string& out) { return Interrupted(media, out, "INT"); },
         [](const std::string&, const std::string& out0, const std::string&) {
             EXPECT_GT(CountDecodedFrames(out0), 0);
         },
         "{out}/o_0.mp4"},
        {"SIGTERM half-way",
         {},
         54,
         "!!! ERROR !!! the job was interrupted (signal 15): the outputs are incomplete\n",
         Outputs::SameFrames,
         [](const std::string& media, const std::string& out) { return Interrupted(media, out, "TERM"); },
         [](const std::string&, const std::string& out0, const std::string&) {
             EXPECT_GT(CountDecodedFrames(out0), 0);
         },
         "{out}/o_0.mp4"},
    };

    int serial = 0;
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        const std::string out = ScratchDir() + "/fault" + std::to_string(serial++);
        fs::create_directories(out);
        std::vector<std::string> args;
        for (const auto& arg : fault.args) {
            args.push_back(Expand(arg, s_media, out));
        }
        const RunResult run = fault.run ? fault.run(s_media, out) : RunMarkwelder(args);
        if (run.status == -1) {
            std::cout << "[  SKIPPED ] " << fault.name << ": cannot be set up on this machine\n";
            continue;
        }
        EXPECT_EQ(run.status, fault.status) << run.err;
        EXPECT_EQ(run.out, "") << "nothing goes to standard output";
        EXPECT_NE(run.err.find(fault.words), std::string::npos) << fault.words << "\n---\n" << run.err;
        EXPECT_EQ(run.err.find(kSuccess) != std::string::npos,
                  fault.status == 0 && fault.outputs != Outputs::None)
            << "the success line is printed exactly for a job that succeeded\n"
            << run.err;
        const std::vector<std::string> outputs = OutputsIn(out);
        if (fault.outputs == Outputs::None) {
            EXPECT_TRUE(outputs.empty()) << "nothing is written";
            continue;
        }
        if (fault.outputs == Outputs::Unchecked) {
            continue;
        }
        if (outputs.size() != 2) {
            ADD_FAILURE() << "two outputs expected in " << out;
            continue;
        }
        const int64_t frames0 = CountDecodedFrames(outputs[0]);
        const int64_t frames1 = CountDecodedFrames(outputs[1]);
        EXPECT_GE(frames0, 0) << outputs[0] << " is a complete file";
        EXPECT_EQ(frames0, frames1);
        const std::string input = fault.input.empty() ? args.front() : Expand(fault.input, s_media, out);
        if (fault.outputs == Outputs::EveryFrame) {
            EXPECT_EQ(frames0, CountDecodedFrames(input)) << "every input frame is in both outputs";
        }
        if (fault.check) {
            fault.check(input, outputs[0], outputs[1]);
        }
    }
}

}  // namespace
}  // namespace quor::test
