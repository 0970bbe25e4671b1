// Schedule alignment and per-segment decisions of the mark reader.
#include "detect/internal/ReaderSchedule.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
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
constexpr int kMinSegmentFrames = 8;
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

// The best phase found at one source frame rate.
struct RateBest {
    double rate;
    double score;
    int64_t phase;
    int64_t first;
};

// Rates whose scores are within 2% of the best read the copy alike (a
// short copy does not tell 29.97 from 30): among them the copy's own
// rate, when it is one of them, else the best. The copy's own is the
// one nearest to its measured rate: 23.976 and 24 both lie within the
// measurement's tolerance of a 23.976 copy, and the wrong one of the
// two drifts by a frame every 42 s. `slack`: a score this far below the
// best is within it too (a score's own spread). `perRate` is not empty.
const RateBest* ChooseRate(const std::vector<RateBest>& perRate, double copyRate, double slack = 0.0)
{
    double top = -1e300;
    for (const RateBest& rb : perRate) {
        top = std::max(top, rb.score);
    }
    const RateBest* chosen = nullptr;
    for (const RateBest& rb : perRate) {
        if (chosen == nullptr || rb.score > chosen->score) {
            chosen = &rb;
        }
    }
    const RateBest* own = nullptr;
    for (const RateBest& rb : perRate) {
        const double distance = copyRate > 0.0 ? std::fabs(std::log(rb.rate / copyRate)) : 1.0;
        if (rb.score >= top - std::max(0.02 * std::fabs(top), slack) && distance < 0.002 &&
            (own == nullptr || distance < std::fabs(std::log(own->rate / copyRate)))) {
            own = &rb;
        }
    }
    return own != nullptr ? own : chosen;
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

Alignment FindAlignment(const std::vector<EvidenceRecord>& records, const std::vector<double>& rates,
                        double copyRate)
{
    Alignment best;
    if (records.empty()) {
        return best;
    }
    // Per record, the contrast of each pattern's normalised peak against
    // the mean of the three: what the schedule's pattern should raise.
    // Channels: the three contrasts, the payload's (the larger of the
    // symbol 0 and 1 contrasts, less its mean 1 / sqrt(pi) under no mark:
    // the payload holds one of them, unknown), and the record count.
    constexpr int kPayload = kPatterns;
    constexpr int kCount = kPatterns + 1;
    constexpr int kChannels = kPatterns + 2;
    std::vector<std::array<double, kChannels>> contrast(records.size());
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
        contrast[r][kPayload] = std::max(contrast[r][0], contrast[r][1]) - 0.5641895835477563;
        contrast[r][kCount] = 1.0;
    }

    std::vector<RateBest> perRate;
    for (const double rate : rates) {
        if (!(rate > 0.0)) {
            continue;
        }
        // Positions in source frames from the copy's first frame.
        const int64_t first = std::llround(records.front().start * rate);
        // A record of several frames is spread evenly over the positions
        // from its first to its last frame.
        int64_t span = 0;
        std::vector<int64_t> bins(records.size());
        std::vector<int64_t> ends(records.size());
        for (size_t r = 0; r < records.size(); ++r) {
            const bool spread = records[r].frames > 1 && records[r].end > records[r].start;
            bins[r] = std::llround((spread ? records[r].start : records[r].time) * rate) - first;
            ends[r] =
                spread ? std::max<int64_t>(bins[r], std::llround(records[r].end * rate) - first) : bins[r];
            span = std::max(span, ends[r] + 1);
        }
        if (span > 50'000'000) {
            continue;
        }
        // Prefix sums of the channels over the positions.
        std::vector<std::array<double, kChannels>> prefix(static_cast<size_t>(span) + 1);
        {
            std::vector<std::array<double, kChannels>> at(static_cast<size_t>(span));
            for (size_t r = 0; r < records.size(); ++r) {
                if (bins[r] < 0) {
                    continue;
                }
                const double share = 1.0 / static_cast<double>(ends[r] - bins[r] + 1);
                for (int64_t m = bins[r]; m <= ends[r]; ++m) {
                    auto& cell = at[static_cast<size_t>(m)];
                    for (int p = 0; p < kChannels; ++p) {
                        cell[static_cast<size_t>(p)] += share * contrast[r][static_cast<size_t>(p)];
                    }
                }
            }
            for (int64_t m = 0; m < span; ++m) {
                for (int p = 0; p < kChannels; ++p) {
                    prefix[static_cast<size_t>(m) + 1][static_cast<size_t>(p)] =
                        prefix[static_cast<size_t>(m)][static_cast<size_t>(p)] +
                        at[static_cast<size_t>(m)][static_cast<size_t>(p)];
                }
            }
        }
        const auto window = [&prefix, span](int p, int64_t lo, int64_t hi, int64_t phase) {
            const int64_t a = std::clamp<int64_t>(lo - phase, 0, span);
            const int64_t b = std::clamp<int64_t>(hi - phase, 0, span);
            return prefix[static_cast<size_t>(b)][static_cast<size_t>(p)] -
                   prefix[static_cast<size_t>(a)][static_cast<size_t>(p)];
        };
        RateBest rb{rate, -1e300, 0, first};
        // phase = the source frame of the copy's first frame. The score is
        // the expected patterns' summed contrast over its spread under no
        // mark (records of unit variance), so that hypotheses that put more
        // records into the windows gain nothing from that alone.
        //
        // Phases down to -kEarlyFrames are tried as well: a re-encoded copy
        // carries each mark a few frames into the next entry (the encoder's
        // references drag it along), so a copy from source frame 0 fits
        // best a few frames early. Confined to 0 .. cycle - 1, that fit
        // would only exist one cycle late, where the copy's unmarked lead-in
        // stands in for payload; with both in the search, the lead-in's own
        // evidence decides between them.
        for (int64_t phase = -kEarlyFrames; phase < kCycleFrames; ++phase) {
            double sum = 0.0;
            double weight = 0.0;
            for (int64_t k = 0; kLeadInFrames + k * kCycleFrames - phase < span; ++k) {
                const int64_t base = kLeadInFrames + k * kCycleFrames;
                sum += window(2, base, base + kEntryFrames, phase);
                for (int e = 1; e <= kHeaderBits; ++e) {
                    sum +=
                        window(kHeader[e - 1], base + e * kEntryFrames, base + (e + 1) * kEntryFrames, phase);
                }
                sum += window(kPayload, base + (1 + kHeaderBits) * kEntryFrames, base + kCycleFrames, phase);
                weight += window(kCount, base, base + kCycleFrames, phase);
            }
            const double score = weight > 0.0 ? sum / std::sqrt(weight) : 0.0;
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
    const RateBest* chosen = ChooseRate(perRate, copyRate);
    best.rate = chosen->rate;
    best.offsetSeconds = static_cast<double>(chosen->phase - chosen->first) / chosen->rate;
    best.score = chosen->score;
    best.valid = true;
    return best;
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
    std::vector<RateBest> perRate;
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
        RateBest rb{rate, -1e300, 0, first};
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
    const RateBest* chosen = ChooseRate(perRate, copyRate, 4.0);
    best.rate = chosen->rate;
    best.offsetSeconds = static_cast<double>(chosen->phase - chosen->first) / chosen->rate;
    best.score = chosen->score;
    best.valid = true;
    return best;
}

void ReadSegments(const std::vector<EvidenceRecord>& records, double rate, double offsetSeconds,
                  double threshold, ReadResult& result, bool scheduled)
{
    struct Sum {
        std::array<double, kFeatures> features{};
        int frames = 0;
        double start = 0;
        double end = 0;
    };
    std::map<int64_t, Sum> segments;
    int64_t firstFrame = -1;
    for (const EvidenceRecord& rec : records) {
        const int64_t n = std::llround((rec.time + offsetSeconds) * rate);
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

    // The copy's strength: what a header segment's own pattern shows.
    std::vector<double> headerOwn, headerOther, headerFrames;
    std::vector<double> payloadOwn, payloadOther, payloadFrames;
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
                payloadOwn.push_back(std::max(z[0], z[1]));
                payloadOther.push_back(std::min(z[0], z[1]));
                payloadFrames.push_back(s.frames);
            }
            // The sync where the schedule has payload: the same kind of
            // evidence against the alignment as a wrong preamble pattern.
            if (s.frames >= 10 && z[2] >= kMatchZ && z[2] > std::max(z[0], z[1])) {
                ++result.preambleContradicted;
            }
        } else if (pattern >= 0 && s.frames >= 10) {
            ++result.preambleSegments;
            const double expected = z[static_cast<size_t>(pattern)];
            const double strongest = *std::max_element(z.begin(), z.end());
            if (expected >= kMatchZ && expected >= strongest) {
                ++result.preambleMatched;
            } else if (strongest >= kMatchZ && strongest > expected) {
                ++result.preambleContradicted;
            }
            if (pattern != 2 && full) {
                headerOwn.push_back(expected);
                headerOther.push_back(z[static_cast<size_t>(1 - pattern)]);
                headerFrames.push_back(s.frames);
            }
        }
    }
    const SymbolStrength strength = headerOwn.size() >= 3
                                        ? EstimateStrength(headerOwn, headerOther, headerFrames)
                                        : EstimateStrength(payloadOwn, payloadOther, payloadFrames);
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
