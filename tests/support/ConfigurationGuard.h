// Restores the process-wide configuration when a test that changed it ends.
#pragma once

#include <vector>

#include "markwel/Configuration.h"
#include "markwel/Types.h"

namespace quor::test {

// Takes a copy of every public member on construction and writes it back on
// destruction, so tests may change settings freely.
class ConfigurationGuard {
public:
    ConfigurationGuard();
    ConfigurationGuard(const ConfigurationGuard&) = delete;
    ConfigurationGuard& operator=(const ConfigurationGuard&) = delete;
    ~ConfigurationGuard();

    Configuration* operator->() const { return m_conf; }

private:
    Configuration* m_conf;
    ImageOpType m_imageOpType;
    int32_t m_customSeed0;
    int32_t m_customSeed1;
    std::vector<SymbolPair> m_symbolPairs;
    PatternTileType m_patternTileType;
    float m_nvfScale;
    float m_maxStrength;
    float m_minStrength;
    bool m_adaptiveStrength;
    SequencerType m_sequencerType;
    FrameCountBaseConf m_frameCountBaseConf;
    TimeBaseConf m_timeBaseConf;
    CropInfo m_cropInfo;
    bool m_useLetterBox;
    Rectangle m_customRoi;
};

}  // namespace quor::test
