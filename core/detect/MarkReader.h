// Reads the A/B symbols of a whole marked video back: fed the luma planes of a
// copy with their presentation times, it finds where the marked region lies
// (geometry), where the copy sits in the embedding schedule (alignment) and
// which symbol each payload segment carries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "markwel/Export.h"
#include "markwel/Schedule.h"
#include "markwel/Types.h"

namespace quor {

// The embedding schedule the reader assumes is the embedder's default one
// (markwel/Schedule.h): source frames n = 0, 1, ...; segment N = n / 60.
// Frames 0-119 unmarked, then a cycle of 65 entries of 120 frames: sync,
// header 0,0,0,1,0,0,0,0, then 56 entries of the output's own symbol. A
// payload segment is one with N >= 2 and (N - 2) % 130 >= 18.
inline constexpr int kReaderSegmentFrames = schedule::kSegmentFrames;
inline constexpr int kReaderLeadInSegments = static_cast<int>(schedule::kLeadInSegments);
inline constexpr int kReaderCycleSegments = static_cast<int>(schedule::kCycleSegments);
inline constexpr int kReaderPreambleSegments = static_cast<int>(schedule::kPreambleSegments);
// A payload segment is read from at least this many copy frames (fewer, at
// a copy's edge, may hold a frame of the neighbouring segment).
inline constexpr int kReaderMinSegmentFrames = 8;

// True for the segments that carry the output's own symbol.
inline bool IsPayloadSegment(int64_t index)
{
    return schedule::SlotOfSegment(index).kind == schedule::SlotKind::Payload;
}

struct MARKWEL_API ReaderSettings {
    // The embedding key as markwelder takes it: both non-zero = custom seeds
    // of the symbol 0 and 1 patterns; otherwise the built-in key.
    int32_t seed0 = 0, seed1 = 0;
    // 0 = find it among the usual rates (23.976, 24, 25, 29.97, 30, 50,
    // 59.94, 60). Without offsetKnown the sync search also tries every
    // speed from 1 / (1 + maxSpeedChange) to 1 + maxSpeedChange times the
    // rate (given or usual), for copies played faster or slower; 0 = the
    // rates alone.
    double sourceFrameRate = 0;
    double maxSpeedChange = 0.14;
    // The copy's own frame rate where the caller knows it better than the
    // time stamps of the frames it gives (a caller that gives only part of
    // the frames, from the container's rate); 0 = measured from the first
    // frames' time stamps. It settles near ties of the usual rates (29.97
    // against 30).
    double copyFrameRate = 0;
    // Source time = copy time + offsetSeconds. When given, the copy is read
    // without looking for the sync.
    bool offsetKnown = false;
    double offsetSeconds = 0;
    // A copy that the sync does not place (none found, or the schedule does
    // not explain it) is still read, at the segment phase and source rate
    // its symbol patterns show, with indices counted from its own first
    // segment (ReadResult::relativeIndices): where it sits in the source is
    // then left to the identification, which tries every place. Off, such
    // a copy is not aligned and no segment is reported.
    bool readWithoutSync = false;
    // Worker threads; 0 = hardware concurrency.
    int threads = 0;
    // |confidence| at or above which a payload segment is decided (see
    // SegmentReading::confidence for the error rate it means).
    double decisionThreshold = 4.0;
    // Copy frames used to find the geometry: the first ones that hold any
    // picture detail (uniform frames are skipped before the geometry is
    // known, and are not evidence), searched again over the next as many
    // when they show no mark (up to eight such windows); frames before the
    // geometry is known are kept in small groups until then. 0: the
    // nominal placement from the first frame on.
    int geometryFrames = 600;
    // Reads every frameStride-th frame (1 = every frame): less work where
    // the evidence is strong enough; geometryFrames counts frames read.
    int frameStride = 1;
    // How the patterns are built: the embedder's defaults. The reader takes
    // them from here, never from the process-wide configuration.
    PatternSettings pattern;
};

// Where the marked region lies in the copy. The region is the embedder's
// centred region of interest: 3/8 of the frame's width and 2/3 of its height,
// four pattern elements each way. In the copy its elements measure
// scale x (3/32 of the copy's width) horizontally and scaleY x (1/6 of the
// copy's height) vertically, in copy pixels (scale = scaleY = 1 for a copy
// that is the source at any resolution; about 1.11 after 10% was cropped and
// the picture scaled back; a letter-box crop of a 16:9 picture to 2.35:1
// keeps scale 1 and gives scaleY 1.32; a picture scaled to half its size
// into a corner gives 0.5 and 0.5). dx, dy: the centre of the region read
// minus the frame's centre, in copy pixels; the pattern's position is known
// modulo two elements (the tiling's period): for a region found near the
// frame's centre they are given in the period's centred range, for one
// found elsewhere (a picture in a corner, an off-centre crop) they are
// where it was found. `rotation`: the region's rotation in degrees (> 0
// turns the picture clockwise on the screen); the element sides above are
// measured along the rotated axes. `score` is the evidence the search found
// at this geometry (a z-like peak prominence); `found` is false when it is
// too weak to trust (the reader then uses scale 1, no rotation).
struct MARKWEL_API Geometry {
    double scale = 1;
    double dx = 0;
    double dy = 0;
    bool found = false;
    double scaleY = 1;
    double score = 0;
    double rotation = 0;
    // A copy filmed at an angle: the projective terms of its region's map
    // (0 for a flat copy); the region's element sizes change by about half
    // of each from its centre to its edges along the rotated x and y axes.
    double perspectiveX = 0;
    double perspectiveY = 0;
};

// Where a copy's geometry changes (a re-cut: its second part zoomed or
// cropped otherwise): the copy time of the first frame read with the new
// geometry, and that geometry.
struct MARKWEL_API GeometryChange {
    double copyTime = 0;
    Geometry geometry;
};

// SegmentReading::symbol of a segment that holds both symbols.
inline constexpr int kSymbolBoth = 2;

struct MARKWEL_API SegmentReading {
    int64_t index = 0;  // absolute source segment index N
    // 0, 1, kSymbolBoth (the segment holds both symbols' patterns, each
    // significant on its own: a copy that averages outputs frame by frame),
    // or -1 = undecided.
    int symbol = -1;
    double copyStart = 0;  // time range in the copy (seconds, pts of the
    double copyEnd = 0;    //   first and last frame that fell into it)
    int frames = 0;        // copy frames that fell into this segment
    // Calibration: per segment, the frames' whitened residuals are summed
    // and correlated with each pattern at the found position (c0, c1) and
    // at 24 fixed off-peak shifts of each of the three patterns; the
    // off-peak values measure sigma, the spread of a correlation that holds
    // no mark. z = (c1 - c0) / (sigma sqrt 2) is then standard normal on an
    // unmarked segment (up to the 72-value estimate of sigma, a Student t
    // with 72 degrees of freedom), and confidence = |z|. A threshold t on
    // the confidence means a false decision on an unmarked segment with
    // probability 2 P(T72 > t): about 1.5e-4 at 4, 2e-5 at 4.5, 2e-6 at 5.
    // A still picture repeats its own chance correlation in every frame:
    // on an unmarked still copy z is then one such draw, the same for all
    // of its segments, not a fresh one per segment.
    double confidence = 0;
    // log P(evidence | symbol 1) / P(evidence | symbol 0) (> 0 favours 1),
    // from a model of the four states a segment can be in: symbol 0 (z0 at
    // the copy's strength, z1 about 0), symbol 1 (the converse), both (each
    // at about half strength) and none (both about 0). Both and none enter
    // either side with a small prior, so that evidence that fits neither
    // symbol better than it fits them carries little weight. The strength
    // is measured on the copy's header segments (or, without them, the
    // median of the larger of z0 and z1 over its payload segments), scaled
    // to the segment's frame count; clamped to +-kMaxLlr. 0 when the
    // segment was not read: fewer than 8 frames fell into it (such a
    // segment at the copy's edge may hold a frame of its neighbour); its
    // symbol is then -1.
    double llr = 0;
    // The segment's weight in a session's score: kMaxLlr tanh(llr / 2),
    // kMaxLlr times P(symbol 1 | evidence) - P(symbol 0 | evidence) under
    // even odds. A session's bit agrees with the copy's symbol in
    // proportion to it, so the score gains most from this weight; the
    // clean segments of a copy all weigh about kMaxLlr, one that fits
    // neither symbol about 0. 0 when the segment was not read.
    double weight = 0;
    // The signed z (sign: > 0 favours 1).
    double z = 0;
    // The correlations with the symbol 0 and symbol 1 patterns on their
    // own, c0 / sigma and c1 / sigma: each about N(0, 1) where its pattern
    // is absent (z = (z1 - z0) / sqrt 2).
    double z0 = 0;
    double z1 = 0;
};

struct MARKWEL_API ReadResult {
    bool aligned = false;
    std::string reason;  // set when not aligned, e.g. "not aligned: no sync found"
    double sourceFrameRate = 0;
    double offsetSeconds = 0;  // source time = copy time x speed + offsetSeconds
    // Source seconds per copy second: 1 for a copy that keeps the source's
    // time line (at any frame rate, with frames dropped or not), else the
    // speed the sync search found (a copy retimed faster or slower, frames
    // dropped and the rest played on evenly spaced).
    double speed = 1;
    Geometry geometry;  // the copy's first geometry
    // Later geometries, in copy order, where the evidence of the one read
    // with collapsed and a new search found another (empty: one geometry).
    std::vector<GeometryChange> geometryChanges;
    std::vector<SegmentReading> segments;  // payload segments only, ascending index
    // Alignment details: the sync and header segments the copy holds, how
    // many of them showed their expected pattern (z >= 4 and strongest) and
    // how many segments showed a pattern the schedule does not put there
    // (at z >= 4 and stronger than the expected: another one in a sync or
    // header segment, the sync in a payload segment). An alignment found
    // from the sync is reported only when at least two and at least half of
    // the sync and header segments matched and the contradicted ones are at
    // most one in ten of them: a wrong rate or a copy with frames dropped
    // can match half of a preamble whose header is mostly 0s, but not
    // without putting patterns where the schedule has none.
    int preambleSegments = 0;
    int preambleMatched = 0;
    int preambleContradicted = 0;
    // The schedule repeats every 130 segments: a copy that starts more than
    // one cycle into the source is placed in the first cycle that keeps its
    // first frame at a source time >= 0. True when the copy's frames would
    // fit as well one or more cycles later (the absolute indices are then
    // known only modulo 130).
    bool cycleAmbiguous = false;
    // Not aligned, but read without the sync (ReaderSettings::readWithoutSync):
    // sourceFrameRate and offsetSeconds are the segment phase found, which
    // puts the copy's first frame into segment 0; the segments' indices
    // count from there, every one read as payload. The copy's place in the
    // source is any whole number of segments later.
    bool relativeIndices = false;
    int64_t framesRead = 0;  // frames that were evidence
};

inline constexpr double kMaxLlr = 40.0;

// Use: construct, init(), addFrame() for every frame in presentation order,
// finish() once. addFrame copies what it needs (or keeps the plane handed
// over) and hands the work to `threads` worker threads; finish() waits for
// them. One caller thread.
class MARKWEL_API MarkReader {
public:
    explicit MarkReader(const ReaderSettings& settings);
    ~MarkReader();
    MarkReader(const MarkReader&) = delete;
    MarkReader& operator=(const MarkReader&) = delete;

    // Checks the settings, then builds the three patterns and starts the
    // workers; false + message on failure (nothing is built for settings
    // out of range).
    bool init();
    // Feeds one 8-bit luma plane (width x height, row step `stride` bytes,
    // stride >= width), copy time in seconds. Frames come in presentation
    // order. The plane is only read during the call. Any size >= 1x1 is
    // accepted (too small planes are simply not evidence; frames whose size
    // differs from the first usable frame's are skipped with a warning).
    // Returns false only on a programming error / bad arguments (null plane,
    // size or stride out of range, time not finite, before init or after
    // finish).
    bool addFrame(const uint8_t* luma, int width, int height, int stride, double ptsSeconds);
    // The same for a plane handed over: the reader shares its ownership
    // (`luma` owns or keeps alive the plane's memory) until its workers have
    // read it, instead of copying what it reads during the call. The plane
    // must not change while the reader holds it; finish() lets go of every
    // plane.
    bool addFrame(std::shared_ptr<const uint8_t> luma, int width, int height, int stride, double ptsSeconds);
    // Alignment, geometry, per-segment decisions.
    ReadResult finish();

private:
    bool add(const uint8_t* luma, int width, int height, int stride, double ptsSeconds,
             std::shared_ptr<const uint8_t> held);

    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace quor
