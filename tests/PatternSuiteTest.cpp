// The pattern suite: slots per symbol, replacement order and failures.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "markwel/markwel.h"
#include "support/ConfigurationGuard.h"
#include "support/StderrFilter.h"

namespace quor {
namespace {

// Test seeds only.
constexpr int32_t kSeedA = 424242;
// Differs from kSeedA, so the seed found in a slot tells which call filled it.
constexpr int32_t kSeedB = 777001;

// Gives access to the concrete class for reading the symbol pair. The result is null for a null
// pointer or another implementation, and it does not own the pattern.
const BasePattern* AsBase(IPattern* pattern)
{
    return dynamic_cast<const BasePattern*>(pattern);
}

TEST(PatternSuiteTest, EmptySuiteIsSilent)
{
    PatternSuite suite;
    testing::internal::CaptureStderr();
    for (int s = 0; s < 3; ++s) {
        // An unfilled slot is a normal state: the answer is null, without an error message.
        EXPECT_EQ(suite.getPattern(static_cast<PatternSymbol>(s)), nullptr);
    }
    suite.clear();
    suite.deletePatternPair(PatternSymbol1);
    // An empty list has nothing that can fail, so it counts as success.
    EXPECT_TRUE(suite.setPatternSymbol(std::vector<SymbolPair>{}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(PatternSuiteTest, SymbolsOutOfRangeAreRefused)
{
    PatternSuite suite;
    // A valid pattern is put in first, so that the end of the test can show that the refused calls
    // did not disturb it.
    ASSERT_TRUE(suite.setPatternSymbol(PatternSymbol0, kSeedA));
    IPattern* kept = suite.getPattern(PatternSymbol0);
    // 3 is the first value past the valid symbols 0 to 2. For -1 the message reads "-1>=3",
    // because the text after the number is the same for both ends of the range.
    for (int symbol : {3, 4, -1}) {
        SCOPED_TRACE(symbol);
        const std::string message =
            "!!! ERROR !!! pattern symbol, out of range, " + std::to_string(symbol) + ">=3\n";
        const auto s = static_cast<PatternSymbol>(symbol);
        testing::internal::CaptureStderr();
        EXPECT_EQ(suite.getPattern(s), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), message);
        testing::internal::CaptureStderr();
        suite.deletePatternPair(s);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), message);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(suite.setPatternSymbol(s, kSeedA));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), message);
    }
    // Comparing addresses also rules out that the pattern was replaced by an equal one.
    EXPECT_EQ(suite.getPattern(PatternSymbol0), kept);
}

TEST(PatternSuiteTest, SlotsHoldPatternsMadeForTheirPair)
{
    PatternSuite suite;
    ASSERT_TRUE(
        suite.setPatternSymbol({{PatternSymbol0, kSeedA}, {PatternSymbol1, kSeedB}, {PatternSymbolSync, 9}}));
    for (int s = 0; s < 3; ++s) {
        const BasePattern* pattern = AsBase(suite.getPattern(static_cast<PatternSymbol>(s)));
        ASSERT_NE(pattern, nullptr);
        EXPECT_TRUE(pattern->isReady());
        // The symbol's numeric value is the slot number.
        EXPECT_EQ(pattern->symbolPair().symbol, s);
    }
    EXPECT_EQ(AsBase(suite.getPattern(PatternSymbol1))->symbolPair().seed, kSeedB);
    suite.deletePatternPair(PatternSymbol1);
    EXPECT_EQ(suite.getPattern(PatternSymbol1), nullptr);
    EXPECT_NE(suite.getPattern(PatternSymbol0), nullptr);
    suite.clear();
    EXPECT_EQ(suite.getPattern(PatternSymbol0), nullptr);
    EXPECT_EQ(suite.getPattern(PatternSymbolSync), nullptr);

    // makePattern builds a pattern without storing it: the caller owns the result, and the suite's
    // slot for that symbol stays empty, as the last check shows.
    std::unique_ptr<IPattern> owned(suite.makePattern(PatternSymbolSync, kSeedA));
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(AsBase(owned.get())->symbolPair(), (SymbolPair{PatternSymbolSync, kSeedA}));
    EXPECT_EQ(suite.getPattern(PatternSymbolSync), nullptr);
}

TEST(PatternSuiteTest, ReplacementNamesTheSymbolButNoSeed)
{
    PatternSuite suite;
    testing::internal::CaptureStderr();
    // Both pairs name one symbol, so the second replaces what the first has just built. That gives
    // a single notice, and the later seed stays in the slot.
    ASSERT_TRUE(suite.setPatternSymbol({{PatternSymbol1, kSeedA}, {PatternSymbol1, kSeedB}}));
    const std::string messages = test::WithoutKernelNotices(testing::internal::GetCapturedStderr());
    EXPECT_EQ(messages, "delete previous pattern, and make new pattern for sym=1\n");
    // States the rule by itself: a seed must not appear in the log output.
    EXPECT_EQ(messages.find(std::to_string(kSeedA)), std::string::npos);
    EXPECT_EQ(AsBase(suite.getPattern(PatternSymbol1))->symbolPair().seed, kSeedB);
}

TEST(PatternSuiteTest, FailedBuildKeepsTheOldPatternAndStopsTheList)
{
    test::ConfigurationGuard guard;
    PatternSuite suite;
    ASSERT_TRUE(suite.setPatternSymbol(PatternSymbol0, kSeedA));
    // Kept to show below that the slot still holds the very same object after the failed
    // replacement.
    IPattern* old = suite.getPattern(PatternSymbol0);

    // No image-operation implementation for this type: the pattern cannot
    // be made at all.
    guard->imageOpType = ImageOpReserved;
    testing::internal::CaptureStderr();
    EXPECT_EQ(suite.makePattern(PatternSymbol0, kSeedB), nullptr);
    EXPECT_FALSE(suite.setPatternSymbol(PatternSymbol0, kSeedB));
    // The first line comes from makePattern. The other two come from setPatternSymbol, which meets
    // the same failure and adds a line of its own.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "!!! ERROR !!! not implemented yet, type=1\n"
              "!!! ERROR !!! not implemented yet, type=1\n"
              "!!! ERROR !!! generate pattern fail\n");
    // The old pattern may be given up only after the new one has been built; otherwise a failed
    // build would leave the slot empty.
    EXPECT_EQ(suite.getPattern(PatternSymbol0), old);
    EXPECT_EQ(AsBase(old)->symbolPair().seed, kSeedA);

    // The list form: pairs before the failure stay built, later ones are
    // not attempted.
    guard->imageOpType = ImageOpIpp;
    // Empties the slots for the second half. The suite no longer holds the pattern behind old, so
    // that pointer must not be used from here on.
    suite.clear();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(suite.setPatternSymbol(
        {{PatternSymbol1, kSeedA}, {static_cast<PatternSymbol>(5), kSeedA}, {PatternSymbolSync, kSeedB}}));
    // One line in total: the list form adds no message of its own to that of the failing pair.
    EXPECT_EQ(test::WithoutKernelNotices(testing::internal::GetCapturedStderr()),
              "!!! ERROR !!! pattern symbol, out of range, 5>=3\n");
    EXPECT_NE(suite.getPattern(PatternSymbol1), nullptr);
    EXPECT_EQ(suite.getPattern(PatternSymbolSync), nullptr);
}

}  // namespace
}  // namespace quor
