// The four-state model of a payload segment's evidence: which state a pair
// of correlations reads as and what its log-likelihood ratio weighs, for the
// evidence of clean, averaged, weakened and unmarked segments; and the
// copy's strength measured from segments of known symbol.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "detect/internal/SegmentModel.h"
#include "markwel/MarkReader.h"

namespace quor::reader {
namespace {

constexpr double kThreshold = 4.0;

// A strong copy as a 640x360 re-encode reads: 30 on the symbol's own
// pattern over 60 frames, a tenth of it the other way on the other pattern.
SymbolStrength Strong()
{
    SymbolStrength s;
    s.z = 30;
    s.crossTalk = -0.1;
    s.spread = 0.1;
    s.frames = 60;
    return s;
}

TEST(SegmentModelTest, EachStateReadsAsItselfAndOnlySymbolsCarryWeight)
{
    struct Row {
        const char* name;
        double z0, z1;
        int frames;
        int symbol;
        double minLlr, maxLlr;  // bounds of the log-likelihood ratio
    };
    const Row rows[] = {
        {"symbol 1", -3, 30, 60, 1, 20, 1e9},
        {"symbol 0", 30, -3, 60, 0, -1e9, -20},
        {"symbol 1, stronger than the copy", -3, 45, 60, 1, 20, 1e9},
        {"symbol 0 at 1.6 times the copy's strength", 48, 0.4, 60, 0, -1e9, -20},
        {"symbol 1 at two thirds strength", -2, 20, 60, 1, 10, 1e9},
        // Six frames of the previous segment's symbol 0 dragged in by the
        // encoder: both correlations pass the threshold, yet it is symbol 1.
        {"symbol 1 after six frames of 0", 4.5, 27, 60, 1, 10, 1e9},
        // As in a re-encoded 640x360 copy: weaker than the copy's strength,
        // with 4 sigma of the neighbour's pattern dragged in.
        {"weak symbol 1 after frames of 0", 4.1, 15, 60, 1, 10, 1e9},
        // An average of both outputs: each pattern at half strength. Its
        // margin z is about -1 or +1, which fits neither symbol.
        {"averaged", 14, 13, 60, kSymbolBoth, -1, 1},
        {"averaged, symbol 0 a little stronger", 16, 11, 60, kSymbolBoth, -4, 4},
        {"averaged, symbol 1 weaker", 17, 10, 60, kSymbolBoth, -4, 4},
        {"averaged and weakened", 9, 8, 60, kSymbolBoth, -1, 1},
        {"no mark", 0.5, -0.7, 60, -1, -1, 1},
        {"mark nearly gone", 2, 1.5, 60, -1, -2, 2},
        // A quarter of the frames: a quarter of the summed mark over half the
        // noise, so half the strength is all of the evidence a symbol gives.
        {"symbol 1 over 15 frames", -1.5, 15, 15, 1, 20, 1e9},
        {"averaged over 15 frames", 7, 6.5, 15, kSymbolBoth, -1, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const SegmentState state = ReadSegmentState(row.z0, row.z1, row.frames, Strong(), kThreshold);
        EXPECT_EQ(state.symbol, row.symbol) << "llr " << state.llr;
        EXPECT_GE(state.llr, row.minLlr);
        EXPECT_LE(state.llr, row.maxLlr);
    }
}

// The clean segments of a copy weigh alike in a session's score, from half
// the copy's strength to twice it, however much more the stronger ones
// favour their symbol; the evidence favours neither symbol (swapping the
// two correlations only flips its sign).
TEST(SegmentModelTest, CleanSegmentsWeighAlikeAndNeitherSymbolIsFavoured)
{
    const SymbolStrength s = Strong();
    for (const double z1 : {15.0, 20.0, 30.0, 40.0, 60.0}) {
        EXPECT_GT(ReadSegmentState(-0.1 * z1, z1, 60, s, kThreshold).vote, 0.999) << z1;
        EXPECT_LT(ReadSegmentState(z1, -0.1 * z1, 60, s, kThreshold).vote, -0.999) << z1;
    }
    for (double z0 = -5; z0 <= 35; z0 += 2.5) {
        for (double z1 = -5; z1 <= 35; z1 += 2.5) {
            const SegmentState a = ReadSegmentState(z0, z1, 60, s, kThreshold);
            const SegmentState b = ReadSegmentState(z1, z0, 60, s, kThreshold);
            EXPECT_NEAR(a.llr, -b.llr, 1e-9) << z0 << ", " << z1;
            EXPECT_NEAR(a.vote, std::tanh(a.llr / 2), 1e-12);
            EXPECT_EQ(a.symbol == kSymbolBoth, b.symbol == kSymbolBoth) << z0 << ", " << z1;
            // 0 and 1 are decided by the margin alone, as they always were.
            const double margin = (z1 - z0) / std::sqrt(2.0);
            if (a.symbol != kSymbolBoth) {
                EXPECT_EQ(a.symbol, margin >= kThreshold    ? 1
                                    : margin <= -kThreshold ? 0
                                                            : -1)
                    << z0 << ", " << z1;
            } else {
                EXPECT_GE(std::min(z0, z1), kThreshold);
            }
        }
    }
}

// An unmarked copy read at a given offset: its strength is what noise
// shows, and its segments carry almost no weight and never read as both.
TEST(SegmentModelTest, UnmarkedSegmentsCarryAlmostNoWeight)
{
    std::mt19937 generator(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> own, other, frames;
    for (int i = 0; i < 40; ++i) {
        const double a = noise(generator);
        const double b = noise(generator);
        own.push_back(std::max(a, b));
        other.push_back(std::min(a, b));
        frames.push_back(60);
    }
    const SymbolStrength s = EstimateStrength(own, other, frames);
    EXPECT_LT(s.z, 1.5);
    EXPECT_EQ(s.crossTalk, 0.0);
    int both = 0;
    double largest = 0;
    for (int i = 0; i < 20000; ++i) {
        const SegmentState state = ReadSegmentState(noise(generator), noise(generator), 60, s, kThreshold);
        both += state.symbol == kSymbolBoth;
        largest = std::max(largest, std::fabs(state.llr));
    }
    EXPECT_EQ(both, 0);
    EXPECT_LT(largest, 3.0);
}

// A weak copy's segments fall short of the threshold: they keep the sign
// of their evidence, so that many of them still name a session, yet none
// weighs more than a model of the two symbols alone would give it,
// 2 delta z with delta the copy's margin strength and z the segment's.
TEST(SegmentModelTest, AWeakCopysUndecidedSegmentKeepsItsSignWithinTheTwoSymbolBound)
{
    SymbolStrength weak;
    weak.z = 1.5 * std::sqrt(2.0);  // a margin of 1.5 for a segment of one symbol
    weak.spread = 0.25;
    weak.frames = 60;
    const double margin = 2.0;
    const SegmentState one = ReadSegmentState(0, margin * std::sqrt(2.0), 60, weak, kThreshold);
    EXPECT_EQ(one.symbol, -1);
    EXPECT_GT(one.llr, 1);
    EXPECT_LE(one.llr, 2 * 1.5 * margin);
    const SegmentState zero = ReadSegmentState(margin * std::sqrt(2.0), 0, 60, weak, kThreshold);
    EXPECT_NEAR(zero.llr, -one.llr, 1e-9);
}

TEST(SegmentModelTest, StrengthIsMeasuredRobustlyOnSegmentsOfKnownSymbol)
{
    // Eight header segments of a strong copy, one of them spoilt.
    const std::vector<double> own = {31, 29, 30.5, 28, 32, 30, 29.5, 3};
    const std::vector<double> other = {-3, -2.5, -3.5, -2, -3, -3.2, -2.8, 0};
    const std::vector<double> frames(own.size(), 60);
    const SymbolStrength s = EstimateStrength(own, other, frames);
    EXPECT_NEAR(s.z, 30, 0.6);
    EXPECT_NEAR(s.crossTalk, -0.1, 0.01);
    EXPECT_NEAR(s.frames, 60, 0);
    // Segments from all over a film vary more than these few: a spread of
    // at least a quarter is assumed.
    EXPECT_GE(s.spread, 0.25);
    EXPECT_LT(s.spread, 0.3);
    const SymbolStrength wide = EstimateStrength({20, 40, 25, 35, 30, 15, 45, 30}, other, frames);
    EXPECT_NEAR(wide.z, 30, 1e-9);
    EXPECT_GT(wide.spread, 0.4);
    EXPECT_LE(wide.spread, 0.6);

    EXPECT_EQ(EstimateStrength({}, {}, {}).z, 0.0);
    // Negative correlations are no strength.
    EXPECT_EQ(EstimateStrength({-2, -3, -1}, {0, 0, 0}, {60, 60, 60}).z, 0.0);
    // Without strength nothing is evidence.
    const SegmentState none = ReadSegmentState(-3, 30, 60, SymbolStrength{}, kThreshold);
    EXPECT_EQ(none.symbol, 1);
    EXPECT_EQ(none.llr, 0.0);
}

}  // namespace
}  // namespace quor::reader
