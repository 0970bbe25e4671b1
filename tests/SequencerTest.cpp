// The symbol schedule: lead-in, sync, header, payload and the wrap, on the
// real sequencers. The patterns are left out (an empty suite), so every
// marked frame reports false; which entry was due is read from the cycle.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "detect/internal/ReaderSchedule.h"
#include "markwel/markwel.h"
#include "support/ConfigurationGuard.h"

namespace quor {
namespace {

// Records the cycle entry that each getNextPattern() call made due.
class RecordingSequencer : public FrameCountBaseSequencer {
public:
    // The symbol is read after the base call, so an advance made inside that call already counts.
    // The return value is passed through unchanged.
    IPattern* getNextPattern() override
    {
        IPattern* pattern = FrameCountBaseSequencer::getNextPattern();
        due.push_back(getCurrentPatternSymbol());
        return pattern;
    }

    // Grows by one on each getNextPattern() call and is never cleared; RunFrames compares its size
    // before and after a frame to tell marked frames from lead-in.
    std::vector<PatternSymbol> due;
};

// One row per frame: -1 for an unmarked frame, else the symbol that was due.
std::vector<int> RunFrames(RecordingSequencer& sequencer, int frames)
{
    std::vector<int> out;
    // One pixel is enough: with an empty suite nothing is written to it, and only the schedule is
    // under test.
    uint8_t pixel = 0;
    Frame frame({1, 1}, &pixel, false, 0);
    for (int i = 0; i < frames; ++i) {
        // Taking the size anew for each frame lets a test call RunFrames several times on one
        // sequencer, as the reset test does; symbols from earlier runs stay in the vector but are
        // not returned again.
        const size_t before = sequencer.due.size();
        const bool result = sequencer.embedFrame(&frame);
        if (sequencer.due.size() == before) {
            EXPECT_TRUE(result) << "lead-in frame " << i;
            out.push_back(-1);
        } else {
            // Empty suite: no pattern, so a marked frame fails.
            EXPECT_FALSE(result) << "frame " << i;
            out.push_back(sequencer.due.back());
        }
    }
    return out;
}

// Wires a sequencer in the order it needs: configuration first, because init() takes its own copy
// of it, then the suite, then the cycle for the embedder's symbol.
struct Fixture {
    explicit Fixture(FrameCountBaseConf conf, PatternSymbol symbol = PatternSymbol1)
    {
        guard->frameCountBaseConf = conf;
        sequencer.init();
        sequencer.setPatternSutie(&suite);
        sequencer.makePatternSymbolSequence(symbol);
    }

    // Member order matters. The suite is declared before the sequencer that is given its address,
    // so it is destroyed after it; the guard comes first and so outlives both.
    test::ConfigurationGuard guard;
    PatternSuite suite;
    RecordingSequencer sequencer;
};

// Symbol of cycle entry `entry` for an embedder of `symbol`.
int Entry(int entry, int symbol)
{
    // Header bits for entries 1 to 8. Only entry 4 is a 1, whichever symbol the embedder carries;
    // entry 0 is sync (2) and entries 9 to 64 repeat the embedder's symbol. Callers reduce the
    // entry modulo 65 first.
    static const int header[] = {0, 0, 0, 1, 0, 0, 0, 0};
    if (entry == 0) {
        return 2;
    }
    if (entry <= 8) {
        return header[entry - 1];
    }
    return symbol;
}

TEST(SequencerTest, CycleHasSyncHeaderAndPayload)
{
    Sequencer sequencer;
    sequencer.makePatternSymbolSequence(PatternSymbol0);
    ASSERT_EQ(sequencer.sequence().size(), 65u);
    for (int i = 0; i < 65; ++i) {
        EXPECT_EQ(sequencer.sequence()[static_cast<size_t>(i)], Entry(i, 0)) << i;
    }
    // Making the cycle a second time replaces the old one instead of appending to it, so the size
    // stays 65. Entries 4 and 5 keep their header bits 1 and 0 although the payload has changed.
    sequencer.makePatternSymbolSequence(PatternSymbol1);
    ASSERT_EQ(sequencer.sequence().size(), 65u);
    EXPECT_EQ(sequencer.sequence()[9], PatternSymbol1);
    EXPECT_EQ(sequencer.sequence()[64], PatternSymbol1);
    EXPECT_EQ(sequencer.sequence()[4], PatternSymbol1);
    EXPECT_EQ(sequencer.sequence()[5], PatternSymbol0);
}

TEST(SequencerTest, IndexWrapsAndSurvivesANewCycle)
{
    Sequencer sequencer;
    sequencer.makePatternSymbolSequence(PatternSymbol0);
    // 64 advances from index 0 reach the last entry, 64. Making a new cycle there must keep the
    // position, and the 65th advance then wraps to the sync entry.
    for (int i = 0; i < 64; ++i) {
        sequencer.advanceSymbolIndex();
    }
    EXPECT_EQ(sequencer.symbolIndex(), 64u);
    sequencer.makePatternSymbolSequence(PatternSymbol1);
    EXPECT_EQ(sequencer.symbolIndex(), 64u);
    sequencer.advanceSymbolIndex();
    EXPECT_EQ(sequencer.symbolIndex(), 0u);
    EXPECT_EQ(sequencer.getCurrentPatternSymbol(), PatternSymbolSync);
}

TEST(SequencerTest, BaseSequencerMarksNothing)
{
    // No cycle has been made here, so the current symbol has no entry to come from and must be the
    // out-of-range value kPatternSymbolCount.
    Sequencer sequencer;
    EXPECT_TRUE(sequencer.init());
    EXPECT_EQ(sequencer.getNextPattern(), nullptr);
    EXPECT_FALSE(sequencer.embedFrame(nullptr));
    // An empty cycle gives a symbol that the suite refuses, never a read
    // past the end.
    EXPECT_EQ(sequencer.getCurrentPatternSymbol(), static_cast<PatternSymbol>(kPatternSymbolCount));
}

// Frame n >= K uses entry ((n - K) / P) mod 65; the lead-in happens once.
TEST(SequencerTest, ScheduleFollowsLeadInAndEntryLengths)
{
    struct Row {
        const char* name;
        int skip;
        int perSymbol;
        int frames;
    };
    // Each run goes beyond one full cycle to cover the wrap. The default row is 120 lead-in
    // frames, a cycle of 65 * 120 = 7800 and 240 more, which are the sync and the first header
    // entry of the next cycle.
    const Row rows[] = {
        {"defaults", 120, 120, 7800 + 120 + 240},
        {"no lead-in", 0, 3, 65 * 3 * 2 + 5},
        {"one frame per entry", 4, 1, 4 + 65 * 2 + 3},
        {"short entries", 7, 2, 7 + 65 * 2 + 9},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture fixture({row.skip, row.perSymbol});
        const std::vector<int> got = RunFrames(fixture.sequencer, row.frames);
        for (int n = 0; n < row.frames; ++n) {
            // With a lead-in of 7 and 2 frames per entry, frame 15 gives (15 - 7) / 2 = 4, the
            // header's 1. Frame 145 gives 69, which wraps to entry 4 again.
            const int expected = n < row.skip ? -1 : Entry(((n - row.skip) / row.perSymbol) % 65, 1);
            ASSERT_EQ(got[static_cast<size_t>(n)], expected) << "frame " << n;
        }
    }
}

TEST(SequencerTest, DefaultScheduleLandmarks)
{
    Fixture fixture({120, 120}, PatternSymbol0);
    // 120 + 7800 + 1 frames, so that the last index, 7920, is the first frame of the second cycle.
    const std::vector<int> got = RunFrames(fixture.sequencer, 7921);
    EXPECT_EQ(got[119], -1);
    EXPECT_EQ(got[120], 2);
    EXPECT_EQ(got[239], 2);
    EXPECT_EQ(got[240], 0);
    // (600 - 120) / 120 = 4, the header entry that is 1; it lasts until frame 719. In the same way
    // frame 1199 ends header entry 8, frame 1200 starts the payload at entry 9, and frame 7919
    // ends entry 64.
    EXPECT_EQ(got[600], 1);
    EXPECT_EQ(got[719], 1);
    EXPECT_EQ(got[720], 0);
    EXPECT_EQ(got[1199], 0);
    EXPECT_EQ(got[1200], 0);
    EXPECT_EQ(got[7919], 0);
    // The next cycle starts with sync straight away: no second lead-in.
    EXPECT_EQ(got[7920], 2);
    EXPECT_EQ(fixture.sequencer.skippedFrames(), 120u);
    EXPECT_EQ(fixture.sequencer.frameCount(), 120u);  // failed frames are not counted
    EXPECT_EQ(fixture.sequencer.embeddedCount(), 0u);
}

// The embedder as configured by default and the reader must agree on every
// frame: what the sequencer makes due, the slot the schedule names, and the
// pattern the reader expects on the frame's segment. Over the lead-in and two
// whole cycles, for an output of each symbol.
TEST(SequencerTest, SequencerAndReaderAgreeOnEverySlot)
{
    const FrameCountBaseConf defaults = Configuration::getInstance()->frameCountBaseConf;
    // The loop below places frames by the reader's constants while the sequencer runs on these
    // defaults, so a mismatch here would make every later comparison meaningless.
    ASSERT_EQ(defaults.skipFrames, schedule::kLeadInFrames);
    ASSERT_EQ(defaults.framesPerSymbol, schedule::kEntryFrames);
    const int frames = schedule::kLeadInFrames + 2 * static_cast<int>(schedule::kCycleFrames);
    for (const PatternSymbol symbol : {PatternSymbol0, PatternSymbol1}) {
        SCOPED_TRACE(symbol);
        Fixture fixture(defaults, symbol);
        const std::vector<int> got = RunFrames(fixture.sequencer, frames);
        int payloadFrames = 0;
        for (int n = 0; n < frames; ++n) {
            const schedule::Slot slot = schedule::SlotOfFrame(n);
            // Segments are counted from frame 0, lead-in included, not from the start of the first
            // cycle.
            const int64_t segment = n / schedule::kSegmentFrames;
            const int reader = reader::ScheduledPattern(segment);
            // The lead-in needs a case of its own: n minus the lead-in is negative there, and the
            // division would not yield -1.
            ASSERT_EQ(slot.cycle, n < schedule::kLeadInFrames
                                      ? -1
                                      : (n - schedule::kLeadInFrames) / schedule::kCycleFrames)
                << "frame " << n;
            switch (slot.kind) {
                case schedule::SlotKind::LeadIn:
                    ASSERT_EQ(got[static_cast<size_t>(n)], -1) << "frame " << n;
                    ASSERT_EQ(reader, -1) << "frame " << n;
                    break;
                case schedule::SlotKind::Sync:
                // Sync and header symbols are the same for both outputs, so sequencer, schedule
                // and reader must all name the same value.
                case schedule::SlotKind::HeaderBit:
                    ASSERT_EQ(got[static_cast<size_t>(n)], slot.symbol) << "frame " << n;
                    ASSERT_EQ(reader, slot.symbol) << "frame " << n;
                    ASSERT_FALSE(IsPayloadSegment(segment)) << "frame " << n;
                    break;
                // Here the two sides differ by design. The sequencer makes the embedder's own
                // symbol due, while the reader cannot know it in advance and answers 3, which
                // stands for payload, not for a symbol.
                case schedule::SlotKind::Payload:
                    ++payloadFrames;
                    ASSERT_EQ(got[static_cast<size_t>(n)], symbol) << "frame " << n;
                    ASSERT_EQ(reader, 3) << "frame " << n;
                    ASSERT_TRUE(IsPayloadSegment(segment)) << "frame " << n;
                    break;
            }
        }
        // Counting the frames shows that the payload case was really reached; a schedule that
        // filed payload frames under another kind could not pass unnoticed.
        EXPECT_EQ(payloadFrames, 2 * schedule::kPayloadEntries * schedule::kEntryFrames);
    }
}

TEST(SequencerTest, ZeroFramesPerSymbolAdvancesOnEveryFrame)
{
    Fixture fixture({2, 0});
    const std::vector<int> got = RunFrames(fixture.sequencer, 2 + 130);
    EXPECT_EQ(got[0], -1);
    EXPECT_EQ(got[1], -1);
    for (int i = 0; i < 130; ++i) {
        // The index has already moved on when the first marked frame is recorded, so the run
        // starts at entry 1, not at sync. Sync first shows at i = 64, where (1 + 64) % 65 = 0.
        ASSERT_EQ(got[static_cast<size_t>(2 + i)], Entry((1 + i) % 65, 1)) << i;
    }
}

TEST(SequencerTest, NegativeLeadInIsTakenAsUnsigned)
{
    // Read as unsigned, -1 is the largest value of its type, so the lead-in outlasts the 5000
    // frames and none is marked. The stored configuration still holds -1.
    Fixture fixture({-1, 120});
    const std::vector<int> got = RunFrames(fixture.sequencer, 5000);
    for (int v : got) {
        ASSERT_EQ(v, -1);
    }
    EXPECT_EQ(fixture.sequencer.configuration().skipFrames, -1);
}

TEST(SequencerTest, ResetStateRestartsWithTheLeadIn)
{
    Fixture fixture({120, 120});
    // Leaves the index well inside a cycle, at (4999 - 120) / 120 = 40, so that the reset has
    // something to undo.
    RunFrames(fixture.sequencer, 5000);
    // Changing the configuration after init has no effect on the copy.
    fixture.guard->frameCountBaseConf = {3, 3};
    fixture.sequencer.resetState();
    EXPECT_EQ(fixture.sequencer.symbolIndex(), 0u);
    // 241 frames cover the whole lead-in, the whole sync entry and the first header frame, which
    // also shows that 120 and not the new 3 is still in force.
    const std::vector<int> got = RunFrames(fixture.sequencer, 241);
    for (int n = 0; n < 120; ++n) {
        ASSERT_EQ(got[static_cast<size_t>(n)], -1) << n;
    }
    EXPECT_EQ(got[120], 2);
    EXPECT_EQ(got[239], 2);
    EXPECT_EQ(got[240], 0);
    // The reset clears the position but keeps the cycle; makePatternSymbolSequence() need not be
    // called again.
    EXPECT_EQ(fixture.sequencer.sequence().size(), 65u);
}

TEST(SequencerTest, MissingSuiteStopsTheProcess)
{
    // The threadsafe style runs the death test in a freshly started copy of the test program
    // instead of a bare fork, which matters if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FrameCountBaseSequencer sequencer;
    // No lead-in, so the very first frame is a marked one and needs the suite. Setting the
    // configuration directly leaves the shared one alone.
    sequencer.setConfiguration({0, 1});
    sequencer.makePatternSymbolSequence(PatternSymbol0);
    uint8_t pixel = 0;
    Frame frame({1, 1}, &pixel, false, 0);
    EXPECT_DEATH(sequencer.embedFrame(&frame), "m_pattern_suite");
}

TEST(SequencerTest, TimeBaseSequencerPassesEverythingUnmarked)
{
    test::ConfigurationGuard guard;
    // Must be set before init(), which copies these values into the sequencer.
    guard->timeBaseConf = {7, 9};
    TimeBaseSequencer sequencer;
    EXPECT_TRUE(sequencer.init());
    EXPECT_EQ(sequencer.configuration().value0, 7);
    EXPECT_EQ(sequencer.configuration().value1, 9);
    uint8_t plane[6] = {1, 2, 3, 4, 5, 6};
    Frame frame({3, 2}, plane, false, 0);
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(sequencer.embedFrame(&frame));
    }
    EXPECT_EQ(sequencer.getNextPattern(), nullptr);
    const uint8_t expected[6] = {1, 2, 3, 4, 5, 6};
    // Compared after all 300 frames, so a change made by any of them would show.
    EXPECT_EQ(0, memcmp(plane, expected, sizeof plane));
}

TEST(SequencerTest, BuilderMakesBothTypesAndRefusesOthers)
{
    SequenceBuilder* builder = SequenceBuilder::getInstance();
    EXPECT_EQ(builder, SequenceBuilder::getInstance());
    // The builder hands over a plain pointer that the caller owns, hence the unique_ptr.
    std::unique_ptr<Sequencer> frameCount(builder->newInstance(SequencerFrameCountBase));
    std::unique_ptr<Sequencer> timeBase(builder->newInstance(SequencerTimeBase));
    EXPECT_NE(dynamic_cast<FrameCountBaseSequencer*>(frameCount.get()), nullptr);
    EXPECT_NE(dynamic_cast<TimeBaseSequencer*>(timeBase.get()), nullptr);
    for (int type : {999, 0, -1, 1002}) {
        // GetCapturedStderr() ends a capture, so each type starts its own. The text must match
        // exactly: one line naming the type, and nothing else on stderr.
        testing::internal::CaptureStderr();
        EXPECT_EQ(builder->newInstance(static_cast<SequencerType>(type)), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "!!! ERROR !!! not implemented sequencer, type=" + std::to_string(type) + "\n");
    }
}

}  // namespace
}  // namespace quor
