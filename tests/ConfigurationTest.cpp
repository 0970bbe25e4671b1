// Process-wide settings: defaults, the singleton rule and the pair list.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "markwel/Configuration.h"

namespace quor {
namespace {

TEST(Configuration, SingletonReturnsOneInstance)
{
    EXPECT_EQ(Configuration::getInstance(), Configuration::getInstance());
}

TEST(Configuration, DefaultsAreTheBuiltInValues)
{
    // Reads the one shared instance, so these values hold only while no earlier test in the
    // process has left a setting changed.
    const Configuration* conf = Configuration::getInstance();
    EXPECT_EQ(conf->imageOpType, ImageOpIpp);
    EXPECT_EQ(conf->customSeed0, 0);
    EXPECT_EQ(conf->customSeed1, 0);
    EXPECT_EQ(conf->patternTileType, PatternTileMirror);
    EXPECT_EQ(conf->nvfScale, 150.0f);
    EXPECT_EQ(conf->maxStrength, 3.0f);
    // The comparison is exact, and 0.4 has no exact binary form: the float 0.4f and the double 0.4
    // are different values.
    EXPECT_EQ(conf->minStrength, 0.4f);
    EXPECT_TRUE(conf->adaptiveStrength);
    EXPECT_EQ(conf->sequencerType, SequencerFrameCountBase);
    EXPECT_EQ(conf->frameCountBaseConf.skipFrames, 120);
    EXPECT_EQ(conf->frameCountBaseConf.framesPerSymbol, 120);
    EXPECT_EQ(conf->timeBaseConf.value0, 10000);
    EXPECT_EQ(conf->timeBaseConf.value1, 4000);
    EXPECT_FALSE(conf->useLetterBox);
    EXPECT_EQ(conf->customRoi, (Rectangle{0, 0, 0, 0}));
    const CropInfo zero{};
    // Compares raw bytes, so any padding in the struct counts too.
    EXPECT_EQ(0, memcmp(&conf->cropInfo, &zero, sizeof zero));
}

TEST(Configuration, DefaultPairsAreThreeDistinctPositiveSeedsInSymbolOrder)
{
    const auto& pairs = Configuration::getInstance()->symbolPairs;
    // Must stop the test on failure, because the loop and the last check index up to pairs[2].
    ASSERT_EQ(pairs.size(), 3u);
    std::set<int32_t> seeds;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pairs[i].symbol, static_cast<PatternSymbol>(i));
        EXPECT_GT(pairs[i].seed, 0);
        EXPECT_LT(pairs[i].seed, 2147483647);
        seeds.insert(pairs[i].seed);
    }
    // A set drops duplicates: seeds 5, 5 and 9 would leave a size of 2.
    EXPECT_EQ(seeds.size(), 3u);
    EXPECT_EQ(pairs[2].seed, Configuration::syncSeed());
}

TEST(Configuration, SetCustomSymbolPairReplacesTheListInOrder)
{
    Configuration* conf = Configuration::getInstance();
    // A copy, not a reference, since the calls below change the list itself.
    const auto saved = conf->symbolPairs;

    conf->setCustomSymbolPair({});
    EXPECT_TRUE(conf->symbolPairs.empty());

    const std::vector<SymbolPair> custom{{PatternSymbol0, 11}, {PatternSymbol1, 22}, {PatternSymbolSync, 33}};
    conf->setCustomSymbolPair(custom);
    // The second call shows that the list is replaced: appending would give 6 pairs, not 3.
    conf->setCustomSymbolPair(custom);
    ASSERT_EQ(conf->symbolPairs.size(), 3u);
    for (size_t i = 0; i < custom.size(); ++i) {
        EXPECT_EQ(conf->symbolPairs[i], custom[i]);
    }

    // Later tests in this process share the instance and would otherwise see seeds 11, 22 and 33.
    conf->setCustomSymbolPair(saved);
    EXPECT_EQ(conf->symbolPairs.size(), 3u);
}

}  // namespace
}  // namespace quor
