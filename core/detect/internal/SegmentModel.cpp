// The four-state model of a payload segment's evidence.
#include "detect/internal/SegmentModel.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "markwel/MarkReader.h"

namespace quor::reader {

namespace {

// Prior chance that a segment of a copy holds both symbols, or neither.
// Small: most copies are one session's or a splice of whole segments; a
// mixture then needs evidence that fits it clearly better.
constexpr double kPriorBoth = 0.05;
constexpr double kPriorNone = 0.05;
constexpr double kPriorSymbol = 1.0 - kPriorBoth - kPriorNone;
// The spread of a segment's strength relative to its mean: content and the
// encoder make some segments carry the mark better than others. Estimated
// on the copy, within these bounds (a handful of header segments cannot
// tell a spread below a tenth; beyond a half the strength means little).
constexpr double kMinSpread = 0.1;
constexpr double kMaxSpread = 0.5;
// The share of symbol 0's pattern in a mixture (symbol 1 has the rest): a
// copy averaged from two copies holds the two outputs in equal parts.
constexpr double kMixtureShare = 0.5;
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

// log N(z; mean, 1 + (spread mean)^2), up to the constant every state shares.
double LogNormal(double z, double mean, double spread)
{
    const double variance = 1.0 + spread * spread * mean * mean;
    const double d = z - mean;
    return -0.5 * d * d / variance - 0.5 * std::log(variance);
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
    // Each symbol's pattern shows on the other's with the cross-talk.
    const double share0 = kMixtureShare;
    const double share1 = 1.0 - kMixtureShare;
    const double logSymbol = std::log(kPriorSymbol);
    States s;
    s.symbol0 = logSymbol + LogNormal(z0, a, w) + LogNormal(z1, c * a, w);
    s.symbol1 = logSymbol + LogNormal(z0, c * a, w) + LogNormal(z1, a, w);
    s.both = std::log(kPriorBoth) + LogNormal(z0, (share0 + c * share1) * a, w) +
             LogNormal(z1, (share1 + c * share0) * a, w);
    s.none = std::log(kPriorNone) + LogNormal(z0, 0.0, w) + LogNormal(z1, 0.0, w);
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
    // No segment weighs more than one that shows its symbol at the copy's
    // strength: a stronger correlation is the spread of the strength, not
    // more certainty about the symbol, and clean segments of one copy then
    // weigh alike.
    const double typical = LogRatio(WeighStates(strength.crossTalk * a, a, a, strength));
    const double cap = std::max(0.0, typical);
    state.llr = std::clamp(LogRatio(states), -cap, cap);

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
