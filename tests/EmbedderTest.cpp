// Embedder lifecycle through the exported factory and interface: seed
// selection, readiness, sequencer types, re-initialisation, and what the
// two symbols' embedders write on the same frames.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "markwel/markwel.h"
#include "support/ConfigurationGuard.h"
#include "support/StderrFilter.h"

namespace quor {
namespace {

// Returns the object through the exported destroy function, the counterpart of the factory that
// made it, even when an assertion leaves a test early.
struct EmbedderDeleter {
    void operator()(IEmbedder* embedder) const { DestroyEmbedderImplement(embedder); }
};
using EmbedderPtr = std::unique_ptr<IEmbedder, EmbedderDeleter>;

// Takes an int so that tests can also pass symbols outside the enum, such as 7.
EmbedderPtr Create(int symbol)
{
    return EmbedderPtr(CreateEmbedderImplement(static_cast<EmbedMarkSymbol>(symbol)));
}

// Reaches the state, sequencer and patterns behind the exported interface. The pointer must hold
// an object derived from BaseEmbedder, and the reference lasts only as long as that object.
BaseEmbedder& Base(const EmbedderPtr& embedder)
{
    return *dynamic_cast<BaseEmbedder*>(embedder.get());
}

// Runs init with standard error captured; returns the result and the lines
// that are not the patterns' construction notices.
int InitQuiet(IEmbedder& embedder, std::string* messages = nullptr)
{
    // gtest allows one capture of standard error at a time, so this must not be called while a
    // test has its own capture open.
    testing::internal::CaptureStderr();
    const int result = embedder.init();
    const std::string text = test::WithoutKernelNotices(testing::internal::GetCapturedStderr());
    // The text is replaced, not appended: a string reused over several calls holds the last call's
    // lines.
    if (messages != nullptr) {
        *messages = text;
    }
    return result;
}

// A textured plane, so that the weighting gives the pattern visible weight.
std::vector<uint8_t> Textured(int width, int height, int phase = 0)
{
    std::vector<uint8_t> plane(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Values stay in 60 .. 199, so the cast to a byte never wraps. For x = 1, y = 2, phase
            // 0: 37 + 182 + 5 % 29 * 5 = 244, then 244 % 140 = 104, giving 164. The phase acts
            // only through the product taken modulo 29, so phases 29 apart give the same plane.
            const int v = 60 + ((x * 37 + y * 91 + ((x + phase) * (y + 3)) % 29 * 5) % 140);
            plane[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(v);
        }
    }
    return plane;
}

// The frame borrows the plane's memory and embed writes the mark into it, so the vector must
// outlive the frame and must not be resized meanwhile.
EmbedFrame Wrap(std::vector<uint8_t>& plane, int width, int height)
{
    return EmbedFrame{plane.data(), width, height, 0, false};
}

// A bad symbol does not stop the factory from returning an object; it is init that refuses it,
// with -200, and leaves no state bit and no sequencer.
TEST(EmbedderTest, FactoryAndInvalidSymbols)
{
    // Destroying a null embedder must be accepted.
    DestroyEmbedderImplement(nullptr);
    for (int symbol : {2, -1, 7}) {
        SCOPED_TRACE(symbol);
        EmbedderPtr embedder = Create(symbol);
        ASSERT_NE(embedder, nullptr);
        ASSERT_NE(dynamic_cast<EmbedderImplement_General*>(embedder.get()), nullptr);
        // Captured without the filter of InitQuiet, so the exact match also shows that no pattern
        // was announced before the refusal.
        testing::internal::CaptureStderr();
        EXPECT_EQ(embedder->init(), -200);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "!!! ERROR !!! Invalid argument\n");
        EXPECT_EQ(Base(embedder).state(), 0u);
        EXPECT_EQ(Base(embedder).sequencer(), nullptr);
    }
}

TEST(EmbedderTest, EmbedBeforeInitIsRefused)
{
    EmbedderPtr embedder = Create(0);
    EXPECT_TRUE(embedder->preConfiguration());
    embedder->resetState();  // nothing to rewind
    std::vector<uint8_t> plane = Textured(64, 48);
    // Kept to show that a refused frame is left as it was.
    const std::vector<uint8_t> before = plane;
    EmbedFrame frame = Wrap(plane, 64, 48);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(embedder->embed(&frame));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "!!! ERROR !!! embedder is not ready, 0\n");
    EXPECT_EQ(plane, before);
    testing::internal::CaptureStderr();
    // The embedder is still not ready, yet the message is about the frame: the null check comes
    // before the readiness check.
    EXPECT_FALSE(embedder->embed(nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "!!! ERROR !!! invalid frame\n");
}

TEST(EmbedderTest, DefaultInitBuildsThreePatternsFromTheDefaultPairs)
{
    test::ConfigurationGuard guard;
    const std::vector<SymbolPair> defaults = guard->symbolPairs;
    ASSERT_EQ(defaults.size(), 3u);
    EmbedderPtr embedder = Create(1);
    std::string messages;
    EXPECT_EQ(InitQuiet(*embedder, &messages), 0);
    EXPECT_EQ(messages, "");
    // The state is a set of bits. Patterns without a sequencer leave 1, as the unknown sequencer
    // type shows below, so 3 means that both are in place.
    EXPECT_EQ(Base(embedder).state(), 3u);
    // Each pattern is looked up by its symbol and must carry the whole pair, seed included.
    for (const SymbolPair& pair : defaults) {
        const auto* pattern =
            dynamic_cast<const BasePattern*>(Base(embedder).patternSuite().getPattern(pair.symbol));
        ASSERT_NE(pattern, nullptr);
        EXPECT_EQ(pattern->symbolPair(), pair);
    }
    EXPECT_EQ(defaults[2].seed, Configuration::syncSeed());
    const auto* sequencer = dynamic_cast<const FrameCountBaseSequencer*>(Base(embedder).sequencer());
    ASSERT_NE(sequencer, nullptr);
    EXPECT_EQ(sequencer->sequence().size(), 65u);
    // Entry 9 is the first that depends on the embedder's symbol, here 1. With 120 frames of
    // lead-in and 120 per entry it starts at frame 120 + 9 * 120 = 1200.
    EXPECT_EQ(sequencer->sequence()[9], PatternSymbol1);
    EXPECT_EQ(sequencer->configuration().skipFrames, 120);
}

TEST(EmbedderTest, CustomSeedsNeedBothAndAreNeverShown)
{
    test::ConfigurationGuard guard;
    const std::vector<SymbolPair> defaults = guard->symbolPairs;

    // One seed of 0 counts as not set: init still succeeds, says nothing and leaves the default
    // pairs in place.
    guard->customSeed0 = 5;
    guard->customSeed1 = 0;
    EmbedderPtr first = Create(0);
    std::string messages;
    EXPECT_EQ(InitQuiet(*first, &messages), 0);
    EXPECT_EQ(messages, "");
    EXPECT_EQ(guard->symbolPairs.size(), defaults.size());
    for (size_t i = 0; i < defaults.size(); ++i) {
        EXPECT_EQ(guard->symbolPairs[i], defaults[i]);
    }

    guard->customSeed0 = 31337;
    guard->customSeed1 = 271828;
    EmbedderPtr second = Create(1);
    // The second round checks that a repeated init replaces the pairs; were they appended, there
    // would be more than three afterwards.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(InitQuiet(*second, &messages), 0);
        // The notice carries no seed; only a repeated init adds its own
        // sequencer notice.
        EXPECT_EQ(messages.find("use custom seed\n"), 0u);
        // The search starts at position 1, past the notice at the beginning, so it proves that the
        // notice appears once per init.
        EXPECT_EQ(messages.find("use custom seed", 1), std::string::npos);
        EXPECT_EQ(messages.find("31337"), std::string::npos);
        EXPECT_EQ(messages.find("271828"), std::string::npos);
    }
    ASSERT_EQ(guard->symbolPairs.size(), 3u);
    EXPECT_EQ(guard->symbolPairs[0], (SymbolPair{PatternSymbol0, 31337}));
    EXPECT_EQ(guard->symbolPairs[1], (SymbolPair{PatternSymbol1, 271828}));
    // The sync pair keeps its built-in seed; custom seeds replace only the two symbols' seeds.
    EXPECT_EQ(guard->symbolPairs[2], (SymbolPair{PatternSymbolSync, Configuration::syncSeed()}));
    const auto* pattern =
        dynamic_cast<const BasePattern*>(Base(second).patternSuite().getPattern(PatternSymbol1));
    ASSERT_NE(pattern, nullptr);
    EXPECT_EQ(pattern->symbolPair().seed, 271828);
}

TEST(EmbedderTest, TimeBaseSequencerPassesFramesUnchanged)
{
    test::ConfigurationGuard guard;
    guard->sequencerType = SequencerTimeBase;
    // Under the frame-count sequencer this schedule marks from the very first frame. Fifty
    // unchanged frames therefore come from the sequencer type and not from a lead-in.
    guard->frameCountBaseConf = {0, 1};
    EmbedderPtr embedder = Create(0);
    EXPECT_EQ(InitQuiet(*embedder), 0);
    ASSERT_NE(dynamic_cast<const TimeBaseSequencer*>(Base(embedder).sequencer()), nullptr);
    std::vector<uint8_t> plane = Textured(64, 48);
    const std::vector<uint8_t> before = plane;
    EmbedFrame frame = Wrap(plane, 64, 48);
    for (int i = 0; i < 50; ++i) {
        // Passing a frame through unmarked is a success, not a refusal.
        ASSERT_TRUE(embedder->embed(&frame));
    }
    EXPECT_EQ(plane, before);
}

TEST(EmbedderTest, UnknownSequencerTypeLeavesPatternsButNoSequencer)
{
    test::ConfigurationGuard guard;
    guard->sequencerType = static_cast<SequencerType>(7);
    EmbedderPtr embedder = Create(0);
    std::string messages;
    // The result is -1, not the -200 of an invalid symbol. The patterns are built before the type
    // is looked at, so their bit stays set while the sequencer's is missing.
    EXPECT_EQ(InitQuiet(*embedder, &messages), -1);
    EXPECT_EQ(messages, "!!! ERROR !!! unknown sequencer type: 7\n");
    EXPECT_EQ(Base(embedder).state(), 1u);
    std::vector<uint8_t> plane = Textured(64, 48);
    EmbedFrame frame = Wrap(plane, 64, 48);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(embedder->embed(&frame));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "!!! ERROR !!! embedder is not ready, 1\n");
}

TEST(EmbedderTest, RepeatedInitRecreatesTheSequencerAndRestartsTheSchedule)
{
    test::ConfigurationGuard guard;
    // Three frames of lead-in, then two per cycle entry, so that a few frames are enough to move
    // every counter checked here.
    guard->frameCountBaseConf = {3, 2};
    EmbedderPtr embedder = Create(0);
    ASSERT_EQ(InitQuiet(*embedder), 0);
    std::vector<uint8_t> plane = Textured(64, 48);
    EmbedFrame frame = Wrap(plane, 64, 48);
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(embedder->embed(&frame));
    }
    // Looks the sequencer up on each call, because init replaces the object and a stored pointer
    // would dangle.
    const auto progress = [&] {
        return dynamic_cast<const FrameCountBaseSequencer*>(Base(embedder).sequencer());
    };
    // Ten frames split into 3 skipped and 7 embedded.
    EXPECT_EQ(progress()->skippedFrames(), 3u);
    EXPECT_EQ(progress()->embeddedCount(), 7u);

    std::string messages;
    ASSERT_EQ(InitQuiet(*embedder, &messages), 0);
    EXPECT_EQ(messages, "sequencer is already created, delete it and recreate.\n");
    EXPECT_EQ(progress()->skippedFrames(), 0u);
    EXPECT_EQ(progress()->symbolIndex(), 0u);

    // resetState rewinds in the same way and keeps the embedder ready.
    for (int i = 0; i < 5; ++i) {
        // Five frames get past the lead-in of three, so both counters are above 0 before the
        // reset.
        ASSERT_TRUE(embedder->embed(&frame));
    }
    embedder->resetState();
    EXPECT_EQ(progress()->skippedFrames(), 0u);
    EXPECT_EQ(progress()->embeddedCount(), 0u);
    EXPECT_EQ(Base(embedder).state(), 3u);

    // A repeated init that fails at the sequencer type keeps the bits and
    // the previous sequencer.
    const Sequencer* previous = Base(embedder).sequencer();
    guard->sequencerType = static_cast<SequencerType>(12);
    EXPECT_EQ(InitQuiet(*embedder), -1);
    EXPECT_EQ(Base(embedder).state(), 3u);
    EXPECT_EQ(Base(embedder).sequencer(), previous);
    // The kept sequencer still works after the failed init.
    EXPECT_TRUE(embedder->embed(&frame));

    // Asked directly for a type that has no sequencer, the embedder loses
    // its sequencer but keeps its bits; it must refuse frames, not crash.
    testing::internal::CaptureStderr();
    // Unlike init, this call deletes the old sequencer first and then fails, so nothing is left to
    // fall back on.
    EXPECT_FALSE(Base(embedder).createSequenceInstance(PatternSymbol0, static_cast<SequencerType>(5)));
    // The message reports state 3, all bits set, so readiness must also test the sequencer
    // pointer.
    EXPECT_FALSE(embedder->embed(&frame));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "sequencer is already created, delete it and recreate.\n"
              "!!! ERROR !!! not implemented sequencer, type=5\n"
              "!!! ERROR !!! create sequencer fail\n"
              "!!! ERROR !!! embedder is not ready, 3\n");
    // Must cope with the missing sequencer.
    embedder->resetState();
}

TEST(EmbedderTest, NoSymbolPairsMeansMarkedFramesFail)
{
    test::ConfigurationGuard guard;
    // With no pairs init has no pattern to build and still succeeds; the lack shows up only when a
    // frame needs one.
    guard->setCustomSymbolPair({});
    guard->frameCountBaseConf = {4, 120};
    EmbedderPtr embedder = Create(1);
    EXPECT_EQ(InitQuiet(*embedder), 0);
    std::vector<uint8_t> plane = Textured(64, 48);
    const std::vector<uint8_t> before = plane;
    EmbedFrame frame = Wrap(plane, 64, 48);
    // The four lead-in frames need no pattern and therefore pass.
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(embedder->embed(&frame)) << i;
    }
    testing::internal::CaptureStderr();
    // From here on each frame needs a pattern that does not exist. It fails without a message and
    // leaves the plane alone.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(embedder->embed(&frame)) << i;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(plane, before);
}

TEST(EmbedderTest, FailedImprintFailsTheFrame)
{
    test::ConfigurationGuard guard;
    // One frame of lead-in, so the second frame is the first to be imprinted.
    guard->frameCountBaseConf = {1, 120};
    // 40 + 30 = 70 exceeds both the width of 64 and the height of 48. The region is not checked by
    // init but when a frame is marked.
    guard->customRoi = {40, 40, 30, 30};  // reaches past a 64 x 48 frame
    EmbedderPtr embedder = Create(0);
    ASSERT_EQ(InitQuiet(*embedder), 0);
    std::vector<uint8_t> plane = Textured(64, 48);
    const std::vector<uint8_t> before = plane;
    EmbedFrame frame = Wrap(plane, 64, 48);
    EXPECT_TRUE(embedder->embed(&frame));  // lead-in
    testing::internal::CaptureStderr();
    EXPECT_FALSE(embedder->embed(&frame));
    const std::string messages = testing::internal::GetCapturedStderr();
    // Searches for the line instead of comparing the whole text, so other messages around it do
    // not matter.
    EXPECT_NE(
        messages.find("!!! ERROR !!! roi x=40, y=40, w=30, h=30 does not lie inside the frame 64 x 48\n"),
        std::string::npos)
        << messages;
    // The region is refused before any pixel is written.
    EXPECT_EQ(plane, before);
}

TEST(EmbedderTest, AuxiliaryFieldsDoNotChangeTheMark)
{
    test::ConfigurationGuard guard;
    // Without a lead-in the very first frame is marked, so one frame per embedder is enough.
    guard->frameCountBaseConf = {0, 120};
    EmbedderPtr plain = Create(0);
    // A second embedder keeps both at frame 0 of the schedule; feeding one embedder twice would
    // compare different positions.
    EmbedderPtr aux = Create(0);
    ASSERT_EQ(InitQuiet(*plain), 0);
    ASSERT_EQ(InitQuiet(*aux), 0);
    std::vector<uint8_t> a = Textured(64, 48);
    std::vector<uint8_t> b = a;
    const std::vector<uint8_t> before = a;
    EmbedFrame fa = Wrap(a, 64, 48);
    EmbedFrame fb{b.data(), 64, 48, 0xfeedfacecafebeefull, true};
    ASSERT_TRUE(plain->embed(&fa));
    ASSERT_TRUE(aux->embed(&fb));
    EXPECT_EQ(a, b);
    // Shows that a mark was written at all; without it two untouched planes would pass the
    // comparison above.
    EXPECT_NE(a, before);
}

// The two outputs agree during the lead-in, the sync entry and the header
// (frames 0 - 1199 with the default schedule) and differ from the first
// payload entry on. The frame content changes from frame to frame so that
// every frame is a fresh test.
TEST(EmbedderTest, TwoSymbolsAgreeUntilThePayload)
{
    test::ConfigurationGuard guard;
    EmbedderPtr zero = Create(0);
    EmbedderPtr one = Create(1);
    ASSERT_EQ(InitQuiet(*zero), 0);
    ASSERT_EQ(InitQuiet(*one), 0);
    constexpr int kW = 64;
    constexpr int kH = 48;
    int firstDifferent = -1;
    int unchanged = 0;
    int marked = 0;
    // 1320 frames cover the 1200 that agree and the whole first payload entry of 120.
    for (int n = 0; n < 1320; ++n) {
        // Both embedders get the same content for frame n, so a difference can come only from
        // their symbols.
        std::vector<uint8_t> a = Textured(kW, kH, n);
        std::vector<uint8_t> b = a;
        const std::vector<uint8_t> original = a;
        EmbedFrame fa = Wrap(a, kW, kH);
        EmbedFrame fb = Wrap(b, kW, kH);
        ASSERT_TRUE(zero->embed(&fa)) << n;
        ASSERT_TRUE(one->embed(&fb)) << n;
        if (n < 120) {
            ASSERT_EQ(a, original) << "lead-in frame " << n;
        } else if (a == original) {
            ++unchanged;
        } else {
            ++marked;
        }
        // Frames 120 to 1199 are marked alike: one sync entry and eight header entries, 9 * 120
        // frames.
        if (n < 1200) {
            ASSERT_EQ(a, b) << "frame " << n;
        } else {
            ASSERT_NE(a, b) << "frame " << n;
            if (firstDifferent < 0) {
                firstDifferent = n;
            }
        }
    }
    EXPECT_EQ(firstDifferent, 1200);
    EXPECT_EQ(unchanged, 0);
    // 1320 frames less the 120 of lead-in: each frame after the lead-in was changed.
    EXPECT_EQ(marked, 1200);
}

// advance(n) then marking gives frame n and the ones after it the marks a
// run fed from frame 0 gives them: at the lead-in's end, inside and at the
// edges of cycle entries, at the first payload entry and across the wrap of
// the cycle, with the default schedule and with a short one.
TEST(EmbedderTest, AdvanceReachesTheSchedulePositionOfFrameN)
{
    struct Row {
        const char* name;
        FrameCountBaseConf conf;
        std::vector<uint64_t> starts;
        int frames;  // fed to the reference run
    };
    // The starts follow from the schedule. The default cycle ends at 120 + 65 * 120 = 7920 and the
    // short one at 3 + 65 * 2 = 133. The reference run must reach the last start plus three
    // frames, 7980 + 3 = 7983 and 134 + 3 = 137, or some stored planes would never be compared.
    const std::vector<Row> rows = {
        {"default schedule", {}, {0, 119, 120, 121, 1199, 1200, 1260, 7919, 7920, 7980}, 7983},
        {"3 frames of lead-in, 2 per entry", {3, 2}, {1, 2, 3, 4, 5, 132, 133, 134}, 137},
    };
    constexpr int kW = 64;
    constexpr int kH = 48;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::ConfigurationGuard guard;
        // A row without a schedule of its own keeps the configured default.
        if (row.conf.framesPerSymbol > 0) {
            guard->frameCountBaseConf = row.conf;
        }
        EmbedderPtr reference = Create(1);
        ASSERT_EQ(InitQuiet(*reference), 0);
        // What each advanced embedder wrote on frames start, start + 1 and
        // start + 2, compared when the reference run gets there.
        std::map<int, std::vector<std::vector<uint8_t>>> expected;
        std::vector<EmbedderPtr> advanced;
        for (const uint64_t start : row.starts) {
            EmbedderPtr embedder = Create(1);
            ASSERT_EQ(InitQuiet(*embedder), 0);
            // Moves the schedule without being given a frame, so the embedder's first real frame
            // is number start.
            ASSERT_TRUE(embedder->advance(start));
            for (int j = 0; j < 3; ++j) {
                const int n = static_cast<int>(start) + j;
                std::vector<uint8_t> plane = Textured(kW, kH, n);
                EmbedFrame frame = Wrap(plane, kW, kH);
                ASSERT_TRUE(embedder->embed(&frame)) << n;
                // Starts that lie close together cover the same frame: frame 121 is stored by the
                // starts 119, 120 and 121, and each copy is compared.
                expected[n].push_back(plane);
            }
            advanced.push_back(std::move(embedder));
        }
        for (int n = 0; n < row.frames; ++n) {
            std::vector<uint8_t> plane = Textured(kW, kH, n);
            EmbedFrame frame = Wrap(plane, kW, kH);
            ASSERT_TRUE(reference->embed(&frame)) << n;
            // For a frame that no start covers, the lookup adds an empty list and nothing is
            // compared.
            for (const std::vector<uint8_t>& other : expected[n]) {
                EXPECT_EQ(other, plane) << "frame " << n;
            }
        }
        // The counters agree too: advance(n) + m frames = n + m frames.
        const auto* ref = dynamic_cast<const FrameCountBaseSequencer*>(Base(reference).sequencer());
        // This one is given no frame at all, so its counters come from advance alone and must
        // equal those of a run that marked every frame.
        EmbedderPtr late = Create(1);
        ASSERT_EQ(InitQuiet(*late), 0);
        ASSERT_TRUE(late->advance(static_cast<uint64_t>(row.frames)));
        const auto* moved = dynamic_cast<const FrameCountBaseSequencer*>(Base(late).sequencer());
        EXPECT_EQ(moved->skippedFrames(), ref->skippedFrames());
        EXPECT_EQ(moved->symbolFrames(), ref->symbolFrames());
        EXPECT_EQ(moved->symbolIndex(), ref->symbolIndex());
        EXPECT_EQ(moved->frameCount(), ref->frameCount());
        EXPECT_EQ(moved->embeddedCount(), ref->embeddedCount());
    }
    // Not ready: refused, as embed() is.
    EmbedderPtr fresh = Create(0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(fresh->advance(5));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "!!! ERROR !!! embedder is not ready, 0\n");
}

}  // namespace
}  // namespace quor
