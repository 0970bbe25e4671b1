// What a copy repeats in every frame (a still part of the picture, whose
// chance correlation with the patterns grows with the frames summed as the
// mark does) is taken out of the segments' evidence before they are
// decided: on per-frame evidence made to the schedule with such a part, at
// a strength that changes from segment to segment, segments without the
// mark read as standard normal and marked ones of either symbol alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "detect/internal/ReaderSchedule.h"
#include "markwel/Schedule.h"

namespace quor::reader {
namespace {

constexpr double kRate = 30.0;
constexpr double kThreshold = 4.0;

struct Plan {
    int64_t frames;
    double signal;  // the scheduled pattern's peak per frame, over unit noise
    double still;   // the still part's RMS per frame and feature
    uint32_t seed;
    int64_t unmarkedFrom = 1'000'000;  // segments from this one on hold no mark
};

// One record per frame from the schedule's start: unit noise, the still
// part (one fixed shape over all features, its strength 0.5 to 1.5 of
// `still`, changing per segment) and the mark on the scheduled pattern's
// aligned shift (payload segments a random symbol each, into `symbols`;
// -1 where unmarked).
std::vector<EvidenceRecord> Evidence(const Plan& plan, std::vector<int>& symbols)
{
    std::mt19937 generator(plan.seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::uniform_real_distribution<double> strength(0.5, 1.5);
    std::bernoulli_distribution bit(0.5);
    std::vector<double> shape(kFeatures);
    for (double& v : shape) {
        v = plan.still * noise(generator);
    }
    std::vector<double> gains;
    std::vector<EvidenceRecord> records(static_cast<size_t>(plan.frames));
    for (int64_t n = 0; n < plan.frames; ++n) {
        const int64_t segment = n / schedule::kSegmentFrames;
        if (static_cast<int64_t>(gains.size()) <= segment) {
            gains.push_back(strength(generator));
            const int pattern = ScheduledPattern(segment);
            const int symbol = pattern == 3 ? (bit(generator) ? 1 : 0) : pattern;
            symbols.push_back(segment < plan.unmarkedFrom ? symbol : -1);
        }
        EvidenceRecord& r = records[static_cast<size_t>(n)];
        r.time = r.start = r.end = static_cast<double>(n) / kRate;
        r.frames = 1;
        for (size_t i = 0; i < r.features.size(); ++i) {
            r.features[i] = static_cast<float>(noise(generator) + gains.back() * shape[i]);
        }
        const int pattern = symbols.back();
        if (pattern >= 0) {
            r.features[static_cast<size_t>(pattern * kShifts)] += static_cast<float>(plan.signal);
        }
    }
    return records;
}

// A copy of 150 segments (its lead-in, two preambles, which hold mostly
// symbol 0, and 112 payload segments) whose still part is about four times
// the noise of a segment, and whose pictures from segment 96 on hold no
// mark (another film's, behind the same still part): those payload
// segments read as standard normal and none is decided; the marked ones
// are all decided right, with the same margin for either symbol.
TEST(RepeatedEvidenceTest, StillPartIsTakenOutOfEverySegment)
{
    for (const uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::vector<int> symbols;
        const std::vector<EvidenceRecord> records = Evidence({9000, 1.2, 0.5, seed, 96}, symbols);
        ReadResult result;
        ReadSegments(records, kRate, 0.0, kThreshold, result);
        ASSERT_EQ(result.segments.size(), 112u);
        int wrong = 0;
        int decided = 0;
        int marked = 0;
        std::vector<double> unmarked;
        std::vector<double> margins[2];
        for (const SegmentReading& seg : result.segments) {
            const int symbol = symbols[static_cast<size_t>(seg.index)];
            wrong += seg.symbol >= 0 && seg.symbol != symbol;
            if (symbol < 0) {
                unmarked.push_back(seg.z);
                continue;
            }
            ++marked;
            decided += seg.symbol >= 0;
            margins[symbol].push_back(symbol == 1 ? seg.z : -seg.z);
        }
        double sum = 0.0;
        double squares = 0.0;
        for (const double z : unmarked) {
            sum += z;
            squares += z * z;
        }
        const double n = static_cast<double>(unmarked.size());
        const double mean = sum / n;
        const double sd = std::sqrt(std::max(0.0, squares / n - mean * mean));
        EXPECT_EQ(wrong, 0);
        EXPECT_LT(std::fabs(mean), 0.4);
        EXPECT_GT(sd, 0.7);
        EXPECT_LT(sd, 1.25);
        // 60 frames of 1.2 over the root of 60 of noise, less the other
        // pattern's nothing, over the root of 2: a margin of about 6.6 for
        // either symbol.
        EXPECT_GE(decided, marked - 3);
        for (std::vector<double>& m : margins) {
            std::nth_element(m.begin(), m.begin() + static_cast<ptrdiff_t>(m.size() / 2), m.end());
            EXPECT_NEAR(m[m.size() / 2], 6.6, 0.7);
        }
    }
}

// A copy of fewer segments keeps its evidence: its mark is too much of its
// mean.
TEST(RepeatedEvidenceTest, ShortCopyIsLeftAsItIs)
{
    std::vector<int> symbols;
    const std::vector<EvidenceRecord> records =
        Evidence({static_cast<int64_t>(kMinRepeatedSegments - 1) * 60, 1.2, 0.5, 3}, symbols);
    std::map<int64_t, SegmentSum> segments;
    for (const EvidenceRecord& r : records) {
        SegmentSum& s = segments[std::llround(r.time * kRate) / schedule::kSegmentFrames];
        s.frames += r.frames;
        for (size_t i = 0; i < r.features.size(); ++i) {
            s.features[i] += r.features[i];
        }
    }
    const std::map<int64_t, SegmentSum> before = segments;
    RemoveRepeatedEvidence(segments, true, kThreshold);
    ASSERT_EQ(segments.size(), before.size());
    for (const auto& [index, s] : segments) {
        EXPECT_EQ(s.features, before.at(index).features) << index;
    }
}

}  // namespace
}  // namespace quor::reader
