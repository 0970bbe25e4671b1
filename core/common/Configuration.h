// Process-wide settings of the watermark engine.
#pragma once

#include <cstdint>
#include <vector>

#include "markwel/Export.h"
#include "markwel/Types.h"

namespace quor {

// Created with built-in defaults on the first getInstance() and never
// destroyed. Callers write the public members before the embedders' init();
// seeds, symbolPairs, sequencerType and the schedule are taken at init, the
// image-operation and tile types when a pattern is built, the ROI settings
// when the frame size changes and the weighting settings on every marked
// frame. Not synchronised: one thread writes, then reads.
class MARKWEL_API Configuration {
public:
    static Configuration* getInstance();
    virtual ~Configuration();

    // Replaces symbolPairs with a copy of `pairs`, in order.
    void setCustomSymbolPair(const std::vector<SymbolPair>& pairs);
    // Has no effect; there is no configuration source besides the members.
    void readEnvironmentVariable();

    ImageOpType imageOpType;
    int32_t customSeed0;
    int32_t customSeed1;
    std::vector<SymbolPair> symbolPairs;
    PatternTileType patternTileType;
    float nvfScale;
    float maxStrength;
    float minStrength;
    bool adaptiveStrength;
    SequencerType sequencerType;
    FrameCountBaseConf frameCountBaseConf;
    TimeBaseConf timeBaseConf;
    CropInfo cropInfo;
    bool useLetterBox;
    Rectangle customRoi;

    // Fixed seed of the sync pattern; seed selection pairs it with custom
    // seeds of symbols 0 and 1.
    static int32_t syncSeed();

private:
    Configuration();
    void init();

    static Configuration* m_me;
};

}  // namespace quor
