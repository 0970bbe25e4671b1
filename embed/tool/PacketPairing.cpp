// Pairing of the two outputs' video packets: a packet of output 0 and the
// packet of output 1 for the same frame are written together, equal in
// length, so that both files keep the same layout.
#include "PacketPairing.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "markwel/Messages.h"

namespace quor {

// Scans backwards from the last byte: over trailing zeros to the stop byte 0x80, then either
// straight onto header byte 0x0C or first over a run of 0xFF. equalize_pair calls it after
// padding, so the zeros it has just added do not hide a filler unit.
bool ends_with_filler(const unsigned char* data, int size)
{
    if (data == nullptr || size <= 0) {
        return false;
    }
    int p = size - 1;
    // Stops at index 0, so a packet of nothing but zeros ends on data[0] == 0 and fails the 0x80
    // test.
    while (p > 0 && data[p] == 0) {
        --p;
    }
    if (data[p] != 0x80) {
        return false;
    }
    // Filler without payload: in 00 00 01 0C 80, p is 4 and the four bytes before it match.
    if (p >= 4 && data[p - 4] == 0 && data[p - 3] == 0 && data[p - 2] == 1 && data[p - 1] == 0x0C) {
        return true;
    }
    if (p == 0) {
        return false;
    }
    // Filler with payload: in 41 00 00 01 0C FF 80, p is 6 and q moves from 5 to 4, the 0x0C. The
    // byte before the three-byte start code is read too and must not be zero, hence the need for q
    // >= 4.
    int q = p - 1;
    while (q > 0 && data[q] == 0xFF) {
        --q;
    }
    if (q < 4) {
        return false;
    }
    return data[q] == 0x0C && data[q - 3] == 0 && data[q - 2] == 0 && data[q - 1] == 1 && data[q - 4] != 0;
}

bool write_packet(FMContext* ctx, OutputFile* output, AVPacket* packet, int stream)
{
    // Read now because av_interleaved_write_frame takes over the packet's data and leaves the
    // packet blank.
    const int size = packet->size;
    const int j = ctx->streamMap[stream];
    packet->stream_index = j;
    // The encoders leave the duration unset; without it the muxer ends the
    // track at the start of the last frame and players drop that frame.
    if (packet->duration <= 0) {
        packet->duration = static_cast<size_t>(stream) < ctx->clocks.size()
                               ? ctx->clocks[static_cast<size_t>(stream)].frameDuration
                               : 1;
    }
    // Converts pts, dts and duration together, so the duration has to be filled in, in
    // decoderTimeBase units, before this call.
    av_packet_rescale_ts(packet, ctx->decoderTimeBase, output->context->streams[j]->time_base);
    const int ret = av_interleaved_write_frame(output->context.get(), packet);
    if (ret < 0) {
        fprintf(stderr, "%s write stream_idx(in[%d], out[%d]), fail : %s\n", kErrorMarker, stream, j,
                ctx->describe(ret));
        return false;
    }
    ++output->writtenCount;
    output->writtenBytes += static_cast<uint64_t>(size);
    return true;
}

namespace {

bool GrowWithZeros(AVPacket* packet, int extra)
{
    // av_grow_packet raises packet->size and may move the data, so the old size is kept and
    // packet->data is read again afterwards.
    const int oldSize = packet->size;
    if (av_grow_packet(packet, extra) < 0) {
        fprintf(stderr, "%s packet grow fail\n", kErrorMarker);
        return false;
    }
    // av_grow_packet leaves the added bytes as they were.
    std::memset(packet->data + oldSize, 0, static_cast<size_t>(extra));
    return true;
}

}  // namespace

// Packets of 1000 and 1010 bytes both become 1010, or 1009 when both end in filler. At most one of
// the two grow steps runs, since the sizes match after the first.
bool equalize_pair(AVPacket* packet0, AVPacket* packet1)
{
    if (packet0->size > packet1->size && !GrowWithZeros(packet1, packet0->size - packet1->size)) {
        return false;
    }
    if (packet1->size > packet0->size && !GrowWithZeros(packet0, packet1->size - packet0->size)) {
        return false;
    }
    // Both or neither: trimming one packet alone would leave the pair one
    // byte apart.
    if (ends_with_filler(packet0->data, packet0->size) && ends_with_filler(packet1->data, packet1->size)) {
        av_shrink_packet(packet0, packet0->size - 1);
        av_shrink_packet(packet1, packet1->size - 1);
    }
    return true;
}

bool same_before_first_difference(const FMContext* ctx, const AVPacket* packet0, const AVPacket* packet1,
                                  int stream)
{
    const auto index = static_cast<size_t>(stream);
    // Without B-frames a packet's time stamp is its frame's.
    if (index >= ctx->firstDifferingPts.size() || packet0->pts >= ctx->firstDifferingPts[index]) {
        return true;
    }
    // Compares what the encoders gave, so it has to run before equalize_pair pads or trims. The
    // size test keeps memcmp away from an empty packet's data pointer.
    if (packet0->size == packet1->size &&
        (packet0->size == 0 ||
         std::memcmp(packet0->data, packet1->data, static_cast<size_t>(packet0->size)) == 0)) {
        return true;
    }
    fprintf(
        stderr,
        "%s the encoders gave different bytes for the same frame (stream %d, pts %ld) before any mark tells "
        "the outputs apart: they would not be interchangeable\n",
        kErrorMarker, stream, static_cast<long>(packet0->pts));
    return false;
}

bool write_pending_pairs(FMContext* ctx, int stream, int* pairs)
{
    *pairs = 0;
    auto& queue0 = ctx->outputs[0].pending[stream];
    auto& queue1 = ctx->outputs[1].pending[stream];
    // The encoders may be a different number of packets ahead; what has no partner yet stays
    // queued for a later call.
    while (!queue0.empty() && !queue1.empty()) {
        PacketPtr packet0 = std::move(queue0.front());
        queue0.pop_front();
        PacketPtr packet1 = std::move(queue1.front());
        queue1.pop_front();
        // Compared while both are still in decoderTimeBase, because write_packet rescales each
        // packet to its own output's time base.
        if (packet0->pts != packet1->pts || packet0->dts != packet1->dts ||
            (packet0->flags & AV_PKT_FLAG_KEY) != (packet1->flags & AV_PKT_FLAG_KEY)) {
            fprintf(stderr, "%s packet pair out of step, stream %d: pts %ld/%ld, dts %ld/%ld, key %d/%d\n",
                    kErrorMarker, stream, static_cast<long>(packet0->pts), static_cast<long>(packet1->pts),
                    static_cast<long>(packet0->dts), static_cast<long>(packet1->dts),
                    packet0->flags & AV_PKT_FLAG_KEY, packet1->flags & AV_PKT_FLAG_KEY);
            return false;
        }
        if (!same_before_first_difference(ctx, packet0.get(), packet1.get(), stream)) {
            return false;
        }
        if (!equalize_pair(packet0.get(), packet1.get())) {
            return false;
        }
        // Output 0 goes first, so when only the second write fails, output 0 is one packet ahead;
        // the false return has to end the job.
        if (!write_packet(ctx, &ctx->outputs[0], packet0.get(), stream) ||
            !write_packet(ctx, &ctx->outputs[1], packet1.get(), stream)) {
            return false;
        }
        ++*pairs;
    }
    return true;
}

}  // namespace quor
