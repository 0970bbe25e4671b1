// The tool's own functions, called directly: packet pairing helpers, option
// parsing, output names, path identity, layouts, frame copies, marking of a
// frame's luma and the progress line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "ExitStatus.h"
#include "HdrMetadata.h"
#include "JobContext.h"
#include "JobSetup.h"
#include "Markwelder.h"
#include "Options.h"
#include "Progress.h"
#include "RangeStart.h"
#include "Transcode.h"
#include "support/ConfigurationGuard.h"
#include "support/ToolTestSupport.h"

namespace quor {
namespace {

using Bytes = std::vector<uint8_t>;

// The rows together spell out the rule. Zeros at the end are skipped, the last byte left must be
// 0x80, a run of 0xFF may stand before it, and then the bytes 0, 0, 1, 0x0C must follow going
// backwards. Two rows with payload differ only in their first byte: 0x05 ahead of the start code
// gives true, a further zero there gives false.
TEST(EndsWithFiller, Table)
{
    struct Row {
        const char* name;
        Bytes data;
        bool expected;
    };
    const std::vector<Row> rows = {
        {"empty", {}, false},
        {"bare stop byte", {0x80}, false},
        {"only zeros", {0, 0, 0, 0}, false},
        {"filler without payload", {0x41, 0, 0, 1, 0x0C, 0x80}, true},
        {"filler without payload at the very start", {0, 0, 1, 0x0C, 0x80}, true},
        {"trailing zeros after the stop byte", {0x41, 0, 0, 1, 0x0C, 0x80, 0, 0, 0}, true},
        {"filler with payload", {0x05, 0, 0, 1, 0x0C, 0xFF, 0xFF, 0x80}, true},
        {"four-byte start code before payload", {0, 0, 0, 1, 0x0C, 0xFF, 0xFF, 0x80}, false},
        {"last non-zero byte is not the stop byte", {0x05, 0, 0, 1, 0x0C, 0xFF, 0xFF, 0x81, 0}, false},
        {"slice unit, not filler", {0x05, 0, 0, 1, 0x65, 0xFF, 0xFF, 0x80}, false},
        {"payload reaching the first byte", {0xFF, 0xFF, 0xFF, 0x80}, false},
        {"too short before the payload", {0, 1, 0x0C, 0xFF, 0x80}, false},
    };
    for (const auto& row : rows) {
        // A copy of exactly the row's size, so that ASan sees any read past it.
        std::unique_ptr<uint8_t[]> data(new uint8_t[row.data.size() + (row.data.empty() ? 1 : 0)]);
        std::copy(row.data.begin(), row.data.end(), data.get());
        // The empty row has one allocated but uninitialized byte, while the length passed stays 0.
        // Its false therefore has to come from the length and not from what the byte holds.
        EXPECT_EQ(ends_with_filler(data.get(), static_cast<int>(row.data.size())), row.expected) << row.name;
    }
}

// Builds the owned packet that the pairing tests start from. av_new_packet allocates the payload
// and sets the size, so the bytes only need to be copied in; time stamps and flags keep their
// defaults until a caller such as PairingJob::queue sets them.
PacketPtr PacketOf(const Bytes& bytes)
{
    PacketPtr packet = MakePacket();
    // GoogleTest's ASSERT macros return without a value, so they don't compile in a helper that
    // returns a packet. EXPECT reports the failed allocation instead.
    EXPECT_EQ(av_new_packet(packet.get(), static_cast<int>(bytes.size())), 0);
    std::copy(bytes.begin(), bytes.end(), packet->data);
    return packet;
}

// The time stamps handed to the encoders, frame after frame, for time
// stamps as a decoder gives them (ticks of 1/12800, 512 ticks a frame).
TEST(NextFrameTime, StrictlyRisingFromWhatTheDecoderGives)
{
    constexpr int64_t kNone = AV_NOPTS_VALUE;
    struct Row {
        const char* name;
        std::vector<int64_t> pts;
        std::vector<int64_t> durations;  // 0: unknown
        std::vector<int64_t> expected;
        // Rows that leave this out use a tick of 1, so a frame that has to be moved lands directly
        // after the previous one. Only the last row sets another value.
        int64_t tick = 1;
    };
    // In the second row 600 arrives after 1024 and becomes 1025; the following 1024 is no longer
    // later than that and becomes 1026, while 2048 is ahead again and stays. In the row with the
    // gap the missing stamp is 100 + 512 = 612. With a tick of 8, 3 moves to 8, 20 stays because
    // it is at least 16, and 21 moves to 28: the tick sets the least distance and does not round
    // stamps to multiples of 8.
    const std::vector<Row> rows = {
        {"rising time stamps are kept", {0, 512, 1024, 2000}, {0, 0, 0, 0}, {0, 512, 1024, 2000}},
        {"a frame before the previous one goes one tick after it, later ones keep theirs",
         {0, 512, 1024, 600, 1024, 2048},
         {0, 0, 0, 0, 0, 0},
         {0, 512, 1024, 1025, 1026, 2048}},
        {"equal time stamps", {0, 0, 0}, {0, 0, 0}, {0, 1, 2}},
        {"no time stamps: counted at the frame rate from 0",
         {kNone, kNone, kNone},
         {0, 0, 0},
         {0, 512, 1024}},
        {"no time stamps: the frame's own duration first",
         {kNone, kNone, kNone},
         {400, 400, 400},
         {0, 400, 800}},
        {"a missing time stamp follows the previous frame", {100, kNone, 700}, {0, 0, 0}, {100, 612, 700}},
        {"a muxer tick of 8: closer frames are placed one muxer tick apart",
         {0, 3, 20, 21},
         {0, 0, 0, 0},
         {0, 8, 20, 28},
         8},
    };
    for (const Row& row : rows) {
        // The clock carries the previous frame's time from one call to the next, so each row needs
        // a new one and its frames must be passed in order. The same input of 1024 gives 1024 or
        // 1026 in one row, depending on what came before.
        FrameClock clock;
        // One frame at 25 frames per second in ticks of 1/12800. It is the step for a missing time
        // stamp when the frame has no duration of its own; a known duration, such as 400 in one
        // row, goes first.
        clock.frameDuration = 512;
        clock.tick = row.tick;
        for (size_t k = 0; k < row.pts.size(); ++k) {
            EXPECT_EQ(next_frame_time(clock, row.pts[k], row.durations[k]), row.expected[k])
                << row.name << " " << k;
        }
    }
}

// The least step between two frames, in job ticks: at least 1/90000 s and
// one job tick, and whole output ticks apart once the muxer rounds them.
TEST(FrameStep, OneUsualClockTickInWholeOutputTicks)
{
    struct Row {
        const char* name;
        AVRational job;
        AVRational output;
        int64_t expected;
    };
    // 1/90000 s is 11.11 us, hence 12 in microsecond ticks. A millisecond output needs whole
    // milliseconds, hence 1000. A tick of 1/12800 s is already 78 us, so one is enough as long as
    // the output has the same base. At 1/180000 a single tick is 5.56 us, too short, so two are
    // taken.
    const std::vector<Row> rows = {
        {"microseconds: 1/90000 s rounded up to 12 us", {1, 1000000}, {1, 1000000}, 12},
        {"microseconds into MPEG-TS: one 90 kHz tick", {1, 1000000}, {1, 90000}, 12},
        {"microseconds into Matroska: one millisecond", {1, 1000000}, {1, 1000}, 1000},
        {"an MP4 base coarser than 90 kHz: one tick", {1, 12800}, {1, 12800}, 1},
        {"90 kHz: one tick", {1, 90000}, {1, 90000}, 1},
        {"milliseconds: one tick", {1, 1000}, {1, 1000}, 1},
        // One job tick (7.03 output ticks) could round to 7 ticks of
        // 1/90000, less than one job tick: a remux back to 1/12800 would
        // put both frames on one time stamp.
        {"1/12800 into MPEG-TS: 8 output ticks, so two job ticks", {1, 12800}, {1, 90000}, 2},
        {"a frame-rate base into 90 kHz: one tick", {1, 25}, {1, 90000}, 1},
        // One job tick is 33366.67 us, which the muxer may round to 33366.
        {"1001/30000 into microseconds: two ticks", {1001, 30000}, {1, 1000000}, 2},
        {"a 1/180000 base: two ticks make 1/90000 s", {1, 180000}, {1, 180000}, 2},
    };
    for (const Row& row : rows) {
        const int64_t step = frame_step(row.job, row.output);
        EXPECT_EQ(step, row.expected) << row.name;
        // Whatever the rounding of the muxer, two frames a step apart stay
        // at least 1/90000 s and one job tick apart in the output.
        for (const int64_t at : {int64_t{0}, int64_t{1}, int64_t{7}, int64_t{123456789}}) {
            // av_rescale_q rounds each time to the nearest output tick, so the distance between
            // two rounded times can be smaller than the exact step. From 1/12800 to 1/90000 a step
            // of 1 would turn 0 and 1 into 0 and 7, less than the exact 7.03; the expected step of
            // 2 gives 0 and 14. The different starting points put the rounding at different
            // places.
            const int64_t first = av_rescale_q(at, row.job, row.output);
            const int64_t second = av_rescale_q(at + step, row.job, row.output);
            // The distance is turned back into seconds as a fraction, so that both limits are
            // compared exactly and not through floating point.
            const AVRational gap = av_mul_q(AVRational{static_cast<int>(second - first), 1}, row.output);
            // Being equal is allowed: two ticks of 1/180000 s are exactly 1/90000 s.
            EXPECT_GE(av_cmp_q(gap, AVRational{1, 90000}), 0) << row.name << " at " << at;
            EXPECT_GE(av_cmp_q(gap, row.job), 0) << row.name << " at " << at;
        }
    }
}

// The 60 passed to ParseRange is the group length, and a first frame is taken only if it is a
// multiple of it: 600 is accepted, 61 is not. Without a colon the count is -1, which stands for no
// count given.
TEST(ParseRange, FirstFrameOnAKeyFrameAndAPositiveCount)
{
    struct Row {
        const char* value;
        bool accepted;
        int64_t first;
        int64_t count;
    };
    // Only plain digits are accepted on either side of a single colon. A sign, a blank, an
    // exponent, an empty side or a second colon refuses the whole value, and so does a number too
    // large for 64 bits, such as the one with twenty digits.
    const std::vector<Row> rows = {
        {"0:600", true, 0, 600},  {"600:1", true, 600, 1},
        {"1800", true, 1800, -1}, {"0", true, 0, -1},
        {"61:600", false, 0, 0},  {"600:0", false, 0, 0},
        {"-60:600", false, 0, 0}, {"60:-1", false, 0, 0},
        {"+60:600", false, 0, 0}, {" 60:600", false, 0, 0},
        {"60:6e2", false, 0, 0},  {"60:", false, 0, 0},
        {":600", false, 0, 0},    {"60:600:1", false, 0, 0},
        {"", false, 0, 0},        {"99999999999999999999:1", false, 0, 0},
    };
    for (const Row& row : rows) {
        FMOptions options;
        EXPECT_EQ(ParseRange(row.value, 60, options), row.accepted) << row.value;
        // A refused value must leave rangeGiven false, so code that looks only at the options
        // doesn't see a range.
        EXPECT_EQ(options.rangeGiven, row.accepted) << row.value;
        // In refused rows first and count are only fillers, so they are not compared.
        if (row.accepted) {
            EXPECT_EQ(options.rangeFirst, row.first) << row.value;
            EXPECT_EQ(options.rangeCount, row.count) << row.value;
        }
    }
}

// Packets in decode order: {pts, dts, key}.
TEST(RangeStartPacket, LastCleanKeyFrameAtOrBeforeTheFirstFrame)
{
    constexpr int64_t kNone = AV_NOPTS_VALUE;
    // A stream without reordering: one packet per frame, 512 ticks apart, decode time equal to
    // presentation time, and a key frame at each multiple of gop. With 200 frames and a gop of 60
    // the key frames are 0, 60, 120 and 180.
    const auto plain = [](int frames, int gop) {
        std::vector<PacketTimes> packets;
        for (int k = 0; k < frames; ++k) {
            packets.push_back({k * 512, k * 512, k % gop == 0});
        }
        return packets;
    };
    // Closed groups with B-frames: I0 P3 B1 B2 | I4 P7 B5 B6 | I8 P11 B9 B10.
    const std::vector<PacketTimes> closed = {{0, -2, true}, {3, -1, false}, {1, 0, false}, {2, 1, false},
                                             {4, 2, true},  {7, 3, false},  {5, 4, false}, {6, 5, false},
                                             {8, 6, true},  {11, 7, false}, {9, 8, false}, {10, 9, false}};
    // An open group: I8 is followed by B5 .. B7, which need the group
    // before it.
    const std::vector<PacketTimes> open = {{0, -1, true}, {4, 0, false},  {1, 1, false}, {2, 2, false},
                                           {3, 3, false}, {8, 4, true},   {5, 5, false}, {6, 6, false},
                                           {7, 7, false}, {12, 8, false}, {9, 9, false}, {10, 10, false}};
    // One packet without a time stamp is enough to give up the seek. Packet 7 lies far from frame
    // 120, which is itself a key frame, and still the answer is 0.
    std::vector<PacketTimes> untimed = plain(200, 60);
    untimed[7].pts = kNone;
    // Later key frames at 60 and 120 don't help here: when the first packet is not a key frame,
    // the start stays at 0.
    std::vector<PacketTimes> keyless = plain(200, 60);
    keyless[0].key = false;
    // A key frame presented before one decoded ahead of it is no cut.
    std::vector<PacketTimes> late = plain(200, 60);
    // After the swap key packet 120 carries the time of frame 119, and packet 119, decoded before
    // it, carries the time of frame 120. Starting at the key packet would lose that frame, so for
    // frame 150 the search has to go back to 60.
    std::swap(late[119].pts, late[120].pts);
    struct Row {
        const char* name;
        const std::vector<PacketTimes>* packets;
        // A frame number counted in presentation order, not a time stamp, and the expected result
        // is counted the same way: 630 gives 600, although that packet's time is 600 * 512.
        int64_t first;
        int64_t expected;
    };
    const std::vector<PacketTimes> everyFrame = plain(800, 60);
    // The answer 0 means decoding from the beginning, and it is also what comes out when no clean
    // cut is found. In the open group, frame 9 has the key frame 8 before it, but frames 5 to 7
    // are decoded after that key frame and shown before it, so only 0 is left.
    const std::vector<Row> rows = {
        {"on a key frame", &everyFrame, 600, 600},
        {"between key frames", &everyFrame, 630, 600},
        {"frame 0 needs no seek", &everyFrame, 0, 0},
        {"closed groups with B-frames", &closed, 6, 4},
        {"closed groups, on the key frame", &closed, 8, 8},
        {"an open group is never a start", &open, 9, 0},
        {"a packet without a time stamp", &untimed, 120, 0},
        {"no key frame first", &keyless, 120, 0},
        {"the key frame of a broken cut is skipped", &late, 150, 60},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(range_start_packet(*row.packets, row.first), row.expected) << row.name;
    }
}

TEST(EqualizePair, ShorterPacketGrowsWithZeroBytes)
{
    // Either side may be the shorter one.
    for (const bool firstShorter : {true, false}) {
        // The two fill bytes differ from each other and from zero, so the checks below can tell
        // copied payload from added padding. Neither is 0x80, so neither packet ends in a stop
        // byte.
        Bytes shortBytes(1000, 0xA5);
        Bytes longBytes(1200, 0x5A);
        PacketPtr shorter = PacketOf(shortBytes);
        PacketPtr longer = PacketOf(longBytes);
        // The roles follow from the sizes and not from the argument order: either way round, the
        // 1000-byte packet has to grow to 1200.
        ASSERT_TRUE(firstShorter ? equalize_pair(shorter.get(), longer.get())
                                 : equalize_pair(longer.get(), shorter.get()));
        // These stop the test on failure, because the checks that follow read the shorter packet
        // up to byte 1200.
        ASSERT_EQ(shorter->size, 1200);
        ASSERT_EQ(longer->size, 1200);
        EXPECT_TRUE(std::equal(shortBytes.begin(), shortBytes.end(), shorter->data));
        EXPECT_TRUE(
            std::all_of(shorter->data + 1000, shorter->data + 1200, [](uint8_t b) { return b == 0; }));
        // The longer packet must come through untouched; only the shorter one is changed.
        EXPECT_TRUE(std::equal(longBytes.begin(), longBytes.end(), longer->data));
    }
}

// The trailing-filler trim takes one byte off both packets of a pair or
// off neither: the two stay equal in length.
TEST(EqualizePair, FillerTrimKeepsThePairEqual)
{
    // Eight bytes ending in a filler unit with one payload byte: start code 0, 0, 1, type byte
    // 0x0C, 0xFF and the stop byte 0x80.
    const Bytes filler = {0x41, 0x9A, 0, 0, 1, 0x0C, 0xFF, 0x80};
    // The same length as the filler packet but ending in 0x50, so that no padding is needed and
    // only the trim could change a size.
    const Bytes slice = {0x41, 0x9A, 0x77, 0x10, 0x20, 0x30, 0x40, 0x50};
    // Padded to eight bytes this ends in 0x80 and four zeros. Skipping the zeros leads to the stop
    // byte, but 0x77 comes before it, so it does not count as filler.
    const Bytes shortSlice = {0x41, 0x9A, 0x77, 0x80};
    struct Row {
        const char* name;
        Bytes packet0;
        Bytes packet1;
        int size;  // of both after equalizing
    };
    // Only when both packets end in filler do both go from 8 to 7 bytes. With filler on one side
    // alone the size stays 8, since taking a byte from that side would make the lengths differ.
    const std::vector<Row> rows = {
        {"only packet 0 ends in filler", filler, slice, 8},
        {"only packet 1 ends in filler", slice, filler, 8},
        {"both end in filler", filler, filler, 7},
        {"the shorter one, padded, ends in its stop byte", filler, shortSlice, 8},
        {"neither", slice, slice, 8},
    };
    for (const Row& row : rows) {
        PacketPtr a = PacketOf(row.packet0);
        PacketPtr b = PacketOf(row.packet1);
        ASSERT_TRUE(equalize_pair(a.get(), b.get())) << row.name;
        EXPECT_EQ(a->size, row.size) << row.name;
        EXPECT_EQ(b->size, row.size) << row.name;
    }
}

// A job context whose two outputs are null muxers with one video stream,
// enough for the pairing to write through the real muxing calls.
struct PairingJob {
    FMContext ctx;
    // Brings the context to the state that write_pending_pairs works on: input stream 0 mapped to
    // output stream 0, a header written for both outputs, and one empty queue in each. Tests then
    // only add packets with queue().
    PairingJob()
    {
        ctx.streamMap = {0};
        ctx.streamCount = 1;
        ctx.decoderTimeBase = AVRational{1, 25};
        for (OutputFile& output : ctx.outputs) {
            AVFormatContext* raw = nullptr;
            // The null muxer throws its packets away and needs no file, so the real write calls
            // run without touching the disk.
            EXPECT_GE(avformat_alloc_output_context2(&raw, nullptr, "null", nullptr), 0);
            // The output owns the context from here on. The raw pointer is still used below, but
            // only as a borrowed one.
            output.context.reset(raw);
            AVStream* stream = avformat_new_stream(raw, nullptr);
            // libavformat refuses to write the header for a video stream without dimensions, so
            // type, codec and size have to be set before avformat_write_header.
            stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
            stream->codecpar->codec_id = AV_CODEC_ID_H264;
            stream->codecpar->width = 16;
            stream->codecpar->height = 16;
            stream->time_base = AVRational{1, 12800};
            // Packets can be written only after the header, so each output must have passed this
            // call before a test starts to pair.
            EXPECT_GE(avformat_write_header(raw, nullptr), 0);
            // One queue per output stream. queue() and the tests use index 0.
            output.pending.resize(1);
        }
    }
    // The packet's bytes are all `fill`; by default each output's own.
    void queue(int k, int64_t pts, int size, bool key, int fill = -1)
    {
        // Without a given fill, output 0 gets 0x40 and output 1 gets 0x41, so default pairs differ
        // in their bytes, as two differently marked copies may. Tests that need equal bytes pass
        // the fill themselves.
        PacketPtr packet =
            PacketOf(Bytes(static_cast<size_t>(size), static_cast<uint8_t>(fill < 0 ? 0x40 + k : fill)));
        packet->pts = pts;
        // Decode and presentation times are equal, so the packets must be queued with rising pts
        // to keep the decode order rising.
        packet->dts = pts;
        packet->flags = key ? AV_PKT_FLAG_KEY : 0;
        // The queue takes ownership of the packet and keeps it until its partner from the other
        // output is there.
        ctx.outputs[k].pending[0].push_back(std::move(packet));
    }
};

TEST(WritePendingPairs, WaitsForTheLateSideAndWritesEqualPairsInOrder)
{
    // firstDifferingPts stays unset in this job and the two outputs have different fills, yet the
    // pairs are written: without a limit set, different bytes are no error.
    PairingJob job;
    job.queue(0, 0, 100, true);
    job.queue(0, 1, 50, false);
    job.queue(1, 0, 120, true);
    // Starts at a value that no count can have, so a call that forgets to set it shows up.
    int pairs = -1;
    // Output 0 holds two packets and output 1 only one, so just the pair at pts 0 can go out.
    ASSERT_TRUE(write_pending_pairs(&job.ctx, 0, &pairs));
    EXPECT_EQ(pairs, 1);
    EXPECT_EQ(job.ctx.outputs[0].pending[0].size(), 1u) << "the packet without a partner waits";
    job.queue(1, 1, 40, false);
    ASSERT_TRUE(write_pending_pairs(&job.ctx, 0, &pairs));
    // The count is that of this call alone, not a running total: the second call reports 1 again
    // although two pairs are written by now.
    EXPECT_EQ(pairs, 1);
    for (const OutputFile& output : job.ctx.outputs) {
        EXPECT_TRUE(output.pending[0].empty());
        EXPECT_EQ(output.writtenCount, 2u);
        // The pairs are 100 with 120 and 50 with 40 bytes. Each side is written at the larger
        // size, so both outputs reach 170 bytes, although a different side is the longer one each
        // time.
        EXPECT_EQ(output.writtenBytes, 120u + 50u) << "each pair is written at the longer one's size";
    }
}

// Before the first frame whose marked copies differ the encoders were given
// the same frames: a pair of different bytes there fails the job, and one
// from that frame on is written as usual.
TEST(WritePendingPairs, RefusesDifferentBytesBeforeTheFirstDifferingFrame)
{
    PairingJob job;
    // One limit for each stream. Pairs with pts 3 and 4 lie before it and must be identical; 5
    // itself is already free to differ.
    job.ctx.firstDifferingPts = {5};
    job.queue(0, 3, 10, true, 0x11);
    job.queue(1, 3, 10, true, 0x11);
    int pairs = -1;
    ASSERT_TRUE(write_pending_pairs(&job.ctx, 0, &pairs));
    EXPECT_EQ(pairs, 1);
    job.queue(0, 4, 10, false, 0x11);
    job.queue(1, 4, 10, false, 0x12);
    testing::internal::CaptureStderr();
    // The pair at pts 4 differs only in its fill byte, 0x11 against 0x12. Time, key flag and size
    // agree, so it is the comparison of the bytes that has to refuse it.
    EXPECT_FALSE(write_pending_pairs(&job.ctx, 0, &pairs));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(
        err.find("!!! ERROR !!! the encoders gave different bytes for the same frame (stream 0, pts 4)"),
        std::string::npos)
        << err;
    // The one packet counted is from the pair at pts 3, written before the failure.
    EXPECT_EQ(job.ctx.outputs[1].writtenCount, 1u) << "the differing pair is not written";

    // A new job, since the first has ended in an error. This pair sits exactly on the limit and
    // differs in length as well, 10 against 12 bytes, and still goes through.
    PairingJob later;
    later.ctx.firstDifferingPts = {5};
    later.queue(0, 5, 10, false, 0x11);
    later.queue(1, 5, 12, false, 0x12);
    ASSERT_TRUE(write_pending_pairs(&later.ctx, 0, &pairs));
    EXPECT_EQ(pairs, 1);
}

// Both packets of a pair must belong to the same frame, so their time stamps and key flags have to
// agree. Each row breaks one of the two and keeps the other: packet 0 has pts 3 and is a key
// frame.
TEST(WritePendingPairs, RefusesPairsOutOfStep)
{
    struct Row {
        const char* name;
        int64_t pts1;
        bool key1;
    };
    const std::vector<Row> rows = {{"time stamps differ", 4, true}, {"key flags differ", 3, false}};
    for (const auto& row : rows) {
        PairingJob job;
        job.queue(0, 3, 10, true);
        job.queue(1, row.pts1, 10, row.key1);
        int pairs = -1;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(write_pending_pairs(&job.ctx, 0, &pairs)) << row.name;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("!!! ERROR !!! packet pair out of step, stream 0"), std::string::npos) << err;
        // Neither count may move. The check has to come before the first of the two writes, or one
        // output would get a packet that the other lacks.
        EXPECT_EQ(job.ctx.outputs[0].writtenCount, 0u) << row.name;
        EXPECT_EQ(job.ctx.outputs[1].writtenCount, 0u) << row.name;
    }
}

TEST(Markwelder, ResultsNoCommandLineReaches)
{
    Markwelder markwelder;
    testing::internal::CaptureStderr();
    // transcode() on a new object has no job to work on, so it returns its own result code and
    // prints one line instead of starting.
    EXPECT_EQ(markwelder.transcode(), kResultNotInitialized);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "!!! ERROR !!! embedder is not initialized\n");

    struct Row {
        uint32_t gop;
        FMResult result;
        std::string err;
    };
    // The group size is checked before the input is opened: with 45 or 0 the complaint is about
    // the gop, although the input doesn't exist either. 30 and 120 pass that check and fail at
    // opening with 41. Each message ends with the finalize line, since a failing initialize cleans
    // up by itself.
    const std::vector<Row> rows = {
        {45, 100,
         "!!! ERROR !!! target gop(45) is not supported, valid gop size is 30, 60, 120\n##finalize\n"},
        {0, 100, "!!! ERROR !!! target gop(0) is not supported, valid gop size is 30, 60, 120\n##finalize\n"},
        {30, 41, "!!! ERROR !!! can't open input file: /nonexistent/in.mp4\n##finalize\n"},
        {120, 41, "!!! ERROR !!! can't open input file: /nonexistent/in.mp4\n##finalize\n"},
    };
    // The same object is used for all rows, so a failed initialize must leave it ready for the
    // next attempt.
    for (const auto& row : rows) {
        FMOptions options;
        options.inputPath = "/nonexistent/in.mp4";
        options.outputPath = "out.mp4";
        options.gopSize = row.gop;
        testing::internal::CaptureStderr();
        EXPECT_EQ(markwelder.initialize(options), row.result) << row.gop;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.err) << row.gop;
    }
    // A failed initialize has released the job: nothing is left to finalize.
    testing::internal::CaptureStderr();
    markwelder.finalize();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Ties the documentation to the code: a status added to kExitStatuses without a line in the README
// table fails here, and so does a table line without a status.
TEST(ExitStatus, TheReadmeListsEveryStatusAndNoOther)
{
    std::ifstream readme(std::string(MARKWEL_SOURCE_DIR) + "/README.md");
    ASSERT_TRUE(readme);
    std::set<int> listed;
    bool inTable = false;
    // Matches a table row that starts with a number in its first cell. The table's heading and its
    // separator line have no digits there, so they are passed over.
    static const std::regex row(R"(^\| (\d+) \|)");
    // Reading starts to count at the heading line and ends at the first line outside the table
    // once a status has been found. The condition on listed lets blank lines between the heading
    // and the table pass without ending the search.
    for (std::string line; std::getline(readme, line);) {
        if (line == "Exit statuses:") {
            inTable = true;
        } else if (inTable && line.rfind("|", 0) != 0 && !listed.empty()) {
            break;
        }
        std::smatch match;
        if (inTable && std::regex_search(line, match, row)) {
            listed.insert(std::stoi(match[1].str()));
        }
    }
    std::set<int> statuses;
    for (const ExitStatus status : kExitStatuses) {
        statuses.insert(static_cast<int>(status));
    }
    // Sets ignore order and repetition, so the README may list the statuses in any order.
    EXPECT_EQ(listed, statuses);
}

// argv from words; the strings live as long as the object.
struct Argv {
    // m_pointers refers to the characters inside m_words, so the words must be in their final
    // place before the pointers are taken. An Argv is to be used where it was built and not
    // copied, as a copy's pointers would still lead to the first object's strings.
    explicit Argv(std::vector<std::string> words) : m_words(std::move(words))
    {
        for (auto& word : m_words) {
            m_pointers.push_back(word.data());
        }
        // argv[argc] is a null pointer, as it is for main. argc() counts only the words and leaves
        // it out.
        m_pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(m_words.size()); }
    char** argv() { return m_pointers.data(); }

private:
    std::vector<std::string> m_words;
    std::vector<char*> m_pointers;
};

struct ParseRun {
    ParseOutcome outcome;
    FMOptions options;
    std::string err;
};

// Runs the parser as main would and keeps everything the tests look at: the outcome, the options
// and what was printed. It is called many times in one process, so ParseCommandLine must begin
// anew on each call and not go on from where the last one stopped.
ParseRun Parse(std::vector<std::string> words)
{
    // The parser expects the program's name at index 0. It is also the name in front of complaints
    // such as "markwelder: invalid option".
    words.insert(words.begin(), "markwelder");
    Argv args(words);
    ParseRun run{};
    testing::internal::CaptureStderr();
    run.outcome = ParseCommandLine(args.argc(), args.argv(), run.options);
    run.err = testing::internal::GetCapturedStderr();
    return run;
}

TEST(ParseCommandLine, NamesSeedsAndSwitches)
{
    struct Row {
        const char* name;
        std::vector<std::string> words;
        std::string input;
        std::string output;
        int32_t seed0;
        int32_t seed1;
        bool nvenc;
        bool cuvid;
    };
    // A positional name keeps its place even if an option replaces it: with -o x.mp4 the second
    // name is dropped and the first stays the input. The ignored options -g, -s and -r each take a
    // value while -t takes none, otherwise a.mp4 would not remain the input. For an output that
    // ends in a slash only the input's last path part is appended, so dir/film.mp4 goes to
    // out/film.mp4.
    const std::vector<Row> rows = {
        {"two positional names", {"in.mp4", "out.mp4"}, "in.mp4", "out.mp4", 0, 0, false, false},
        {"named options", {"-i", "a.mp4", "--output=b.mp4"}, "a.mp4", "b.mp4", 0, 0, false, false},
        {"abbreviated long names",
         {"--inp", "a.mp4", "--out", "b.mp4", "--nv", "--cu"},
         "a.mp4",
         "b.mp4",
         0,
         0,
         true,
         true},
        {"grouped short switches", {"-nc", "a.mp4", "b.mp4"}, "a.mp4", "b.mp4", 0, 0, true, true},
        {"options after the names", {"a.mp4", "b.mp4", "-n"}, "a.mp4", "b.mp4", 0, 0, true, false},
        {"option beats positional", {"-o", "x.mp4", "a.mp4", "b.mp4"}, "a.mp4", "x.mp4", 0, 0, false, false},
        {"both seeds above 0",
         {"--seed0", "5", "--seed1=6", "a.mp4", "b.mp4"},
         "a.mp4",
         "b.mp4",
         5,
         6,
         false,
         false},
        {"last of a repeated seed",
         {"--seed0", "1", "--seed0", "9", "--seed1", "4", "a.mp4", "b.mp4"},
         "a.mp4",
         "b.mp4",
         9,
         4,
         false,
         false},
        {"ignored short options",
         {"-g", "5", "-s", "1", "-r", "2", "-t", "a.mp4", "b.mp4"},
         "a.mp4",
         "b.mp4",
         0,
         0,
         false,
         false},
        {"output directory takes the input's name",
         {"dir/film.mp4", "out/"},
         "dir/film.mp4",
         "out/film.mp4",
         0,
         0,
         false,
         false},
        {"output directory, input without directory",
         {"film.mp4", "out/"},
         "film.mp4",
         "out/film.mp4",
         0,
         0,
         false,
         false},
    };
    for (const auto& row : rows) {
        const ParseRun run = Parse(row.words);
        // Stops at a failed parse, as the options would say nothing then, and shows what the
        // parser printed.
        ASSERT_TRUE(run.outcome.run) << row.name << "\n" << run.err;
        EXPECT_EQ(run.options.inputPath, row.input) << row.name;
        EXPECT_EQ(run.options.outputPath, row.output) << row.name;
        EXPECT_EQ(run.options.seed0, row.seed0) << row.name;
        EXPECT_EQ(run.options.seed1, row.seed1) << row.name;
        EXPECT_EQ(run.options.useNvenc, row.nvenc) << row.name;
        EXPECT_EQ(run.options.useCuvid, row.cuvid) << row.name;
        // None of the rows may change these defaults, not even the one with -g 5, which is read
        // and dropped. In the other fields -1 stands for not given.
        EXPECT_EQ(run.options.gopSize, 60u) << row.name;
        EXPECT_EQ(run.options.skipFrames, -1) << row.name;
        EXPECT_EQ(run.options.framesPerSymbol, -1) << row.name;
        EXPECT_EQ(run.options.letterBoxTop, -1) << row.name;
    }
}

// The tests below compare standard error with this text character for character, so a change to
// the help output, be it only a blank, has to be made here too.
const char* const kUsage =
    "Markwelder Version=1.2.2\n"
    "Usage : markwelder [OPTION] input output\n"
    "\n"
    " -i, --input <string>         input filename(mandatory)\n"
    " -o, --output <string>        output filename(mandatory)\n"
    " -n  --nvenc                  enable nvidia hw encoder\n"
    " -c  --cuvid                  enable nvidia hw decoder\n"
    "     --ffmpeg_log             ffmpeg debug log(VERBOSE|DEBUG|TRACE)\n"
    " -h  --help                   display this help and exit\n"
    "\n";

// Every row must end without a job. Missing names and --help print the usage and report Success, a
// malformed command line reports BadCommandLine, and a seed problem reports InvalidKey with a
// single line and no usage.
TEST(ParseCommandLine, StopsWithUsageOrComplaint)
{
    struct Row {
        const char* name;
        std::vector<std::string> words;
        ExitStatus status;
        std::string err;  // the whole of standard error, or a part of it when partial
        // Set for the ambiguous abbreviation alone, where the C library words the message and
        // lists the candidates, so only one word of it is checked.
        bool partial;
    };
    const std::string noInput = std::string("you must enter input file name \n\n") + kUsage;
    const std::string noOutput = std::string("you must enter output file name \n\n") + kUsage;
    // A single name counts as the input even after -i, so "-i in.mp4 out.mp4" still lacks an
    // output. In the help row the invalid --letter_box value comes after -h and is not looked at.
    // --seed fits --seed0, --seed1 and --seed-file, hence ambiguous. 2147483647 is one above the
    // largest seed, and a seed too large for 32 bits gets the same complaint instead of being cut
    // to a valid number.
    const std::vector<Row> rows = {
        {"nothing given", {}, ExitStatus::Success, noInput, false},
        {"input option and one positional name",
         {"-i", "in.mp4", "out.mp4"},
         ExitStatus::Success,
         noOutput,
         false},
        {"one positional name", {"in.mp4"}, ExitStatus::Success, noOutput, false},
        {"empty positional names", {"", ""}, ExitStatus::Success, noInput, false},
        {"help", {"--help"}, ExitStatus::Success, kUsage, false},
        {"help stops before later options",
         {"a.mp4", "-h", "--letter_box", "1"},
         ExitStatus::Success,
         kUsage,
         false},
        {"seed the generator cannot use",
         {"--seed0", "2147483647", "--seed1", "5", "a.mp4", "b.mp4"},
         ExitStatus::InvalidKey,
         "!!! ERROR !!! seeds must be from 1 to 2147483646\n",
         false},
        {"seed beyond 32 bits",
         {"--seed0", "99999999999", "--seed1", "5", "a.mp4", "b.mp4"},
         ExitStatus::InvalidKey,
         "!!! ERROR !!! seeds must be from 1 to 2147483646\n",
         false},
        {"missing key file",
         {"--seed-file", "/nonexistent/key", "a.mp4", "b.mp4"},
         ExitStatus::InvalidKey,
         "!!! ERROR !!! can't read seed file: /nonexistent/key\n",
         false},
        {"one seed only",
         {"--seed0", "7", "a.mp4", "b.mp4"},
         ExitStatus::InvalidKey,
         "!!! ERROR !!! --seed0 and --seed1 must be given together\n",
         false},
        {"negative seed",
         {"--seed0", "-3", "--seed1", "4", "a.mp4", "b.mp4"},
         ExitStatus::InvalidKey,
         "!!! ERROR !!! seeds must be from 1 to 2147483646\n",
         false},
        {"zero seeds",
         {"--seed0", "0", "--seed1", "0", "a.mp4", "b.mp4"},
         ExitStatus::InvalidKey,
         "!!! ERROR !!! seeds must be from 1 to 2147483646\n",
         false},
        {"seed that is not a number",
         {"--seed0", "abc", "--seed1", "4", "a.mp4", "b.mp4"},
         ExitStatus::InvalidKey,
         "!!! ERROR !!! seeds must be from 1 to 2147483646\n",
         false},
        {"seed with an exponent",
         {"--seed0", "5", "--seed1", "1e6", "a.mp4", "b.mp4"},
         ExitStatus::InvalidKey,
         "!!! ERROR !!! seeds must be from 1 to 2147483646\n",
         false},
        {"seed with leading blank",
         {"--seed0", " 5", "--seed1", "6", "a.mp4", "b.mp4"},
         ExitStatus::InvalidKey,
         "!!! ERROR !!! seeds must be from 1 to 2147483646\n",
         false},
        {"unknown long option",
         {"--bogus", "a.mp4", "b.mp4"},
         ExitStatus::BadCommandLine,
         "markwelder: unrecognized option '--bogus'\n" + std::string(kUsage),
         false},
        {"unknown short option",
         {"-x", "a.mp4", "b.mp4"},
         ExitStatus::BadCommandLine,
         "markwelder: invalid option -- 'x'\n" + std::string(kUsage),
         false},
        {"ambiguous abbreviation",
         {"--seed", "5", "a.mp4", "b.mp4"},
         ExitStatus::BadCommandLine,
         "ambiguous",
         true},
        {"option without its value",
         {"a.mp4", "b.mp4", "--seed0"},
         ExitStatus::BadCommandLine,
         "markwelder: option '--seed0' requires an argument\n" + std::string(kUsage),
         false},
    };
    for (const auto& row : rows) {
        const ParseRun run = Parse(row.words);
        // Whether a job should run is told by this flag and not by the status, which is Success
        // for help and for missing names as well.
        EXPECT_FALSE(run.outcome.run) << row.name;
        EXPECT_EQ(run.outcome.status, row.status) << row.name;
        if (row.partial) {
            EXPECT_NE(run.err.find(row.err), std::string::npos) << row.name << "\n" << run.err;
        } else {
            EXPECT_EQ(run.err, row.err) << row.name;
        }
    }
}

TEST(ParseCommandLine, LetterBox)
{
    const std::string rejected =
        "\ninvalid '--letter_box'\n"
        "    you must input top:bottom:left:rigth in pixel for letter_box."
        "    format is <int>:<int>:<int>:<int> such as 200:200:100:100.\n";
    struct Row {
        const char* name;
        std::string value;
        bool accepted;
        int32_t top, bottom, left, right;
    };
    // The order is top, bottom, left, right. "0:0:0:0" has seven characters and is the shortest
    // that passes; "10:20:30" is longer but lacks a margin. The large values show that the range
    // is checked before a number is narrowed: cut to 32 bits, 4294967296 and 4294967297 would
    // become 0 and 1 and look like good margins. 2147483647 just fits, 2147483648 does not.
    const std::vector<Row> rows = {
        {"four margins", "200:200:100:100", true, 200, 200, 100, 100},
        {"shortest accepted text", "0:0:0:0", true, 0, 0, 0, 0},
        {"too short", "1:2:34", false, -1, -1, -1, -1},
        {"three margins", "10:20:30", false, -1, -1, -1, -1},
        {"negative bottom", "10:-2:3:4", false, -1, -1, -1, -1},
        {"negative top", "-10:2:3:4", false, -1, -1, -1, -1},
        {"fifth field ignored", "1:2:3:4:5", true, 1, 2, 3, 4},
        {"largest margin", "2147483647:0:0:0", true, 2147483647, 0, 0, 0},
        {"top beyond 32 bits", "4294967296:4294967297:0:0", false, -1, -1, -1, -1},
        {"right beyond 32 bits", "1:2:3:2147483648", false, -1, -1, -1, -1},
    };
    for (const auto& row : rows) {
        // Both spellings must give the same result: the long option with an equals sign and the
        // short one with its value attached.
        for (const std::string& form :
             {std::string("--letter_box=") + row.value, std::string("-l") + row.value}) {
            const ParseRun run = Parse({form, "a.mp4", "b.mp4"});
            EXPECT_EQ(run.outcome.run, row.accepted) << row.name << " " << form;
            if (row.accepted) {
                EXPECT_EQ(run.options.letterBoxTop, row.top) << row.name;
                EXPECT_EQ(run.options.letterBoxBottom, row.bottom) << row.name;
                EXPECT_EQ(run.options.letterBoxLeft, row.left) << row.name;
                EXPECT_EQ(run.options.letterBoxRight, row.right) << row.name;
                EXPECT_EQ(run.err, "") << row.name;
            } else {
                // A bad letter box stops the run but keeps the status at Success, unlike a bad
                // seed.
                EXPECT_EQ(run.outcome.status, ExitStatus::Success) << row.name;
                EXPECT_EQ(run.err, rejected) << row.name;
            }
        }
    }
}

TEST(ParseCommandLine, FfmpegLogLevelFromTheOptionOrTheEnvironment)
{
    struct Row {
        const char* name;
        const char* environment;  // QUOR_FFMPEG_DEBUG_LEVEL, null: not set
        std::vector<std::string> words;
        int level;
    };
    // Level 0 is what remains when no known name was given. An unknown or lower-case name is no
    // error and only yields 0. The option goes before the environment even when it is empty:
    // "--ffmpeg_log=" with DEBUG in the environment gives 0, not DEBUG.
    const std::vector<Row> rows = {
        {"neither", nullptr, {}, 0},
        {"environment", "DEBUG", {}, AV_LOG_DEBUG},
        {"environment, trace", "TRACE", {}, AV_LOG_TRACE},
        {"option", nullptr, {"--ffmpeg_log", "VERBOSE"}, AV_LOG_VERBOSE},
        {"option replaces the environment", "TRACE", {"--ffmpeg_log", "DEBUG"}, AV_LOG_DEBUG},
        {"empty option removes the environment's level", "DEBUG", {"--ffmpeg_log="}, 0},
        {"the last option counts",
         nullptr,
         {"--ffmpeg_log", "TRACE", "--ffmpeg_log", "VERBOSE"},
         AV_LOG_VERBOSE},
        {"names are case-sensitive", nullptr, {"--ffmpeg_log", "debug"}, 0},
        {"unknown name in the environment", "LOUD", {}, 0},
    };
    for (const auto& row : rows) {
        // Each row sets or clears the variable itself, so neither the row before nor the shell
        // that started the tests can influence the level.
        if (row.environment != nullptr) {
            setenv("QUOR_FFMPEG_DEBUG_LEVEL", row.environment, 1);
        } else {
            unsetenv("QUOR_FFMPEG_DEBUG_LEVEL");
        }
        std::vector<std::string> words = row.words;
        // Both file names are added because without them the parser would stop with the usage
        // text.
        words.insert(words.end(), {"a.mp4", "b.mp4"});
        const ParseRun run = Parse(words);
        ASSERT_TRUE(run.outcome.run) << row.name;
        EXPECT_EQ(run.options.ffmpegLogLevel, row.level) << row.name;
        // The option is read into the options; the environment stays as it was.
        if (row.environment != nullptr) {
            ASSERT_NE(getenv("QUOR_FFMPEG_DEBUG_LEVEL"), nullptr) << row.name;
            EXPECT_STREQ(getenv("QUOR_FFMPEG_DEBUG_LEVEL"), row.environment) << row.name;
        } else {
            EXPECT_EQ(getenv("QUOR_FFMPEG_DEBUG_LEVEL"), nullptr) << row.name;
        }
    }
    // The last row leaves LOUD behind, and the environment belongs to the whole process, so it is
    // cleared for the tests that follow.
    unsetenv("QUOR_FFMPEG_DEBUG_LEVEL");
}

TEST(ParseCommandLine, SeedFile)
{
    struct Row {
        const char* name;
        std::string content;
        bool accepted;
        int32_t seed0, seed1;
    };
    // Any white space may separate the two seeds and a final newline is not needed. Exactly two
    // numbers are required, each under the same limits as on the command line. "12a" is refused as
    // a whole and not read as 12.
    const std::vector<Row> rows = {
        {"two seeds on one line", "123456789 987654321\n", true, 123456789, 987654321},
        {"two seeds on two lines", "11\n22\n", true, 11, 22},
        {"largest usable seed", "2147483646 1", true, 2147483646, 1},
        {"one seed", "123456789\n", false, 0, 0},
        {"three seeds", "1 2 3\n", false, 0, 0},
        {"zero", "0 5\n", false, 0, 0},
        {"negative", "-4 5\n", false, 0, 0},
        {"stuck generator state", "2147483647 5\n", false, 0, 0},
        {"not a number", "12a 5\n", false, 0, 0},
        {"empty file", "", false, 0, 0},
    };
    const std::string path = test::ScratchDir() + "/key";
    for (const auto& row : rows) {
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before Parse reads it. Opening it again empties it, which lets all rows share
        // one path.
        std::ofstream(path) << row.content;
        // The key file's seeds replace those of the command line.
        const ParseRun run = Parse({"--seed0", "3", "--seed1", "4", "--seed-file", path, "a.mp4", "b.mp4"});
        EXPECT_EQ(run.outcome.run, row.accepted) << row.name;
        if (row.accepted) {
            // 3 and 4 from the command line occur in no accepted row, so a mix-up of the two
            // sources would show here.
            EXPECT_EQ(run.options.seed0, row.seed0) << row.name;
            EXPECT_EQ(run.options.seed1, row.seed1) << row.name;
        } else {
            EXPECT_EQ(run.outcome.status, ExitStatus::InvalidKey) << row.name;
            EXPECT_EQ(run.err,
                      "!!! ERROR !!! seed file must hold two seeds from 1 to 2147483646: " + path + "\n")
                << row.name;
        }
    }
}

// The seed file's kind and size are checked, not just its content, because reading some paths
// would never end. The tests would hang rather than fail if such a path were read like an ordinary
// file.
TEST(ParseCommandLine, SeedFileIsASmallRegularFile)
{
    const std::string dir = test::ScratchDir() + "/keykinds";
    std::filesystem::create_directories(dir);
    const std::string fifo = dir + "/fifo";
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so its
    // kind has to be found out without waiting. mkfifo fails if the path exists, so the directory
    // must not hold one already.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = dir + "/big";
    // The content begins with two good seeds, so only the size can be the reason for refusing it.
    std::ofstream(big) << "11 22" << std::string(kMaxSeedFileSize, ' ');
    const std::string fits = dir + "/fits";
    // "11 22" is five bytes long, so with this many blanks the file has exactly kMaxSeedFileSize
    // bytes. It shows that the limit itself is allowed and that blanks after the second seed do no
    // harm.
    std::ofstream(fits) << "11 22" << std::string(kMaxSeedFileSize - 5, ' ');
    const std::string refused = "seed file must be a regular file of at most 4096 bytes: ";
    struct Row {
        const char* name;
        std::string path;
        bool accepted;
    };
    const std::vector<Row> rows = {
        {"endless device", "/dev/zero", false},
        {"FIFO without a writer", fifo, false},
        {"directory", dir, false},
        {"one byte over the limit", big, false},
        {"at the limit", fits, true},
    };
    for (const auto& row : rows) {
        const ParseRun run = Parse({"--seed-file", row.path, "a.mp4", "b.mp4"});
        EXPECT_EQ(run.outcome.run, row.accepted) << row.name << "\n" << run.err;
        if (row.accepted) {
            EXPECT_EQ(run.options.seed0, 11) << row.name;
            EXPECT_EQ(run.options.seed1, 22) << row.name;
        } else {
            EXPECT_EQ(run.outcome.status, ExitStatus::InvalidKey) << row.name;
            // All refused kinds share one message, which ends with the path as it was given.
            EXPECT_EQ(run.err, "!!! ERROR !!! " + refused + row.path + "\n") << row.name;
        }
    }
}

// The suffix goes in front of the last dot of the whole string, with no regard to slashes:
// "dir/film.take2.mp4" is split before ".mp4", but "a.b/c" is split inside the directory's name.
// Without any dot there is no place for it and the call fails.
TEST(MakeOutputNames, Table)
{
    struct Row {
        const char* output;
        bool ok;
        const char* name0;
        const char* name1;
    };
    const std::vector<Row> rows = {
        {"out.mp4", true, "out_0.mp4", "out_1.mp4"},
        {"dir/film.take2.mp4", true, "dir/film.take2_0.mp4", "dir/film.take2_1.mp4"},
        {"./out/film", true, "_0./out/film", "_1./out/film"},
        {"a.b/c", true, "a_0.b/c", "a_1.b/c"},
        {"noext", false, "", ""},
    };
    for (const auto& row : rows) {
        // Both names start empty, so the "noext" row also shows that a failed call leaves them as
        // they were.
        std::string name0;
        std::string name1;
        EXPECT_EQ(make_output_names(row.output, name0, name1), row.ok) << row.output;
        EXPECT_EQ(name0, row.name0) << row.output;
        EXPECT_EQ(name1, row.name1) << row.output;
    }
}

TEST(IsSameFile, ExistingAndMissingPaths)
{
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(test::ScratchDir()) / "same";
    // "sub" has to exist, as the paths through sub/.. are followed on the real file system.
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "film_0.mp4") << "x";
    std::ofstream(dir / "other.mp4") << "y";
    // A second name for the same file. Comparing the strings would miss it, so the link has to be
    // resolved.
    fs::create_symlink(dir / "film_0.mp4", dir / "link.mp4");
    const std::string d = dir.string();
    struct Row {
        std::string a, b;
        bool same;
    };
    // Paths that don't exist yet must be comparable too: missing.mp4 and sub/../missing.mp4 count
    // as the same, so two spellings of one name are recognized before the file is created.
    const std::vector<Row> rows = {
        {d + "/film_0.mp4", d + "/film_0.mp4", true},
        {d + "/film_0.mp4", d + "/sub/../film_0.mp4", true},
        {d + "/film_0.mp4", d + "/./film_0.mp4", true},
        {d + "/film_0.mp4", d + "/link.mp4", true},
        {d + "/film_0.mp4", d + "/other.mp4", false},
        {d + "/film_0.mp4", d + "/missing_0.mp4", false},
        {d + "/missing.mp4", d + "/sub/../missing.mp4", true},
        {d + "/missing.mp4", d + "/missing2.mp4", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(is_same_file(row.a, row.b), row.same) << row.a << " vs " << row.b;
    }
    // The working directory belongs to the whole process, so it is kept here and set back at the
    // end for the other tests.
    const fs::path cwd = fs::current_path();
    fs::current_path(dir);
    // A relative path has to be resolved against the working directory before it is compared with
    // an absolute one.
    EXPECT_TRUE(is_same_file("film_0.mp4", d + "/film_0.mp4"));
    EXPECT_TRUE(is_same_file("missing.mp4", "./missing.mp4"));
    fs::current_path(cwd);
}

TEST(SupportedLayout, EightBitPlanarYuvAndDeeper420And422)
{
    struct Row {
        AVPixelFormat format;
        bool supported;
        int depth;
    };
    // Eight bits are accepted as 4:2:0, 4:2:2, 4:4:4 and NV12, 10 and 12 bits only as planar
    // little-endian 4:2:0 and 4:2:2. So NV12 passes while P010LE, with its chroma interleaved in
    // the same way, does not. luma_bit_depth answers for refused formats too, and gives 0 for
    // AV_PIX_FMT_NONE.
    const std::vector<Row> rows = {
        {AV_PIX_FMT_YUV420P, true, 8},      {AV_PIX_FMT_YUVJ420P, true, 8},
        {AV_PIX_FMT_YUV422P, true, 8},      {AV_PIX_FMT_YUV444P, true, 8},
        {AV_PIX_FMT_NV12, true, 8},         {AV_PIX_FMT_YUV420P10LE, true, 10},
        {AV_PIX_FMT_YUV422P10LE, true, 10}, {AV_PIX_FMT_YUV420P12LE, true, 12},
        {AV_PIX_FMT_YUV422P12LE, true, 12}, {AV_PIX_FMT_YUV444P10LE, false, 10},
        {AV_PIX_FMT_YUV420P9LE, false, 9},  {AV_PIX_FMT_YUV420P16LE, false, 16},
        {AV_PIX_FMT_P010LE, false, 10},     {AV_PIX_FMT_YUV420P10BE, false, 10},
        {AV_PIX_FMT_RGB24, false, 8},       {AV_PIX_FMT_GBRP, false, 8},
        {AV_PIX_FMT_GBRP10LE, false, 10},   {AV_PIX_FMT_YUYV422, false, 8},
        {AV_PIX_FMT_GRAY8, false, 8},       {AV_PIX_FMT_GRAY10LE, false, 10},
        {AV_PIX_FMT_YUVA420P, false, 8},    {AV_PIX_FMT_YUVA420P10LE, false, 10},
        {AV_PIX_FMT_PAL8, false, 8},        {AV_PIX_FMT_NONE, false, 0},
    };
    for (const auto& row : rows) {
        // The name is null for AV_PIX_FMT_NONE, so it is replaced before it reaches the failure
        // message.
        const char* name = av_get_pix_fmt_name(row.format);
        EXPECT_EQ(is_supported_layout(row.format), row.supported) << (name ? name : "none");
        EXPECT_EQ(luma_bit_depth(row.format), row.depth) << (name ? name : "none");
    }
    // x264 has no 12-bit, x265 has.
    EXPECT_TRUE(encoder_takes(AV_CODEC_ID_H264, AV_PIX_FMT_YUV422P10LE));
    EXPECT_FALSE(encoder_takes(AV_CODEC_ID_H264, AV_PIX_FMT_YUV420P12LE));
    EXPECT_TRUE(encoder_takes(AV_CODEC_ID_HEVC, AV_PIX_FMT_YUV422P12LE));
}

TEST(FindProfileValue, NamedConstantsOfTheProfileUnit)
{
    // A small option table in the form that encoders use: the "profile" entry is the option
    // itself, and the constants with the same unit string are its named values. "fast" has the
    // unit "preset", so a search by name alone would find it where it must not. The entry with a
    // null name ends the table, as libavutil expects.
    static const AVOption options[] = {
        {"profile", "", 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 1000, 0, "profile"},
        {"main", "", 0, AV_OPT_TYPE_CONST, {.i64 = 77}, 0, 0, 0, "profile"},
        {"high", "", 0, AV_OPT_TYPE_CONST, {.i64 = 100}, 0, 0, 0, "profile"},
        {"fast", "", 0, AV_OPT_TYPE_CONST, {.i64 = 5}, 0, 0, 0, "preset"},
        {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
    };
    // Only the fields needed to search the options are filled in; the rest stay zero.
    AVClass privClass{};
    privClass.class_name = "test";
    privClass.item_name = av_default_item_name;
    privClass.option = options;
    privClass.version = LIBAVUTIL_VERSION_INT;
    uint64_t value = 0;
    // Success is 0 with the constant's number stored through the pointer, and -1 means not found.
    // A null name is answered with -1 as well.
    EXPECT_EQ(find_profile_value(&privClass, "high", &value), 0);
    EXPECT_EQ(value, 100u);
    EXPECT_EQ(find_profile_value(&privClass, "fast", &value), -1);     // other unit
    EXPECT_EQ(find_profile_value(&privClass, "profile", &value), -1);  // not a constant
    EXPECT_EQ(find_profile_value(&privClass, nullptr, &value), -1);
    // FFmpeg 5.1's libx264 has no named profile constants.
    const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
    // The lookup on the real encoder needs its private class, so the test stops here if the linked
    // libavcodec was built without libx264.
    ASSERT_NE(x264, nullptr);
    EXPECT_EQ(find_profile_value(x264->priv_class, "high", &value), -1);
}

TEST(MakeCreationTime, FormatAndShortBuffer)
{
    char buffer[32];
    // Filled with a letter and not with zeros, so that the match below fails unless the function
    // writes its own terminator.
    std::memset(buffer, 'x', sizeof(buffer));
    make_creation_time(buffer, sizeof(buffer));
    // Only the form is checked, not the time itself. The fraction is a fixed string of six zeros.
    EXPECT_TRUE(std::regex_match(buffer, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.000000Z)")))
        << buffer;
    // The text has 27 characters, 28 bytes with its terminator, yet a buffer of 29 is left
    // untouched. A caller therefore has to offer more than the bare length; 32 is enough.
    char shortBuffer[29];
    std::memset(shortBuffer, 'x', sizeof(shortBuffer));
    make_creation_time(shortBuffer, sizeof(shortBuffer));
    EXPECT_TRUE(std::all_of(shortBuffer, shortBuffer + sizeof(shortBuffer), [](char c) { return c == 'x'; }));
}

TEST(PrintTime, Table)
{
    struct Row {
        int seconds;
        const char* text;
    };
    // Below an hour the seconds are padded with a zero, 270 giving 4:30. From 3600 on the minutes
    // get the zero and the seconds a blank: 3725 is 1 h, 2 min and 5 s and prints as "1:02: 5". No
    // newline is added, so the caller can go on in the same line.
    const std::vector<Row> rows = {
        {0, "t: 0:00"},       {59, "t: 0:59"},      {270, "t: 4:30"},       {3599, "t: 59:59"},
        {3600, "t: 1:00: 0"}, {3725, "t: 1:02: 5"}, {36061, "t: 10:01: 1"},
    };
    for (const auto& row : rows) {
        testing::internal::CaptureStderr();
        print_time("t", row.seconds);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.text) << row.seconds;
    }
}

TEST(PrintProgress, OneLinePerSecondAndTheClock)
{
    // The caller keeps both values between the calls: the elapsed seconds and the time of the last
    // line. With both at zero the next call counts as the first.
    uint64_t elapsed = 0;
    int64_t last = 0;
    testing::internal::CaptureStderr();
    // The second argument is the current time in whole seconds. A line starts with a carriage
    // return and has no newline, so each one overwrites the one before.
    print_progress(10, 1000, elapsed, last);
    print_progress(11, 1000, elapsed, last);  // same second: nothing
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\rprogressed.. (10 frames)  ...");
    EXPECT_EQ(elapsed, 0u);  // the first line starts the clock
    testing::internal::CaptureStderr();
    print_progress(40, 1030, elapsed, last);
    // 30 seconds have passed, but the line is built from the value before the call, still 0, and
    // so shows no time. Only afterwards is elapsed set to 30.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\rprogressed.. (40 frames)  ...");
    EXPECT_EQ(elapsed, 30u);
    testing::internal::CaptureStderr();
    print_progress(100, 1031, elapsed, last);
    // For the same reason this line shows 0:30 while elapsed already moves on to 31: the printed
    // time is that of the line before.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\rprogressed.. (100 frames) elapsed: 0:30 ");
    EXPECT_EQ(elapsed, 31u);
}

// Makes a frame with a repeatable pattern. An align of 1 puts the rows back to back, 64 leaves
// padding after them at the widths that need it. It handles three-plane 4:2:0 formats only, since
// it fills exactly three planes and halves the chroma height, rounding up.
FramePtr VideoFrame(int width, int height, AVPixelFormat format, int align)
{
    FramePtr frame = MakeFrame();
    frame->format = format;
    frame->width = width;
    frame->height = height;
    // Format and size must be set before this call, which derives the plane sizes from them.
    EXPECT_EQ(av_frame_get_buffer(frame.get(), align), 0);
    for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? height : (height + 1) / 2;
        for (int y = 0; y < rows; ++y) {
            // Runs to the end of linesize and not only to the width, so the padding has known
            // content too and a write into it can be noticed.
            for (int x = 0; x < frame->linesize[plane]; ++x) {
                // The factors make neighbouring bytes, rows and planes differ, so shifted or
                // swapped data doesn't compare as equal. For 10-bit formats these are bytes and
                // not samples; the test that marks such frames writes its own luma words over
                // them.
                frame->data[plane][y * frame->linesize[plane] + x] =
                    static_cast<uint8_t>((x * 7 + y * 13 + plane) & 0xFF);
            }
        }
    }
    return frame;
}

TEST(AvframeDeepCopy, VideoAndAudio)
{
    // The odd widths need chroma rounded up: 33 luma columns have 17 chroma columns, and a width
    // of 1 still has one. The height of 9 does the same for the rows, giving 5.
    for (const int width : {1, 33, 64, 161}) {
        FramePtr source = VideoFrame(width, 9, AV_PIX_FMT_YUV420P, 1);
        source->pts = 1234;
        source->pict_type = AV_PICTURE_TYPE_P;
        source->key_frame = 0;
        FramePtr copy = MakeFrame();
        ASSERT_TRUE(avframe_deep_copy(copy.get(), source.get())) << width;
        EXPECT_EQ(copy->width, width);
        EXPECT_EQ(copy->height, 9);
        EXPECT_EQ(copy->format, AV_PIX_FMT_YUV420P);
        EXPECT_EQ(copy->pts, 1234);
        EXPECT_EQ(copy->pict_type, AV_PICTURE_TYPE_P);
        for (int plane = 0; plane < 3; ++plane) {
            // A copy that only took a reference to the source's buffer would pass the comparison
            // of the contents but fail here. Marking the copy must not change the source.
            EXPECT_NE(copy->data[plane], source->data[plane]);
            const int rows = plane == 0 ? 9 : 5;
            const int cols = plane == 0 ? width : (width + 1) / 2;
            for (int y = 0; y < rows; ++y) {
                // Compared row by row over the visible columns only, as the copy may have another
                // linesize than the tightly packed source.
                ASSERT_EQ(
                    std::memcmp(copy->data[plane] + y * copy->linesize[plane],
                                source->data[plane] + y * source->linesize[plane], static_cast<size_t>(cols)),
                    0)
                    << "width " << width << " plane " << plane << " row " << y;
            }
        }
    }
    FramePtr audio = MakeFrame();
    // Planar samples have one plane per channel, so the right channel lies in data[1]. Checking
    // that plane shows that more than the first one is copied.
    audio->format = AV_SAMPLE_FMT_FLTP;
    audio->nb_samples = 1024;
    audio->sample_rate = 48000;
    // The channel layout has to be known before the buffer is requested, together with the format
    // and the sample count.
    av_channel_layout_default(&audio->ch_layout, 2);
    ASSERT_EQ(av_frame_get_buffer(audio.get(), 0), 0);
    std::memset(audio->data[1], 0x3C, 1024 * sizeof(float));
    FramePtr audioCopy = MakeFrame();
    ASSERT_TRUE(avframe_deep_copy(audioCopy.get(), audio.get()));
    EXPECT_EQ(audioCopy->nb_samples, 1024);
    EXPECT_EQ(audioCopy->ch_layout.nb_channels, 2);
    EXPECT_EQ(audioCopy->sample_rate, 48000);
    EXPECT_EQ(std::memcmp(audioCopy->data[1], audio->data[1], 1024 * sizeof(float)), 0);
}

// Marking through rows with padding must equal marking packed rows, and must
// leave the padding and the other planes alone.
TEST(EmbedLuma, PaddedRowsMatchPackedRowsAndPaddingStays)
{
    test::ConfigurationGuard conf;
    conf->frameCountBaseConf = {0, 120};  // mark from the first frame
    constexpr int kWidth = 330;
    constexpr int kHeight = 190;
    // Each frame gets an embedder of its own, so that both are marked as the first frame of the
    // schedule. One embedder for both would take the second call for the next frame.
    EmbedderPtr padded(CreateEmbedderImplement(MarkSymbol1));
    EmbedderPtr packed(CreateEmbedderImplement(MarkSymbol1));
    ASSERT_EQ(padded->init(), 0);
    ASSERT_EQ(packed->init(), 0);

    FramePtr withPadding = VideoFrame(kWidth, kHeight, AV_PIX_FMT_YUV420P, 64);
    // The test proves something only if the rows really have padding. 330 is no multiple of 64, so
    // the rows have to be longer than the picture.
    ASSERT_GT(withPadding->linesize[0], kWidth);
    FramePtr withoutPadding = VideoFrame(kWidth, kHeight, AV_PIX_FMT_YUV420P, 1);
    ASSERT_EQ(withoutPadding->linesize[0], kWidth);
    // Both frames must start from the same pixels. The lengths of their rows differ, so the copy
    // goes row by row.
    for (int y = 0; y < kHeight; ++y) {
        std::memcpy(withoutPadding->data[0] + y * kWidth, withPadding->data[0] + y * withPadding->linesize[0],
                    kWidth);
    }
    FramePtr before = MakeFrame();
    ASSERT_TRUE(avframe_deep_copy(before.get(), withPadding.get()));
    const int padLine = withPadding->linesize[0];
    // The whole luma plane with its padding, kept for two purposes: the padding must be unchanged
    // afterwards and the picture must not be.
    std::vector<uint8_t> original(withPadding->data[0], withPadding->data[0] + padLine * kHeight);

    // Working space for one packed luma plane without padding. The calls run one after the other,
    // so they can share it.
    std::vector<uint8_t> buffer(kWidth * kHeight);
    ASSERT_TRUE(embed_luma(kWidth, kHeight, withPadding.get(), padLine, padded.get(), buffer.data()));
    ASSERT_TRUE(embed_luma(kWidth, kHeight, withoutPadding.get(), kWidth, packed.get(), buffer.data()));

    int changed = 0;
    for (int y = 0; y < kHeight; ++y) {
        const uint8_t* row = withPadding->data[0] + y * padLine;
        ASSERT_EQ(std::memcmp(row, withoutPadding->data[0] + y * kWidth, kWidth), 0) << "row " << y;
        ASSERT_EQ(std::memcmp(row + kWidth, original.data() + y * padLine + kWidth, padLine - kWidth), 0)
            << "padding of row " << y;
        for (int x = 0; x < kWidth; ++x) {
            changed += row[x] != original[y * padLine + x];
        }
    }
    // Without this the test would also pass if nothing were marked at all, as two unmarked planes
    // are equal too.
    EXPECT_GT(changed, 0) << "the first frame of the schedule is marked";
    // Chroma is compared over its visible part, 165 columns by 95 rows, with the copy taken before
    // marking.
    for (int plane = 1; plane < 3; ++plane) {
        for (int y = 0; y < (kHeight + 1) / 2; ++y) {
            ASSERT_EQ(std::memcmp(withPadding->data[plane] + y * withPadding->linesize[plane],
                                  before->data[plane] + y * before->linesize[plane], (kWidth + 1) / 2),
                      0)
                << "plane " << plane << " row " << y;
        }
    }
}

TEST(EmbedLuma, FailingEmbedderLeavesThePlane)
{
    EmbedderPtr notReady(CreateEmbedderImplement(MarkSymbol0));  // init() never called
    // The two alignments lead to the two ways of marking: packed rows are worked on in place,
    // padded ones go through the buffer. A failure must leave the frame as it was in both.
    for (const int align : {1, 64}) {
        FramePtr frame = VideoFrame(40, 20, AV_PIX_FMT_YUV420P, align);
        const int line = frame->linesize[0];
        std::vector<uint8_t> original(frame->data[0], frame->data[0] + line * 20);
        std::vector<uint8_t> buffer(40 * 20);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(embed_luma(40, 20, frame.get(), line, notReady.get(), buffer.data()));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("!!! ERROR !!! embed fail\n"), std::string::npos) << err;
        // Covers complete rows with their padding, not only the 40 visible columns.
        EXPECT_EQ(std::memcmp(frame->data[0], original.data(), original.size()), 0);
    }
    // The same for 10-bit frames, marked in place or through the buffer.
    for (const int align : {1, 64}) {
        FramePtr frame = VideoFrame(40, 20, AV_PIX_FMT_YUV420P10LE, align);
        // linesize counts bytes for deeper formats too, so the saved plane is line * 20 bytes
        // although each sample takes two.
        const int line = frame->linesize[0];
        std::vector<uint8_t> original(frame->data[0], frame->data[0] + line * 20);
        std::vector<uint16_t> buffer(40 * 20);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(embed_luma_high(40, 20, 10, frame.get(), line, notReady.get(), buffer.data()));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("!!! ERROR !!! embed fail\n"), std::string::npos) << err;
        EXPECT_EQ(std::memcmp(frame->data[0], original.data(), original.size()), 0);
    }
}

// A 10-bit frame, with padded rows or without, is marked as its packed luma
// is through the library's high-bit-depth entry, with the video range exactly where
// the frame says limited range; padding and chroma are left alone.
TEST(EmbedLuma, DeeperFramesAreMarkedInWordsAtTheirRange)
{
    test::ConfigurationGuard conf;
    conf->frameCountBaseConf = {0, 120};  // mark from the first frame
    constexpr int kWidth = 330;
    constexpr int kHeight = 190;
    struct Case {
        AVColorRange range;
        int align;  // 1: rows back to back, marked in place
    };
    // A range that is not specified is treated as full range: only AVCOL_RANGE_MPEG sets the video
    // range flag in the expected frame below.
    for (const Case c :
         {Case{AVCOL_RANGE_MPEG, 64}, Case{AVCOL_RANGE_JPEG, 64}, Case{AVCOL_RANGE_UNSPECIFIED, 64},
          Case{AVCOL_RANGE_MPEG, 1}, Case{AVCOL_RANGE_JPEG, 1}}) {
        const AVColorRange range = c.range;
        SCOPED_TRACE(testing::Message() << av_color_range_name(range) << ", align " << c.align);
        // One embedder marks through the frame and the other directly on packed words. Both are
        // new for each case, so they stand at the same point of the schedule.
        EmbedderPtr framed(CreateEmbedderImplement(MarkSymbol1));
        EmbedderPtr direct(CreateEmbedderImplement(MarkSymbol1));
        ASSERT_EQ(framed->init(), 0);
        ASSERT_EQ(direct->init(), 0);
        FramePtr frame = VideoFrame(kWidth, kHeight, AV_PIX_FMT_YUV420P10LE, c.align);
        frame->color_range = range;
        const int line = frame->linesize[0];
        // A row of samples takes 660 bytes. The rows must be longer than that exactly when padding
        // was asked for, so that each case takes the path it is meant for.
        ASSERT_EQ(line > kWidth * 2, c.align > 1);
        // Luma words over the whole 10-bit range, the video range's ends
        // included, with fine detail for the weighting.
        std::vector<uint16_t> packed(static_cast<size_t>(kWidth) * kHeight);
        for (int y = 0; y < kHeight; ++y) {
            auto* row = reinterpret_cast<uint16_t*>(frame->data[0] + y * line);
            for (int x = 0; x < kWidth; ++x) {
                // A board of 20 by 20 blocks. Even blocks hold values spread over 0 to 1023, odd
                // ones alternate between 64 and 940 from row to row. At x = 20 the first row has
                // 64 and the second 940.
                row[x] = static_cast<uint16_t>((x / 20 + y / 20) % 2 == 0 ? (x * 37 + y * 91) % 1024
                                                                          : (y % 2 == 0 ? 64 : 940));
                // The same words without padding, taken before marking, as input for the direct
                // call.
                packed[static_cast<size_t>(y) * kWidth + x] = row[x];
            }
        }
        std::vector<uint8_t> original(frame->data[0], frame->data[0] + line * kHeight);
        std::vector<uint8_t> chroma(frame->data[1], frame->data[1] + frame->linesize[1] * (kHeight / 2));

        std::vector<uint16_t> buffer(static_cast<size_t>(kWidth) * kHeight);
        ASSERT_TRUE(embed_luma_high(kWidth, kHeight, 10, frame.get(), line, framed.get(), buffer.data()));
        // The flag for the video range is derived from the frame's range here in the test, so it
        // checks which ranges embed_luma_high takes as limited.
        EmbedFrame16 expected{packed.data(), kWidth, kHeight, 10, range == AVCOL_RANGE_MPEG, 0, false};
        // Marks the words of packed in place, which turns them into the expected picture for the
        // comparison below.
        ASSERT_TRUE(EmbedHighBitDepthFrame(direct.get(), &expected));

        int changed = 0;
        for (int y = 0; y < kHeight; ++y) {
            const uint8_t* row = frame->data[0] + y * line;
            // Two bytes a sample, so a row is kWidth * 2 bytes long and its padding begins there.
            // With an align of 1 the padding comparison has length 0 and holds by itself.
            ASSERT_EQ(std::memcmp(row, packed.data() + static_cast<size_t>(y) * kWidth, kWidth * 2), 0)
                << "row " << y;
            ASSERT_EQ(
                std::memcmp(row + kWidth * 2, original.data() + y * line + kWidth * 2, line - kWidth * 2), 0)
                << "padding of row " << y;
            // Counts rows with a change, not samples; one is enough to show that the frame was
            // marked.
            changed += std::memcmp(row, original.data() + y * line, kWidth * 2) != 0;
        }
        EXPECT_GT(changed, 0);
        EXPECT_EQ(std::memcmp(frame->data[1], chroma.data(), chroma.size()), 0);
    }
}

// The metadata as the encoders' parameters take it: chromaticities in
// 0.00002, luminances in 0.0001 cd/m2, rounded from any denominator, the
// encoders' G, B, R order; what is missing or incomplete is left out.
TEST(HdrMetadata, EncoderParametersFromSideData)
{
    // The fractions have different denominators on purpose: 17/100 and 39850/50000 stand side by
    // side, so a conversion that assumes a denominator of 50000 would fail.
    AVMasteringDisplayMetadata mastering{};
    mastering.display_primaries[0][0] = {708, 1000};  // red
    mastering.display_primaries[0][1] = {14600, 50000};
    mastering.display_primaries[1][0] = {17, 100};  // green
    mastering.display_primaries[1][1] = {39850, 50000};
    mastering.display_primaries[2][0] = {6550, 50000};  // blue
    mastering.display_primaries[2][1] = {23, 500};
    mastering.white_point[0] = {3127, 10000};
    mastering.white_point[1] = {16450, 50000};
    mastering.max_luminance = {1000, 1};
    mastering.min_luminance = {1, 3};  // 3333.3 units: rounded
    mastering.has_primaries = 1;
    mastering.has_luminance = 1;
    const AVContentLightMetadata light{1000, 400};
    // Worked out by hand: red 708/1000 * 50000 = 35400, green 17/100 * 50000 = 8500, blue 23/500 *
    // 50000 = 2300 and white 3127/10000 * 50000 = 15635. The luminances are 1000 * 10000 =
    // 10000000 and 1/3 * 10000, rounded to 3333.
    const std::string display = "G(8500,39850)B(6550,2300)R(35400,14600)WP(15635,16450)L(10000000,3333)";

    struct Row {
        const char* name;
        bool primaries;
        bool luminance;
        bool lightLevel;
        std::string x265;
        std::string x264;
    };
    // x264 and x265 take the same values under different keys. Each part starts with a colon, so
    // it can be appended to an existing parameter string. Primaries without luminances give
    // nothing at all, since the display string needs both.
    const std::vector<Row> rows = {
        {"both", true, true, true, ":master-display=" + display + ":max-cll=1000,400",
         ":mastering-display=" + display + ":cll=1000,400"},
        {"mastering only", true, true, false, ":master-display=" + display, ":mastering-display=" + display},
        {"light level only", false, false, true, ":max-cll=1000,400", ":cll=1000,400"},
        {"no luminances", true, false, false, "", ""},
        {"none", false, false, false, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FramePtr frame = MakeFrame();
        // The side data belongs to the frame and is freed with it.
        AVMasteringDisplayMetadata* side = av_mastering_display_metadata_create_side_data(frame.get());
        ASSERT_NE(side, nullptr);
        *side = mastering;
        // The numbers stay complete in every row and only the flags change. A part that is left
        // out is therefore left out because of its flag and not because its values are zero.
        side->has_primaries = row.primaries;
        side->has_luminance = row.luminance;
        if (row.lightLevel) {
            AVContentLightMetadata* cll = av_content_light_metadata_create_side_data(frame.get());
            ASSERT_NE(cll, nullptr);
            *cll = light;
        }
        HdrStaticMetadata hdr;
        hdr_from_frame(frame.get(), hdr);
        EXPECT_EQ(hdr_x265_params(hdr), row.x265);
        EXPECT_EQ(hdr_x264_params(hdr), row.x264);
    }
}

// The output stream gets what it lacks and keeps what it has; the stream
// reads back as it was given.
TEST(HdrMetadata, StreamSideDataIsAddedOnceAndReadsBack)
{
    AVFormatContext* raw = avformat_alloc_context();
    ASSERT_NE(raw, nullptr);
    // Frees the context together with its stream and the side data attached to it, also when an
    // ASSERT leaves the test early.
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> context(raw, avformat_free_context);
    AVStream* stream = avformat_new_stream(raw, nullptr);
    ASSERT_NE(stream, nullptr);
    // Differs from the 1000 and 400 offered below, so that keeping and replacing can be told
    // apart.
    const AVContentLightMetadata present{600, 200};
    // The stream owns the returned memory, so it is only filled in here and not freed.
    uint8_t* data = av_stream_new_side_data(stream, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, sizeof(present));
    ASSERT_NE(data, nullptr);
    std::memcpy(data, &present, sizeof(present));

    HdrStaticMetadata hdr;
    hdr.hasMastering = true;
    hdr.mastering.display_primaries[0][0] = {34000, 50000};
    hdr.mastering.max_luminance = {1000, 1};
    hdr.mastering.has_primaries = 1;
    hdr.mastering.has_luminance = 1;
    hdr.hasLightLevel = true;
    hdr.lightLevel = {1000, 400};
    // Called twice to show that it adds nothing the second time: the light level was there from
    // the start and the mastering data since the first call, which makes the two entries counted
    // below.
    ASSERT_TRUE(hdr_to_stream(hdr, stream));
    ASSERT_TRUE(hdr_to_stream(hdr, stream));
    EXPECT_EQ(stream->nb_side_data, 2);

    HdrStaticMetadata back;
    hdr_from_stream(stream, back);
    ASSERT_TRUE(back.hasMastering);
    ASSERT_TRUE(back.hasLightLevel);
    // The stream's own values have won over the ones in hdr.
    EXPECT_EQ(back.lightLevel.MaxCLL, 600u);
    EXPECT_EQ(back.lightLevel.MaxFALL, 200u);
    // The first 32 characters reach just into the red value, 34000/50000 * 50000 = 34000. That is
    // enough to show that the primaries came back; green and blue were not set and print as 0.
    EXPECT_EQ(hdr_x265_params(back).substr(0, 32), ":master-display=G(0,0)B(0,0)R(34");
}

}  // namespace
}  // namespace quor
