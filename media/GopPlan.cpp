// Which packets of a group of pictures a sampled read decodes.
#include "GopPlan.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavutil/avutil.h>
}

namespace quor {

// Starts from the plan that sends everything and returns it wherever the cut cannot be computed,
// so doubtful input costs decoding time but no frames.
GopPlan plan_gop(const std::vector<int64_t>& pts, int64_t nextKeyPts, const GopSampling& sampling,
                 int64_t group)
{
    GopPlan all;
    all.packets = pts.size();
    // With wholeEvery 4, groups 3, 7 and 11 are sent whole.
    if (sampling.wholeEvery > 0 && group % sampling.wholeEvery == sampling.wholeEvery - 1) {
        return all;
    }
    // Written as a negated range so that a NaN keepFraction also ends here.
    if (pts.empty() || sampling.segmentTicks <= 0 || nextKeyPts == AV_NOPTS_VALUE ||
        !(sampling.keepFraction >= 0 && sampling.keepFraction < 1)) {
        return all;
    }
    for (const int64_t t : pts) {
        if (t == AV_NOPTS_VALUE || t >= nextKeyPts) {
            return all;
        }
    }
    const int64_t length = nextKeyPts - pts.front();
    if (length <= 0) {
        return all;
    }
    // The shorter of group and segment bounds the tail: at keepFraction 0.5 and segmentTicks 100,
    // a group of 1000 ticks loses 50, not 500.
    const double tail =
        (1 - sampling.keepFraction) * static_cast<double>(std::min(length, sampling.segmentTicks));
    // Rounding the tail down moves the cut-off later, never earlier. With pts 0, 40, 20, 60, 80,
    // next key 100 and a tail of 50, the cut-off is 50: three packets are sent and [50, 100) is
    // dropped.
    const int64_t cutoff = nextKeyPts - static_cast<int64_t>(std::floor(tail));
    GopPlan plan;
    plan.packets = 1;  // the key packet, whatever its pts
    while (plan.packets < pts.size() && pts[plan.packets] < cutoff) {
        ++plan.packets;
    }
    if (plan.packets < pts.size()) {
        plan.dropFrom = cutoff;
        plan.dropTo = nextKeyPts;
    }
    return plan;
}

namespace {

// The NAL unit types in a packet, by their first header byte.
template <typename Visit>
void for_each_nal(const uint8_t* data, size_t size, int nalLengthSize, Visit visit)
{
    if (nalLengthSize > 0) {
        size_t at = 0;
        while (at + static_cast<size_t>(nalLengthSize) <= size) {
            size_t length = 0;
            for (int k = 0; k < nalLengthSize; ++k) {
                length = (length << 8) | data[at + static_cast<size_t>(k)];
            }
            at += static_cast<size_t>(nalLengthSize);
            // Also keeps data[at] inside the packet; a damaged length ends the walk, keeping what
            // was visited.
            if (length == 0 || length > size - at) {
                return;
            }
            visit(data[at]);
            at += length;
        }
        return;
    }
    // Start codes 00 00 01 (a leading 00 of 00 00 00 01 is trailing data).
    for (size_t at = 0; at + 3 < size; ++at) {
        if (data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1) {
            visit(data[at + 3]);
            // With the loop's own step, the scan resumes at the header byte.
            at += 2;
        }
    }
}

}  // namespace

bool key_packet_resets_references(AVCodecID codec, const uint8_t* data, size_t size, int nalLengthSize)
{
    if (codec == AV_CODEC_ID_VP8 || codec == AV_CODEC_ID_VP9 || codec == AV_CODEC_ID_AV1) {
        return true;
    }
    if ((codec != AV_CODEC_ID_H264 && codec != AV_CODEC_ID_HEVC) || data == nullptr || nalLengthSize < 0 ||
        nalLengthSize > 4) {
        return false;
    }
    bool idr = false;
    for_each_nal(data, size, nalLengthSize, [&](uint8_t header) {
        if (codec == AV_CODEC_ID_H264) {
            idr = idr || (header & 0x1F) == 5;
        } else {
            // HEVC keeps the type in bits 1 to 6: header 0x26 gives 19.
            const int type = (header >> 1) & 0x3F;
            idr = idr || type == 19 || type == 20;
        }
    });
    return idr;
}

}  // namespace quor
