// The reader's alignment to the embedding schedule on per-frame evidence
// made to a known schedule position: the source frame rate and the offset
// for every usual rate, as copies carry their time stamps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "detect/internal/ReaderAlignment.h"
#include "detect/internal/ReaderSchedule.h"
#include "markwel/Schedule.h"

namespace quor::reader {
namespace {

struct CopyPlan {
    double rate;         // the source's frame rate
    int64_t firstFrame;  // the source frame the copy starts with
    int64_t frames;      // copy length
    double timeBase;     // time stamps are whole multiples of this (0 = exact)
    double signal;       // the scheduled pattern's peak per frame, over unit noise
    uint32_t seed;
    // Of every dropEvery source frames the last is missing (0 = none), and
    // the copy plays at copyRate (0 = the source's rate).
    int dropEvery = 0;
    double copyRate = 0;
    // Above 0: the copy shows the source at this speed (source seconds per
    // copy second), each copy frame the source frame of its time, at
    // copyRate (frames repeated or left out as the two rates ask).
    double speed = 0;
};

// One record per copy frame: unit noise everywhere, plus `signal` on the
// peak of the pattern the schedule puts on the frame (payload segments
// carry a random symbol each). The copy's time starts at 0.
std::vector<EvidenceRecord> Evidence(const CopyPlan& plan, std::vector<int>* symbols = nullptr)
{
    std::mt19937 generator(plan.seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::bernoulli_distribution bit(0.5);
    std::vector<int> payloadSymbol;
    std::vector<EvidenceRecord> records(static_cast<size_t>(plan.frames));
    for (int64_t i = 0; i < plan.frames; ++i) {
        const double copyRate = plan.copyRate > 0 ? plan.copyRate : plan.rate;
        const int64_t n =
            plan.firstFrame + (plan.speed > 0
                                   ? static_cast<int64_t>(std::floor(i * plan.speed * plan.rate / copyRate))
                               : plan.dropEvery > 0 ? i * plan.dropEvery / (plan.dropEvery - 1)
                                                    : i);
        EvidenceRecord& r = records[static_cast<size_t>(i)];
        double t = static_cast<double>(i) / copyRate;
        if (plan.timeBase > 0) {
            t = std::round(t / plan.timeBase) * plan.timeBase;
        }
        r.time = r.start = r.end = t;
        r.frames = 1;
        for (float& f : r.features) {
            f = noise(generator);
        }
        const int64_t segment = n / schedule::kSegmentFrames;
        int pattern = ScheduledPattern(segment);
        if (pattern == 3) {
            while (static_cast<int64_t>(payloadSymbol.size()) <= segment) {
                payloadSymbol.push_back(bit(generator) ? 1 : 0);
            }
            pattern = payloadSymbol[static_cast<size_t>(segment)];
        }
        if (symbols != nullptr) {
            symbols->resize(static_cast<size_t>(segment) + 1, -1);
            (*symbols)[static_cast<size_t>(segment)] = pattern;
        }
        if (pattern >= 0) {
            r.features[static_cast<size_t>(pattern * kShifts)] += static_cast<float>(plan.signal);
        }
    }
    return records;
}

// The copy's own rate, as the reader measures it from its first frames.
double OwnRate(const std::vector<EvidenceRecord>& records)
{
    std::vector<double> pts;
    for (size_t i = 0; i < static_cast<size_t>(kCopyRateFrames) && i < records.size(); ++i) {
        pts.push_back(records[i].time);
    }
    return CopyRate(pts);
}

// Every usual rate, copies from the start and from inside the schedule,
// short and long, with exact time stamps, the millisecond time stamps of
// Matroska and WebM, and MPEG-TS's 90 kHz clock: the rate found is the
// source's own and the offset is right to within a frame.
TEST(ReaderAlignmentTest, EveryUsualRateIsFoundExactlyWithItsOffset)
{
    struct Cut {
        const char* name;
        int64_t firstFrame;
        int64_t frames;
    };
    const Cut cuts[] = {
        {"short, from the start", 0, 2400},
        {"long, from the start", 0, 9000},
        {"from inside the first cycle", 7000, 3000},
    };
    const double timeBases[] = {0.0, 0.001, 1.0 / 90000.0};
    uint32_t seed = 1;
    for (const double rate : UsualFrameRates()) {
        for (const Cut& cut : cuts) {
            for (const double timeBase : timeBases) {
                SCOPED_TRACE(testing::Message()
                             << "rate " << rate << ", " << cut.name << ", time base " << timeBase);
                const CopyPlan plan{rate, cut.firstFrame, cut.frames, timeBase, 3.0, seed++};
                const std::vector<EvidenceRecord> records = Evidence(plan);
                const double copyRate = OwnRate(records);
                ReaderSettings settings;
                ReadResult result;
                AlignAndRead(records, settings, copyRate, result);
                ASSERT_TRUE(result.aligned) << result.reason;
                EXPECT_EQ(result.sourceFrameRate, rate);
                EXPECT_EQ(result.speed, 1.0);
                const double expected = static_cast<double>(cut.firstFrame) / rate;
                EXPECT_LT(std::fabs(result.offsetSeconds - expected) * rate, 1.0)
                    << "offset " << result.offsetSeconds << " s, expected " << expected << " s";
                EXPECT_FALSE(result.segments.empty());
                EXPECT_EQ(result.preambleMatched, result.preambleSegments);
            }
        }
    }
}

// Copies whose time line is not the schedule's at the source rate given nor
// at any speed within reach of it. A header of mostly 0s matches half of
// its segments at a wrong alignment as well; what refuses it is the other
// patterns it puts where the schedule has none.
TEST(ReaderAlignmentTest, AnAlignmentThatDoesNotExplainThePreambleIsRefused)
{
    struct Row {
        const char* name;
        CopyPlan plan;
        double givenRate;
    };
    const Row rows[] = {
        {"25 fps read at a given 29.97", {25.0, 0, 9000, 0.001, 3.0, 11}, 30000.0 / 1001.0},
        {"30 fps read at a given 25", {30.0, 0, 9000, 0.0, 3.0, 12}, 25.0},
        {"23.976 fps read at a given 50", {24000.0 / 1001.0, 0, 9000, 0.001, 3.0, 13}, 50.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<EvidenceRecord> records = Evidence(row.plan);
        const double copyRate = OwnRate(records);
        ReaderSettings settings;
        settings.sourceFrameRate = row.givenRate;
        ReadResult result;
        AlignAndRead(records, settings, copyRate, result);
        EXPECT_FALSE(result.aligned) << result.speed << " speed, " << result.preambleMatched << " of "
                                     << result.preambleSegments << " matched, " << result.preambleContradicted
                                     << " contradicted at " << result.sourceFrameRate;
        EXPECT_EQ(result.reason.rfind("not aligned: ", 0), 0u) << result.reason;
        EXPECT_NE(result.reason.find("nor does any speed"), std::string::npos) << result.reason;
        EXPECT_TRUE(result.segments.empty());
        printf("[ refused  ] %s: %s\n", row.name, result.reason.c_str());
    }
    // The same copy read at its own rate is aligned.
    ReaderSettings settings;
    settings.sourceFrameRate = 25.0;
    ReadResult result;
    AlignAndRead(Evidence(rows[0].plan), settings, 25.0, result);
    EXPECT_TRUE(result.aligned) << result.reason;
    EXPECT_EQ(result.preambleContradicted, 0);
}

// Copies without a sync, cut from inside a cycle's payload at every usual
// rate (one whose sync is only partly there as well): not aligned, but read
// when asked at the segment phase, the rate found and every segment's
// symbol right, indices counted from the copy's first segment. Not asked,
// nothing is read.
TEST(ReaderAlignmentTest, ACopyWithoutASyncIsReadAtItsSegmentPhase)
{
    struct Cut {
        const char* name;
        int64_t firstFrame;
        int64_t frames;
        double signal;
        double decided;  // share of the payload segments read right
    };
    // A signal of 0.8 a frame is a segment z of about 4.4: half of them
    // pass the threshold.
    const Cut cuts[] = {
        {"payload only, 40 frames into segment 21", 1300, 4000, 1.5, 0.95},
        {"payload only, weak", 1300, 4000, 0.8, 0.4},
        {"into the next sync, 30 frames of it", 2017, 5933, 1.5, 0.95},
    };
    uint32_t seed = 100;
    int takenForASync = 0;
    for (const double rate : UsualFrameRates()) {
        for (const Cut& cut : cuts) {
            SCOPED_TRACE(testing::Message() << "rate " << rate << ", " << cut.name);
            std::vector<int> symbols;
            const CopyPlan plan{rate, cut.firstFrame, cut.frames, 0.001, cut.signal, seed++};
            const std::vector<EvidenceRecord> records = Evidence(plan, &symbols);
            const double copyRate = OwnRate(records);
            ReaderSettings settings;
            ReadResult plain;
            AlignAndRead(records, settings, copyRate, plain);
            if (plain.aligned) {
                // The sync search may take a weak copy's payload for a
                // preamble: it is then read as aligned, as before.
                ++takenForASync;
                continue;
            }
            EXPECT_TRUE(plain.segments.empty());
            EXPECT_FALSE(plain.relativeIndices);

            settings.readWithoutSync = true;
            ReadResult result;
            AlignAndRead(records, settings, copyRate, result);
            EXPECT_FALSE(result.aligned);
            EXPECT_EQ(result.reason.rfind("not aligned: ", 0), 0u) << result.reason;
            ASSERT_TRUE(result.relativeIndices);
            EXPECT_EQ(result.sourceFrameRate, rate);
            EXPECT_FALSE(result.cycleAmbiguous);
            // The first frame in segment 0 at its own phase.
            const int64_t phase = cut.firstFrame % kReaderSegmentFrames;
            EXPECT_EQ(std::llround(result.offsetSeconds * rate), phase);
            const int64_t firstSegment = cut.firstFrame / kReaderSegmentFrames;
            int right = 0;
            int wrong = 0;
            for (const SegmentReading& segment : result.segments) {
                const int truth = symbols.at(static_cast<size_t>(segment.index + firstSegment));
                if (segment.symbol == -1 || truth > 1) {
                    continue;  // a segment at the edge, the sync
                }
                (segment.symbol == truth ? right : wrong) += 1;
            }
            EXPECT_EQ(wrong, 0);
            EXPECT_GE(right, cut.decided * static_cast<double>(cut.frames / kReaderSegmentFrames - 2));
        }
    }
    EXPECT_LE(takenForASync, 1);
}

// Copies played faster or slower than the source: frames dropped and the
// rest played on evenly spaced, slowed down and resampled, sped up. The
// speed scan finds the source frames per copy second (the source's rate
// times the speed) and the offset, and every payload segment is placed
// where it belongs; the source rate named is the usual one nearest the
// copy's own within reach of the rate found.
TEST(ReaderAlignmentTest, ACopyPlayedFasterOrSlowerIsFoundByItsSpeed)
{
    const double film = 24000.0 / 1001.0;
    struct Row {
        const char* name;
        CopyPlan plan;
        double framesPerSecond;  // source frames per copy second
        double sourceRate;       // the rate named
    };
    const Row rows[] = {
        {"23.976, every 10th frame dropped, played on at 23.976",
         {film, 0, 8100, 0.001, 3.0, 21, 10, film},
         film * 10 / 9,
         film},
        {"23.976, every 10th frame dropped, played at 26.64",
         {film, 0, 8100, 0.001, 3.0, 22, 10, 26.64},
         26.64 * 10 / 9,
         30000.0 / 1001.0},
        {"30, slowed by 8%, resampled to 30", {30.0, 0, 9000, 0.0, 3.0, 23, 0, 30.0, 0.92}, 27.6, 30.0},
        {"25, 12% fast, from inside the cycle",
         {25.0, 3000, 13000, 1.0 / 90000, 3.0, 24, 0, 25.0, 1.12},
         28.0,
         25.0},
        {"60, 5% slow", {60.0, 0, 16000, 0.001, 3.0, 25, 0, 60.0, 0.95}, 57.0, 60.0},
        // One preamble: at speed 1 an offset that puts the preamble's middle
        // in place explains all of it, and the speed is pinned by the
        // payload's segment boundaries alone.
        {"30, 4% slow, one preamble", {30.0, 0, 3000, 0.0, 3.0, 26, 0, 30.0, 0.96}, 28.8, 30.0},
        {"30, 5% fast, one preamble", {30.0, 0, 3000, 0.001, 3.0, 27, 0, 30.0, 1.05}, 31.5, 30.0},
        {"30, 8% slow, one preamble", {30.0, 0, 3000, 0.0, 3.0, 28, 0, 30.0, 0.92}, 27.6, 30.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<int> symbols;
        const std::vector<EvidenceRecord> records = Evidence(row.plan, &symbols);
        const double copyRate = OwnRate(records);
        ReaderSettings settings;
        ReadResult result;
        AlignAndRead(records, settings, copyRate, result);
        ASSERT_TRUE(result.aligned) << result.reason;
        // No payload segment decided for the other symbol.
        int wrong = 0;
        for (const SegmentReading& segment : result.segments) {
            const auto index = static_cast<size_t>(segment.index);
            if ((segment.symbol == 0 || segment.symbol == 1) && index < symbols.size() &&
                segment.symbol != symbols[index]) {
                ++wrong;
            }
        }
        EXPECT_EQ(wrong, 0);
        printf("[ speed    ] %s: %.3f fps at speed %.5f, offset %.3f s\n", row.name, result.sourceFrameRate,
               result.speed, result.offsetSeconds);
        EXPECT_EQ(result.sourceFrameRate, row.sourceRate);
        const double found = result.sourceFrameRate * result.speed;
        const double copySeconds = records.back().time;
        // Within two frames over the copy.
        EXPECT_LT(std::fabs(found - row.framesPerSecond) * copySeconds, 2.0) << found;
        const double expected = static_cast<double>(row.plan.firstFrame) / result.sourceFrameRate;
        EXPECT_LT(std::fabs(result.offsetSeconds - expected) * result.sourceFrameRate, 1.5)
            << "offset " << result.offsetSeconds << " s, expected " << expected << " s";
        EXPECT_EQ(result.preambleMatched, result.preambleSegments);
        EXPECT_EQ(result.preambleContradicted, 0);
        EXPECT_FALSE(result.segments.empty());
    }
    // Without the speed scan, the rates alone do not explain them.
    ReaderSettings rates;
    rates.maxSpeedChange = 0;
    ReadResult result;
    AlignAndRead(Evidence(rows[0].plan), rates, film, result);
    EXPECT_FALSE(result.aligned);
}

// The copy's own rate from its time stamps, also when they are rounded to
// the millisecond: close enough to tell 23.976 from 24.
TEST(ReaderAlignmentTest, CopyRateTellsNearbyRatesApart)
{
    for (const double rate : UsualFrameRates()) {
        for (const double timeBase : {0.0, 0.001}) {
            std::vector<double> pts;
            for (int i = 0; i < kCopyRateFrames; ++i) {
                const double t = i / rate;
                pts.push_back(timeBase > 0 ? std::round(t / timeBase) * timeBase : t);
            }
            EXPECT_NEAR(CopyRate(pts) / rate, 1.0, 1e-4) << rate << " at time base " << timeBase;
        }
    }
    EXPECT_EQ(CopyRate({0.0, 1.0}), 0.0);
    EXPECT_EQ(CopyRate({2.0, 2.0, 2.0}), 0.0);
}

}  // namespace
}  // namespace quor::reader
