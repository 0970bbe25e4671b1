// The embedding schedule on the reader's side: where a copy sits in it
// (source frame rate and offset) and the per-segment decisions.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "detect/internal/ReaderKernels.h"
#include "markwel/MarkReader.h"

namespace quor::reader {

// The correlation features of one frame of the copy, or of a few
// consecutive frames summed (`frames` of them, between `start` and `end`,
// assigned to the schedule as one at `time`).
struct EvidenceRecord {
    double time = 0;
    double start = 0;
    double end = 0;
    int frames = 0;
    std::array<float, kFeatures> features{};
};

// The spread of a correlation that holds no mark: RMS of the off-peak
// values of all three patterns. 0 when there is no evidence.
double NoiseSigma(const float* features);
double NoiseSigma(const double* features);

// Which pattern the schedule puts on source segment N: 0, 1, 2 (sync) for
// the preamble (sync and header), -1 for the lead-in, 3 for payload.
int ScheduledPattern(int64_t segment);

// Source frame n of copy time t: n = round((t x speed + offsetSeconds) x
// rate); speed 1 but for a copy that plays the source faster or slower.
struct Alignment {
    double rate = 0;
    double speed = 1;
    double offsetSeconds = 0;
    double score = 0;
    bool valid = false;
};

// Searches the source frame rate among `rates` and the offset (to the frame,
// within one cycle) that best match the sync and header evidence of the
// records (ascending time). `copyRate` breaks near-ties between rates.
Alignment FindAlignment(const std::vector<EvidenceRecord>& records, const std::vector<double>& rates,
                        double copyRate);

// The same search over a continuous range of speeds: source frames per copy
// second from rate / (1 + maxSpeedChange) to rate x (1 + maxSpeedChange)
// around each of `rates`, coarse to fine, and the offset. The copy may have
// been played faster or slower (retimed, frames dropped and the rest played
// on evenly spaced). The source rate reported is the one of `rates` whose
// range holds the rate found and that lies nearest to `copyRate`; speed is
// the rate found over it.
Alignment FindSpeedAlignment(const std::vector<EvidenceRecord>& records, const std::vector<double>& rates,
                             double copyRate, double maxSpeedChange);

// The evidence of every segment of the copy for an alignment, from the
// records' contrasts (each pattern's normalised peak less the mean of the
// three, as the sync search scores them): each segment the alignment puts into
// the copy adds the summed contrast of the pattern the schedule puts
// there over the root of its record count (a payload segment the larger
// of the two symbols', less its mean without a mark). Unlike the sync
// search's score, which takes the larger symbol frame by frame, it is
// highest where the segment windows fall on the copy's segments: a window
// that straddles two segments of different symbols sums them against each
// other. Each hypothesis costs a binary search per segment.
class SegmentEvidence {
public:
    explicit SegmentEvidence(const std::vector<EvidenceRecord>& records);
    double score(double rate, double speed, double offsetSeconds) const;
    double score(const Alignment& a) const { return score(a.rate, a.speed, a.offsetSeconds); }
    // The copy times of the first and last records.
    double firstTime() const { return m_times.empty() ? 0.0 : m_times.front(); }
    double lastTime() const { return m_times.empty() ? 0.0 : m_times.back(); }

private:
    std::vector<double> m_times;
    // Prefix sums over the records of the three patterns' contrasts.
    std::vector<std::array<double, kPatterns>> m_prefix;
};

// Refines a speed fit on the evidence of all segments: the speed and
// offset that maximise SegmentEvidence, with the fit's first sync in the
// copy kept to within a frame of where it is and the copy's end
// furthest from it moved by up to `reach` source frames (coarse to fine,
// to a quarter of a frame). The sync search pins a copy's speed by its
// preambles; a copy that holds one drifts from it by as much as a segment
// at its far end, where only the payload's segment boundaries pin it.
Alignment RefineAlignment(const SegmentEvidence& evidence, const Alignment& fit, double reach);

// The sync segments an alignment puts wholly (half a segment of frames or
// more) into the copy, those of them that show the sync, and the segments
// that show the sync where the alignment has none.
struct SyncCounts {
    int seen = 0;
    int matched = 0;
    int elsewhere = 0;
};

// One source segment's evidence: its records' features summed.
struct SegmentSum {
    std::array<double, kFeatures> features{};
    int frames = 0;
    double start = 0;
    double end = 0;
};

// What the copy shows in every frame whether marked or not: a still part of
// the picture (a fixed background, grain, a logo) correlates with each
// pattern by chance, at the aligned shift and the off-peak ones alike, and
// that chance correlation grows with the frames summed as the mark does.
// It biases every segment's margin towards one symbol and inflates the
// off-peak noise it is measured against (on a copy of the benchmark's
// textured picture it was most of that noise: unmarked segments read z
// -1.5 with a spread of 0.37). It is estimated for each pattern from the
// segments that do not hold the pattern (a strong mark shows at the
// off-peak shifts too): the lead-in; for the sync the header bits and the
// payload (`scheduled`); for either symbol the syncs and the payload
// segments decided for the other symbol at `threshold` (and showing
// nothing of this one) after a first estimate. Its shape is those
// segments' mean at the off-peak shifts; each segment's share of it (the
// still part shows more in some frames than in others) the projection of
// its features on that shape over the patterns it does not hold; its value
// at each shift a least-squares fit on the shares. It is taken out of
// every segment where each pattern has kMinRepeatedFrames frames or more
// without it, the copy holds kMinRepeatedSegments segments or more, and
// its value at each pattern's aligned shift is within kMaxStillAligned
// times the RMS of its off-peak values (a chance correlation like theirs:
// one beyond is a mark the fit took for it; 10 times in a test copy
// averaged from two sessions', 0.1 to 1.7 in the benchmark's copies filmed
// or re-encoded at 480p); else the segments are left as they are (an
// unscheduled read, a short copy, a copy of one output, such an averaged
// copy).
inline constexpr size_t kMinRepeatedSegments = 20;
inline constexpr double kMaxStillAligned = 4.0;
inline constexpr int kMinRepeatedFrames = 1200;
void RemoveRepeatedEvidence(std::map<int64_t, SegmentSum>& segments, bool scheduled, double threshold);

// Assigns the records to source segments (n = round((t x speed + offset) x
// rate), N = n / 60), fills result.segments (payload only), the preamble
// counts and cycleAmbiguous, with decisions at `threshold`; the sync
// segments' counts into `sync` when given. With `scheduled` false the
// schedule is not known there: every segment is read as payload (the
// indices count segments from the one the offset puts first) and the
// preamble counts and cycleAmbiguous are left 0. What the copy repeats in
// every frame is removed from the segments first (RemoveRepeatedEvidence).
void ReadSegments(const std::vector<EvidenceRecord>& records, double rate, double offsetSeconds,
                  double threshold, ReadResult& result, double speed = 1.0, SyncCounts* sync = nullptr,
                  bool scheduled = true);

// Where the segment boundaries lie in a copy whose place in the schedule is
// not known: the source frame rate among `rates` and the segment phase (the
// source frame, 0 .. 59 within its segment, of the copy's first frame) at
// which the symbol patterns' correlations change only between segments.
// The phase is given as the offset (source time = copy time + offset) that
// puts the copy's first frame into segment 0. `copyRate` breaks near-ties
// between rates, as FindAlignment does.
Alignment FindSegmentPhase(const std::vector<EvidenceRecord>& records, const std::vector<double>& rates,
                           double copyRate);

// The usual source frame rates.
const std::vector<double>& UsualFrameRates();

}  // namespace quor::reader
