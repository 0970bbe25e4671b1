// Alignment of a copy to the embedding schedule.
#include "detect/internal/ReaderAlignment.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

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

// A speed fit replaces the rates' own only when its score is this much
// higher (the rates' fit stays what it is on a copy that keeps the source's
// time line, where the speed scan finds about the same fit with a little
// more of the noise fitted).
constexpr double kSpeedGain = 1.1;
// How far (source frames) the refinement of a speed fit on all segments'
// evidence may move the copy's end furthest from its first sync.
constexpr double kRefineReach = 48.0;
// A speed fit replaces the rates' own as well where all segments' evidence
// for it is this share higher (a copy that keeps the source's time line
// gains up to about 0.4% from the speed and the offset fitted to its noise;
// one played 4% slower or 5% faster loses 7% to 14% at speed 1).
constexpr double kSpeedEvidenceGain = 0.03;

// Whether the reading explains the sync and header segments it holds; sets
// the reason when not.
bool Explained(const ReadResult& result, double rate, double speed, std::string& reason)
{
    const int matched = result.preambleMatched;
    const int seen = result.preambleSegments;
    const int contradicted = result.preambleContradicted;
    char text[320];
    if (matched < 2 || 2 * matched < seen) {
        snprintf(text, sizeof text,
                 "not aligned: no sync found (%d of %d sync/header segments showed their pattern)", matched,
                 seen);
        reason = text;
        return false;
    }
    if (10 * contradicted > seen) {
        char at[64];
        if (speed != 1.0) {
            snprintf(at, sizeof at, "%.3f fps at speed %.4f", rate, speed);
        } else {
            snprintf(at, sizeof at, "%.3f fps", rate);
        }
        snprintf(text, sizeof text,
                 "not aligned: at %s the schedule does not explain the copy (%d segments showed a "
                 "pattern it does not put there; %d of %d sync/header segments showed their own)",
                 at, contradicted, matched, seen);
        reason = text;
        return false;
    }
    return true;
}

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
    ReadSegments(records, phase.rate, phase.offsetSeconds, s.decisionThreshold, result, 1.0, nullptr, false);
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
    if (s.offsetKnown) {
        double rate = 0.0;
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
        ReadSegments(records, rate, s.offsetSeconds, s.decisionThreshold, result);
        result.aligned = true;
        result.sourceFrameRate = rate;
        result.offsetSeconds = s.offsetSeconds;
        return;
    }
    // The rates themselves first: a copy that keeps the source's time line
    // is read exactly as at its rate. The speed scan's fit is taken where
    // the rates' fit does not explain the copy, or where it scores clearly
    // higher and explains it too.
    const Alignment exact = FindAlignment(records, rates, copyRate);
    ReadResult fixed = result;
    std::string fixedReason = "not aligned: no sync found";
    bool fixedAligned = false;
    if (exact.valid) {
        ReadSegments(records, exact.rate, exact.offsetSeconds, s.decisionThreshold, fixed);
        fixedAligned = Explained(fixed, exact.rate, 1.0, fixedReason);
        fixed.sourceFrameRate = exact.rate;
        fixed.offsetSeconds = exact.offsetSeconds;
    }
    const SegmentEvidence evidence(records);
    const Alignment found = FindSpeedAlignment(records, rates, copyRate, s.maxSpeedChange);
    const Alignment fast = RefineAlignment(evidence, found, kRefineReach);
    // Within a frame over the copy of the rates' fit, the speed fit is that
    // fit.
    const double copySeconds = records.back().end - records.front().start;
    const bool same = exact.valid && fast.valid &&
                      std::fabs(fast.rate * fast.speed - exact.rate) * copySeconds < 1.0 &&
                      std::fabs(fast.offsetSeconds - exact.offsetSeconds) * exact.rate < 1.0;
    if (fast.valid && !same) {
        ReadResult sped = result;
        SyncCounts sync;
        ReadSegments(records, fast.rate, fast.offsetSeconds, s.decisionThreshold, sped, fast.speed, &sync);
        std::string reason;
        // A copy with one preamble explains it about as well at speed 1
        // as at its own speed when the offset puts the preamble's middle
        // in place (a few percent of speed drift a preamble's ends by a
        // fraction of an entry); its payload segments then fall across the
        // segment boundaries further out, and the speed fit explains them
        // clearly better.
        const double exactEvidence = exact.valid ? evidence.score(exact) : 0.0;
        const double fastEvidence = evidence.score(fast);
        // Sync and header segments explained, less those contradicted.
        const auto explained = [](const ReadResult& r) { return r.preambleMatched - r.preambleContradicted; };
        // The speed is one more thing fitted: a wrong one that puts one of
        // the copy's preambles in place drifts the others onto header
        // segments, mostly of one symbol like the header they should
        // hold, but the syncs then fall apart. A speed fit must show the
        // sync in every sync segment it puts into the copy, and nowhere
        // else.
        if (Explained(sped, fast.rate, fast.speed, reason) && sync.seen > 0 && sync.matched == sync.seen &&
            sync.elsewhere == 0 &&
            (!fixedAligned || explained(sped) > explained(fixed) || fast.score > kSpeedGain * exact.score ||
             fastEvidence > exactEvidence + kSpeedEvidenceGain * std::fabs(exactEvidence))) {
            sped.aligned = true;
            sped.sourceFrameRate = fast.rate;
            sped.speed = fast.speed;
            sped.offsetSeconds = fast.offsetSeconds;
            result = std::move(sped);
            return;
        }
    }
    if (fixedAligned) {
        fixed.aligned = true;
        result = std::move(fixed);
        return;
    }
    // Neither explains the copy: the rates' counts and reason.
    result.preambleSegments = fixed.preambleSegments;
    result.preambleMatched = fixed.preambleMatched;
    result.preambleContradicted = fixed.preambleContradicted;
    result.cycleAmbiguous = false;
    result.segments.clear();
    result.aligned = false;
    result.reason = fixedReason;
    if (s.maxSpeedChange > 0.0 && exact.valid) {
        char text[96];
        snprintf(text, sizeof text, "; nor does any speed from %.3f to %.3f times the rate",
                 1.0 / (1.0 + s.maxSpeedChange), 1.0 + s.maxSpeedChange);
        result.reason += text;
    }
    ReadWithoutSync(records, s, rates, copyRate, result);
}

}  // namespace quor::reader
