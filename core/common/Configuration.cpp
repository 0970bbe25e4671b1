// Process-wide settings with their built-in defaults.
#include "markwel/Configuration.h"

#include "internal/DefaultSeeds.h"
#include "markwel/Schedule.h"

namespace quor {

// Builds the single settings object on first request; the constructor runs init(), so a caller
// finds every default in place before it overwrites a member.
Configuration* Configuration::m_me = nullptr;

Configuration* Configuration::getInstance()
{
    if (m_me == nullptr) {
        m_me = new Configuration();
    }
    return m_me;
}

Configuration::Configuration() : symbolPairs(), cropInfo{}, useLetterBox(false), customRoi{0, 0, 0, 0}
{
    // symbolPairs is a member, so its storage is released should init() throw.
    init();
}

Configuration::~Configuration() = default;

void Configuration::init()
{
    // This and the tile type come from a default-constructed PatternSettings, so a changed default
    // there carries over here.
    imageOpType = PatternSettings{}.imageOpType;
    customSeed0 = 0;
    customSeed1 = 0;
    patternTileType = PatternSettings{}.tileType;
    nvfScale = 150.0f;
    maxStrength = 3.0f;
    minStrength = 0.4f;
    adaptiveStrength = true;
    sequencerType = SequencerFrameCountBase;
    frameCountBaseConf = {schedule::kLeadInFrames, schedule::kEntryFrames};
    timeBaseConf = {10000, 4000};
    // Appending relies on the empty list the constructor starts with; a second init() would leave
    // six pairs.
    symbolPairs.push_back({PatternSymbol0, kDefaultSeedSymbol0});
    symbolPairs.push_back({PatternSymbol1, kDefaultSeedSymbol1});
    symbolPairs.push_back({PatternSymbolSync, kFixedSeedSync});
}

void Configuration::setCustomSymbolPair(const std::vector<SymbolPair>& pairs)
{
    // The defaults go, sync pair included, so `pairs` must bring its own.
    symbolPairs = pairs;
}

void Configuration::readEnvironmentVariable() {}

int32_t Configuration::syncSeed()
{
    return kFixedSeedSync;
}

}  // namespace quor
