// How much of a copy markdetect decodes. The mark is read from sums over the
// frames of each segment, so a strong copy is read right from part of its
// frames: the fast read decodes each group of pictures (a key frame and the
// frames up to the next one) only up to a cut-off, leaving out a tail whose
// length is bounded by a fraction of a segment, so that every segment keeps
// about that fraction of its frames (the input stage's group sampling,
// GopPlan.h). What it leaves undecided is read again from every frame.
#pragma once

#include <vector>

#include "GopPlan.h"
#include "markwel/MarkReader.h"

namespace quor {

// Whether the frames read (copy times in seconds, any order) place the
// segment boundaries of an alignment (source time = copy time x speed +
// offset, segments of 60 source frames) to within `tolerance` seconds of
// source time: the offsets
// that put every frame into the same segment as `offsetSeconds` does span at
// most `tolerance`. A read of the starts of groups only, where groups and
// segments line up, leaves the offset free over the part left out; the
// alignment found is then one guess among equals.
bool alignment_pinned(const std::vector<double>& pts, double offsetSeconds, double sourceFrameRate,
                      double tolerance, double speed = 1.0);

// The frames of a copy as a read of every frame gives them: the times of
// its first and last frame and its frame rate (0: not known).
struct CopyFrames {
    double firstPts = 0;
    double lastPts = 0;
    double frameRate = 0;
};

// Whether a fast read leaves anything that a read of every frame might tell:
// the copy was not aligned, a payload segment is undecided, or payload
// segments are missing between the first and the last one read. An
// undecided segment at either end of the reading is none where `copy`
// says that every frame of the copy would put fewer than
// kReaderMinSegmentFrames frames into it, even with its boundary two frames
// further in (the offset a read of every frame finds may differ by that
// much): a copy that ends on a segment's end, placed a frame late, shows a
// sliver of the next segment there, which no read decides.
bool needs_full_read(const ReadResult& reading, const CopyFrames& copy = {});

// Leaves out of a fast read kept the slivers that needs_full_read passes
// over, so that the reading holds the segments a read of every frame holds.
void drop_undecidable_slivers(ReadResult& reading, const CopyFrames& copy);

// Whether a fast read's source rate (at speed 1) is the other of a near
// pair around the copy's own frame rate (23.976 for a 24 fps copy, 30 for
// a 29.97 one, ...): from part of the frames the two may score alike over a
// short copy, where a read of every frame tells them apart by their drift.
// False for equal rates, for rates further apart and for a copy or source
// rate that is not known.
bool near_rate_disputed(double sourceFrameRate, double speed, double copyFrameRate);

// The frames of a fast read that the reader takes: at most one in every
// `spacingSeconds` of copy time (0 or less: every frame). Of a stream with
// B-frames, the frames decoded lie spread over each group, a few frames
// apart, and many more of them than a segment needs to be decided; taking
// them at a spacing keeps the spread and saves the reader's work on the
// rest. Frames come in presentation order; one that goes back in time is
// taken and starts the spacing again.
class FrameSpacing {
public:
    explicit FrameSpacing(double spacingSeconds) : m_spacing(spacingSeconds) {}
    // Whether to take the frame at `ptsSeconds`; `always`: take it (it
    // starts the spacing again).
    bool take(double ptsSeconds, bool always = false);

private:
    double m_spacing;
    double m_last = 0;
    bool m_taken = false;  // a frame has been taken
};

}  // namespace quor
