// Naming sessions from simulated per-segment evidence: a true session among
// many candidates, a two-session splice, readings that must name nobody, and
// the false-positive bound itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "markwel/Identification.h"
#include "markwel/SessionSequence.h"

namespace {

using quor::AgreementTail;
using quor::CandidateSet;
using quor::Identification;
using quor::IdentificationResult;
using quor::IdentificationSettings;
using quor::Placements;
using quor::ScoreTail;
using quor::SegmentEvidence;
using quor::SessionSequence;

constexpr double kLlr = 4.0;
constexpr double kClamp = 40.0;  // the reader's largest |LLR|
constexpr uint64_t kCandidates = 10000;

SessionSequence::Key TestKey()
{
    SessionSequence::Key key{};
    EXPECT_TRUE(
        SessionSequence::parseKey("00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0", key));
    return key;
}

// Payload segment indices of the first `cycles` cycles of the schedule:
// 112 per cycle of 130 segments, after 2 unmarked, 2 sync and 16 header.
std::vector<uint64_t> PayloadSegments(int cycles)
{
    std::vector<uint64_t> indices;
    for (uint64_t n = 2; n < 2 + 130 * static_cast<uint64_t>(cycles); ++n) {
        if ((n - 2) % 130 >= 18) {
            indices.push_back(n);
        }
    }
    return indices;
}

// A reading whose segment k holds the bit of sessions[k % sessions.size()],
// with a strength that varies from segment to segment as a real reading's.
std::vector<SegmentEvidence> Reading(const SessionSequence& sequence,
                                     const std::vector<std::string>& sessions, int cycles)
{
    std::vector<SegmentEvidence> evidence;
    const auto indices = PayloadSegments(cycles);
    for (size_t k = 0; k < indices.size(); ++k) {
        const int bit = sequence.bit(sessions[k % sessions.size()], indices[k]);
        const double strength = kLlr * (0.5 + static_cast<double>(k % 7) / 6.0);
        evidence.push_back({indices[k], bit != 0 ? strength : -strength});
    }
    return evidence;
}

std::vector<std::string> Names(const IdentificationResult& result)
{
    std::vector<std::string> names;
    for (const auto& candidate : result.accused) {
        names.push_back(candidate.session);
    }
    return names;
}

TEST(Identification, NamesTheTrueSessionAmongTenThousandOnAnyNumberOfThreads)
{
    const SessionSequence sequence(TestKey());
    const auto evidence = Reading(sequence, {"4711"}, 1);
    IdentificationResult first;
    for (const int threads : {1, 7}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        IdentificationSettings settings;
        settings.threads = threads;
        const auto result = Identification(sequence, settings)
                                .identify(evidence, CandidateSet::fromRange(0, kCandidates - 1));
        EXPECT_EQ(result.candidates, kCandidates);
        EXPECT_EQ(result.segments, 112u);
        ASSERT_EQ(Names(result), std::vector<std::string>{"4711"});
        EXPECT_LT(result.accused[0].pValue, 1e-12);
        EXPECT_GT(result.accused[0].score, result.threshold);
        ASSERT_EQ(result.best.size(), settings.top);
        EXPECT_EQ(result.best[0].session, "4711");
        for (size_t k = 1; k < result.best.size(); ++k) {
            EXPECT_GE(result.best[k - 1].score, result.best[k].score);
            EXPECT_LT(result.best[k].score, result.threshold);
        }
        if (threads == 1) {
            first = result;
        } else {
            for (size_t k = 0; k < result.best.size(); ++k) {
                EXPECT_EQ(result.best[k].session, first.best[k].session);
                EXPECT_DOUBLE_EQ(result.best[k].score, first.best[k].score);
            }
        }
    }
}

TEST(Identification, NamesBothSessionsOfASpliceFromIdsAcrossBlocks)
{
    const SessionSequence sequence(TestKey());
    // Three cycles reach into the second HMAC block (segments 256 on).
    const auto evidence = Reading(sequence, {"session-b", "session-a"}, 3);
    std::vector<std::string> ids;
    for (uint64_t k = 0; k < kCandidates; ++k) {
        ids.push_back("viewer." + std::to_string(k));
    }
    ids[1234] = "session-a";
    ids[8765] = "session-b";
    const auto result =
        Identification(sequence, IdentificationSettings{}).identify(evidence, CandidateSet::fromIds(ids));
    const auto names = Names(result);
    ASSERT_EQ(names.size(), 2u) << "both and only the two spliced sessions";
    EXPECT_TRUE((names == std::vector<std::string>{"session-a", "session-b"}) ||
                (names == std::vector<std::string>{"session-b", "session-a"}));
    for (const auto& candidate : result.accused) {
        EXPECT_LT(candidate.pValue, 1e-6);
    }
}

TEST(Identification, ReadingsWithoutASessionNameNobody)
{
    const SessionSequence sequence(TestKey());
    const auto indices = PayloadSegments(3);
    struct Row {
        const char* name;
        double llr;  // the same evidence on every payload segment
        bool present;
    };
    const Row rows[] = {
        {"every segment from output 0", -kLlr, true},
        {"every segment from output 1", kLlr, true},
        {"nothing read on any segment", 0, true},
        {"no segments at all", kLlr, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<SegmentEvidence> evidence;
        if (row.present) {
            for (const uint64_t index : indices) {
                evidence.push_back({index, row.llr});
            }
        }
        const auto result = Identification(sequence, IdentificationSettings{})
                                .identify(evidence, CandidateSet::fromRange(0, kCandidates - 1));
        EXPECT_TRUE(result.accused.empty()) << result.accused.front().session;
        for (const auto& candidate : result.best) {
            EXPECT_GT(candidate.pValue, 1e-6);
        }
    }
}

TEST(Identification, RepeatedSegmentCountsOnce)
{
    // A copy that shows one segment many times (a loop) must not reach the
    // threshold on that single bit.
    const SessionSequence sequence(TestKey());
    std::vector<SegmentEvidence> evidence(500, SegmentEvidence{40, kLlr});
    const auto result =
        Identification(sequence, IdentificationSettings{}).identify(evidence, CandidateSet::fromRange(0, 99));
    EXPECT_EQ(result.segments, 1u);
    EXPECT_TRUE(result.accused.empty());
}

// The weights of the bound's test profiles: equal ones (where every
// segment read at the clamp gives 40), two levels, and the |LLR|s that a
// real copy gave.
struct Profile {
    const char* name;
    std::vector<double> weights;
};

std::vector<double> Repeat(double value, size_t count)
{
    return std::vector<double>(count, value);
}

std::vector<double> TwoLevels(size_t high, size_t low)
{
    auto weights = Repeat(40, high);
    for (size_t k = 0; k < low; ++k) {
        weights.push_back(10);
    }
    return weights;
}

// The per-segment |LLR|s markdetect read from a CRF 28 re-encode of a
// marked 640x360 clip (64 payload segments): many at the clamp, the others
// spread down to almost nothing.
const std::vector<double> kCopyLlrs = {
    40, 4.03,  40, 36.33, 40,    40,    40, 36.32, 40, 40,    38.29, 32.88, 40, 40,    28.68, 32.03,
    40, 40,    40, 23.84, 40,    40,    40, 27.52, 40, 40,    26.05, 29.74, 40, 40,    40,    19.48,
    40, 40,    40, 11.31, 35.54, 34.1,  40, 14.31, 40, 34.12, 40,    40,    40, 32.72, 40,    0.4657,
    40, 37.13, 40, 40,    40,    27.08, 40, 40,    40, 30.53, 40,    40,    40, 23.71, 40,    40};

TEST(AgreementTail, EqualWeightsAllMatchedGiveTwoToTheMinusN)
{
    for (const size_t n : {1u, 2u, 7u, 40u, 42u, 64u, 2400u}) {
        SCOPED_TRACE(n);
        const AgreementTail tail(Repeat(kClamp, n));
        const double exact = -static_cast<double>(n) * std::log(2.0);
        EXPECT_NEAR(tail.logTail(kClamp * static_cast<double>(n)), exact, 1e-9 * std::fabs(exact));
        // Less than one mismatch short of the top is still only the
        // all-matched session.
        EXPECT_NEAR(tail.logTail(kClamp * (static_cast<double>(n) - 1.5)), n > 1 ? exact : 0.0,
                    1e-9 * std::fabs(exact));
        // Past any double's range, the logarithm keeps its size.
        EXPECT_NEAR(tail.log10PValue(kClamp * static_cast<double>(n), 1000000),
                    std::min(0.0, 6 - static_cast<double>(n) * std::log10(2.0)),
                    1e-9 * static_cast<double>(n));
    }
}

TEST(AgreementTail, BoundsTheExactTailOfSmallCasesAndIsNeverLooserThanHoeffding)
{
    // Every attainable score of n <= 16 weights by enumeration.
    const Profile profiles[] = {
        {"equal", Repeat(kClamp, 16)},
        {"two levels", TwoLevels(6, 10)},
        {"distinct", {40, 40, 37.5, 33, 29, 24.2, 18, 12.5, 9, 6.1, 3.3, 1.7, 0.9, 0.4}},
        {"one", {5}},
    };
    for (const Profile& profile : profiles) {
        SCOPED_TRACE(profile.name);
        const auto& w = profile.weights;
        const size_t n = w.size();
        std::vector<double> sums;
        for (uint32_t signs = 0; signs < (1u << n); ++signs) {
            double s = 0;
            for (size_t i = 0; i < n; ++i) {
                s += (signs >> i & 1) != 0 ? w[i] : -w[i];
            }
            sums.push_back(s);
        }
        std::sort(sums.begin(), sums.end());
        double sumSquares = 0;
        for (const double x : w) {
            sumSquares += x * x;
        }
        const AgreementTail tail(w);
        for (size_t k = 0; k < sums.size(); ++k) {
            if (k > 0 && sums[k] - sums[k - 1] < 1e-9) {
                continue;  // the tail of a value starts at its first copy
            }
            // Rounding puts copies of one value a few ulps apart: just
            // below the first, the tail holds them all.
            const double t = sums[k] - 1e-10;
            const double exact = static_cast<double>(sums.size() - k) / static_cast<double>(sums.size());
            const double bound = tail.logTail(t);
            EXPECT_LE(std::log(exact), bound + 1e-12) << "t " << t;
            if (t > 0) {
                EXPECT_LE(bound, -t * t / (2 * sumSquares) + 1e-12) << "t " << t;
            }
        }
        // The top is exact.
        EXPECT_NEAR(tail.logTail(tail.maximum()), -static_cast<double>(n) * std::log(2.0), 1e-9);
    }
}

TEST(AgreementTail, ThresholdIsTheSmallestScoreMeetingEps)
{
    const Profile profiles[] = {
        {"equal", Repeat(kClamp, 64)}, {"two levels", TwoLevels(40, 60)}, {"copy", kCopyLlrs}};
    for (const Profile& profile : profiles) {
        const AgreementTail tail(profile.weights);
        double previous = 0;
        for (double t = -10; t <= tail.maximum() * 1.01; t += tail.maximum() / 97) {
            const double bound = tail.logTail(t);
            EXPECT_LE(bound, previous + 1e-12) << profile.name << " t " << t;
            EXPECT_LE(bound, 0.0);
            previous = bound;
        }
        for (const uint64_t candidates : {uint64_t{1}, uint64_t{10000}, uint64_t{1000000}}) {
            for (const double eps : {1e-3, 1e-6, 1e-9}) {
                SCOPED_TRACE(std::string(profile.name) + " N " + std::to_string(candidates) + " eps " +
                             std::to_string(eps));
                const double tau = tail.threshold(candidates, eps);
                const double target = std::log10(eps);
                ASSERT_GT(tau, 0);
                if (tail.log10PValue(tail.maximum(), candidates) > target) {
                    EXPECT_EQ(tau, tail.maximum()) << "out of reach";
                    continue;
                }
                ASSERT_LT(tau, tail.maximum());
                EXPECT_LE(tail.log10PValue(tau, candidates), target + 1e-12);
                EXPECT_GT(tail.log10PValue(tau * (1 - 1e-6), candidates), target);
            }
        }
    }
    EXPECT_EQ(AgreementTail({}).threshold(1000, 1e-6), 0);
    EXPECT_EQ(AgreementTail({0.0, NAN}).size(), 0u);
    EXPECT_EQ(AgreementTail(Repeat(kClamp, 5)).log10PValue(-3, 1000), 0);
    EXPECT_EQ(AgreementTail(Repeat(kClamp, 5)).log10PValue(3, 0), 0);
}

TEST(AgreementTail, EmpiricalTailOfInnocentScoresNeverExceedsTheBound)
{
    // Innocent sessions: fair signs, summed through tables of the 256
    // partial sums of each group of 8 weights, so that ten million draws
    // take well under a second.
    const Profile profiles[] = {
        {"42 equal", Repeat(kClamp, 42)},
        {"16 equal (the exact top is reached)", Repeat(kClamp, 16)},
        {"two levels", TwoLevels(12, 12)},
        {"a copy's LLRs", kCopyLlrs},
    };
    constexpr uint64_t kDraws = 2'500'000;  // per profile
    constexpr size_t kBins = 4096;
    uint64_t state = 0x9e3779b97f4a7c15ull;
    const auto next = [&state]() {  // splitmix64
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    };
    for (const Profile& profile : profiles) {
        SCOPED_TRACE(profile.name);
        const auto& w = profile.weights;
        std::vector<std::array<double, 256>> tables((w.size() + 7) / 8);
        for (size_t g = 0; g < tables.size(); ++g) {
            for (unsigned byte = 0; byte < 256; ++byte) {
                double s = 0;
                for (size_t i = 0; i < 8 && 8 * g + i < w.size(); ++i) {
                    s += (byte >> i & 1) != 0 ? w[8 * g + i] : -w[8 * g + i];
                }
                tables[g][byte] = s;
            }
        }
        const AgreementTail tail(w);
        const double top = tail.maximum();
        std::vector<uint64_t> bins(kBins + 1, 0);
        for (uint64_t draw = 0; draw < kDraws; ++draw) {
            double s = 0;
            uint64_t bits = 0;
            for (size_t g = 0; g < tables.size(); ++g) {
                if (g % 8 == 0) {
                    bits = next();
                }
                s += tables[g][bits >> (8 * (g % 8)) & 255];
            }
            const auto bin =
                static_cast<size_t>(std::clamp((s + top) / (2 * top) * kBins, 0.0, double{kBins}));
            ++bins[bin];
        }
        // A score in bin j or above is at least the bin's lower edge, less
        // rounding; the true tail lies at or below the bound, so the count
        // may pass M * bound only by sampling noise.
        uint64_t tailCount = 0;
        bool sampledFarOut = false;
        for (size_t j = kBins + 1; j-- > 0;) {
            tailCount += bins[j];
            const double edge = -top + 2 * top * static_cast<double>(j) / kBins - 1e-9 * top;
            const double expected = static_cast<double>(kDraws) * std::exp(tail.logTail(edge));
            ASSERT_LE(static_cast<double>(tailCount), expected + 6 * std::sqrt(expected) + 6)
                << "score " << edge << ": " << tailCount << " of " << kDraws;
            sampledFarOut = sampledFarOut || (tailCount >= 50 && edge > 0.3 * top);
        }
        EXPECT_TRUE(sampledFarOut) << "the draws reach into the tail";
    }
}

TEST(Identification, NamesACleanCopyAmongAMillionFromFortyTwoSegments)
{
    // Every payload segment read at the clamp: the session's sequence, the
    // copy's fewest segments that name it among 10^6 at eps = 1e-6 are
    // log2(N / eps) ~ 40.
    const SessionSequence sequence(TestKey());
    const auto indices = PayloadSegments(1);
    for (const size_t count : {39u, 40u, 42u}) {
        SCOPED_TRACE(count);
        std::vector<SegmentEvidence> evidence;
        for (size_t k = 0; k < count; ++k) {
            evidence.push_back({indices[k], sequence.bit("271828", indices[k]) != 0 ? kClamp : -kClamp});
        }
        const AgreementTail tail(Repeat(kClamp, count));
        EXPECT_EQ(tail.threshold(1000000, 1e-6) < tail.maximum(), count >= 40);
        if (count != 42) {
            continue;
        }
        const auto result = Identification(sequence, IdentificationSettings{})
                                .identify(evidence, CandidateSet::fromRange(0, 999999));
        ASSERT_EQ(Names(result), std::vector<std::string>{"271828"});
        EXPECT_DOUBLE_EQ(result.accused[0].score, 42 * kClamp);
        EXPECT_NEAR(result.accused[0].log10PValue, 6 - 42 * std::log10(2.0), 1e-9);
        EXPECT_LT(result.threshold, 42 * kClamp);
    }
    // Too few to meet eps even when all match: nobody, whatever the score.
    std::vector<SegmentEvidence> evidence;
    for (size_t k = 0; k < 20; ++k) {
        evidence.push_back({indices[k], sequence.bit("5", indices[k]) != 0 ? kClamp : -kClamp});
    }
    const auto result = Identification(sequence, IdentificationSettings{})
                            .identify(evidence, CandidateSet::fromRange(0, 9999));
    EXPECT_TRUE(result.accused.empty());
    EXPECT_EQ(result.threshold, 20 * kClamp);
    ASSERT_FALSE(result.best.empty());
    EXPECT_EQ(result.best[0].session, "5");
    EXPECT_NEAR(result.best[0].log10PValue, 4 - 20 * std::log10(2.0), 1e-9);
}

// The symmetric score of the biased code, written out plainly.
double SymmetricScore(const quor::BiasedSessionSequence& sequence, const std::string& id,
                      const std::vector<SegmentEvidence>& evidence)
{
    double score = 0;
    for (const SegmentEvidence& segment : evidence) {
        const double p = sequence.bias(segment.index);
        const int y = segment.llr > 0 ? 1 : 0;
        const int x = sequence.bit(id, segment.index);
        const double agree = y == 1 ? std::sqrt((1 - p) / p) : std::sqrt(p / (1 - p));
        const double differ = y == 1 ? std::sqrt(p / (1 - p)) : std::sqrt((1 - p) / p);
        score += std::tanh(std::fabs(segment.llr) / 2) * (x == y ? agree : -differ);
    }
    return score;
}

TEST(SymmetricScore, MatchesAPlainReferenceOnEveryCandidate)
{
    const quor::BiasedSessionSequence sequence(TestKey(), 4);
    // 40 segments across three 16-segment blocks, some weak, some symbol 0.
    std::vector<SegmentEvidence> evidence;
    for (uint64_t k = 0; k < 40; ++k) {
        const double strength = k % 5 == 0 ? 0.7 : kClamp;
        evidence.push_back({30 + k, sequence.bit("7", 30 + k) != 0 ? strength : -strength});
    }
    IdentificationSettings settings;
    settings.top = 300;
    settings.threads = 3;
    const auto result =
        Identification(sequence, settings).identify(evidence, CandidateSet::fromRange(0, 299));
    ASSERT_EQ(result.best.size(), 300u);
    for (const auto& candidate : result.best) {
        EXPECT_NEAR(candidate.score, SymmetricScore(sequence, candidate.session, evidence), 1e-9)
            << candidate.session;
    }
    EXPECT_EQ(result.best[0].session, "7");
    EXPECT_EQ(result.segments, 40u);
}

TEST(SymmetricScore, BoundHoldsTheExactTailOfSmallCases)
{
    // Every bit vector of 12 segments, with its probability under the
    // biases: the exact tail of an innocent score against the bound.
    const quor::BiasedSessionSequence sequence(TestKey(), 2);
    for (const uint64_t first : {0u, 500u, 9000u}) {
        SCOPED_TRACE(first);
        constexpr size_t kSegments = 12;
        std::vector<double> bias, ifOne, ifZero;
        std::vector<ScoreTail::Term> terms;
        for (size_t i = 0; i < kSegments; ++i) {
            const double p = sequence.bias(first + i);
            const int y = (first + i) % 3 == 0 ? 0 : 1;
            const double a = std::sqrt((1 - p) / p);
            const double b = std::sqrt(p / (1 - p));
            bias.push_back(p);
            ifOne.push_back(y == 1 ? a : -a);
            ifZero.push_back(y == 1 ? -b : b);
            terms.push_back(y == 1 ? ScoreTail::Term{a, -b, p} : ScoreTail::Term{b, -a, 1 - p});
        }
        std::vector<std::pair<double, double>> outcomes;  // score, probability
        for (uint32_t bits = 0; bits < (1u << kSegments); ++bits) {
            double score = 0;
            double chance = 1;
            for (size_t i = 0; i < kSegments; ++i) {
                const bool one = (bits >> i & 1) != 0;
                score += one ? ifOne[i] : ifZero[i];
                chance *= one ? bias[i] : 1 - bias[i];
            }
            outcomes.emplace_back(score, chance);
        }
        std::sort(outcomes.begin(), outcomes.end());
        const ScoreTail tail(terms);
        EXPECT_NEAR(tail.mean(), 0, 1e-12);
        double above = 0;
        for (size_t k = outcomes.size(); k-- > 0;) {
            above += outcomes[k].second;
            const double t = outcomes[k].first - 1e-9;
            EXPECT_LE(std::log(above), tail.logTail(t) + 1e-9 * std::fabs(std::log(above)) + 1e-12)
                << "score " << t;
        }
        EXPECT_NEAR(tail.logTail(tail.maximum()), std::log(outcomes.back().second), 1e-9);
    }
}

TEST(SymmetricScore, EmpiricalTailOfInnocentScoresNeverExceedsTheBound)
{
    // Innocent sessions drawn as the session function makes them (bit 1
    // when a uniform 16-bit value is below P_N), scored by the terms
    // identify() uses: over ten million draws the share at or above any
    // score stays under the bound, but for sampling noise, far into the
    // tail. The readings are one colluder's bits over a cycle of 112
    // payload segments (clean, or with mixtures and weak readings) and a
    // short clean copy of a code for two.
    struct Case {
        const char* name;
        int colluders;
        size_t segments;
        bool mixed;  // every fifth segment a mixture (no evidence), every seventh weak
    };
    const Case cases[] = {
        {"112 clean, c = 3", 3, 112, false},
        {"112 with mixtures and weak readings, c = 3", 3, 112, true},
        {"40 clean, c = 2", 2, 40, false},
    };
    constexpr uint64_t kDraws = 3'400'000;  // per case
    constexpr size_t kChecks = 400;
    uint64_t state = 0x243f6a8885a308d3ull;
    const auto next = [&state]() {  // splitmix64
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const quor::BiasedSessionSequence sequence(TestKey(), c.colluders);
        const auto indices = PayloadSegments(1);
        std::vector<SegmentEvidence> evidence;
        for (size_t k = 0; k < c.segments; ++k) {
            const double strength = c.mixed && k % 7 == 3 ? 1.5 : kClamp;
            const double llr = c.mixed && k % 5 == 1 ? 0.0 : strength;
            evidence.push_back({indices[k], sequence.bit("1867", indices[k]) != 0 ? llr : -llr});
        }
        const Identification identification(sequence, IdentificationSettings{});
        const auto terms = identification.terms(evidence);
        const ScoreTail tail = Identification::tailOf(terms);
        // Drawn a group of 8 segments at a time: each group's 256 bit
        // patterns with their chances under the biases and their partial
        // scores, sampled by Walker's alias method (one uniform column,
        // then the column's own pattern or its alias), so that ten million
        // draws take about a second.
        struct Group {
            std::array<double, 256> score{};
            std::array<double, 256> accept{};
            std::array<uint8_t, 256> alias{};
        };
        std::vector<Group> groups((terms.size() + 7) / 8);
        for (size_t g = 0; g < groups.size(); ++g) {
            std::array<double, 256> scaled{};
            for (unsigned pattern = 0; pattern < 256; ++pattern) {
                double chance = 1;
                for (size_t i = 0; i < 8; ++i) {
                    if (8 * g + i >= terms.size()) {
                        chance *= (pattern >> i & 1) != 0 ? 0 : 1;  // a missing term is always low
                        continue;
                    }
                    const quor::ScoringTerm& term = terms[8 * g + i];
                    const bool one = (pattern >> i & 1) != 0;
                    groups[g].score[pattern] += one ? term.ifOne : term.ifZero;
                    chance *= one ? term.level / 65536.0 : 1 - term.level / 65536.0;
                }
                scaled[pattern] = 256 * chance;
            }
            std::vector<unsigned> small, large;
            for (unsigned k = 0; k < 256; ++k) {
                (scaled[k] < 1 ? small : large).push_back(k);
            }
            while (!small.empty() && !large.empty()) {
                const unsigned s = small.back();
                const unsigned l = large.back();
                small.pop_back();
                groups[g].accept[s] = scaled[s];
                groups[g].alias[s] = static_cast<uint8_t>(l);
                scaled[l] -= 1 - scaled[s];
                if (scaled[l] < 1) {
                    large.pop_back();
                    small.push_back(l);
                }
            }
            for (const unsigned k : small) {
                groups[g].accept[k] = 1;
            }
            for (const unsigned k : large) {
                groups[g].accept[k] = 1;
            }
        }
        // Counted in bins from the mean up to where the bound expects a
        // hundredth of a draw (the last bin takes everything above).
        const double from = tail.mean();
        const double to = tail.threshold(100 * kDraws, 1.0);
        std::vector<uint64_t> bins(kChecks + 1, 0);
        for (uint64_t draw = 0; draw < kDraws; ++draw) {
            double score = 0;
            for (const Group& group : groups) {
                const uint64_t r = next();
                const auto column = static_cast<unsigned>(r & 255);
                const double u = static_cast<double>(r >> 11) * 0x1p-53;
                score += group.score[u < group.accept[column] ? column : group.alias[column]];
            }
            if (score >= from) {
                ++bins[static_cast<size_t>(
                    std::min((score - from) / (to - from) * kChecks, double{kChecks}))];
            }
        }
        // A score in bin j or above is at least the bin's lower edge, less
        // rounding.
        uint64_t above = 0;
        bool sampledFarOut = false;
        for (size_t j = kChecks + 1; j-- > 0;) {
            above += bins[j];
            const double edge = from + (to - from) * static_cast<double>(j) / kChecks - 1e-9 * tail.maximum();
            const auto count = static_cast<double>(above);
            const double expected = static_cast<double>(kDraws) * std::exp(tail.logTail(edge));
            ASSERT_LE(count, expected + 6 * std::sqrt(expected) + 6)
                << "score " << edge << " of " << tail.maximum();
            sampledFarOut = sampledFarOut || (count >= 50 && expected <= 1e-3 * kDraws);
        }
        EXPECT_TRUE(sampledFarOut) << "the draws reach into the tail";
    }
}

// A copy cut from the fourth to sixth cycles of the film reads as if from the first:
// its sync places it modulo the cycle. Scored as given it names nobody; the
// placement search finds the cycle, names the session there and prices the
// placements it tried into the threshold and the p-value. Both codes.
TEST(Identification, PlacementSearchNamesACopyFromALaterCycle)
{
    constexpr uint64_t kCycle = 130;
    constexpr uint64_t kTrueCycle = 3;
    const SessionSequence sequence(TestKey());
    const quor::BiasedSessionSequence biased(TestKey(), 4);
    const std::string session = "417";
    for (const bool isBiased : {false, true}) {
        SCOPED_TRACE(isBiased ? "biased code" : "unbiased code");
        std::vector<SegmentEvidence> evidence;
        std::vector<double> weights;
        for (const uint64_t index : PayloadSegments(3)) {
            const uint64_t absolute = index + kTrueCycle * kCycle;
            const int bit = isBiased ? biased.bit(session, absolute) : sequence.bit(session, absolute);
            const double strength = kLlr * (0.5 + static_cast<double>(index % 7) / 6.0);
            evidence.push_back({index, bit != 0 ? strength : -strength});
            weights.push_back(strength);
        }
        const auto identify = [&](const Placements& placements) {
            return isBiased ? Identification(biased, IdentificationSettings{})
                                  .identify(evidence, CandidateSet::fromRange(0, 999), placements)
                            : Identification(sequence, IdentificationSettings{})
                                  .identify(evidence, CandidateSet::fromRange(0, 999), placements);
        };

        const IdentificationResult asGiven = identify(Placements{});
        EXPECT_TRUE(asGiven.accused.empty());
        EXPECT_EQ(asGiven.placements, 1u);

        const IdentificationResult searched = identify(Placements{6, kCycle});
        EXPECT_EQ(searched.placements, 6u);
        ASSERT_EQ(Names(searched), std::vector<std::string>{session})
            << searched.best[0].session << " " << searched.best[0].score << " at "
            << searched.best[0].placement << " threshold " << searched.threshold;
        EXPECT_EQ(searched.accused[0].placement, kTrueCycle);
        EXPECT_EQ(searched.accused[0].firstSegment, 20 + kTrueCycle * kCycle);
        EXPECT_LE(searched.accused[0].log10PValue, std::log10(1e-6));
        // The threshold and the p-value are those of the placement named,
        // its own terms counted over 1000 x 6.
        std::vector<SegmentEvidence> placed = evidence;
        for (SegmentEvidence& segment : placed) {
            segment.index += kTrueCycle * kCycle;
        }
        const ScoreTail tail =
            isBiased
                ? Identification::tailOf(Identification(biased, IdentificationSettings{}).terms(placed))
                : Identification::tailOf(Identification(sequence, IdentificationSettings{}).terms(placed));
        const double logCount = std::log(1000.0 * 6);
        EXPECT_EQ(searched.threshold, tail.thresholdOfLog(logCount, 1e-6));
        EXPECT_EQ(searched.accused[0].threshold, searched.threshold);
        EXPECT_GT(searched.threshold, tail.threshold(1000, 1e-6));
        EXPECT_NEAR(searched.accused[0].log10PValue,
                    tail.log10PValueOfLog(searched.accused[0].score, logCount), 1e-9);
        EXPECT_LE(searched.lowestThreshold, searched.threshold);
        EXPECT_GE(searched.highestThreshold, searched.threshold);
        if (!isBiased) {
            // Every placement has the same tail, the agreement tail of the
            // weights: one threshold.
            const AgreementTail agreement(weights);
            EXPECT_DOUBLE_EQ(searched.threshold, agreement.thresholdOfLog(logCount, 1e-6));
            EXPECT_EQ(searched.lowestThreshold, searched.highestThreshold);
            EXPECT_NEAR(asGiven.threshold, agreement.threshold(1000, 1e-6), 1e-9);
        }
    }
}

// The placements actually tried: none without a step, and none whose
// indices would run past the largest a uint64_t holds.
TEST(Identification, PlacementsAreCountedAsTried)
{
    const SessionSequence sequence(TestKey());
    const std::vector<SegmentEvidence> evidence = Reading(sequence, {"7"}, 1);
    const uint64_t last = evidence.back().index;
    struct Row {
        Placements placements;
        uint64_t tried;
    };
    const Row rows[] = {
        {{6, 0}, 1},
        {{0, 130}, 1},
        {{1, 130}, 1},
        {{44, 130}, 44},
        {{5, (UINT64_MAX - last) / 2}, 3},
        {{UINT64_MAX, UINT64_MAX}, 1},
    };
    for (const Row& row : rows) {
        const IdentificationResult result =
            Identification(sequence, IdentificationSettings{})
                .identify(evidence, CandidateSet::fromRange(0, 9), row.placements);
        EXPECT_EQ(result.placements, row.tried) << row.placements.count << " x " << row.placements.step;
        ASSERT_EQ(Names(result), std::vector<std::string>{"7"});
        EXPECT_EQ(result.accused[0].placement, 0u);
    }
}

// Two results alike to the bit: the same thresholds, the same accused and
// best with the same scores, placements, thresholds and p-values.
void ExpectSameResult(const IdentificationResult& packed, const IdentificationResult& plain)
{
    EXPECT_EQ(packed.sessionFunction, plain.sessionFunction);
    EXPECT_EQ(packed.placements, plain.placements);
    EXPECT_EQ(packed.segments, plain.segments);
    EXPECT_EQ(packed.sumSquares, plain.sumSquares);
    EXPECT_EQ(packed.threshold, plain.threshold);
    EXPECT_EQ(packed.lowestThreshold, plain.lowestThreshold);
    EXPECT_EQ(packed.highestThreshold, plain.highestThreshold);
    const auto same = [](const std::vector<quor::CandidateScore>& a,
                         const std::vector<quor::CandidateScore>& b) {
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].session, b[i].session) << i;
            EXPECT_EQ(a[i].score, b[i].score) << i;
            EXPECT_EQ(a[i].placement, b[i].placement) << i;
            EXPECT_EQ(a[i].firstSegment, b[i].firstSegment) << i;
            EXPECT_EQ(a[i].log10PValue, b[i].log10PValue) << i;
            EXPECT_EQ(a[i].threshold, b[i].threshold) << i;
        }
    };
    same(packed.accused, plain.accused);
    same(packed.best, plain.best);
}

// The settings both scorings are compared with.
IdentificationSettings CompareSettings(double eps)
{
    IdentificationSettings settings;
    settings.eps = eps;
    settings.threads = 3;
    settings.top = 7;
    return settings;
}

// The packed scoring of candidates 0 .. candidates - 1, checked alike to
// the plain one.
IdentificationResult PackedLikePlain(const Identification& identification, uint64_t candidates,
                                     const std::vector<SegmentEvidence>& evidence,
                                     const Placements& placements)
{
    const CandidateSet set = CandidateSet::fromRange(0, candidates - 1);
    const IdentificationResult plain = identification.identify(evidence, set, placements);
    const IdentificationResult packed = identification.identifyPacked(evidence, set, placements);
    ExpectSameResult(packed, plain);
    return packed;
}

// The packed scoring of many placements gives what the plain one gives, to
// the bit: the same threshold, the same accused and best with the same
// scores, placements and p-values. Evidence of the true session at some
// shift (with gaps, zero and wrong readings, across HMAC blocks), of a
// session that is not a candidate, at the cycle's step and at one
// placement.
TEST(Identification, PackedScoringMatchesThePlainScore)
{
    const SessionSequence sequence(TestKey());
    struct Row {
        const char* name;
        const char* session;  // whose bits the evidence holds
        uint64_t first;       // the evidence's first index as given
        uint64_t shift;       // where that session's bits are read from
        int segments;
        Placements placements;
        double eps;
        uint64_t candidates;
        double scale = 1;  // of the readings' strengths
    };
    const Row rows[] = {
        {"true session at shift 137 of 300", "150", 0, 137, 90, {300, 1}, 1e-6, 200},
        {"weak readings of another session", "stranger", 0, 5000, 151, {2000, 1}, 1e-6, 60, 0.1},
        {"weak readings of the true session", "21", 0, 444, 151, {2000, 1}, 1e-6, 60, 0.25},
        {"a pattern too long for byte sums", "9", 3, 5, 4300, {12, 1}, 1e-6, 20},
        {"an outsider, eps 1000: innocents above the threshold", "outsider", 0, 0, 30, {500, 1}, 1e3, 300},
        {"200 segments from index 250, across blocks", "33", 250, 611, 200, {1000, 1}, 1e-6, 100},
        {"cycle placements", "52", 20, 3 * 130, 60, {6, 130}, 1e-6, 100},
        {"one placement", "52", 20, 0, 60, {1, 0}, 1e-6, 100},
        {"past what a uint64_t holds", "7", 10, 10, 20, {5, UINT64_MAX / 3}, 1e-3, 50},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<SegmentEvidence> evidence;
        for (int k = 0; k < row.segments; ++k) {
            if (k % 11 == 5) {
                continue;  // a gap: a segment not read
            }
            const uint64_t index = row.first + static_cast<uint64_t>(k);
            const int bit = sequence.bit(row.session, index + row.shift);
            double strength = row.scale * kClamp * (0.3 + static_cast<double>(k % 7) / 9.0);
            if (k % 13 == 3) {
                strength = 0;  // a mixture: no evidence
            }
            const bool wrong = k % 17 == 8;
            evidence.push_back({index, (bit != 0) != wrong ? strength : -strength});
        }
        const Identification identification(sequence, CompareSettings(row.eps));
        const IdentificationResult packed =
            PackedLikePlain(identification, row.candidates, evidence, row.placements);
        if (std::string(row.session) != "outsider" &&
            row.shift % std::max<uint64_t>(row.placements.step, 1) == 0 &&
            row.shift / std::max<uint64_t>(row.placements.step, 1) < row.placements.count) {
            ASSERT_FALSE(packed.accused.empty())
                << packed.best[0].session << " " << packed.best[0].score << " at " << packed.best[0].placement
                << ", threshold " << packed.threshold;
            EXPECT_EQ(packed.accused[0].session, row.session);
            EXPECT_EQ(packed.accused[0].firstSegment, evidence.front().index + row.shift);
        }
        if (std::string(row.session) == "outsider") {
            EXPECT_FALSE(packed.accused.empty()) << "the case should exercise the accused";
        }
    }
}

// The same for the biased code, whose every placement has terms, a tail and
// a threshold of its own (the levels at its indices): random readings of
// one session's bits at some shift, with gaps, wrong and zero readings, at
// every segment offset, starting inside a 16-segment digest and crossing
// many; weak readings only (tanh(|L| / 2) small, the screen loose); no
// reading of any candidate (innocents above the threshold at eps 1000);
// cycle placements; one placement; and a reading that is all zeros. The
// biased code needs several hundred clear segments to name one session.
TEST(Identification, PackedBiasedScoringMatchesThePlainScore)
{
    const quor::BiasedSessionSequence sequence(TestKey(), 4);
    struct Row {
        const char* name;
        const char* session;  // whose bits the evidence holds
        uint64_t first;       // the evidence's first index as given
        uint64_t shift;       // where that session's bits are read from
        int segments;
        Placements placements;
        double eps;
        uint64_t candidates;
        double strength;            // the largest |L|; 0: no evidence at all
        bool named;                 // enough clear readings to name the session
        bool belowHighest = false;  // named below the highest placement's threshold
    };
    const Row rows[] = {
        {"true session at shift 37 of 60", "45", 0, 37, 450, {60, 1}, 1e-6, 50, 40, true},
        {"from inside a digest across many", "33", 7, 601, 41, {700, 1}, 1e-3, 40, 40, false},
        {"weak readings", "15", 3, 20, 120, {100, 1}, 1e-3, 40, 0.6, false},
        {"an outsider, eps 1000", "outsider", 0, 0, 30, {200, 1}, 1e3, 50, 40, false},
        {"cycle placements", "42", 20, 3 * 130, 450, {6, 130}, 1e-6, 50, 40, true},
        {"one placement", "42", 20, 0, 60, {1, 0}, 1e-6, 50, 40, false},
        {"no evidence", "42", 20, 0, 60, {50, 1}, 1e-6, 50, 0, false},
        {"named at its own placement's threshold", "37", 0, 200, 250, {400, 1}, 1e-6, 50, 40, true, true},
    };
    std::mt19937_64 random(20261219);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<SegmentEvidence> evidence;
        for (int k = 0; k < row.segments; ++k) {
            if (random() % 9 == 0) {
                continue;  // a gap: a segment not read
            }
            const uint64_t index = row.first + static_cast<uint64_t>(k);
            const int bit = sequence.bit(row.session, index + row.shift);
            double strength = row.strength * std::uniform_real_distribution<double>(0.05, 1.0)(random);
            if (random() % 11 == 0) {
                strength = 0;  // a mixture: no evidence
            }
            const bool wrong = random() % 13 == 0;
            evidence.push_back({index, (bit != 0) != wrong ? strength : -strength});
        }
        const Identification identification(sequence, CompareSettings(row.eps));
        const IdentificationResult packed =
            PackedLikePlain(identification, row.candidates, evidence, row.placements);
        EXPECT_EQ(packed.sessionFunction, 2);
        if (row.named) {
            ASSERT_FALSE(packed.accused.empty())
                << packed.best[0].session << " " << packed.best[0].score << " at " << packed.best[0].placement
                << ", threshold " << packed.threshold;
            EXPECT_EQ(packed.accused[0].session, row.session);
            EXPECT_EQ(packed.accused[0].firstSegment, evidence.front().index + row.shift);
        }
        if (std::string(row.session) == "outsider") {
            EXPECT_FALSE(packed.accused.empty()) << "the case should exercise the accused";
        }
        if (row.belowHighest) {
            // Named at its own placement's threshold, below the highest
            // (which would name nobody).
            ASSERT_FALSE(packed.accused.empty());
            EXPECT_LT(packed.accused[0].score, packed.highestThreshold);
        }
        if (!packed.best.empty()) {
            // The threshold is the reported placement's own, N x P counted.
            const quor::CandidateScore& reported =
                packed.accused.empty() ? packed.best[0] : packed.accused[0];
            std::vector<SegmentEvidence> placed = evidence;
            for (SegmentEvidence& segment : placed) {
                segment.index += reported.placement * row.placements.step;
            }
            const double own = Identification::tailOf(identification.terms(placed))
                                   .thresholdOfLog(std::log(static_cast<double>(row.candidates)) +
                                                       std::log(static_cast<double>(packed.placements)),
                                                   row.eps);
            EXPECT_EQ(packed.threshold, own);
            EXPECT_EQ(reported.threshold, own);
            if (packed.placements >= 100 && row.strength > 0) {
                EXPECT_LT(packed.lowestThreshold, packed.highestThreshold);
            }
        }
    }
}

// The bound holds over the placements: innocent sessions scored at many
// placements of evidence they have nothing to do with are accused in at
// most about eps of the trials (without counting the placements, the best
// of 50 looks far less innocent).
TEST(Identification, InnocentsOverManyPlacementsStayWithinEps)
{
    const SessionSequence sequence(TestKey());
    constexpr double kEps = 0.2;
    constexpr int kTrials = 200;
    int withPlacements = 0;
    int withOffsets = 0;
    int withoutCounting = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
        // The reading of a session that is not a candidate, 24 segments.
        std::vector<SegmentEvidence> evidence;
        const std::string other = "outsider-" + std::to_string(trial);
        for (uint64_t k = 0; k < 24; ++k) {
            const uint64_t index = 20 + k;
            const double strength = 1.0 + static_cast<double>(k % 5) / 4.0;
            evidence.push_back({index, sequence.bit(other, index) != 0 ? strength : -strength});
        }
        IdentificationSettings settings;
        settings.eps = kEps;
        settings.threads = 1;
        const IdentificationResult result =
            Identification(sequence, settings)
                .identify(evidence, CandidateSet::fromRange(0, 19), Placements{50, 130});
        withPlacements += result.accused.empty() ? 0 : 1;
        // Every segment offset, scored packed: the bound counts them too.
        withOffsets += Identification(sequence, settings)
                               .identifyPacked(evidence, CandidateSet::fromRange(0, 19), Placements{50, 1})
                               .accused.empty()
                           ? 0
                           : 1;
        const AgreementTail tail([&] {
            std::vector<double> weights;
            for (const SegmentEvidence& segment : evidence) {
                weights.push_back(segment.llr);
            }
            return weights;
        }());
        withoutCounting += !result.best.empty() && result.best[0].score > tail.threshold(20, kEps) ? 1 : 0;
    }
    EXPECT_LE(withPlacements, kTrials * kEps);
    EXPECT_LE(withOffsets, kTrials * kEps);
    EXPECT_GT(withoutCounting, withPlacements);
}

// The same under the biased code, whose placements each have a threshold
// of their own: an innocent session is accused at its best placement by
// p-value in at most about eps of the trials, and the threshold of that
// placement counted over the candidates alone would accuse far more.
TEST(Identification, InnocentsOverManyPlacementsStayWithinEpsUnderTheBiasedCode)
{
    const quor::BiasedSessionSequence sequence(TestKey(), 4);
    constexpr double kEps = 0.2;
    constexpr int kTrials = 200;
    constexpr uint64_t kSessions = 20;
    int accused = 0;
    int withoutCounting = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
        std::vector<SegmentEvidence> evidence;
        const std::string other = "outsider-" + std::to_string(trial);
        for (uint64_t k = 0; k < 40; ++k) {
            const uint64_t index = 20 + k;
            const double strength = 1.0 + static_cast<double>(k % 5);
            evidence.push_back({index, sequence.bit(other, index) != 0 ? strength : -strength});
        }
        IdentificationSettings settings;
        settings.eps = kEps;
        settings.threads = 1;
        const Identification identification(sequence, settings);
        const IdentificationResult result = identification.identifyPacked(
            evidence, CandidateSet::fromRange(0, kSessions - 1), Placements{50, 1});
        accused += result.accused.empty() ? 0 : 1;
        ASSERT_FALSE(result.best.empty());
        std::vector<SegmentEvidence> placed = evidence;
        for (SegmentEvidence& segment : placed) {
            segment.index += result.best[0].placement;
        }
        const double alone = Identification::tailOf(identification.terms(placed)).threshold(kSessions, kEps);
        withoutCounting += result.best[0].score > alone ? 1 : 0;
    }
    EXPECT_LE(accused, kTrials * kEps);
    EXPECT_GT(withoutCounting, 2 * accused + 10) << accused;
}

}  // namespace
