// The four-state model of a payload segment's evidence.
#include "detect/internal/SegmentModel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>

#include "markwel/MarkReader.h"

namespace quor::reader {

namespace {

// Prior chance that a segment of a copy holds both symbols, or neither.
// Small: most copies are one session's or a splice of whole segments; a
// mixture then needs evidence that fits it clearly better.
constexpr double kPriorBoth = 0.02;
constexpr double kPriorNone = 0.02;
constexpr double kPriorSymbol = 1.0 - kPriorBoth - kPriorNone;
// The spread of a segment's strength relative to its mean: content and the
// encoder make some segments carry the mark better than others. Estimated
// on the copy's header segments, within these bounds: those few segments
// lie in one place, the payload spans the whole film (re-encoded 640x360
// copies show a quarter to a half over a film of 5 minutes).
constexpr double kMinSpread = 0.25;
constexpr double kMaxSpread = 0.6;
// The share of symbol 0's pattern in a mixture (symbol 1 has the rest): a
// copy averaged from two copies holds the two outputs in equal parts.
constexpr double kMixtureShare = 0.5;
// The share of its strength that a segment of one symbol may show of the
// other symbol's pattern: a re-encoded copy carries each mark a few frames
// into the next segment (the encoder's references drag it along): a few
// frames, up to a tenth of the segment.
constexpr double kDraggedShares[] = {0.0, 0.1};
// The cross-talk is measured only where the mark stands this far out of
// the noise, and kept within these bounds.
constexpr double kCrossTalkMinZ = 3.0;
constexpr double kMaxCrossTalk = 0.5;

double Median(std::vector<double> v)
{
    if (v.empty()) {
        return 0.0;
    }
    const size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(mid), v.end());
    return v[mid];
}

// log of the density of (z0, z1) = s (m0, m1) + unit noise, with the
// segment's strength s ~ N(a, (spread a)^2) integrated out, up to the
// constant every state shares. One strength for both patterns: content
// and the encoder weaken a segment's marks together, so a segment's
// evidence tells its state by its direction more than by its size.
double LogDirection(double z0, double z1, double m0, double m1, double a, double spread)
{
    const double v = spread * spread * a * a;
    const double d0 = z0 - a * m0;
    const double d1 = z1 - a * m1;
    const double norm = m0 * m0 + m1 * m1;
    const double along = m0 * d0 + m1 * d1;
    const double quadratic = d0 * d0 + d1 * d1 - v * along * along / (1.0 + v * norm);
    return -0.5 * quadratic - 0.5 * std::log(1.0 + v * norm);
}

double LogSumExp(const double* v, size_t n)
{
    const double top = *std::max_element(v, v + n);
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        sum += std::exp(v[i] - top);
    }
    return top + std::log(sum);
}

}  // namespace

SymbolStrength EstimateStrength(const std::vector<double>& own, const std::vector<double>& other,
                                const std::vector<double>& frames)
{
    SymbolStrength s;
    if (own.empty()) {
        return s;
    }
    s.z = std::max(0.0, Median(own));
    s.frames = Median(frames);
    std::vector<double> deviation(own.size());
    for (size_t i = 0; i < own.size(); ++i) {
        deviation[i] = std::fabs(own[i] - s.z);
    }
    // The spread beyond the unit noise of a correlation.
    const double sd = 1.4826 * Median(deviation);
    const double excess = std::max(0.0, sd * sd - 1.0);
    s.spread = s.z > 0.0 ? std::sqrt(excess) / s.z : 0.0;
    s.spread = std::clamp(s.spread, kMinSpread, kMaxSpread);
    if (s.z >= kCrossTalkMinZ && !other.empty()) {
        s.crossTalk = std::clamp(Median(other) / s.z, -kMaxCrossTalk, kMaxCrossTalk);
    }
    return s;
}

namespace {

// Log likelihoods of the four states for one segment's evidence, with a the
// strength at its length, each with its prior.
struct States {
    double symbol0, symbol1, both, none;
};

States WeighStates(double z0, double z1, double a, const SymbolStrength& strength)
{
    const double w = strength.spread;
    const double c = strength.crossTalk;
    // The evidence of a segment that holds symbol 0's pattern in share u of
    // its strength and symbol 1's in the rest; each pattern shows on the
    // other's with the cross-talk.
    const auto mixed = [&](double u) {
        return LogDirection(z0, z1, u + c * (1.0 - u), 1.0 - u + c * u, a, w);
    };
    // A symbol's segment may hold a few frames of its neighbour's symbol.
    constexpr size_t kDrags = std::size(kDraggedShares);
    double given0[kDrags], given1[kDrags];
    for (size_t i = 0; i < kDrags; ++i) {
        given0[i] = mixed(1.0 - kDraggedShares[i]);
        given1[i] = mixed(kDraggedShares[i]);
    }
    const double logSymbol = std::log(kPriorSymbol / static_cast<double>(kDrags));
    States s;
    s.symbol0 = logSymbol + LogSumExp(given0, kDrags);
    s.symbol1 = logSymbol + LogSumExp(given1, kDrags);
    s.both = std::log(kPriorBoth) + mixed(kMixtureShare);
    s.none = std::log(kPriorNone) + LogDirection(z0, z1, 0.0, 0.0, a, w);
    return s;
}

// log P(e | 1) / P(e | 0): given the session's symbol, the segment holds
// it, or both, or none.
double LogRatio(const States& s)
{
    const double given1[] = {s.symbol1, s.both, s.none};
    const double given0[] = {s.symbol0, s.both, s.none};
    return LogSumExp(given1, 3) - LogSumExp(given0, 3);
}

}  // namespace

SegmentState ReadSegmentState(double z0, double z1, double frames, const SymbolStrength& strength,
                              double threshold)
{
    // The strength at this segment's length: the summed mark grows with
    // the frames, its noise with their square root.
    const double a =
        strength.frames > 0.0 && frames > 0.0 ? strength.z * std::sqrt(frames / strength.frames) : strength.z;
    const States states = WeighStates(z0, z1, a, strength);

    SegmentState state;
    state.llr = LogRatio(states);
    // Under even odds for the two symbols, P(1 | e) - P(0 | e).
    state.vote = std::tanh(0.5 * state.llr);

    // The likeliest state, each symbol taking half the symbols' prior.
    const double half = std::log(0.5);
    const std::array<double, 4> posterior = {states.symbol0 + half, states.symbol1 + half, states.both,
                                             states.none};
    const auto top = std::max_element(posterior.begin(), posterior.end()) - posterior.begin();
    constexpr std::array<int, 4> kStates = {0, 1, kSymbolBoth, -1};
    state.likeliest = kStates[static_cast<size_t>(top)];

    const double margin = (z1 - z0) / std::sqrt(2.0);
    state.symbol = margin >= threshold ? 1 : (margin <= -threshold ? 0 : -1);
    if (z0 >= threshold && z1 >= threshold && state.likeliest == kSymbolBoth) {
        state.symbol = kSymbolBoth;
    }
    return state;
}

}  // namespace quor::reader
