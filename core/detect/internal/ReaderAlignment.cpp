// Alignment of a copy to the embedding schedule.
#include "detect/internal/ReaderAlignment.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quor::reader {

double CopyRate(std::vector<double> pts)
{
    if (pts.size() < 3) {
        return 0.0;
    }
    std::sort(pts.begin(), pts.end());
    std::vector<double> steps;
    for (size_t i = 1; i < pts.size(); ++i) {
        if (pts[i] > pts[i - 1]) {
            steps.push_back(pts[i] - pts[i - 1]);
        }
    }
    if (steps.empty()) {
        return 0.0;
    }
    std::vector<double> sorted = steps;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<ptrdiff_t>(sorted.size() / 2),
                     sorted.end());
    const double median = sorted[sorted.size() / 2];
    // The mean of the steps near the median: time stamps rounded to the
    // millisecond make single steps of a 23.976 copy 41 or 42 ms, and their
    // median alone 23.81 fps; gaps (dropped frames) stay out.
    double sum = 0.0;
    int count = 0;
    for (const double s : steps) {
        if (s > 0.5 * median && s < 1.5 * median) {
            sum += s;
            ++count;
        }
    }
    return count > 0 ? count / sum : 1.0 / median;
}

namespace {

// A copy the sync did not place, read at its segment phase when the
// settings ask for it (the alignment's counts and reason kept).
void ReadWithoutSync(const std::vector<EvidenceRecord>& records, const ReaderSettings& s,
                     const std::vector<double>& rates, double copyRate, ReadResult& result)
{
    if (!s.readWithoutSync) {
        return;
    }
    const Alignment phase = FindSegmentPhase(records, rates, copyRate);
    if (!phase.valid) {
        return;
    }
    const int seen = result.preambleSegments;
    const int matched = result.preambleMatched;
    const int contradicted = result.preambleContradicted;
    result.segments.clear();
    ReadSegments(records, phase.rate, phase.offsetSeconds, s.decisionThreshold, result, false);
    result.preambleSegments = seen;
    result.preambleMatched = matched;
    result.preambleContradicted = contradicted;
    result.cycleAmbiguous = false;
    result.relativeIndices = true;
    result.sourceFrameRate = phase.rate;
    result.offsetSeconds = phase.offsetSeconds;
}

}  // namespace

void AlignAndRead(const std::vector<EvidenceRecord>& records, const ReaderSettings& s, double copyRate,
                  ReadResult& result)
{
    std::vector<double> rates;
    if (s.sourceFrameRate > 0.0) {
        rates.push_back(s.sourceFrameRate);
    } else {
        rates = UsualFrameRates();
    }
    double rate = 0.0;
    double offset = 0.0;
    if (s.offsetKnown) {
        offset = s.offsetSeconds;
        if (s.sourceFrameRate > 0.0) {
            rate = s.sourceFrameRate;
        } else {
            // Without the sync the copy's own rate is the best guess.
            rate = rates.front();
            for (const double r : rates) {
                if (copyRate > 0.0 &&
                    std::fabs(std::log(r / copyRate)) < std::fabs(std::log(rate / copyRate))) {
                    rate = r;
                }
            }
        }
    } else {
        const Alignment a = FindAlignment(records, rates, copyRate);
        if (!a.valid) {
            result.reason = "not aligned: no sync found";
            ReadWithoutSync(records, s, rates, copyRate, result);
            return;
        }
        rate = a.rate;
        offset = a.offsetSeconds;
    }
    ReadSegments(records, rate, offset, s.decisionThreshold, result);
    const int matched = result.preambleMatched;
    const int seen = result.preambleSegments;
    const int contradicted = result.preambleContradicted;
    if (!s.offsetKnown && (matched < 2 || 2 * matched < seen)) {
        result.segments.clear();
        result.aligned = false;
        char text[160];
        snprintf(text, sizeof text,
                 "not aligned: no sync found (%d of %d sync/header segments showed their pattern)", matched,
                 seen);
        result.reason = text;
        ReadWithoutSync(records, s, rates, copyRate, result);
        return;
    }
    if (!s.offsetKnown && 10 * contradicted > seen) {
        result.segments.clear();
        result.aligned = false;
        char text[200];
        snprintf(text, sizeof text,
                 "not aligned: at %.3f fps the schedule does not explain the copy (%d segments showed a "
                 "pattern it does not put there; %d of %d sync/header segments showed their own)",
                 rate, contradicted, matched, seen);
        result.reason = text;
        ReadWithoutSync(records, s, rates, copyRate, result);
        return;
    }
    result.aligned = true;
    result.sourceFrameRate = rate;
    result.offsetSeconds = offset;
}

}  // namespace quor::reader
