// The reader's alignment: where the copy sits in the embedding schedule
// (source frame rate and offset), found from the sync and header evidence
// or taken from the settings, and whether the evidence bears it out.
#pragma once

#include <vector>

#include "detect/internal/ReaderSchedule.h"
#include "markwel/MarkReader.h"

namespace quor::reader {

// Frames of the copy's opening whose times give its own rate.
inline constexpr int kCopyRateFrames = 1024;

// The copy's own frame rate from its first frames' times: the mean of the
// steps near the median step; 0 with fewer than three frames or no step.
double CopyRate(std::vector<double> pts);

// Aligns the records (ascending time) as `settings` ask and reads the
// payload segments into `result`: aligned, rate, offset, segments and the
// preamble counts, or aligned false with the reason.
void AlignAndRead(const std::vector<EvidenceRecord>& records, const ReaderSettings& settings, double copyRate,
                  ReadResult& result);

}  // namespace quor::reader
