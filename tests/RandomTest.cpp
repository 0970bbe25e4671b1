// The pattern generator must reproduce the minimal-standard sequence bit for
// bit, since embedder and detector rebuild patterns from seeds alone.
#include <gtest/gtest.h>

#include <ctime>
#include <random>

#include "markwel/markwel.h"

namespace quor {
namespace {

constexpr int64_t kModulus = 2147483647;

// Exact: integer states and a float computed by the documented formula.
float ExpectedValue(int64_t state)
{
    return static_cast<float>(static_cast<double>(state) / 2147483647.0 * 32767.0);
}

TEST(RandomTest, SeedOneGivesThePublishedStates)
{
    Random random(1);
    EXPECT_EQ(random.state(), 1);
    const float first = random.generate();
    EXPECT_EQ(random.state(), 48271);
    EXPECT_EQ(first, ExpectedValue(48271));
    // Tolerance: the documented value is given to seven digits.
    EXPECT_NEAR(first, 0.7365345f, 5e-7f);
    random.generate();
    EXPECT_EQ(random.state(), 182605794);
    random.generate();
    EXPECT_EQ(random.state(), 1291394886);
}

// std::minstd_rand is an independent implementation of the same generator
// (multiplier 48271, modulus 2^31 - 1), so the whole state sequence must
// agree for every seed that both take as is.
TEST(RandomTest, MatchesTheStandardLibraryGeneratorOverLongRuns)
{
    struct Row {
        const char* name;
        long seed;
        unsigned long reducedSeed;
    };
    const Row rows[] = {
        {"one", 1, 1},
        {"two", 2, 2},
        {"typical", 729683222, 729683222},
        {"largest state", 2147483646, 2147483646},
        {"above the modulus", 2147483648L, 1},
        {"far above the modulus", 4294967296L + 5, (4294967296UL + 5) % 2147483647UL},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Random random(row.seed);
        std::minstd_rand reference(static_cast<std::minstd_rand::result_type>(row.reducedSeed));
        for (int i = 0; i < 20000; ++i) {
            const float value = random.generate();
            const auto expected = static_cast<int64_t>(reference());
            ASSERT_EQ(random.state(), expected) << "draw " << i;
            ASSERT_EQ(value, ExpectedValue(expected)) << "draw " << i;
            ASSERT_GT(value, 0.0f);
            ASSERT_LE(value, 32767.0f);
        }
    }
    // The 10000th draw from seed 1 is the generator's published check value.
    Random check(1);
    for (int i = 0; i < 10000; ++i) {
        check.generate();
    }
    EXPECT_EQ(check.state(), 399268537);
}

TEST(RandomTest, SeedOfTheModulusIsStuckAtTheTopValue)
{
    Random random(kModulus);
    EXPECT_EQ(random.state(), 0);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(random.generate(), 32767.0f);
        EXPECT_EQ(random.state(), kModulus);
    }
}

TEST(RandomTest, ZeroAndNegativeSeedsComeFromTheClock)
{
    for (long seed : {0L, -1L, -2147483648L}) {
        SCOPED_TRACE(seed);
        const int64_t before = static_cast<int64_t>(std::time(nullptr)) % kModulus;
        Random random(seed);
        const int64_t after = static_cast<int64_t>(std::time(nullptr)) % kModulus;
        EXPECT_GE(random.state(), before);
        EXPECT_LE(random.state(), after);
    }
}

TEST(RandomTest, ReseedingRestartsTheSequence)
{
    Random random;
    EXPECT_EQ(random.state(), 0);
    random.setSeed(12345);
    const float a = random.generate();
    random.generate();
    random.setSeed(12345);
    EXPECT_EQ(random.generate(), a);
}

}  // namespace
}  // namespace quor
