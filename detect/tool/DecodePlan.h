// How much of a copy markdetect decodes. The mark is read from sums over the
// frames of each segment, so a strong copy is read right from part of its
// frames: the fast read decodes each group of pictures (a key frame and the
// frames up to the next one) only up to a cut-off, leaving out a tail whose
// length is bounded by a fraction of a segment, so that every segment keeps
// about that fraction of its frames. What it leaves undecided is read again
// from every frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "markwel/MarkReader.h"

namespace quor {

struct GopSampling {
    // Share of each segment's frames that the fast read keeps at least (of
    // frames in whole groups shorter than a segment; longer groups keep at
    // least this share of a segment).
    double keepFraction = 0.5;
    // A segment's expected length in the copy, in the decoder's time base
    // (ticks): 60 frames at the copy's own frame rate.
    int64_t segmentTicks = 0;
    // Every wholeEvery-th group (the last of each run of wholeEvery) is
    // decoded whole, 0 = none: its frames up to the next key frame tell
    // where segments end, which frames from the starts of groups alone do
    // not where groups and segments line up (see alignment_pinned).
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

// The packets of one group, given their pts in decode order (key packet
// first) and the pts of the next group's key packet, all in the decoder's
// time base. The cut-off is nextKeyPts - (1 - keepFraction) x min(D,
// segmentTicks), D = nextKeyPts - pts[0]; packets are sent in decode order
// up to the first whose pts is at or after the cut-off (so every packet sent
// has the packets it refers to sent before it). Every packet is sent when a
// pts is unknown (AV_NOPTS_VALUE), when the group does not end before
// nextKeyPts, or when segmentTicks <= 0.
// Whether a key packet starts a group that nothing before it refers to, so
// that the tail of the group before may be left out: for H.264 a packet
// with an IDR slice, for HEVC one with an IDR picture (IRAP pictures of other
// kinds keep references across them, and some decoders lose their order of
// output when those are missing); VP8, VP9 and AV1 key frames reset every
// reference. False for every other codec. `nalLengthSize` is the size of
// the NAL unit lengths of an MP4-style stream (1 to 4), 0 for start codes.
bool key_packet_resets_references(AVCodecID codec, const uint8_t* data, size_t size, int nalLengthSize);

// `group` counts the groups of the stream from 0.
GopPlan plan_gop(const std::vector<int64_t>& pts, int64_t nextKeyPts, const GopSampling& sampling,
                 int64_t group);

// Whether the frames read (copy times in seconds, any order) place the
// segment boundaries of an alignment (source time = copy time + offset,
// segments of 60 source frames) to within `tolerance` seconds: the offsets
// that put every frame into the same segment as `offsetSeconds` does span at
// most `tolerance`. A read of the starts of groups only, where groups and
// segments line up, leaves the offset free over the part left out; the
// alignment found is then one guess among equals.
bool alignment_pinned(const std::vector<double>& pts, double offsetSeconds, double sourceFrameRate,
                      double tolerance);

// Whether a fast read leaves anything that a read of every frame might tell:
// the copy was not aligned, a payload segment is undecided, or payload
// segments are missing between the first and the last one read.
bool needs_full_read(const ReadResult& reading);

}  // namespace quor
