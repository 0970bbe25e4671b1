// Schedule alignment and per-segment decisions of the mark reader.
#include "detect/internal/ReaderSchedule.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "detect/internal/SegmentModel.h"

namespace quor::reader {

namespace {

using schedule::kCycleFrames;
using schedule::kEntryFrames;
using schedule::kHeader;
using schedule::kHeaderBits;
using schedule::kLeadInFrames;
constexpr double kMatchZ = 4.0;
constexpr int kMinSegmentFrames = kReaderMinSegmentFrames;
// How far before the source's first frame an alignment may put a copy's
// first frame (half a segment).
constexpr int64_t kEarlyFrames = kReaderSegmentFrames / 2;

int64_t FloorDiv(int64_t a, int64_t b)
{
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

template <typename T>
double Sigma(const T* features)
{
    double sum = 0.0;
    for (int p = 0; p < kPatterns; ++p) {
        for (int k = 1; k < kShifts; ++k) {
            const double v = features[p * kShifts + k];
            sum += v * v;
        }
    }
    return std::sqrt(sum / (kPatterns * kOffPeakShifts));
}

}  // namespace

double NoiseSigma(const float* features)
{
    return Sigma(features);
}

double NoiseSigma(const double* features)
{
    return Sigma(features);
}

int ScheduledPattern(int64_t segment)
{
    const schedule::Slot slot = schedule::SlotOfSegment(segment);
    switch (slot.kind) {
        case schedule::SlotKind::LeadIn:
            return -1;
        case schedule::SlotKind::Payload:
            return 3;
        case schedule::SlotKind::Sync:
        case schedule::SlotKind::HeaderBit:
            break;
    }
    return slot.symbol;
}

const std::vector<double>& UsualFrameRates()
{
    static const std::vector<double> rates{24000.0 / 1001.0, 24.0, 25.0, 30000.0 / 1001.0, 30.0, 50.0,
                                           60000.0 / 1001.0, 60.0};
    return rates;
}

namespace {

// Per record, the contrast of each pattern's normalised peak against the
// mean of the three: what the schedule's pattern should raise. Channels:
// the three contrasts, the payload's (the larger of the symbol 0 and 1
// contrasts, less its mean 1 / sqrt(pi) under no mark: the payload holds one
// of them, unknown), and the record count.
constexpr int kPayloadChannel = kPatterns;
constexpr int kCountChannel = kPatterns + 1;
constexpr int kChannels = kPatterns + 2;
using Channels = std::array<double, kChannels>;

std::vector<Channels> Contrasts(const std::vector<EvidenceRecord>& records)
{
    std::vector<Channels> contrast(records.size());
    for (size_t r = 0; r < records.size(); ++r) {
        const double sigma = NoiseSigma(records[r].features.data());
        std::array<double, kPatterns> z{};
        double mean = 0.0;
        for (int p = 0; p < kPatterns; ++p) {
            z[static_cast<size_t>(p)] =
                sigma > 0.0 ? records[r].features[static_cast<size_t>(p * kShifts)] / sigma : 0.0;
            mean += z[static_cast<size_t>(p)] / kPatterns;
        }
        for (int p = 0; p < kPatterns; ++p) {
            contrast[r][static_cast<size_t>(p)] = z[static_cast<size_t>(p)] - mean;
        }
        contrast[r][kPayloadChannel] = std::max(contrast[r][0], contrast[r][1]) - 0.5641895835477563;
        contrast[r][kCountChannel] = 1.0;
    }
    return contrast;
}

// The best phase at one rate of source frames per copy second.
struct RateFit {
    double rate = 0;
    double score = -1e300;
    int64_t phase = 0;
    int64_t first = 0;
    bool valid = false;
};

// Rates whose scores are within 2% of the best read the copy alike (a
// short copy does not tell 29.97 from 30): among them the copy's own
// rate, when it is one of them, else the best. The copy's own is the
// one nearest to its measured rate: 23.976 and 24 both lie within the
// measurement's tolerance of a 23.976 copy, and the wrong one of the
// two drifts by a frame every 42 s. `slack`: a score this far below the
// best is within it too (a score's own spread). `perRate` is not empty.
const RateFit* ChooseRate(const std::vector<RateFit>& perRate, double copyRate, double slack = 0.0)
{
    double top = -1e300;
    for (const RateFit& rb : perRate) {
        top = std::max(top, rb.score);
    }
    const RateFit* chosen = nullptr;
    for (const RateFit& rb : perRate) {
        if (chosen == nullptr || rb.score > chosen->score) {
            chosen = &rb;
        }
    }
    const RateFit* own = nullptr;
    for (const RateFit& rb : perRate) {
        const double distance = copyRate > 0.0 ? std::fabs(std::log(rb.rate / copyRate)) : 1.0;
        if (rb.score >= top - std::max(0.02 * std::fabs(top), slack) && distance < 0.002 &&
            (own == nullptr || distance < std::fabs(std::log(own->rate / copyRate)))) {
            own = &rb;
        }
    }
    return own != nullptr ? own : chosen;
}

// The phases a fit tries: every `step`-th from `lo` up to `hi` (exclusive),
// within -kEarlyFrames .. cycle - 1. A step above 1 also sums the evidence
// over positions of `step` frames, the schedule's entries being whole
// multiples of them (a coarse fit, `step` times cheaper); the phases are
// then multiples of `step`.
struct PhaseRange {
    int64_t lo = -kEarlyFrames;
    int64_t hi = kCycleFrames;
    int64_t step = 1;
};

// Fits the schedule to the records placed at `rate` source frames per copy
// second: the phases (the source frame of the copy's first frame) of
// `phases`, scored on the records of the first `limit` source frames from
// the copy's first frame (0 = all).
RateFit FitRate(const std::vector<EvidenceRecord>& records, const std::vector<Channels>& contrast,
                double rate, int64_t limit, const PhaseRange& phases = {})
{
    RateFit rb;
    rb.rate = rate;
    if (!(rate > 0.0) || records.empty()) {
        return rb;
    }
    // Positions in source frames from the copy's first frame.
    const int64_t first = std::llround(records.front().start * rate);
    rb.first = first;
    // A record of several frames is spread evenly over the positions from
    // its first to its last frame.
    // Records past the limit (in time order; a record's first frame lies
    // at most a few frames before its time) are not read.
    size_t count = records.size();
    if (limit > 0) {
        const double last = static_cast<double>(first + limit + kReaderSegmentFrames) / rate;
        count = static_cast<size_t>(
            std::partition_point(records.begin(), records.end(),
                                 [last](const EvidenceRecord& r) { return r.time < last; }) -
            records.begin());
    }
    int64_t span = 0;
    std::vector<int64_t> bins(count);
    std::vector<int64_t> ends(count);
    for (size_t r = 0; r < count; ++r) {
        const bool spread = records[r].frames > 1 && records[r].end > records[r].start;
        bins[r] = std::llround((spread ? records[r].start : records[r].time) * rate) - first;
        ends[r] = spread ? std::max<int64_t>(bins[r], std::llround(records[r].end * rate) - first) : bins[r];
        if (limit > 0 && ends[r] >= limit) {
            ends[r] = std::max<int64_t>(bins[r], limit - 1);
        }
        if (limit <= 0 || bins[r] < limit) {
            span = std::max(span, ends[r] + 1);
        }
    }
    if (span > 50'000'000) {
        return rb;
    }
    // Prefix sums of the channels over the positions (of `quantum` frames
    // each).
    const int64_t quantum = std::max<int64_t>(1, phases.step);
    const int64_t cells = (span + quantum - 1) / quantum;
    std::vector<Channels> prefix(static_cast<size_t>(cells) + 1);
    {
        std::vector<Channels> at(static_cast<size_t>(cells));
        for (size_t r = 0; r < count; ++r) {
            if (bins[r] < 0 || bins[r] >= span) {
                continue;
            }
            const double share = 1.0 / static_cast<double>(ends[r] - bins[r] + 1);
            for (int64_t m = bins[r]; m <= ends[r]; ++m) {
                auto& cell = at[static_cast<size_t>(m / quantum)];
                for (int p = 0; p < kChannels; ++p) {
                    cell[static_cast<size_t>(p)] += share * contrast[r][static_cast<size_t>(p)];
                }
            }
        }
        for (int64_t m = 0; m < cells; ++m) {
            for (int p = 0; p < kChannels; ++p) {
                prefix[static_cast<size_t>(m) + 1][static_cast<size_t>(p)] =
                    prefix[static_cast<size_t>(m)][static_cast<size_t>(p)] +
                    at[static_cast<size_t>(m)][static_cast<size_t>(p)];
            }
        }
    }
    const auto window = [&prefix, cells, quantum](int p, int64_t lo, int64_t hi, int64_t phase) {
        const int64_t a = std::clamp<int64_t>((lo - phase) / quantum, 0, cells);
        const int64_t b = std::clamp<int64_t>((hi - phase) / quantum, 0, cells);
        return prefix[static_cast<size_t>(b)][static_cast<size_t>(p)] -
               prefix[static_cast<size_t>(a)][static_cast<size_t>(p)];
    };
    // phase = the source frame of the copy's first frame. The score is the
    // expected patterns' summed contrast over its spread under no mark
    // (records of unit variance), so that hypotheses that put more records
    // into the windows gain nothing from that alone.
    //
    // Phases down to -kEarlyFrames are tried as well: a re-encoded copy
    // carries each mark a few frames into the next entry (the encoder's
    // references drag it along), so a copy from source frame 0 fits best a
    // few frames early. Confined to 0 .. cycle - 1, that fit would only
    // exist one cycle late, where the copy's unmarked lead-in stands in for
    // payload; with both in the search, the lead-in's own evidence decides
    // between them.
    static_assert(kLeadInFrames % 8 == 0 && kEntryFrames % 8 == 0 && kCycleFrames % 8 == 0,
                  "the schedule's entries are whole multiples of the coarse fits' positions");
    for (int64_t phase = FloorDiv(std::max(phases.lo, -kEarlyFrames), quantum) * quantum;
         phase < std::min(phases.hi, kCycleFrames); phase += quantum) {
        double sum = 0.0;
        double weight = 0.0;
        for (int64_t k = 0; kLeadInFrames + k * kCycleFrames - phase < span; ++k) {
            const int64_t base = kLeadInFrames + k * kCycleFrames;
            sum += window(2, base, base + kEntryFrames, phase);
            for (int e = 1; e <= kHeaderBits; ++e) {
                sum += window(kHeader[e - 1], base + e * kEntryFrames, base + (e + 1) * kEntryFrames, phase);
            }
            sum +=
                window(kPayloadChannel, base + (1 + kHeaderBits) * kEntryFrames, base + kCycleFrames, phase);
            weight += window(kCountChannel, base, base + kCycleFrames, phase);
        }
        const double score = weight > 0.0 ? sum / std::sqrt(weight) : 0.0;
        if (score > rb.score) {
            rb.score = score;
            rb.phase = phase;
            rb.valid = true;
        }
    }
    return rb;
}

// The speed search's steps: a coarse scan of the speed over the records of
// the copy's first source frames (as many as kCoarseFrames), every
// kCoarsePhaseStep-th phase, then scans of ever narrower ranges around the
// best few over ever more of the copy, at the phases near each one's. A
// step of a scan moves the copy's last frame read by kStepDrift source
// frames, a fraction of the 120-frame entries the score is made of; the
// scans of the whole copy end with steps of a quarter of that and then of
// kFinalDrift, at every phase near the best.
constexpr int64_t kCoarseFrames = 3 * kCycleFrames;
constexpr int64_t kCoarsePhaseStep = 8;
constexpr int64_t kRefinePhaseStep = 4;
constexpr int64_t kPhaseReach = 64;
constexpr double kStepDrift = 24.0;
constexpr double kFinalDrift = 1.5;
constexpr size_t kKeptFits = 6;
constexpr size_t kFinalFits = 2;
// How far (source frames) the refinement on all segments' evidence may
// move a speed fit's first sync, in steps of kPivotReach / kPivotSteps.
constexpr double kPivotReach = 1.0;
constexpr int kPivotSteps = 2;

}  // namespace

Alignment FindAlignment(const std::vector<EvidenceRecord>& records, const std::vector<double>& rates,
                        double copyRate)
{
    Alignment best;
    if (records.empty()) {
        return best;
    }
    const std::vector<Channels> contrast = Contrasts(records);
    std::vector<RateFit> perRate;
    for (const double rate : rates) {
        const RateFit fit = FitRate(records, contrast, rate, 0);
        if (fit.valid) {
            perRate.push_back(fit);
        }
    }
    if (perRate.empty()) {
        return best;
    }
    const RateFit* chosen = ChooseRate(perRate, copyRate);
    best.rate = chosen->rate;
    best.offsetSeconds = static_cast<double>(chosen->phase - chosen->first) / chosen->rate;
    best.score = chosen->score;
    best.valid = true;
    return best;
}

Alignment FindSpeedAlignment(const std::vector<EvidenceRecord>& records, const std::vector<double>& rates,
                             double copyRate, double maxSpeedChange)
{
    Alignment best;
    if (records.empty() || !(maxSpeedChange > 0.0)) {
        return best;
    }
    const std::vector<Channels> contrast = Contrasts(records);
    const double extent = records.back().end - records.front().start;
    // The ranges of log(source frames per copy second), merged where the
    // rates' ranges overlap.
    const double reach = std::log1p(maxSpeedChange);
    std::vector<std::pair<double, double>> ranges;
    for (const double rate : rates) {
        if (rate > 0.0) {
            ranges.emplace_back(std::log(rate) - reach, std::log(rate) + reach);
        }
    }
    if (ranges.empty()) {
        return best;
    }
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<double, double>> merged{ranges.front()};
    for (const auto& r : ranges) {
        if (r.first <= merged.back().second) {
            merged.back().second = std::max(merged.back().second, r.second);
        } else {
            merged.push_back(r);
        }
    }
    // The source frames a scan at `logRate` reads over `limit` (0 = all).
    const auto frames = [extent](double logRate, int64_t limit) {
        const double all = std::max(1.0, extent * std::exp(logRate));
        return limit > 0 ? std::min(all, static_cast<double>(limit)) : all;
    };
    struct Fit {
        double logRate;
        RateFit fit;
    };
    const auto better = [](const Fit& a, const Fit& b) { return a.fit.score > b.fit.score; };
    // The coarse scan: every local best of the scores.
    std::vector<Fit> kept;
    for (const auto& [lo, hi] : merged) {
        const double step = kStepDrift / frames(hi, kCoarseFrames);
        std::vector<Fit> scan;
        for (double x = lo; x <= hi + 0.5 * step; x += step) {
            scan.push_back({x, FitRate(records, contrast, std::exp(x), kCoarseFrames,
                                       {-kEarlyFrames, kCycleFrames, kCoarsePhaseStep})});
        }
        for (size_t i = 0; i < scan.size(); ++i) {
            const double s = scan[i].fit.score;
            if (scan[i].fit.valid && (i == 0 || s >= scan[i - 1].fit.score) &&
                (i + 1 == scan.size() || s > scan[i + 1].fit.score)) {
                kept.push_back(scan[i]);
            }
        }
    }
    std::sort(kept.begin(), kept.end(), better);
    if (kept.size() > kKeptFits) {
        kept.resize(kKeptFits);
    }
    if (kept.empty()) {
        return best;
    }
    // Narrower scans over more of the copy around the fits kept: four
    // times as much of it each time, then finer scans of all of it.
    struct Stage {
        int64_t limit;  // 0 = all of the copy
        double drift;
        int64_t quantum;
        size_t fits;
    };
    std::vector<Stage> stages;
    const double x0 = kept.front().logRate;
    for (int64_t limit = kCoarseFrames; frames(x0, 0) > frames(x0, limit);) {
        limit *= 4;
        stages.push_back(
            {frames(x0, 0) > frames(x0, limit) ? limit : 0, kStepDrift, kRefinePhaseStep, kKeptFits});
    }
    stages.push_back({0, kStepDrift / 4, kRefinePhaseStep / 2, kFinalFits});
    stages.push_back({0, kFinalDrift, 1, kFinalFits});
    double halfWidth = kStepDrift / frames(x0, kCoarseFrames);
    for (const Stage& stage : stages) {
        if (kept.size() > stage.fits) {
            kept.resize(stage.fits);
        }
        std::vector<Fit> next;
        for (const Fit& k : kept) {
            const double step = stage.drift / frames(k.logRate, stage.limit);
            const PhaseRange near{k.fit.phase - kPhaseReach, k.fit.phase + kPhaseReach + 1, stage.quantum};
            Fit top = k;
            top.fit.score = -1e300;
            top.fit.valid = false;
            const int steps = static_cast<int>(std::ceil(halfWidth / step));
            for (int i = -steps; i <= steps; ++i) {
                const double x = k.logRate + i * (halfWidth / std::max(1, steps));
                const RateFit f = FitRate(records, contrast, std::exp(x), stage.limit, near);
                if (f.valid && f.score > top.fit.score) {
                    top = {x, f};
                }
            }
            if (top.fit.valid) {
                next.push_back(top);
            }
        }
        if (next.empty()) {
            return best;
        }
        std::sort(next.begin(), next.end(), better);
        kept = std::move(next);
        halfWidth = 2.0 * stage.drift / frames(kept.front().logRate, stage.limit);
    }
    const RateFit& found = kept.front().fit;
    // The source's rate: of the rates whose range holds the rate found, the
    // one nearest the copy's own (a copy with frames dropped and played on
    // at the old pace keeps the source's frame rate; a copy slowed down and
    // resampled to a usual rate keeps that one), else the nearest to the
    // rate found.
    double source = 0.0;
    double distance = 1e300;
    for (const double rate : rates) {
        if (!(rate > 0.0) || std::fabs(std::log(found.rate / rate)) > reach + 1e-9) {
            continue;
        }
        const double d = std::fabs(std::log((copyRate > 0.0 ? copyRate : found.rate) / rate));
        if (d < distance) {
            distance = d;
            source = rate;
        }
    }
    if (!(source > 0.0)) {
        return best;
    }
    best.rate = source;
    best.speed = found.rate / source;
    best.offsetSeconds = static_cast<double>(found.phase - found.first) / source;
    best.score = found.score;
    best.valid = true;
    return best;
}

SegmentEvidence::SegmentEvidence(const std::vector<EvidenceRecord>& records)
{
    const std::vector<Channels> contrast = Contrasts(records);
    m_times.reserve(records.size());
    m_prefix.resize(records.size() + 1);
    for (size_t r = 0; r < records.size(); ++r) {
        m_times.push_back(records[r].time);
        for (size_t p = 0; p < kPatterns; ++p) {
            m_prefix[r + 1][p] = m_prefix[r][p] + contrast[r][p];
        }
    }
}

double SegmentEvidence::score(double rate, double speed, double offsetSeconds) const
{
    if (m_times.empty() || !(rate > 0.0) || !(speed > 0.0)) {
        return 0.0;
    }
    // Records go to source frame n = round((t x speed + offset) x rate),
    // as ReadSegments assigns them: the first record of frame n or later
    // is the first whose time reaches that of frame n - 1/2.
    const auto firstOf = [this, rate, speed, offsetSeconds](int64_t n) {
        const double t = ((static_cast<double>(n) - 0.5) / rate - offsetSeconds) / speed;
        return static_cast<size_t>(std::lower_bound(m_times.begin(), m_times.end(), t) - m_times.begin());
    };
    const auto frameOf = [rate, speed, offsetSeconds](double t) {
        return std::llround((t * speed + offsetSeconds) * rate);
    };
    const int64_t first = FloorDiv(std::max<int64_t>(0, frameOf(m_times.front())), kReaderSegmentFrames);
    const int64_t last = FloorDiv(frameOf(m_times.back()), kReaderSegmentFrames);
    double sum = 0.0;
    size_t lo = firstOf(first * kReaderSegmentFrames);
    for (int64_t k = first; k <= last; ++k) {
        const size_t hi = firstOf((k + 1) * kReaderSegmentFrames);
        const int pattern = ScheduledPattern(k);
        if (hi > lo && pattern >= 0) {
            const double root = std::sqrt(static_cast<double>(hi - lo));
            const auto contrast = [this, lo, hi, root](int p) {
                return (m_prefix[hi][static_cast<size_t>(p)] - m_prefix[lo][static_cast<size_t>(p)]) / root;
            };
            sum += pattern < kPatterns ? contrast(pattern)
                                       : std::max(contrast(0), contrast(1)) - 0.5641895835477563;
        }
        lo = hi;
    }
    return sum;
}

Alignment RefineAlignment(const SegmentEvidence& evidence, const Alignment& fit, double reach)
{
    const double t0 = evidence.firstTime();
    const double t1 = evidence.lastTime();
    if (!fit.valid || !(t1 > t0) || !(reach > 0.0) || !(fit.speed > 0.0) || !(fit.rate > 0.0)) {
        return fit;
    }
    // The sync search places the copy's preambles to about a frame, and the
    // evidence of the first few segments (the unmarked lead-in, a sync that
    // the encoder drags into its header) pins no better: the fit's place of
    // the first sync it puts into the copy stays within kPivotReach frames,
    // and the copy's end furthest from it (its payload) moves freely.
    const auto frameAt = [&fit](double t) { return (t * fit.speed + fit.offsetSeconds) * fit.rate; };
    const auto timeOf = [&fit](double n) { return (n / fit.rate - fit.offsetSeconds) / fit.speed; };
    const double a = frameAt(t0);
    const double b = frameAt(t1);
    double sync = static_cast<double>(kLeadInFrames) + 0.5 * kEntryFrames;
    if (a > sync) {
        sync += std::ceil((a - sync) / kCycleFrames) * kCycleFrames;
    }
    const double pivotTime = sync <= b ? timeOf(sync) : t0;
    const double farTime = pivotTime - t0 > t1 - pivotTime ? t0 : t1;
    const double pivot = frameAt(pivotTime);
    const double far = frameAt(farTime);
    const auto at = [&fit, pivotTime, farTime](double p, double f) {
        Alignment moved = fit;
        moved.speed = (f - p) / ((farTime - pivotTime) * fit.rate);
        moved.offsetSeconds = p / fit.rate - pivotTime * moved.speed;
        return moved;
    };
    double bestPivot = pivot;
    double bestFar = far;
    double top = evidence.score(fit);
    // The far end in steps of 4, 1 and 1/4 frames, each stage over the
    // next coarser step around the best so far; the pivot in steps of half
    // a frame.
    double half = reach;
    for (const double step : {4.0, 1.0, 0.25}) {
        const double centre = bestFar;
        const int steps = static_cast<int>(std::ceil(half / step));
        for (int i = -kPivotSteps; i <= kPivotSteps; ++i) {
            for (int j = -steps; j <= steps; ++j) {
                const double p = pivot + i * kPivotReach / kPivotSteps;
                const double f = centre + j * step;
                const Alignment moved = at(p, f);
                if (!(moved.speed > 0.0)) {
                    continue;
                }
                const double score = evidence.score(moved);
                if (score > top) {
                    top = score;
                    bestPivot = p;
                    bestFar = f;
                }
            }
        }
        half = step;
    }
    return at(bestPivot, bestFar);
}

Alignment FindSegmentPhase(const std::vector<EvidenceRecord>& records, const std::vector<double>& rates,
                           double copyRate)
{
    Alignment best;
    if (records.empty()) {
        return best;
    }
    // Each record's correlations with the two symbol patterns over its
    // noise (unit variance without a mark). A segment holds one symbol
    // throughout, so the correlations step only at segment boundaries:
    // where the symbol changes, one pattern's level rises and the other's
    // falls. Each boundary a hypothesis (rate, phase) puts inside the copy
    // is scored by the squared standardised step of each pattern between
    // the records just before and just after it (windows of the same copy
    // time at every rate), less its expectation without a step (1 each); a
    // slowly changing picture, or a chance correlation every frame repeats,
    // cancels in the steps. The hypothesis' score is their sum over the
    // square root of their number (its spread without a mark is then the
    // same at every rate): a rate that cuts the copy twice as fine as the
    // source's finds the same steps with twice the boundaries, one that
    // cuts it twice as coarse half the steps with half the boundaries, and
    // either scores 1 / sqrt 2 of the right one.
    std::vector<std::array<double, 2>> z(records.size());
    for (size_t r = 0; r < records.size(); ++r) {
        const double sigma = NoiseSigma(records[r].features.data());
        for (size_t p = 0; p < 2; ++p) {
            z[r][p] = sigma > 0.0 ? records[r].features[p * kShifts] / sigma : 0.0;
        }
    }
    double fastest = 0.0;
    for (const double rate : rates) {
        fastest = std::max(fastest, rate);
    }
    std::vector<RateFit> perRate;
    for (const double rate : rates) {
        if (!(rate > 0.0)) {
            continue;
        }
        // Positions in source frames from the copy's first frame, and the
        // prefix sums over them of the two correlations and the count.
        const int64_t first = std::llround(records.front().time * rate);
        const int64_t span = std::llround(records.back().time * rate) - first + 1;
        if (span < 1 || span > 50'000'000) {
            continue;
        }
        std::vector<std::array<double, 3>> prefix(static_cast<size_t>(span) + 1);
        {
            std::vector<std::array<double, 3>> at(static_cast<size_t>(span));
            for (size_t r = 0; r < records.size(); ++r) {
                const int64_t m =
                    std::clamp<int64_t>(std::llround(records[r].time * rate) - first, 0, span - 1);
                at[static_cast<size_t>(m)][0] += z[r][0];
                at[static_cast<size_t>(m)][1] += z[r][1];
                at[static_cast<size_t>(m)][2] += 1.0;
            }
            for (size_t m = 0; m < at.size(); ++m) {
                for (size_t c = 0; c < 3; ++c) {
                    prefix[m + 1][c] = prefix[m][c] + at[m][c];
                }
            }
        }
        const auto window = [&prefix, span](int64_t lo, int64_t hi) {
            const auto a = static_cast<size_t>(std::clamp<int64_t>(lo, 0, span));
            const auto b = static_cast<size_t>(std::clamp<int64_t>(hi, 0, span));
            return std::array<double, 3>{prefix[b][0] - prefix[a][0], prefix[b][1] - prefix[a][1],
                                         prefix[b][2] - prefix[a][2]};
        };
        // Half a segment at the fastest rate tried, in this rate's frames.
        const int64_t reach = std::max<int64_t>(
            1, static_cast<int64_t>(std::floor(0.5 * kReaderSegmentFrames * rate / fastest + 1e-9)));
        RateFit rb;
        rb.rate = rate;
        rb.first = first;
        rb.valid = true;
        for (int64_t phase = 0; phase < kReaderSegmentFrames; ++phase) {
            double sum = 0.0;
            int boundaries = 0;
            // Boundaries at positions 60 k - phase inside the copy.
            for (int64_t at = kReaderSegmentFrames - phase; at < span; at += kReaderSegmentFrames) {
                const auto before = window(at - reach, at);
                const auto after = window(at, at + reach);
                if (before[2] < 1.0 || after[2] < 1.0) {
                    continue;
                }
                const double scale = 1.0 / before[2] + 1.0 / after[2];
                for (size_t p = 0; p < 2; ++p) {
                    const double step = after[p] / after[2] - before[p] / before[2];
                    sum += step * step / scale - 1.0;
                }
                ++boundaries;
            }
            const double score = boundaries > 0 ? sum / std::sqrt(static_cast<double>(boundaries)) : 0.0;
            if (score > rb.score) {
                rb.score = score;
                rb.phase = phase;
            }
        }
        perRate.push_back(rb);
    }
    if (perRate.empty()) {
        return best;
    }
    // Without a mark a score spreads by about 2 (each boundary's two terms
    // have variance 2 each): rates within twice that read the copy alike.
    const RateFit* chosen = ChooseRate(perRate, copyRate, 4.0);
    best.rate = chosen->rate;
    best.offsetSeconds = static_cast<double>(chosen->phase - chosen->first) / chosen->rate;
    best.score = chosen->score;
    best.valid = true;
    return best;
}

namespace {

// The still part of the segments `sums`: for each pattern p, over the
// segments `without(j, p)` says do not hold it (their features of p hold
// no mark), its shape at the off-peak shifts (the mean per frame), each
// segment's share of it (the projection of its features on that shape,
// over the patterns it does not hold) and its value at every shift of p
// per unit of share (the least-squares fit over those segments). False
// where no segment gives a share.
template <class Without>
bool StillPart(const std::vector<SegmentSum*>& sums, const Without& without, std::vector<double>& share,
               std::array<double, kFeatures>& value)
{
    const size_t n = sums.size();
    std::array<double, kFeatures> shape{};
    for (int p = 0; p < kPatterns; ++p) {
        double frames = 0.0;
        for (size_t j = 0; j < n; ++j) {
            if (!without(j, p)) {
                continue;
            }
            frames += sums[j]->frames;
            for (int k = 1; k < kShifts; ++k) {
                shape[static_cast<size_t>(p * kShifts + k)] +=
                    sums[j]->features[static_cast<size_t>(p * kShifts + k)];
            }
        }
        for (int k = 1; k < kShifts; ++k) {
            double& v = shape[static_cast<size_t>(p * kShifts + k)];
            v = frames > 0.0 ? v / frames : 0.0;
        }
    }
    share.assign(n, 0.0);
    bool any = false;
    for (size_t j = 0; j < n; ++j) {
        double dot = 0.0;
        double norm = 0.0;
        for (int p = 0; p < kPatterns; ++p) {
            if (!without(j, p)) {
                continue;
            }
            for (int k = 1; k < kShifts; ++k) {
                const auto i = static_cast<size_t>(p * kShifts + k);
                dot += sums[j]->features[i] * shape[i];
                norm += shape[i] * shape[i];
            }
        }
        if (norm > 0.0) {
            share[j] = dot / norm;
            any = true;
        }
    }
    for (int p = 0; p < kPatterns; ++p) {
        double squares = 0.0;
        std::array<double, kShifts> fit{};
        for (size_t j = 0; j < n; ++j) {
            if (!without(j, p)) {
                continue;
            }
            squares += share[j] * share[j];
            for (int k = 0; k < kShifts; ++k) {
                fit[static_cast<size_t>(k)] +=
                    share[j] * sums[j]->features[static_cast<size_t>(p * kShifts + k)];
            }
        }
        for (int k = 0; k < kShifts; ++k) {
            value[static_cast<size_t>(p * kShifts + k)] =
                squares > 0.0 ? fit[static_cast<size_t>(k)] / squares : 0.0;
        }
    }
    return any;
}

}  // namespace

void RemoveRepeatedEvidence(std::map<int64_t, SegmentSum>& segments, bool scheduled, double threshold)
{
    if (segments.size() < kMinRepeatedSegments) {
        return;
    }
    std::vector<SegmentSum*> sums;
    std::vector<int> patterns;
    for (auto& [index, s] : segments) {
        sums.push_back(&s);
        patterns.push_back(scheduled ? ScheduledPattern(index) : 3);
    }
    const size_t n = sums.size();
    // The pattern each segment is known to hold: the schedule's (-1 none,
    // as the lead-in; 3 a payload segment not decided), then the decisions'.
    std::vector<int> holds(patterns);
    // Each symbol's pattern is taken from segments that hold the other
    // symbol's in the same share as the other's: a mark shows on the other
    // symbol's pattern too (the cross-talk), which this fit cannot tell
    // from the still part, so that both take the same amount of it and the
    // margins none. The preamble's header bits (mostly symbol 0) only count
    // for the sync.
    const auto without = [&](size_t j, int p) {
        if (holds[j] == -1) {
            return true;
        }
        if (patterns[j] == 3) {
            return p == kPatterns - 1 ? scheduled : holds[j] != 3 && holds[j] != p;
        }
        return patterns[j] == kPatterns - 1 ? p != kPatterns - 1 : p == kPatterns - 1;
    };
    const auto framesWithout = [&](int p) {
        int frames = 0;
        for (size_t j = 0; j < n; ++j) {
            frames += without(j, p) ? sums[j]->frames : 0;
        }
        return frames;
    };
    // A first estimate decides the payload segments it can: for each
    // pattern over the segments the schedule says do not hold it, where
    // they are kMinRepeatedFrames / 2 frames or more, else over every
    // segment (the mark's mean over the copy then goes with it).
    std::array<bool, kPatterns> known{};
    for (int p = 0; p < kPatterns; ++p) {
        known[static_cast<size_t>(p)] = framesWithout(p) >= kMinRepeatedFrames / 2;
    }
    std::vector<double> share;
    std::array<double, kFeatures> value{};
    const auto first = [&](size_t j, int p) { return !known[static_cast<size_t>(p)] || without(j, p); };
    if (!StillPart(sums, first, share, value)) {
        return;
    }
    std::array<double, kFeatures> clean{};
    const auto cleaned = [&](size_t j) {
        for (size_t i = 0; i < clean.size(); ++i) {
            clean[i] = sums[j]->features[i] - share[j] * value[i];
        }
    };
    // A segment decided for a symbol is taken not to hold the other only
    // where that pattern shows nothing either (an averaged copy holds both,
    // an encoder drags the previous segment's in).
    std::vector<int> decided(patterns);
    for (size_t j = 0; j < n; ++j) {
        if (patterns[j] != 3 || sums[j]->frames < kMinSegmentFrames) {
            continue;
        }
        cleaned(j);
        const double sigma = NoiseSigma(clean.data());
        if (!(sigma > 0.0)) {
            continue;
        }
        const double z0 = clean[0] / sigma;
        const double z1 = clean[kShifts] / sigma;
        const double margin = (z1 - z0) / std::sqrt(2.0);
        if (margin >= threshold && z0 < threshold / 2.0) {
            decided[j] = 1;
        } else if (margin <= -threshold && z1 < threshold / 2.0) {
            decided[j] = 0;
        }
    }
    holds = decided;
    // The estimate taken out: over the segments known not to hold each
    // pattern, where every pattern has enough of them.
    for (int p = 0; p < kPatterns; ++p) {
        if (framesWithout(p) < kMinRepeatedFrames) {
            return;
        }
    }
    if (!StillPart(sums, without, share, value)) {
        return;
    }
    // The still part's aligned value is a chance correlation as its
    // off-peak ones are; one far beyond their spread is a mark the fit took
    // for it (an averaged copy's segments hold both patterns, and one
    // decided for a symbol may hold the other's at half strength).
    for (int p = 0; p < kPatterns; ++p) {
        double squares = 0.0;
        for (int k = 1; k < kShifts; ++k) {
            const double v = value[static_cast<size_t>(p * kShifts + k)];
            squares += v * v;
        }
        const double spread = std::sqrt(squares / kOffPeakShifts);
        if (std::fabs(value[static_cast<size_t>(p * kShifts)]) > kMaxStillAligned * spread) {
            return;
        }
    }
    for (size_t j = 0; j < n; ++j) {
        cleaned(j);
        sums[j]->features = clean;
    }
}

void ReadSegments(const std::vector<EvidenceRecord>& records, double rate, double offsetSeconds,
                  double threshold, ReadResult& result, double speed, SyncCounts* sync, bool scheduled)
{
    using Sum = SegmentSum;
    std::map<int64_t, Sum> segments;
    int64_t firstFrame = -1;
    for (const EvidenceRecord& rec : records) {
        const int64_t n = std::llround((rec.time * speed + offsetSeconds) * rate);
        if (n < 0) {
            continue;
        }
        if (firstFrame < 0 || n < firstFrame) {
            firstFrame = n;
        }
        Sum& s = segments[FloorDiv(n, kReaderSegmentFrames)];
        if (s.frames == 0) {
            s.start = rec.start;
            s.end = rec.end;
        }
        s.start = std::min(s.start, rec.start);
        s.end = std::max(s.end, rec.end);
        s.frames += rec.frames;
        for (int i = 0; i < kFeatures; ++i) {
            s.features[static_cast<size_t>(i)] += rec.features[static_cast<size_t>(i)];
        }
    }
    result.cycleAmbiguous = scheduled && firstFrame >= kLeadInFrames;
    RemoveRepeatedEvidence(segments, scheduled, threshold);

    // The copy's strength: what a header segment's own pattern shows, from
    // segments at least half read; a copy read sparsely (a few frames of
    // each segment, as a fast read of a strong copy takes them) may have
    // none, and then from every segment read at all.
    struct Shown {
        std::vector<double> own, other, frames;
        void add(double ownZ, double otherZ, double count)
        {
            own.push_back(ownZ);
            other.push_back(otherZ);
            frames.push_back(count);
        }
        SymbolStrength strength() const { return EstimateStrength(own, other, frames); }
    };
    Shown headerFull, payloadFull, headerRead, payloadRead;
    struct Read {
        int64_t index;
        const Sum* sum;
        double z0, z1;
        bool noise;  // sigma > 0
    };
    std::vector<Read> payload;
    result.preambleSegments = 0;
    result.preambleMatched = 0;
    result.preambleContradicted = 0;
    for (const auto& [index, s] : segments) {
        const double sigma = NoiseSigma(s.features.data());
        const int pattern = scheduled ? ScheduledPattern(index) : 3;
        std::array<double, kPatterns> z{};
        for (int p = 0; p < kPatterns; ++p) {
            z[static_cast<size_t>(p)] =
                sigma > 0.0 ? s.features[static_cast<size_t>(p * kShifts)] / sigma : 0.0;
        }
        const bool full = sigma > 0.0 && s.frames >= kReaderSegmentFrames / 2;
        if (pattern == 3) {
            payload.push_back({index, &s, z[0], z[1], sigma > 0.0});
            if (full) {
                payloadFull.add(std::max(z[0], z[1]), std::min(z[0], z[1]), s.frames);
            }
            if (sigma > 0.0 && s.frames >= kMinSegmentFrames) {
                payloadRead.add(std::max(z[0], z[1]), std::min(z[0], z[1]), s.frames);
            }
            // The sync where the schedule has payload: the same kind of
            // evidence against the alignment as a wrong preamble pattern.
            if (s.frames >= 10 && z[2] >= kMatchZ && z[2] > std::max(z[0], z[1])) {
                ++result.preambleContradicted;
                if (sync != nullptr) {
                    ++sync->elsewhere;
                }
            }
        } else if (pattern >= 0 && s.frames >= 10) {
            ++result.preambleSegments;
            const double expected = z[static_cast<size_t>(pattern)];
            const double strongest = *std::max_element(z.begin(), z.end());
            const bool shown = expected >= kMatchZ && expected >= strongest;
            if (shown) {
                ++result.preambleMatched;
            } else if (strongest >= kMatchZ && strongest > expected) {
                ++result.preambleContradicted;
                if (sync != nullptr && strongest == z[2]) {
                    ++sync->elsewhere;
                }
            }
            if (sync != nullptr && pattern == 2 && full) {
                ++sync->seen;
                sync->matched += shown ? 1 : 0;
            }
            if (pattern != 2 && full) {
                headerFull.add(expected, z[static_cast<size_t>(1 - pattern)], s.frames);
            }
            if (pattern != 2 && sigma > 0.0) {
                headerRead.add(expected, z[static_cast<size_t>(1 - pattern)], s.frames);
            }
        }
    }
    const bool anyFull = headerFull.own.size() >= 3 || !payloadFull.own.empty();
    const Shown& header = anyFull ? headerFull : headerRead;
    const Shown& rest = anyFull ? payloadFull : payloadRead;
    const SymbolStrength strength = header.own.size() >= 3 ? header.strength() : rest.strength();
    for (const Read& r : payload) {
        SegmentReading seg;
        seg.index = r.index;
        seg.frames = r.sum->frames;
        seg.copyStart = r.sum->start;
        seg.copyEnd = r.sum->end;
        seg.z0 = r.z0;
        seg.z1 = r.z1;
        seg.z = r.noise ? (r.z1 - r.z0) / std::sqrt(2.0) : 0.0;
        seg.confidence = std::fabs(seg.z);
        // A few frames at a copy's edge may belong to the neighbouring
        // segment (the offset is known to about a frame): not read.
        if (seg.frames < kMinSegmentFrames || !r.noise) {
            seg.symbol = -1;
            seg.llr = 0.0;
            seg.weight = 0.0;
        } else {
            const SegmentState state = ReadSegmentState(r.z0, r.z1, seg.frames, strength, threshold);
            seg.symbol = state.symbol;
            seg.llr = std::clamp(state.llr, -kMaxLlr, kMaxLlr);
            seg.weight = kMaxLlr * state.vote;
        }
        result.segments.push_back(seg);
    }
}

}  // namespace quor::reader
