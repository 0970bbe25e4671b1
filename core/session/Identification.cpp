// Candidate scoring against the per-segment evidence, on several threads.
#include "markwel/Identification.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/Threads.h"

namespace quor {

namespace {

// Where a placement's score is accused and where its p-value falls below
// 1: tau_k, the smallest score with N * P * bound_k(tau_k) <= eps, and u_k,
// the one with N * P * bound_k(u_k) <= 1. With one tail (the agreement
// score, or one placement) one value of each stands for every placement.
struct Limits {
    std::vector<double> thresholds;
    std::vector<double> units;
    bool oneTail = true;

    double threshold(uint64_t k) const { return thresholds[oneTail ? 0 : static_cast<size_t>(k)]; }
    double unit(uint64_t k) const { return units[oneTail ? 0 : static_cast<size_t>(k)]; }
};

// The limits of every placement from its tail, on several threads when
// there are many (each is a search of its own).
template <typename TailAt>
Limits LimitsOf(uint64_t count, bool oneTail, const TailAt& tailAt, double logCount, double eps, int threads)
{
    Limits limits;
    limits.oneTail = oneTail;
    const auto size = static_cast<size_t>(oneTail ? 1 : count);
    limits.thresholds.resize(size);
    limits.units.resize(size);
    std::atomic<size_t> next{0};
    RunOnThreads(size < 16 ? 1 : ThreadCount(threads, INT_MAX), [&](int /*index*/) {
        for (size_t k; (k = next.fetch_add(1)) < size;) {
            const ScoreTail tail = tailAt(k);
            limits.thresholds[k] = tail.thresholdOfLog(logCount, eps);
            limits.units[k] = oneTail ? limits.thresholds[k] : tail.thresholdOfLog(logCount, 1.0);
        }
    });
    return limits;
}

// A candidate's score at one placement. With a tail of its own at every
// placement, its p-value there: 1 up to u_k, the bound at the score above.
struct PlacedScore {
    double score = 0;
    uint64_t placement = 0;
    double log10PValue = 0;
};

template <typename TailAt>
PlacedScore Placed(double score, uint64_t k, const Limits& limits, const TailAt& tailAt, double logCount)
{
    PlacedScore placed{score, k, 0};
    if (!limits.oneTail && score > limits.unit(k)) {
        placed.log10PValue = tailAt(k).log10PValueOfLog(score, logCount);
    }
    return placed;
}

// The order of the placements (and of the candidates) when every placement
// has a tail of its own: one accused there first, then by p-value, then by
// how far the score passes that placement's threshold. Comparing raw scores
// would prefer a placement whose tail is heavy (where an innocent session
// too scores high) to the one the copy came from.
struct Rank {
    bool accused = false;
    double log10PValue = 0;
    double margin = 0;  // S - tau_k
};

Rank RankOf(double score, double log10PValue, double threshold)
{
    return {score > threshold, log10PValue, score - threshold};
}

// 1 when a ranks before b, -1 when after, 0 when neither.
int Compare(const Rank& a, const Rank& b)
{
    if (a.accused != b.accused) {
        return a.accused ? 1 : -1;
    }
    if (a.log10PValue != b.log10PValue) {
        return a.log10PValue < b.log10PValue ? 1 : -1;
    }
    if (a.margin != b.margin) {
        return a.margin > b.margin ? 1 : -1;
    }
    return 0;
}

// Whether placement a of a candidate is better than its placement b (the
// first of equals is kept, as the search over placements goes).
bool PlacementBetter(const PlacedScore& a, const PlacedScore& b, const Limits& limits)
{
    if (limits.oneTail) {
        return a.score > b.score;
    }
    return Compare(RankOf(a.score, a.log10PValue, limits.threshold(a.placement)),
                   RankOf(b.score, b.log10PValue, limits.threshold(b.placement))) > 0;
}

// The order of the candidates: by score under one tail (the p-value then
// falls as the score grows), by Rank otherwise; ties by session.
struct Ranking {
    bool oneTail = true;

    bool operator()(const CandidateScore& a, const CandidateScore& b) const
    {
        if (oneTail) {
            if (a.score != b.score) {
                return a.score > b.score;
            }
        } else if (const int order = Compare(RankOf(a.score, a.log10PValue, a.threshold),
                                             RankOf(b.score, b.log10PValue, b.threshold));
                   order != 0) {
            return order > 0;
        }
        return a.session < b.session;
    }
};

// Keeps the `limit` best scores seen, best first.
void KeepBest(std::vector<CandidateScore>& best, size_t limit, CandidateScore score, const Ranking& better)
{
    if (limit == 0) {
        return;
    }
    if (best.size() == limit && !better(score, best.back())) {
        return;
    }
    const auto at = std::upper_bound(best.begin(), best.end(), score, better);
    best.insert(at, std::move(score));
    if (best.size() > limit) {
        best.pop_back();
    }
}

// The score each placement must reach for a candidate to count, that is to
// be accused or to rank before `worst`, the last of the best kept so far
// (none: every score counts). Below it a placement's score is neither.
class Cutoff {
public:
    Cutoff(const Limits& limits, const IdentificationSettings& settings,
           const std::vector<CandidateScore>& best)
        : m_limits(&limits)
    {
        if (settings.top == 0) {
            m_kind = Kind::Threshold;
        } else if (best.size() < settings.top) {
            m_kind = Kind::All;
        } else if (limits.oneTail) {
            m_kind = Kind::Score;
            m_value = std::min(limits.threshold(0), best.back().score);
        } else {
            const CandidateScore& worst = best.back();
            if (worst.score > worst.threshold) {
                m_kind = Kind::Threshold;  // only one accused ranks before it
            } else if (worst.log10PValue < 0) {
                m_kind = Kind::Unit;  // only one with p < 1 does
            } else {
                m_kind = Kind::Margin;  // or one passing its threshold by more
                m_value = worst.score - worst.threshold;
            }
        }
    }

    double at(uint64_t k) const
    {
        switch (m_kind) {
            case Kind::All:
                return -HUGE_VAL;
            case Kind::Score:
                return m_value;
            case Kind::Threshold:
                return m_limits->threshold(k);
            case Kind::Unit:
                return m_limits->unit(k);
            case Kind::Margin:
                break;
        }
        const double threshold = m_limits->threshold(k);
        // The margin S - tau_k is rounded: a little below the exact sum.
        const double slack = 1e-9 * (std::fabs(threshold) + std::fabs(m_value)) + 1e-300;
        return std::min(m_limits->unit(k), threshold + m_value - slack);
    }

private:
    enum class Kind { All, Score, Threshold, Unit, Margin };
    const Limits* m_limits;
    Kind m_kind = Kind::All;
    double m_value = 0;
};

// The thresholds reported before any candidate is scored: the largest and
// the smallest over the placements (the largest stands in for the one at
// the reported placement until there is one).
void SetThresholds(IdentificationResult& result, const Limits& limits)
{
    const auto [lowest, highest] = std::minmax_element(limits.thresholds.begin(), limits.thresholds.end());
    result.lowestThreshold = *lowest;
    result.highestThreshold = *highest;
    result.threshold = *highest;
}

// Scores every candidate on several threads and keeps the accused and the
// best (`logCount`: ln of candidates times placements). scoreOf(id, cutoff)
// gives a candidate's best placement by PlacementBetter; it may return any
// placement worse than that for a candidate none of whose placements reach
// cutoff.at(k): such a candidate is neither accused nor among the best.
// Under one tail the p-values of those kept are found after the scan, from
// the tail, tailAt(0); with a tail at every placement they come with the
// scores.
template <typename TailAt, typename ScoreOf>
void Scan(IdentificationResult& result, const CandidateSet& candidates,
          const IdentificationSettings& settings, const Limits& limits, const TailAt& tailAt, double logCount,
          uint64_t firstSegment, uint64_t step, const ScoreOf& scoreOf)
{
    const uint64_t count = result.candidates;
    const int threads = ThreadCount(settings.threads, static_cast<int>(std::min<uint64_t>(count, INT_MAX)));
    constexpr uint64_t kChunk = 1024;
    std::atomic<uint64_t> next{0};
    std::mutex merge;
    const Ranking better{limits.oneTail};

    RunOnThreads(threads, [&](int index) {
        const bool reports = index == 0;  // the calling thread reports progress
        std::vector<CandidateScore> accused;
        std::vector<CandidateScore> best;
        for (;;) {
            const uint64_t begin = next.fetch_add(kChunk);
            if (begin >= count) {
                break;
            }
            if (reports && settings.progress) {
                settings.progress(begin, count);
            }
            const uint64_t end = std::min(count, begin + kChunk);
            for (uint64_t k = begin; k < end; ++k) {
                const std::string id = candidates.id(k);
                const PlacedScore placed = scoreOf(id, Cutoff(limits, settings, best));
                const double threshold = limits.threshold(placed.placement);
                CandidateScore entry{id,
                                     placed.score,
                                     1,
                                     placed.log10PValue,
                                     placed.placement,
                                     firstSegment + placed.placement * step,
                                     threshold};
                const bool isAccused = entry.score > threshold;
                const bool mayBeBest =
                    settings.top > 0 && (best.size() < settings.top || better(entry, best.back()));
                if (!isAccused && !mayBeBest) {
                    continue;
                }
                if (isAccused) {
                    accused.push_back(entry);
                }
                KeepBest(best, settings.top, std::move(entry), better);
            }
        }
        const std::lock_guard<std::mutex> lock(merge);
        result.accused.insert(result.accused.end(), accused.begin(), accused.end());
        for (CandidateScore& entry : best) {
            KeepBest(result.best, settings.top, std::move(entry), better);
        }
    });
    if (settings.progress) {
        settings.progress(count, count);
    }
    // The p-values of the few reported under one tail, after the scan: each
    // is a search of its own. A score above the threshold meets eps by
    // construction; the check drops only a score rounded past the top that
    // no session can reach (when even a full match does not meet eps).
    const double log10Eps = std::log10(settings.eps);
    const auto withPValue = [&](CandidateScore& entry) {
        if (limits.oneTail) {
            entry.log10PValue = tailAt(0).log10PValueOfLog(entry.score, logCount);
        }
        entry.pValue = std::pow(10.0, entry.log10PValue);
    };
    for (CandidateScore& entry : result.best) {
        withPValue(entry);
    }
    for (CandidateScore& entry : result.accused) {
        withPValue(entry);
    }
    std::erase_if(result.accused,
                  [&](const CandidateScore& entry) { return !(entry.log10PValue <= log10Eps + 1e-9); });
    std::sort(result.accused.begin(), result.accused.end(), better);
    // The threshold reported: the one at the placement of the first named,
    // else of the best candidate.
    if (!result.accused.empty()) {
        result.threshold = result.accused.front().threshold;
    } else if (!result.best.empty()) {
        result.threshold = result.best.front().threshold;
    }
}

// One value per distinct segment with evidence, in index order: the
// readings of one segment summed in the order given (both meet the same
// bit, so they are one term); segments whose sum is 0 hold no evidence.
std::vector<std::pair<uint64_t, double>> SummedEvidence(const std::vector<SegmentEvidence>& evidence)
{
    std::map<uint64_t, double> perSegment;
    for (const SegmentEvidence& segment : evidence) {
        if (std::isfinite(segment.llr) && segment.llr != 0) {
            perSegment[segment.index] += segment.llr;
        }
    }
    std::vector<std::pair<uint64_t, double>> summed;
    for (const auto& [index, llr] : perSegment) {
        if (llr != 0) {
            summed.emplace_back(index, llr);
        }
    }
    return summed;
}

// The agreement score's term: +L for bit 1, -L for bit 0.
ScoringTerm AgreementTerm(uint64_t index, double llr)
{
    ScoringTerm term;
    term.index = index;
    term.ifOne = llr;
    term.ifZero = -llr;
    term.variance = llr * llr;
    return term;
}

// The symmetric score: with y the symbol read and p the bias, a session
// holding y gains sqrt((1-p)/p) (y = 1) or sqrt(p/(1-p)) (y = 0), one
// holding the other symbol loses the other root; weighted by tanh(|L|/2),
// the reading's expected sign, so that weak readings count little. Its two
// factors: the reading's signed weights (what multiplies the root of bit 1
// and of bit 0) ...
struct BiasedWeights {
    double one = 0;   // tanh(|L| / 2) sign(L)
    double zero = 0;  // its negative
};

BiasedWeights WeightsOf(double llr)
{
    const double weight = std::tanh(std::fabs(llr) / 2);
    const double sign = llr > 0 ? 1 : -1;
    return {weight * sign, -weight * sign};
}

// ... and the level's two roots.
struct BiasRoots {
    double one = 0;   // sqrt((1 - p) / p)
    double zero = 0;  // sqrt(p / (1 - p))
};

BiasRoots RootsOf(uint32_t level)
{
    const double p = level / 65536.0;
    return {std::sqrt((1 - p) / p), std::sqrt(p / (1 - p))};
}

ScoringTerm BiasedTerm(uint64_t index, const BiasedWeights& weights, uint32_t level)
{
    const BiasRoots roots = RootsOf(level);
    ScoringTerm term;
    term.index = index;
    term.level = level;
    term.ifOne = weights.one * roots.one;
    term.ifZero = weights.zero * roots.zero;
    term.variance = weights.one * weights.one;
    return term;
}

// The placements actually tried: one without a step, and none whose shift
// would move an index past what a uint64_t holds.
uint64_t PlacementsTried(const std::vector<SegmentEvidence>& evidence, const Placements& placements)
{
    uint64_t count = std::max<uint64_t>(1, placements.step == 0 ? 1 : placements.count);
    uint64_t lastIndex = 0;
    for (const SegmentEvidence& segment : evidence) {
        lastIndex = std::max(lastIndex, segment.index);
    }
    return std::min(count, placements.step == 0 ? 1 : (UINT64_MAX - lastIndex) / placements.step + 1);
}

// The bits of a byte in reverse order: a block holds segment p at bit
// 7 - (p & 7) of byte p >> 3, a packed word at bit p & 63.
constexpr std::array<uint8_t, 256> ReversedBytes()
{
    std::array<uint8_t, 256> table{};
    for (unsigned v = 0; v < 256; ++v) {
        unsigned r = 0;
        for (unsigned b = 0; b < 8; ++b) {
            r |= ((v >> b) & 1u) << (7 - b);
        }
        table[v] = static_cast<uint8_t>(r);
    }
    return table;
}
constexpr std::array<uint8_t, 256> kReversed = ReversedBytes();

// 64 packed bits from bit `position` on (the words hold one past it).
inline uint64_t WordAt(const uint64_t* words, uint64_t position)
{
    const uint64_t w = position >> 6;
    const unsigned b = static_cast<unsigned>(position & 63);
    return b == 0 ? words[w] : (words[w] >> b) | (words[w + 1] << (64 - b));
}

inline bool BitAt(const uint64_t* words, uint64_t position)
{
    return ((words[position >> 6] >> (position & 63)) & 1u) != 0;
}

// The number of disagreeing segments at each of `count` placements: the
// copy's `words` pattern words against the film's bits from `first` on, one
// placement every `step` bits.
[[gnu::always_inline]] inline void CountMismatchesBody(const uint64_t* film, uint64_t first, uint64_t step,
                                                       uint64_t count, const uint64_t* symbols,
                                                       const uint64_t* present, size_t words, uint32_t* out)
{
    for (uint64_t k = 0; k < count; ++k) {
        const uint64_t start = first + k * step;
        uint32_t mismatches = 0;
        for (size_t w = 0; w < words; ++w) {
            const uint64_t bits = WordAt(film, start + 64 * w);
            mismatches += static_cast<uint32_t>(std::popcount((bits ^ symbols[w]) & present[w]));
        }
        out[k] = mismatches;
    }
}

void CountMismatches(const uint64_t* film, uint64_t first, uint64_t step, uint64_t count,
                     const uint64_t* symbols, const uint64_t* present, size_t words, uint32_t* out)
{
    CountMismatchesBody(film, first, step, count, symbols, present, words, out);
}

#if defined(__x86_64__)
// The same with the processor's population count instruction.
[[gnu::target("popcnt")]] void CountMismatchesPopcnt(const uint64_t* film, uint64_t first, uint64_t step,
                                                     uint64_t count, const uint64_t* symbols,
                                                     const uint64_t* present, size_t words, uint32_t* out)
{
    CountMismatchesBody(film, first, step, count, symbols, present, words, out);
}
#endif

// The classes by weight of the copy's segments that the packed score
// counts disagreements in where the weights are uneven (WeightClasses).
constexpr size_t kWeightClasses = 4;

// The same for the classes of the copy's segments at once (`masks`, `Classes`
// of them, each of `words` words): the film's disagreements with the pattern
// found once a word, counted in each class; class c's count at placement k
// goes to out[c * count + k].
template <size_t Classes>
[[gnu::always_inline]] inline void CountClassMismatchesBody(const uint64_t* film, uint64_t first,
                                                            uint64_t step, uint64_t count,
                                                            const uint64_t* symbols, const uint64_t* masks,
                                                            size_t words, uint32_t* out)
{
    for (uint64_t k = 0; k < count; ++k) {
        const uint64_t start = first + k * step;
        std::array<uint32_t, Classes> counts{};
        for (size_t w = 0; w < words; ++w) {
            const uint64_t differ = WordAt(film, start + 64 * w) ^ symbols[w];
            for (size_t c = 0; c < Classes; ++c) {
                counts[c] += static_cast<uint32_t>(std::popcount(differ & masks[c * words + w]));
            }
        }
        for (size_t c = 0; c < Classes; ++c) {
            out[c * count + k] = counts[c];
        }
    }
}

void CountClassMismatches(const uint64_t* film, uint64_t first, uint64_t step, uint64_t count,
                          const uint64_t* symbols, const uint64_t* masks, size_t words, uint32_t* out)
{
    CountClassMismatchesBody<kWeightClasses>(film, first, step, count, symbols, masks, words, out);
}

#if defined(__x86_64__)
[[gnu::target("popcnt")]] void CountClassMismatchesPopcnt(const uint64_t* film, uint64_t first, uint64_t step,
                                                          uint64_t count, const uint64_t* symbols,
                                                          const uint64_t* masks, size_t words, uint32_t* out)
{
    CountClassMismatchesBody<kWeightClasses>(film, first, step, count, symbols, masks, words, out);
}
#endif

using ClassCountFunction = void (*)(const uint64_t*, uint64_t, uint64_t, uint64_t, const uint64_t*,
                                    const uint64_t*, size_t, uint32_t*);

ClassCountFunction ClassMismatchCounter()
{
#if defined(__x86_64__)
    if (__builtin_cpu_supports("popcnt")) {
        return CountClassMismatchesPopcnt;
    }
#endif
    return CountClassMismatches;
}

using CountFunction = void (*)(const uint64_t*, uint64_t, uint64_t, uint64_t, const uint64_t*,
                               const uint64_t*, size_t, uint32_t*);

CountFunction MismatchCounter()
{
#if defined(__x86_64__)
    if (__builtin_cpu_supports("popcnt")) {
        return CountMismatchesPopcnt;
    }
#endif
    return CountMismatches;
}

// Most bits a candidate's packed film may take (8 MB a thread); more go
// the plain way.
constexpr uint64_t kMaxPackedBits = uint64_t{1} << 26;

// The terms of a packed pattern in classes by weight, each with its
// segments' mask, its total weight and the sums of its m smallest weights:
// with m_c disagreements in class c a placement scores at most the sum over
// the classes of total_c - 2 smallest_c[m_c], a bound never looser than
// the one of a single class (the m smallest of all weights sum to no more
// than the smallest of any split of m), and much tighter where the weights
// are uneven (the weak readings of a copy the reader could not align).
// Where the lighter half of the weights holds nearly half of the total
// (even weights: the bound of one class is tight already), one class.
struct WeightClass {
    std::vector<double> smallest;  // smallest[m]: its m smallest summed
    double total = 0;
};

struct WeightClasses {
    std::vector<WeightClass> classes;
    std::vector<uint64_t> masks;  // class c's segments: words c * patternWords on
};

constexpr double kEvenShare = 0.45;

WeightClasses ClassesByWeight(const std::vector<double>& weights, const std::vector<uint64_t>& offsets,
                              size_t patternWords)
{
    std::vector<size_t> order(weights.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::sort(order.begin(), order.end(), [&weights](size_t a, size_t b) { return weights[a] < weights[b]; });
    double total = 0;
    double lighter = 0;
    for (size_t r = 0; r < order.size(); ++r) {
        total += weights[order[r]];
        lighter += r < order.size() / 2 ? weights[order[r]] : 0.0;
    }
    const size_t count = lighter >= kEvenShare * total ? 1 : kWeightClasses;
    WeightClasses split;
    split.classes.resize(count);
    split.masks.assign(count * patternWords, 0);
    for (size_t c = 0; c < count; ++c) {
        WeightClass& group = split.classes[c];
        uint64_t* mask = &split.masks[c * patternWords];
        group.smallest.push_back(0);
        for (size_t r = c * order.size() / count; r < (c + 1) * order.size() / count; ++r) {
            const uint64_t at = offsets[order[r]];
            mask[at >> 6] |= uint64_t{1} << (at & 63);
            group.smallest.push_back(group.smallest.back() + weights[order[r]]);
            group.total += weights[order[r]];
        }
    }
    return split;
}

// The byte sums of a packed pattern: for each byte of it (8 consecutive
// segments from the pattern's start), the sum of its terms for every value
// the film's 8 bits there can take. A placement's score is then one look-up
// a byte, equal to the term-by-term sum up to rounding: a screen as tight as
// the score itself, between the disagreement count's bound and the exact
// sum. Patterns longer than kMaxByteSumSegments go without it (a table of
// 2 kB a byte).
constexpr uint64_t kMaxByteSumSegments = 4096;

class ByteSums {
public:
    // `offsets`: each term's place in the pattern of `length` segments.
    ByteSums(const std::vector<ScoringTerm>& terms, const std::vector<uint64_t>& offsets, uint64_t length)
        : m_bytes(static_cast<size_t>((length + 7) / 8)), m_sums(m_bytes * 256, 0.0)
    {
        for (size_t t = 0; t < terms.size(); ++t) {
            double* sums = &m_sums[static_cast<size_t>(offsets[t] / 8) * 256];
            const unsigned bit = static_cast<unsigned>(offsets[t] % 8);
            for (unsigned v = 0; v < 256; ++v) {
                sums[v] += ((v >> bit) & 1u) != 0 ? terms[t].ifOne : terms[t].ifZero;
            }
        }
    }

    // The score of the film's bits from `start` on (the words hold the
    // pattern's words and one past them).
    double score(const uint64_t* film, uint64_t start) const
    {
        double sum = 0;
        for (size_t c = 0; c < m_bytes; c += 8) {
            const uint64_t bits = WordAt(film, start + 8 * c);
            for (size_t j = 0; j < 8 && c + j < m_bytes; ++j) {
                sum += m_sums[(c + j) * 256 + ((bits >> (8 * j)) & 255u)];
            }
        }
        return sum;
    }

private:
    size_t m_bytes;
    std::vector<double> m_sums;
};

// A bound on how far a sum of n terms, added one by one, and the screening
// bound made of the same terms may each round away from their exact value,
// `magnitude` being sum_i (|ifOne_i| + |ifZero_i|): the screen adds it so
// that it never falls below the exact sum it bounds.
double RoundingMargin(size_t terms, double magnitude)
{
    return (1e-9 + 4.0 * static_cast<double>(terms + 1) * 0x1p-53) * magnitude;
}

// The exact scores of `run` (at most kRun) consecutive placements, one
// every `step` segments of `worth` from its start: score j is
// sum_i weights[i] * worth[j * step + offsets[i]], added term by term in
// order as identify() adds them (lane by lane across the placements, so
// that the compiler may take several placements at once: each lane keeps
// its own order).
constexpr size_t kRun = 64;

[[gnu::always_inline]] inline void SumRunBody(const double* worth, size_t step, const double* weights,
                                              const uint64_t* offsets, size_t n, size_t run, double* out)
{
    double sums[kRun] = {};
    if (step == 1 && run == kRun) {
        for (size_t i = 0; i < n; ++i) {
            const double weight = weights[i];
            const double* at = worth + offsets[i];
            for (size_t j = 0; j < kRun; ++j) {
                sums[j] += weight * at[j];
            }
        }
    } else {
        for (size_t i = 0; i < n; ++i) {
            const double weight = weights[i];
            const double* at = worth + offsets[i];
            for (size_t j = 0; j < run; ++j) {
                sums[j] += weight * at[j * step];
            }
        }
    }
    std::copy(sums, sums + run, out);
}

void SumRun(const double* worth, size_t step, const double* weights, const uint64_t* offsets, size_t n,
            size_t run, double* out)
{
    SumRunBody(worth, step, weights, offsets, n, run, out);
}

#if defined(__x86_64__)
// The same on the processor's wider vectors (no fused multiply-add: each
// product and sum is rounded as in the plain code).
[[gnu::target("avx2")]] void SumRunAvx2(const double* worth, size_t step, const double* weights,
                                        const uint64_t* offsets, size_t n, size_t run, double* out)
{
    SumRunBody(worth, step, weights, offsets, n, run, out);
}
#endif

using SumFunction = void (*)(const double*, size_t, const double*, const uint64_t*, size_t, size_t, double*);

SumFunction RunSummer()
{
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) {
        return SumRunAvx2;
    }
#endif
    return SumRun;
}

// The biased code's packed film may span at most this many segments (each
// a 16-bit level, and a double and a bit per thread), and its screen keeps
// at most this many sums over all placements (8 bytes each).
constexpr uint64_t kMaxBiasedFilm = uint64_t{1} << 22;
constexpr uint64_t kMaxScreenSums = uint64_t{1} << 23;

// identifyPacked() of the biased code. Each placement has terms of its own
// (the levels at its indices), so its own tail, top W_k = sum of what
// every term gains when it agrees, and costs d_i = (gain - loss) of a
// disagreement; with m disagreements the score is at most W_k minus the
// m smallest d_i at that placement. A candidate's film holds, besides its
// bits, what its bit at each segment makes a term of unit signed weight
// worth (sqrt((1-p)/p) for bit 1, -sqrt(p/(1-p)) for bit 0): a term's
// value is its reading's signed weight times it, the very product terms()
// forms, so a placement's exact sum is the one identify() adds up.
IdentificationResult IdentifyPackedBiased(const Identification& identification,
                                          const BiasedSessionSequence& sequence,
                                          const IdentificationSettings& settings,
                                          const std::vector<SegmentEvidence>& evidence,
                                          const CandidateSet& candidates, const Placements& placements)
{
    const std::vector<std::pair<uint64_t, double>> summed = SummedEvidence(evidence);
    const uint64_t count = PlacementsTried(evidence, placements);
    if (summed.empty() || candidates.size() == 0) {
        return identification.identify(evidence, candidates, placements);
    }
    const uint64_t base = summed.front().first;
    const uint64_t last = summed.back().first;
    const uint64_t step = count > 1 ? placements.step : 0;
    constexpr uint64_t blockSize = BiasedSessionSequence::kSegmentsPerBlock;
    const uint64_t origin = base / blockSize * blockSize;
    const uint64_t length = last - base + 1;
    if (length > kMaxBiasedFilm || (count - 1) > (kMaxBiasedFilm - length) / std::max<uint64_t>(step, 1)) {
        return identification.identify(evidence, candidates, placements);
    }
    const uint64_t filmEnd = last + (count - 1) * step;  // no overflow: PlacementsTried
    const uint64_t firstBlock = origin / blockSize;
    const uint64_t lastBlock = filmEnd / blockSize;
    const auto filmSegments = static_cast<size_t>((lastBlock + 1 - firstBlock) * blockSize);
    const size_t patternWords = static_cast<size_t>((length + 63) / 64);
    const size_t filmWords = (filmSegments + 63) / 64 + patternWords + 1;
    const size_t n = summed.size();

    IdentificationResult result;
    result.candidates = candidates.size();
    result.eps = settings.eps;
    result.sessionFunction = 2;
    result.placements = count;
    const double logCount =
        std::log(static_cast<double>(result.candidates)) + std::log(static_cast<double>(count));

    // The pattern: each reading's signed weights, its place and symbol.
    std::vector<BiasedWeights> weights;
    std::vector<uint64_t> offsets;
    std::vector<uint64_t> symbols(patternWords, 0);
    std::vector<uint64_t> present(patternWords, 0);
    for (const auto& [index, llr] : summed) {
        const uint64_t at = index - base;
        weights.push_back(WeightsOf(llr));
        offsets.push_back(at);
        present[at >> 6] |= uint64_t{1} << (at & 63);
        if (llr > 0) {
            symbols[at >> 6] |= uint64_t{1} << (at & 63);
        }
        result.sumSquares += weights.back().one * weights.back().one;  // a term's variance
        ++result.segments;
    }

    // The film's levels, the same for every session, and each level's roots.
    const int threads = ThreadCount(settings.threads, INT_MAX);
    std::vector<uint16_t> levels(filmSegments);
    std::atomic<size_t> nextLevel{0};
    RunOnThreads(threads, [&](int /*index*/) {
        constexpr size_t kChunk = 256;
        for (size_t begin; (begin = nextLevel.fetch_add(kChunk)) < filmSegments;) {
            for (size_t j = begin; j < std::min(filmSegments, begin + kChunk); ++j) {
                levels[j] = static_cast<uint16_t>(sequence.biasLevel(origin + j));
            }
        }
    });
    std::vector<BiasRoots> roots(65536);
    for (uint32_t level = 1; level < 65536; ++level) {
        roots[level] = RootsOf(level);
    }

    // Each placement's terms (as terms() makes them of the shifted
    // evidence), tail and threshold, its top and its smallest costs.
    const auto termsAt = [&](uint64_t k) {
        std::vector<ScoringTerm> placed;
        placed.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            const uint64_t index = summed[i].first + k * step;
            placed.push_back(BiasedTerm(index, weights[i], levels[static_cast<size_t>(index - origin)]));
        }
        return placed;
    };
    const size_t kept = static_cast<size_t>(
        std::min<uint64_t>(n, std::max<uint64_t>(kMaxScreenSums / count, 1) - 1));  // sums of up to `kept`
    const size_t row = kept + 1;
    std::vector<double> tops(static_cast<size_t>(count));
    std::vector<double> smallest(static_cast<size_t>(count) * row);
    Limits limits;
    limits.oneTail = count == 1;
    limits.thresholds.resize(static_cast<size_t>(count));
    limits.units.resize(static_cast<size_t>(count));
    std::atomic<uint64_t> nextPlacement{0};
    RunOnThreads(threads, [&](int /*index*/) {
        std::vector<double> costs;
        for (uint64_t k; (k = nextPlacement.fetch_add(1)) < count;) {
            const std::vector<ScoringTerm> placed = termsAt(k);
            const ScoreTail tail = Identification::tailOf(placed);
            limits.thresholds[static_cast<size_t>(k)] = tail.thresholdOfLog(logCount, settings.eps);
            limits.units[static_cast<size_t>(k)] = limits.oneTail ? limits.thresholds[static_cast<size_t>(k)]
                                                                  : tail.thresholdOfLog(logCount, 1.0);
            double top = 0;
            double magnitude = 0;
            costs.clear();
            for (const ScoringTerm& term : placed) {
                const double high = std::max(term.ifOne, term.ifZero);
                const double low = std::min(term.ifOne, term.ifZero);
                top += high;
                magnitude += std::fabs(high) + std::fabs(low);
                costs.push_back(high - low);
            }
            std::sort(costs.begin(), costs.end());
            tops[static_cast<size_t>(k)] = top + RoundingMargin(n, magnitude);
            double* sums = &smallest[static_cast<size_t>(k) * row];
            sums[0] = 0;
            for (size_t m = 1; m <= kept; ++m) {
                sums[m] = sums[m - 1] + costs[m - 1];
            }
        }
    });
    SetThresholds(result, limits);
    const auto tailAt = [&](uint64_t placement) { return Identification::tailOf(termsAt(placement)); };

    std::vector<double> signedWeights;
    for (const BiasedWeights& weight : weights) {
        signedWeights.push_back(weight.one);
    }
    const CountFunction counter = MismatchCounter();
    const SumFunction summer = RunSummer();
    const auto scoreOf = [&](const std::string& id, const Cutoff& cutoff) {
        thread_local std::vector<uint64_t> film;
        thread_local std::vector<double> worth;
        film.assign(filmWords, 0);
        worth.resize(filmSegments);
        for (uint64_t b = firstBlock; b <= lastBlock; ++b) {
            const BiasedSessionSequence::Block block = sequence.block(id, b);
            const auto at = static_cast<size_t>((b - firstBlock) * blockSize);
            uint64_t bits = 0;
            for (unsigned q = 0; q < blockSize; ++q) {
                const uint16_t level = levels[at + q];
                const bool one = BiasedSessionSequence::valueOfBlock(block, q) < level;
                bits |= static_cast<uint64_t>(one) << q;
                worth[at + q] = one ? roots[level].one : -roots[level].zero;
            }
            film[at >> 6] |= bits << (at & 63);
        }
        thread_local std::vector<uint32_t> mismatches;
        mismatches.resize(static_cast<size_t>(count));
        counter(film.data(), base - origin, step, count, symbols.data(), present.data(), patternWords,
                mismatches.data());
        // Placements in runs of kRun: a run none of whose bounds reaches its
        // cutoff is passed over, the others are summed whole (every
        // placement whose score reaches its cutoff is then summed, and the
        // first of the best is kept, as identify() keeps it).
        PlacedScore best{-HUGE_VAL, 0};
        bool found = false;
        double sums[kRun];
        for (uint64_t first = 0; first < count; first += kRun) {
            const auto run = static_cast<size_t>(std::min<uint64_t>(kRun, count - first));
            bool reaches = false;
            for (size_t j = 0; j < run && !reaches; ++j) {
                const auto k = static_cast<size_t>(first + j);
                const size_t m = std::min<size_t>(mismatches[k], kept);
                reaches = tops[k] - smallest[k * row + m] >= cutoff.at(k);
            }
            if (!reaches) {
                continue;
            }
            summer(worth.data() + (base - origin + first * step), static_cast<size_t>(step),
                   signedWeights.data(), offsets.data(), n, run, sums);
            for (size_t j = 0; j < run; ++j) {
                const PlacedScore placed = Placed(sums[j], first + j, limits, tailAt, logCount);
                if (!found || PlacementBetter(placed, best, limits)) {
                    best = placed;
                    found = true;
                }
            }
        }
        return best;
    };
    Scan(result, candidates, settings, limits, tailAt, logCount, base, placements.step, scoreOf);
    return result;
}

}  // namespace

CandidateSet CandidateSet::fromIds(std::vector<std::string> ids)
{
    CandidateSet set;
    set.m_ids = std::move(ids);
    return set;
}

CandidateSet CandidateSet::fromRange(uint64_t first, uint64_t last)
{
    CandidateSet set;
    set.m_range = first <= last;
    set.m_first = first;
    set.m_last = last;
    return set;
}

uint64_t CandidateSet::size() const
{
    if (!m_range) {
        return m_ids.size();
    }
    // The full 64-bit range holds 2^64 ids, one more than a uint64_t counts.
    return m_last - m_first == UINT64_MAX ? UINT64_MAX : m_last - m_first + 1;
}

std::string CandidateSet::id(uint64_t k) const
{
    return m_range ? std::to_string(m_first + k) : m_ids[static_cast<size_t>(k)];
}

Identification::Identification(const SessionSequence& sequence, const IdentificationSettings& settings)
    : m_sequence(&sequence), m_settings(settings)
{
}

ScoreTail::ScoreTail(const std::vector<Term>& terms)
{
    for (const Term& term : terms) {
        add(term);
    }
    finish();
}

void ScoreTail::add(const Term& term)
{
    const double gap = term.high - term.low;
    if (!std::isfinite(term.high) || !std::isfinite(term.low) || !(gap > 0) || !(term.chance > 0) ||
        !(term.chance < 1)) {
        return;
    }
    m_gaps.push_back(gap);
    m_odds.push_back((1 - term.chance) / term.chance);
    m_logTop += std::log(term.chance);
    m_total += term.high;
    m_mean += term.chance * term.high + (1 - term.chance) * term.low;
}

void ScoreTail::finish()
{
    if (m_gaps.empty()) {
        return;
    }
    m_largestGap = *std::max_element(m_gaps.begin(), m_gaps.end());
    // Above M - min g_i only the all-high session remains; the margin keeps
    // a score rounded just below the top inside.
    m_top = m_total - *std::min_element(m_gaps.begin(), m_gaps.end()) * (1 - 1e-9);
}

double ScoreTail::shortfall(double lambda) const
{
    // The tilted chance of low is r e / (1 + r e), e = exp(-lambda g), r the odds.
    double sum = 0;
    for (size_t i = 0; i < m_gaps.size(); ++i) {
        const double e = m_odds[i] * std::exp(-lambda * m_gaps[i]);
        sum += m_gaps[i] * e / (1 + e);
    }
    return sum;
}

double ScoreTail::exponent(double lambda, double d) const
{
    // -lambda t + sum ln E exp(lambda X_i)
    //   = lambda d + sum ln q_i + sum ln(1 + r_i exp(-lambda g_i)).
    double sum = lambda * d;
    for (size_t i = 0; i < m_gaps.size(); ++i) {
        sum += std::log1p(m_odds[i] * std::exp(-lambda * m_gaps[i]));
    }
    return sum + m_logTop;
}

double ScoreTail::solve(double d) const
{
    // The shortfall falls from M - m at lambda = 0 towards 0: bracket, then
    // halve the bracket until it no longer shrinks.
    double lo = 0;
    double hi = 1 / m_largestGap;
    for (int k = 0; k < 2000 && shortfall(hi) > d; ++k) {
        lo = hi;
        hi *= 2;
    }
    for (int k = 0; k < 200; ++k) {
        const double mid = lo + (hi - lo) / 2;
        if (mid <= lo || mid >= hi) {
            break;
        }
        (shortfall(mid) > d ? lo : hi) = mid;
    }
    return hi;
}

double ScoreTail::logTail(double t) const
{
    if (m_gaps.empty() || !(t > m_mean)) {
        return 0;
    }
    if (t >= m_top) {
        return m_logTop;
    }
    const double d = m_total - t;
    return std::clamp(exponent(solve(d), d), m_logTop, 0.0);
}

double ScoreTail::threshold(uint64_t candidates, double eps) const
{
    if (candidates == 0) {
        return m_mean;
    }
    return thresholdOfLog(std::log(static_cast<double>(candidates)), eps);
}

double ScoreTail::thresholdOfLog(double logCandidates, double eps) const
{
    if (m_gaps.empty() || !(eps > 0) || !std::isfinite(logCandidates)) {
        return m_mean;
    }
    const double target = std::log(eps) - logCandidates;
    if (target >= 0) {
        return m_mean;
    }
    if (target < m_logTop) {
        return m_total;
    }
    // At its own minimiser lambda, t(lambda) = M - shortfall(lambda) and
    // the bound there, g(lambda) = exponent(lambda, shortfall(lambda)),
    // both move one way as lambda grows (g' = -lambda t' < 0): search
    // lambda for g <= target, keeping the end of the bracket that meets it.
    const auto bound = [&](double lambda) { return exponent(lambda, shortfall(lambda)); };
    double lo = 0;
    double hi = 1 / m_largestGap;
    for (int k = 0; bound(hi) > target; ++k) {
        if (k == 2000 || m_total - shortfall(hi) > m_top) {
            return m_top;  // the exact top, ln prod q_i <= target, comes first
        }
        lo = hi;
        hi *= 2;
    }
    for (int k = 0; k < 200; ++k) {
        const double mid = lo + (hi - lo) / 2;
        if (mid <= lo || mid >= hi) {
            break;
        }
        (bound(mid) > target ? lo : hi) = mid;
    }
    return std::min(m_top, m_total - shortfall(hi));
}

double ScoreTail::log10PValue(double score, uint64_t candidates) const
{
    if (candidates == 0) {
        return 0;
    }
    return log10PValueOfLog(score, std::log(static_cast<double>(candidates)));
}

double ScoreTail::log10PValueOfLog(double score, double logCandidates) const
{
    if (m_gaps.empty() || !std::isfinite(logCandidates) || !(score > m_mean)) {
        return 0;
    }
    return std::min(0.0, (logCandidates + logTail(score)) / std::log(10.0));
}

AgreementTail::AgreementTail(const std::vector<double>& weights)
{
    for (const double weight : weights) {
        const double w = std::fabs(weight);
        add({w, -w, 0.5});
    }
    finish();
}

Identification::Identification(const BiasedSessionSequence& sequence, const IdentificationSettings& settings)
    : m_biased(&sequence), m_settings(settings)
{
}

std::vector<ScoringTerm> Identification::terms(const std::vector<SegmentEvidence>& evidence) const
{
    std::vector<ScoringTerm> scoring;
    for (const auto& [index, llr] : SummedEvidence(evidence)) {
        scoring.push_back(m_biased == nullptr
                              ? AgreementTerm(index, llr)
                              : BiasedTerm(index, WeightsOf(llr), m_biased->biasLevel(index)));
    }
    return scoring;
}

ScoreTail Identification::tailOf(const std::vector<ScoringTerm>& scoring)
{
    std::vector<ScoreTail::Term> terms;
    for (const ScoringTerm& term : scoring) {
        const double chanceOne = term.level / 65536.0;
        terms.push_back(term.ifOne > term.ifZero ? ScoreTail::Term{term.ifOne, term.ifZero, chanceOne}
                                                 : ScoreTail::Term{term.ifZero, term.ifOne, 1 - chanceOne});
    }
    return ScoreTail(terms);
}

IdentificationResult Identification::identify(const std::vector<SegmentEvidence>& evidence,
                                              const CandidateSet& candidates) const
{
    return identify(evidence, candidates, Placements{});
}

IdentificationResult Identification::identify(const std::vector<SegmentEvidence>& evidence,
                                              const CandidateSet& candidates,
                                              const Placements& placements) const
{
    IdentificationResult result;
    result.candidates = candidates.size();
    result.eps = m_settings.eps;
    result.sessionFunction = m_biased != nullptr ? 2 : 1;
    const uint64_t count = PlacementsTried(evidence, placements);
    result.placements = count;

    // The terms at each placement: the same readings against the shifted
    // indices (the biased code's levels move with them). Shifts past the
    // last index a uint64_t holds are not places in any source: not tried.
    // The agreement score's terms are the same values at every placement,
    // so one tail serves them all; the biased code's levels make a tail at
    // each placement.
    const bool oneTail = m_biased == nullptr || count == 1;
    std::vector<std::vector<ScoringTerm>> scoring;
    std::vector<ScoreTail> tails;
    for (uint64_t k = 0; k < count; ++k) {
        std::vector<SegmentEvidence> shifted = evidence;
        const uint64_t shift = k * placements.step;
        for (SegmentEvidence& segment : shifted) {
            segment.index += shift;
        }
        scoring.push_back(terms(shifted));
        if (k == 0 || !oneTail) {
            tails.push_back(tailOf(scoring.back()));
        }
    }
    for (const ScoringTerm& term : scoring.front()) {
        result.sumSquares += term.variance;
        ++result.segments;
    }
    const double logCount =
        std::log(static_cast<double>(result.candidates)) + std::log(static_cast<double>(count));
    const auto tailAt = [&](uint64_t placement) -> const ScoreTail& {
        return tails[oneTail ? 0 : static_cast<size_t>(placement)];
    };
    const Limits limits = LimitsOf(count, oneTail, tailAt, logCount, m_settings.eps, m_settings.threads);
    SetThresholds(result, limits);
    if (result.candidates == 0 || result.segments == 0) {
        return result;
    }

    // The sequence blocks any placement touches, each computed once per
    // candidate; every term then points at its block.
    const uint64_t blockSize =
        m_biased != nullptr ? BiasedSessionSequence::kSegmentsPerBlock : SessionSequence::kSegmentsPerBlock;
    std::vector<uint64_t> blocks;
    for (const auto& placed : scoring) {
        for (const ScoringTerm& term : placed) {
            blocks.push_back(term.index / blockSize);
        }
    }
    std::sort(blocks.begin(), blocks.end());
    blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
    std::vector<std::vector<size_t>> slot(scoring.size());
    for (size_t k = 0; k < scoring.size(); ++k) {
        for (const ScoringTerm& term : scoring[k]) {
            const auto at = std::lower_bound(blocks.begin(), blocks.end(), term.index / blockSize);
            slot[k].push_back(static_cast<size_t>(at - blocks.begin()));
        }
    }

    const auto scoreOf = [&](const std::string& id, const Cutoff& /*cutoff*/) {
        thread_local std::vector<SessionSequence::Block> bits;
        bits.resize(blocks.size());
        for (size_t b = 0; b < blocks.size(); ++b) {
            bits[b] = m_biased == nullptr ? m_sequence->block(id, blocks[b]) : m_biased->block(id, blocks[b]);
        }
        PlacedScore best;
        for (size_t k = 0; k < scoring.size(); ++k) {
            double score = 0;
            for (size_t i = 0; i < scoring[k].size(); ++i) {
                const ScoringTerm& term = scoring[k][i];
                const SessionSequence::Block& block = bits[slot[k][i]];
                const bool one = m_biased == nullptr
                                     ? SessionSequence::bitOfBlock(block, term.index) != 0
                                     : BiasedSessionSequence::valueOfBlock(block, term.index) < term.level;
                score += one ? term.ifOne : term.ifZero;
            }
            const PlacedScore placed = Placed(score, k, limits, tailAt, logCount);
            if (k == 0 || PlacementBetter(placed, best, limits)) {
                best = placed;
            }
        }
        return best;
    };
    const uint64_t firstSegment = scoring.front().front().index;
    Scan(result, candidates, m_settings, limits, tailAt, logCount, firstSegment, placements.step, scoreOf);
    return result;
}

IdentificationResult Identification::identifyPacked(const std::vector<SegmentEvidence>& evidence,
                                                    const CandidateSet& candidates,
                                                    const Placements& placements) const
{
    if (m_biased != nullptr) {
        return IdentifyPackedBiased(*this, *m_biased, m_settings, evidence, candidates, placements);
    }
    const std::vector<ScoringTerm> scoring = terms(evidence);
    const uint64_t count = PlacementsTried(evidence, placements);
    if (scoring.empty() || candidates.size() == 0) {
        return identify(evidence, candidates, placements);
    }
    const uint64_t base = scoring.front().index;
    const uint64_t last = scoring.back().index;
    const uint64_t step = count > 1 ? placements.step : 0;
    const uint64_t blockSize = SessionSequence::kSegmentsPerBlock;
    const uint64_t origin = base / blockSize * blockSize;
    // The film's bits from `origin` to the last segment any placement
    // touches; the copy's pattern over `length` segments from `base`.
    const uint64_t length = last - base + 1;
    if (length > kMaxPackedBits || (count - 1) > (kMaxPackedBits - length) / std::max<uint64_t>(step, 1)) {
        return identify(evidence, candidates, placements);
    }
    const uint64_t filmEnd = last + (count - 1) * step;  // no overflow: PlacementsTried
    const uint64_t firstBlock = origin / blockSize;
    const uint64_t lastBlock = filmEnd / blockSize;
    const size_t patternWords = static_cast<size_t>((length + 63) / 64);
    // Whole blocks, and room for the last placement's last word to read one
    // word past them.
    const size_t filmWords =
        static_cast<size_t>((lastBlock + 1 - firstBlock) * blockSize / 64) + patternWords + 1;

    IdentificationResult result;
    result.candidates = candidates.size();
    result.eps = m_settings.eps;
    result.sessionFunction = 1;
    result.placements = count;
    // Every placement has the same terms at other indices: one tail.
    const ScoreTail tail = tailOf(scoring);
    const auto tailAt = [&](uint64_t /*placement*/) -> const ScoreTail& { return tail; };
    for (const ScoringTerm& term : scoring) {
        result.sumSquares += term.variance;
        ++result.segments;
    }
    const double logCount =
        std::log(static_cast<double>(result.candidates)) + std::log(static_cast<double>(count));
    const Limits limits = LimitsOf(count, true, tailAt, logCount, m_settings.eps, m_settings.threads);
    SetThresholds(result, limits);

    // The copy's symbols (bit 1 where a session with bit 1 scores) and the
    // segments with evidence in classes by weight, packed.
    std::vector<uint64_t> symbols(patternWords, 0);
    std::vector<uint64_t> offsets;
    std::vector<double> weights;
    double total = 0;
    for (const ScoringTerm& term : scoring) {
        const uint64_t at = term.index - base;
        offsets.push_back(at);
        if (term.ifOne > term.ifZero) {
            symbols[at >> 6] |= uint64_t{1} << (at & 63);
        }
        weights.push_back(std::fabs(term.ifOne));
        total += std::fabs(term.ifOne);
    }
    const WeightClasses split = ClassesByWeight(weights, offsets, patternWords);
    const size_t classes = split.classes.size();
    double classTotal = 0;
    std::array<const double*, kWeightClasses> classSmallest{};
    for (size_t c = 0; c < classes; ++c) {
        classTotal += split.classes[c].total;
        classSmallest[c] = split.classes[c].smallest.data();
    }
    // A placement's exact sum may round a little above its screening bound
    // (and the byte sums' rounding differ from it by as much again).
    const double margin = RoundingMargin(scoring.size(), 2 * total);
    const std::optional<ByteSums> bytes =
        length <= kMaxByteSumSegments ? std::optional<ByteSums>(std::in_place, scoring, offsets, length)
                                      : std::nullopt;

    const ClassCountFunction counter = ClassMismatchCounter();
    const CountFunction single = MismatchCounter();
    const auto scoreOf = [&](const std::string& id, const Cutoff& cutoffs) {
        const double cutoff = cutoffs.at(0);  // the same at every placement
        thread_local std::vector<uint64_t> film;
        film.assign(filmWords, 0);
        for (uint64_t b = firstBlock; b <= lastBlock; ++b) {
            const SessionSequence::Block block = m_sequence->block(id, b);
            const uint64_t at = b * blockSize - origin;
            for (size_t j = 0; j < block.size(); ++j) {
                const uint64_t position = at + 8 * j;
                film[static_cast<size_t>(position >> 6)] |= static_cast<uint64_t>(kReversed[block[j]])
                                                            << (position & 63);
            }
        }
        thread_local std::vector<uint32_t> mismatches;
        mismatches.resize(static_cast<size_t>(count) * classes);
        if (classes == 1) {
            single(film.data(), base - origin, step, count, symbols.data(), split.masks.data(), patternWords,
                   mismatches.data());
        } else {
            counter(film.data(), base - origin, step, count, symbols.data(), split.masks.data(), patternWords,
                    mismatches.data());
        }
        PlacedScore best{-HUGE_VAL, 0};
        bool found = false;
        for (uint64_t k = 0; k < count; ++k) {
            const uint64_t start = base - origin + k * step;
            double bound = 2 * margin + classTotal;
            for (size_t c = 0; c < classes; ++c) {
                bound -= 2 * classSmallest[c][mismatches[c * static_cast<size_t>(count) + k]];
            }
            if (bound < cutoff || (found && bound < best.score)) {
                continue;
            }
            if (bytes) {
                const double close = bytes->score(film.data(), start) + 2 * margin;
                if (close < cutoff || (found && close < best.score)) {
                    continue;
                }
            }
            double score = 0;
            for (size_t i = 0; i < scoring.size(); ++i) {
                score += BitAt(film.data(), start + offsets[i]) ? scoring[i].ifOne : scoring[i].ifZero;
            }
            if (!found || score > best.score) {
                best = {score, k};
                found = true;
            }
        }
        return best;
    };
    Scan(result, candidates, m_settings, limits, tailAt, logCount, base, placements.step, scoreOf);
    return result;
}

}  // namespace quor
