// The start of a --range job's decoding: a key frame before the range that
// begins a closed group of pictures, found from the packet times.
#include "RangeStart.h"

#include <algorithm>
#include <cstdio>

extern "C" {
#include <libavformat/avformat.h>
}

#include "markwel/Messages.h"

namespace quor {

namespace {

// Packets read past the range's first frame before its start is chosen:
// far more than any decoder's reordering, so that every frame presented
// before the first one has been seen.
constexpr int64_t kLookAhead = 64;

// Reads the first video packet at the input's current place; false at the
// end or on an error.
bool FirstVideoPacket(AVFormatContext* format, int stream, PacketTimes& times)
{
    PacketPtr packet = MakePacket();
    while (packet && av_read_frame(format, packet.get()) >= 0) {
        const bool video = packet->stream_index == stream;
        if (video) {
            times = {packet->pts, packet->dts, (packet->flags & AV_PKT_FLAG_KEY) != 0};
        }
        av_packet_unref(packet.get());
        if (video) {
            return true;
        }
    }
    return false;
}

// Seeks towards `ts` (the input's own seek, to a key frame at or before it)
// and tells which packet of `packets` reading goes on from: its index, or -1
// when it is none of them.
int64_t SeekAndFind(AVFormatContext* format, int stream, int64_t ts, const std::vector<PacketTimes>& packets)
{
    PacketTimes found{};
    if (av_seek_frame(format, stream, ts, AVSEEK_FLAG_BACKWARD) < 0 ||
        !FirstVideoPacket(format, stream, found)) {
        return -1;
    }
    for (size_t k = 0; k < packets.size(); ++k) {
        if (packets[k].pts == found.pts && packets[k].dts == found.dts && packets[k].key == found.key) {
            return static_cast<int64_t>(k);
        }
    }
    return -1;
}

}  // namespace

int64_t range_start_packet(const std::vector<PacketTimes>& packets, int64_t first)
{
    const auto n = static_cast<int64_t>(packets.size());
    if (n == 0 || first <= 0 || !packets[0].key) {
        return 0;
    }
    for (const PacketTimes& packet : packets) {
        if (packet.pts == AV_NOPTS_VALUE) {
            return 0;
        }
    }
    // The smallest presentation time from each packet on.
    std::vector<int64_t> suffixMin(static_cast<size_t>(n));
    int64_t low = INT64_MAX;
    for (int64_t k = n - 1; k >= 0; --k) {
        low = std::min(low, packets[static_cast<size_t>(k)].pts);
        suffixMin[static_cast<size_t>(k)] = low;
    }
    if (suffixMin[0] != packets[0].pts) {
        return 0;  // frames before the first key frame: numbering unclear
    }
    int64_t best = 0;
    int64_t high = INT64_MIN;  // the largest presentation time before k
    for (int64_t k = 0; k < n && k <= first; ++k) {
        const PacketTimes& packet = packets[static_cast<size_t>(k)];
        if (k > 0 && packet.key && high < packet.pts && suffixMin[static_cast<size_t>(k)] == packet.pts) {
            best = k;
        }
        high = std::max(high, packet.pts);
    }
    return best;
}

bool seek_towards_range(FMContext& ctx, int stream)
{
    AVFormatContext* format = ctx.input.format();
    if (ctx.rangeFirst <= 0 || format->pb == nullptr || (format->pb->seekable & AVIO_SEEKABLE_NORMAL) == 0) {
        return true;
    }
    std::vector<PacketTimes> packets;
    PacketPtr packet = MakePacket();
    if (!packet) {
        return true;
    }
    while (static_cast<int64_t>(packets.size()) <= ctx.rangeFirst + kLookAhead &&
           av_read_frame(format, packet.get()) >= 0) {
        if (packet->stream_index == stream) {
            packets.push_back({packet->pts, packet->dts, (packet->flags & AV_PKT_FLAG_KEY) != 0});
        }
        av_packet_unref(packet.get());
    }
    if (packets.empty()) {
        return true;  // no video at all: the job ends before the range anyway
    }
    const int64_t start = range_start_packet(packets, ctx.rangeFirst);
    // Demuxers seek by presentation or by decoding times; either way the
    // packet reached must be a clean start at or before the range's. The
    // same seek again puts the input back at that packet.
    for (const int64_t ts :
         {packets[static_cast<size_t>(start)].dts, packets[static_cast<size_t>(start)].pts}) {
        const int64_t at = start > 0 ? SeekAndFind(format, stream, ts, packets) : -1;
        if (at > 0 && range_start_packet(packets, at) == at &&
            av_seek_frame(format, stream, ts, AVSEEK_FLAG_BACKWARD) >= 0) {
            ctx.decodedFrames = at;
            fprintf(stderr, "[RANGE] decoding from frame %lld for frame %lld\n", static_cast<long long>(at),
                    static_cast<long long>(ctx.rangeFirst));
            return true;
        }
    }
    const PacketTimes& head = packets.front();
    if (SeekAndFind(format, stream, head.dts, packets) != 0 ||
        av_seek_frame(format, stream, head.dts, AVSEEK_FLAG_BACKWARD) < 0) {
        fprintf(stderr, "%s the input cannot be read again from its start\n", kErrorMarker);
        return false;
    }
    ctx.decodedFrames = 0;
    return true;
}

}  // namespace quor
