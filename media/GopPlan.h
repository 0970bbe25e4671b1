// Which packets of a group of pictures (a key packet and the packets up to
// the next one) a reader that needs only part of the frames decodes: each
// group up to a cut-off, leaving out a tail whose length is bounded by a
// fraction of a segment (a span of copy time the caller names), so that every
// such span keeps about that fraction of its frames. VideoFrameReader holds
// the packets of a group and sends what plan_gop chooses (sampleGroups).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace quor {

struct GopSampling {
    // Share of each segment's frames that the sampled read keeps at least
    // (of frames in whole groups shorter than a segment; longer groups keep
    // at least this share of a segment).
    double keepFraction = 0.5;
    // A segment's expected length in the copy, in the decoder's time base
    // (ticks).
    int64_t segmentTicks = 0;
    // Every wholeEvery-th group (the last of each run of wholeEvery) is
    // decoded whole, 0 = none: its frames up to the next key frame tell
    // where segments end, which frames from the starts of groups alone do
    // not where groups and segments line up.
    int wholeEvery = 0;
};

struct GopPlan {
    size_t packets = 0;  // send this many packets of the group (decode order, key packet first)
    // Frames the decoder gives with pts in [dropFrom, dropTo) are pictures of
    // the next group that lead its key frame and refer to the tail left out
    // (open groups of pictures): their content is not the copy's and they
    // are dropped. Empty (dropFrom == dropTo) when nothing was left out.
    int64_t dropFrom = 0;
    int64_t dropTo = 0;
};

// Whether a key packet starts a group that nothing before it refers to, so
// that the tail of the group before may be left out: for H.264 a packet
// with an IDR slice, for HEVC one with an IDR picture (IRAP pictures of other
// kinds keep references across them, and some decoders lose their order of
// output when those are missing); VP8, VP9 and AV1 key frames reset every
// reference. False for every other codec. `nalLengthSize` is the size of
// the NAL unit lengths of an MP4-style stream (1 to 4), 0 for start codes.
bool key_packet_resets_references(AVCodecID codec, const uint8_t* data, size_t size, int nalLengthSize);

// The packets of one group, given their pts in decode order (key packet
// first) and the pts of the next group's key packet, all in the decoder's
// time base. The cut-off is nextKeyPts - (1 - keepFraction) x min(D,
// segmentTicks), D = nextKeyPts - pts[0]; packets are sent in decode order
// up to the first whose pts is at or after the cut-off (so every packet sent
// has the packets it refers to sent before it). Every packet is sent when a
// pts is unknown (AV_NOPTS_VALUE), when the group does not end before
// nextKeyPts, or when segmentTicks <= 0. `group` counts the groups of the
// stream from 0.
GopPlan plan_gop(const std::vector<int64_t>& pts, int64_t nextKeyPts, const GopSampling& sampling,
                 int64_t group);

}  // namespace quor
