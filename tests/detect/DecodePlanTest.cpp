// The fast read of markdetect: which packets of a group of pictures are
// decoded, when the alignment it gives is trusted, when the copy is read
// again from every frame, and the frames VideoInput then gives (real FFmpeg
// on clips the ffmpeg program makes).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" {
#include <libavutil/avutil.h>
}

#include "DecodePlan.h"
#include "VideoInput.h"

namespace quor {
namespace {

std::vector<int64_t> Ascending(int64_t first, int64_t count)
{
    std::vector<int64_t> pts;
    for (int64_t k = 0; k < count; ++k) {
        pts.push_back(first + k);
    }
    return pts;
}

TEST(DecodePlan, GroupsAreCutAfterTheirHeadAndBeforeTheTailThatASegmentCanSpare)
{
    struct Row {
        const char* name;
        std::vector<int64_t> pts;  // decode order, key packet first
        int64_t nextKey;
        GopSampling sampling;
        int64_t group;
        size_t packets;
        int64_t dropFrom, dropTo;
    };
    const GopSampling fifth{0.2, 60, 0};
    const Row rows[] = {
        {"group as long as a segment", Ascending(0, 60), 60, fifth, 0, 12, 12, 60},
        {"group of 250 frames: the tail is 80% of a segment", Ascending(1000, 250), 1250, fifth, 0, 202, 1202,
         1250},
        {"group of 30 frames: 80% of the group", Ascending(0, 30), 30, fifth, 0, 6, 6, 30},
        // Decode order with B-frames: 0 3 1 2 6 4 5 9 7 8. The cut-off is at
        // pts 5; sending stops at 6, so 4 (sent after 6) is left out too,
        // and nothing sent refers to a packet left out.
        {"B-frames", {0, 3, 1, 2, 6, 4, 5, 9, 7, 8}, 10, {0.5, 10, 0}, 0, 4, 5, 10},
        {"pictures before the key picture", {2, 0, 1, 5, 3, 4}, 6, {0.5, 6, 0}, 0, 3, 4, 6},
        {"every fourth group whole: the fourth", Ascending(0, 60), 60, {0.2, 60, 4}, 3, 60, 0, 0},
        {"every fourth group whole: the fifth", Ascending(0, 60), 60, {0.2, 60, 4}, 4, 12, 12, 60},
        {"a pts unknown", {0, 1, AV_NOPTS_VALUE, 3}, 4, fifth, 0, 4, 0, 0},
        {"next key unknown", Ascending(0, 60), AV_NOPTS_VALUE, fifth, 0, 60, 0, 0},
        {"a frame at or after the next key", {0, 1, 70, 2}, 60, fifth, 0, 4, 0, 0},
        {"no segment length", Ascending(0, 60), 60, {0.2, 0, 0}, 0, 60, 0, 0},
        {"keep everything", Ascending(0, 60), 60, {1.0, 60, 0}, 0, 60, 0, 0},
        {"cut-off after the last packet", Ascending(0, 10), 100, {0.5, 60, 0}, 0, 10, 0, 0},
    };
    for (const Row& row : rows) {
        const GopPlan plan = plan_gop(row.pts, row.nextKey, row.sampling, row.group);
        EXPECT_EQ(plan.packets, row.packets) << row.name;
        EXPECT_EQ(plan.dropFrom, row.dropFrom) << row.name;
        EXPECT_EQ(plan.dropTo, row.dropTo) << row.name;
    }
}

TEST(DecodePlan, OnlyKeyPacketsThatResetEveryReferenceEndAGroupThatIsCut)
{
    struct Row {
        const char* name;
        AVCodecID codec;
        std::vector<uint8_t> data;
        int nalLengthSize;
        bool resets;
    };
    const Row rows[] = {
        {"H.264 IDR after SEI, 4-byte lengths",
         AV_CODEC_ID_H264,
         {0, 0, 0, 2, 0x06, 0x05, 0, 0, 0, 2, 0x65, 0x88},
         4,
         true},
        {"H.264 I slice that is not IDR",
         AV_CODEC_ID_H264,
         {0, 0, 0, 2, 0x06, 0x05, 0, 0, 0, 2, 0x41, 0x9A},
         4,
         false},
        {"H.264 IDR, start codes", AV_CODEC_ID_H264, {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x65, 0x88}, 0, true},
        {"H.264 IDR, 2-byte lengths", AV_CODEC_ID_H264, {0, 2, 0x65, 0x88}, 2, true},
        {"a length past the end", AV_CODEC_ID_H264, {0, 0, 0, 9, 0x06, 0x05, 0x65}, 4, false},
        {"HEVC IDR_W_RADL", AV_CODEC_ID_HEVC, {0, 0, 0, 2, 19 << 1, 1}, 4, true},
        {"HEVC IDR_N_LP", AV_CODEC_ID_HEVC, {0, 0, 1, 20 << 1, 1}, 0, true},
        {"HEVC CRA", AV_CODEC_ID_HEVC, {0, 0, 0, 2, 21 << 1, 1}, 4, false},
        {"VP9 key frame", AV_CODEC_ID_VP9, {0x82}, 0, true},
        {"MPEG-4 part 2: not known", AV_CODEC_ID_MPEG4, {0, 0, 1, 0xB6}, 0, false},
        {"empty H.264 packet", AV_CODEC_ID_H264, {}, 4, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(
            key_packet_resets_references(row.codec, row.data.data(), row.data.size(), row.nalLengthSize),
            row.resets)
            << row.name;
    }
}

TEST(DecodePlan, AlignmentIsPinnedOnlyWhenFramesLieOnBothSidesOfTheBoundaries)
{
    // 30 fps: segments of 2 s; a frame period is 1/30 s.
    std::vector<double> every;
    std::vector<double> heads;      // the first 0.4 s of each 2 s
    std::vector<double> withWhole;  // and every fourth 2 s whole
    for (int n = 0; n < 600; ++n) {
        const double t = n / 30.0;
        every.push_back(t);
        const int within = n % 60;
        if (within < 12) {
            heads.push_back(t);
        }
        if (within < 12 || (n / 60) % 4 == 3) {
            withWhole.push_back(t);
        }
    }
    const double tolerance = 1.5 / 30;
    EXPECT_TRUE(alignment_pinned(every, 0, 30, tolerance));
    EXPECT_TRUE(alignment_pinned(every, 0.01, 30, tolerance));
    EXPECT_FALSE(alignment_pinned(heads, 0, 30, tolerance)) << "any offset from -1.6 s to 0 fits as well";
    EXPECT_FALSE(alignment_pinned(heads, 1.2, 30, tolerance));
    EXPECT_TRUE(alignment_pinned(withWhole, 0, 30, tolerance));
    EXPECT_FALSE(alignment_pinned({}, 0, 30, tolerance));
    EXPECT_FALSE(alignment_pinned(every, 0, 0, tolerance));
}

TEST(DecodePlan, ReadsAgainWhatAFastReadLeavesOpen)
{
    const auto reading = [](std::vector<int64_t> indices, int undecided = -1) {
        ReadResult r;
        r.aligned = true;
        for (const int64_t n : indices) {
            SegmentReading s;
            s.index = n;
            s.symbol = n == undecided ? -1 : static_cast<int>(n % 2);
            r.segments.push_back(s);
        }
        return r;
    };
    EXPECT_FALSE(needs_full_read(reading({20, 21, 22, 23})));
    // 130 and 131 end a cycle's payload, 150 starts the next one's.
    EXPECT_FALSE(needs_full_read(reading({130, 131, 150, 151})));
    EXPECT_TRUE(needs_full_read(reading({20, 21, 22, 23}, 22)));
    EXPECT_TRUE(needs_full_read(reading({20, 21, 23})));
    EXPECT_TRUE(needs_full_read(reading({131, 151})));
    ReadResult unaligned = reading({});
    unaligned.aligned = false;
    EXPECT_TRUE(needs_full_read(unaligned));
}

// An undecided sliver at an end of the copy sends it to a read of every
// frame only where that read would put enough frames into it to decide it;
// otherwise it is left out of the fast read kept.
TEST(DecodePlan, ASliverAtTheCopysEdgeIsNoReasonToReadAgain)
{
    struct Row {
        const char* name;
        double lateFrames;  // the alignment's offset, in frames of the 30 fps source
        double firstPts, lastPts, frameRate;
        int64_t undecided;  // the segment left undecided
        int fastFrames;     // the frames the fast read put into it
        bool again;
    };
    // Payload segments 20 to 29 lie at copy times 40 s to 60 s at offset 0.
    const Row rows[] = {
        {"ends on a segment's end, placed a frame late", 1, 0, 59.967, 30, 30, 1, false},
        {"placed five frames late", 5, 0, 59.967, 30, 30, 4, false},
        {"placed six frames late: eight with the margin", 6, 0, 59.967, 30, 30, 4, true},
        {"placed eight frames late", 8, 0, 59.967, 30, 30, 4, true},
        {"the sliver holds enough frames of the fast read", 1, 0, 59.967, 30, 30, 8, true},
        {"the copy's frame rate is not known", 1, 0, 59.967, 0, 30, 1, true},
        {"starts three frames before a segment's end", 0, 41.9, 59.967, 30, 20, 2, false},
        {"an undecided segment within the copy", 0, 0, 59.967, 30, 25, 4, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReadResult r;
        r.aligned = true;
        r.sourceFrameRate = 30;
        r.offsetSeconds = row.lateFrames / 30;
        const int64_t last = row.undecided == 30 ? 30 : 29;
        for (int64_t n = 20; n <= last; ++n) {
            SegmentReading s;
            s.index = n;
            s.frames = n == row.undecided ? row.fastFrames : 24;
            s.symbol = n == row.undecided ? -1 : static_cast<int>(n % 2);
            r.segments.push_back(s);
        }
        const CopyFrames copy{row.firstPts, row.lastPts, row.frameRate};
        EXPECT_EQ(needs_full_read(r, copy), row.again);
        // Kept, the fast read holds the segments a read of every frame holds.
        drop_undecidable_slivers(r, copy);
        const bool undecided = std::any_of(r.segments.begin(), r.segments.end(),
                                           [](const SegmentReading& s) { return s.symbol < 0; });
        EXPECT_EQ(undecided, row.again);
    }
}

// A fast read of a 24 fps copy that finds 23.976 (or of a 29.97 one that
// finds 30) is read again from every frame; equal rates, retimed copies and
// rates further apart are not.
TEST(DecodePlan, ANearTwinOfTheCopysOwnRateIsReadAgain)
{
    struct Row {
        const char* name;
        double source;
        double speed;
        double copy;
        bool disputed;
    };
    const double film = 24000.0 / 1001.0;
    const double ntsc = 30000.0 / 1001.0;
    const Row rows[] = {
        {"23.976 found in a 24 fps copy", film, 1.0, 24.0, true},
        {"24 found in a 23.976 fps copy", 24.0, 1.0, film, true},
        {"30 found in a 29.97 fps copy", 30.0, 1.0, ntsc, true},
        {"59.94 found in a 60 fps copy", 60000.0 / 1001.0, 1.0, 60.0, true},
        {"the copy's own rate", 24.0, 1.0, 24.0, false},
        {"29.97 written two ways", ntsc, 1.0, 29.97, false},
        {"25 in a 24 fps copy", 25.0, 1.0, 24.0, false},
        {"a retimed copy", film, 1.001, 24.0, false},
        {"no copy rate", film, 1.0, 0.0, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(near_rate_disputed(row.source, row.speed, row.copy), row.disputed) << row.name;
    }
}

// The luma plane of each frame by pts, the frames given in presentation order.
std::map<int64_t, std::vector<uint8_t>> Frames(const std::string& path,
                                               const std::function<void(VideoInput&)>& setup,
                                               const DecoderChoice& decoder = {})
{
    std::map<int64_t, std::vector<uint8_t>> frames;
    VideoInput input;
    std::string error;
    if (input.open(path, error, decoder) != DetectStatus::Ok) {
        ADD_FAILURE() << "cannot open " << path << ": " << error;
        return frames;
    }
    setup(input);
    FramePtr frame = MakeFrame();
    double seconds = 0;
    int got = 0;
    while ((got = input.next(frame.get(), seconds)) == 1) {
        std::vector<uint8_t> luma;
        for (int y = 0; y < frame->height; ++y) {
            const uint8_t* row = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
            luma.insert(luma.end(), row, row + frame->width);
        }
        EXPECT_TRUE(frames.empty() || frame->pts > frames.rbegin()->first)
            << "pts " << frame->pts << " after " << frames.rbegin()->first;
        EXPECT_TRUE(frames.emplace(frame->pts, std::move(luma)).second) << "pts " << frame->pts << " twice";
        av_frame_unref(frame.get());
    }
    EXPECT_EQ(got, 0) << path;
    return frames;
}

TEST(DecodePlan, SampledReadGivesExactlyTheFramesOfAFullReadThatItKeeps)
{
    const std::string dir = testing::TempDir() + "decode-plan-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    const std::unique_ptr<const std::string, void (*)(const std::string*)> removed(
        &dir, [](const std::string* d) {
            std::error_code ignored;
            std::filesystem::remove_all(*d, ignored);
        });
    struct Row {
        const char* name;
        const char* x264;
        size_t frames;  // the sampled read's, 0 = fewer than 300, not checked further
    };
    // 300 frames at 30 fps in groups of 60: groups 0, 1, 2 keep their first
    // 12 frames, group 3 is whole, group 4 is the last (whole): 156 frames.
    const Row rows[] = {
        {"closed groups, no B-frames", "keyint=60:min-keyint=60:scenecut=0:bframes=0", 156},
        {"closed groups with B-frames", "keyint=60:min-keyint=60:scenecut=0:bframes=3", 0},
        // Open groups: the B-frames that lead each key frame refer to the
        // group before, and H.264 decoders keep references across a key
        // frame that is not IDR; such groups are decoded whole.
        {"open groups with B-frames", "keyint=60:min-keyint=60:scenecut=0:bframes=3:open-gop=1", 300},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = dir + "/" + std::to_string(&row - rows) + ".mp4";
        const std::string command =
            std::string(
                "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x180:rate=30 "
                "-frames:v 300 -c:v libx264 -preset veryfast -x264-params ") +
            row.x264 + " -pix_fmt yuv420p " + path;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const auto full = Frames(path, [](VideoInput&) {});
        ASSERT_EQ(full.size(), 300u);
        const auto sampled = Frames(path, [](VideoInput& input) { input.sampleGroups(0.2, 2.0, 4); });
        if (row.frames > 0) {
            EXPECT_EQ(sampled.size(), row.frames);
        } else {
            EXPECT_LT(sampled.size(), full.size());
            EXPECT_GE(sampled.size(), 300u / 5);
        }
        for (const auto& [pts, luma] : sampled) {
            const auto it = full.find(pts);
            ASSERT_NE(it, full.end()) << "pts " << pts;
            EXPECT_TRUE(it->second == luma) << "frame at pts " << pts << " differs from the full read";
        }
        // The last group comes whole: the copy's end is where it was.
        EXPECT_EQ(sampled.rbegin()->first, full.rbegin()->first);
        for (int64_t pts = 240; pts < 300; ++pts) {
            EXPECT_EQ(sampled.count(pts), 1u) << "pts " << pts;
        }
        // The fast read's decoder leaves out the frames nothing refers to
        // too: of a stream with B-frames, fewer frames, each still the full
        // read's at its time and in presentation order.
        DecoderChoice nonref;
        nonref.normal.skipFrame = AVDISCARD_NONREF;
        const auto fewer = Frames(
            path, [](VideoInput& input) { input.sampleGroups(0.2, 2.0, 4); }, nonref);
        if (std::string(row.x264).find("bframes=0") != std::string::npos) {
            EXPECT_EQ(fewer.size(), sampled.size());
        } else {
            EXPECT_LT(fewer.size(), sampled.size());
            EXPECT_GE(fewer.size(), 300u / 5);
        }
        for (const auto& [pts, luma] : fewer) {
            const auto it = full.find(pts);
            ASSERT_NE(it, full.end()) << "pts " << pts;
            EXPECT_TRUE(it->second == luma) << "frame at pts " << pts << " differs from the full read";
        }
    }
}

TEST(DecodePlan, FramesOfAFastReadAreTakenAtASpacing)
{
    struct Row {
        const char* name;
        double spacing;
        std::vector<double> pts;  // presentation order
        std::vector<double> taken;
        std::vector<double> always = {};  // taken whatever the spacing
    };
    const double f = 1.0 / 30;  // frame periods of a 30 fps copy
    const Row rows[] = {
        {"no spacing: every frame", 0, {0, f, 2 * f}, {0, f, 2 * f}},
        {"2.5 frames: every third of consecutive frames",
         2.5 * f,
         {0, f, 2 * f, 3 * f, 4 * f, 5 * f, 6 * f},
         {0, 3 * f, 6 * f}},
        // Frames nothing refers to left out (gaps of one and two frames).
        {"spread frames", 2.5 * f, {0, 2 * f, 3 * f, 4 * f, 6 * f, 8 * f, 9 * f}, {0, 3 * f, 6 * f, 9 * f}},
        {"exactly the spacing apart", 3 * f, {0, 3 * f, 6 * f}, {0, 3 * f, 6 * f}},
        {"back in time: taken, the spacing starts again",
         2.5 * f,
         {10, 10 + f, 1, 1 + f, 1 + 3 * f},
         {10, 1, 1 + 3 * f}},
        // Near a span left out: every frame, and the spacing goes on from
        // the last one.
        {"frames taken always",
         2.5 * f,
         {0, f, 2 * f, 3 * f, 4 * f, 5 * f, 6 * f, 7 * f},
         {0, f, 2 * f, 5 * f},
         {f, 2 * f}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FrameSpacing spacing(row.spacing);
        std::vector<double> taken;
        for (const double t : row.pts) {
            const bool always = std::find(row.always.begin(), row.always.end(), t) != row.always.end();
            if (spacing.take(t, always)) {
                taken.push_back(t);
            }
        }
        EXPECT_EQ(taken, row.taken);
    }
}

}  // namespace
}  // namespace quor
