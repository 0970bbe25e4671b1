// Naming sessions from simulated per-segment evidence: a true session among
// many candidates, a two-session splice, readings that must name nobody, and
// the false-positive bound itself.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "markwel/Identification.h"
#include "markwel/SessionSequence.h"

namespace {

using quor::CandidateSet;
using quor::Identification;
using quor::IdentificationResult;
using quor::IdentificationSettings;
using quor::SegmentEvidence;
using quor::SessionSequence;

constexpr double kLlr = 4.0;
constexpr uint64_t kCandidates = 10000;

SessionSequence::Key TestKey()
{
    SessionSequence::Key key{};
    EXPECT_TRUE(SessionSequence::parseKey("00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0", key));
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
std::vector<SegmentEvidence> Reading(const SessionSequence& sequence, const std::vector<std::string>& sessions,
                                     int cycles)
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
        const auto result =
            Identification(sequence, settings).identify(evidence, CandidateSet::fromRange(0, kCandidates - 1));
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
    const auto result = Identification(sequence, IdentificationSettings{})
                            .identify(evidence, CandidateSet::fromRange(0, 99));
    EXPECT_EQ(result.segments, 1u);
    EXPECT_TRUE(result.accused.empty());
}

TEST(Identification, PValueBoundIsMonotoneCappedAndMeetsEpsAtTheThreshold)
{
    const double sumSquares = 112 * kLlr * kLlr;
    double previous = 1;
    for (double score = -50; score <= 600; score += 25) {
        const double p = Identification::pValueBound(score, sumSquares, kCandidates);
        EXPECT_LE(p, 1.0) << score;
        EXPECT_LE(p, previous) << score;
        if (score <= 0) {
            EXPECT_EQ(p, 1.0);
        }
        previous = p;
    }
    EXPECT_EQ(Identification::pValueBound(10, 0, kCandidates), 1.0);
    EXPECT_EQ(Identification::pValueBound(10, sumSquares, 0), 1.0);
    for (const double eps : {1e-3, 1e-6, 1e-12}) {
        const double tau = Identification::threshold(sumSquares, kCandidates, eps);
        EXPECT_NEAR(std::log10(Identification::pValueBound(tau, sumSquares, kCandidates)), std::log10(eps), 1e-9);
    }
    // Far past underflow the logarithm still tells the size.
    EXPECT_LT(Identification::log10PValueBound(1e4, sumSquares, kCandidates), -1000);
}

}  // namespace
