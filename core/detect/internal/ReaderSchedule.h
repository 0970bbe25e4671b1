// The embedding schedule on the reader's side: where a copy sits in it
// (source frame rate and offset) and the per-segment decisions.
#pragma once

#include <array>
#include <cstdint>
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

struct Alignment {
    double rate = 0;
    double offsetSeconds = 0;
    double score = 0;
    bool valid = false;
};

// Searches the source frame rate among `rates` and the offset (to the frame,
// within one cycle) that best match the sync and header evidence of the
// records (ascending time). `copyRate` breaks near-ties between rates.
Alignment FindAlignment(const std::vector<EvidenceRecord>& records, const std::vector<double>& rates,
                        double copyRate);

// Assigns the records to source segments (n = round((t + offset) x rate),
// N = n / 60), fills result.segments (payload only), the preamble counts and
// cycleAmbiguous, with decisions at `threshold`. With `scheduled` false the
// schedule is not known there: every segment is read as payload (the
// indices count segments from the one the offset puts first) and the
// preamble counts and cycleAmbiguous are left 0.
void ReadSegments(const std::vector<EvidenceRecord>& records, double rate, double offsetSeconds,
                  double threshold, ReadResult& result, bool scheduled = true);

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
