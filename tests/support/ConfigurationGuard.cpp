// Snapshot and restore of the process-wide configuration for tests.
#include "support/ConfigurationGuard.h"

namespace quor::test {

// Members are initialized in the order the class declares them, so m_conf has to stay declared
// first: all the copies are read through it. A new setting needs a member, a copy here and a line
// in the destructor, or its change leaks into later tests.
ConfigurationGuard::ConfigurationGuard()
    : m_conf(Configuration::getInstance()),
      m_imageOpType(m_conf->imageOpType),
      m_customSeed0(m_conf->customSeed0),
      m_customSeed1(m_conf->customSeed1),
      m_symbolPairs(m_conf->symbolPairs),
      m_patternTileType(m_conf->patternTileType),
      m_nvfScale(m_conf->nvfScale),
      m_maxStrength(m_conf->maxStrength),
      m_minStrength(m_conf->minStrength),
      m_adaptiveStrength(m_conf->adaptiveStrength),
      m_sequencerType(m_conf->sequencerType),
      m_frameCountBaseConf(m_conf->frameCountBaseConf),
      m_timeBaseConf(m_conf->timeBaseConf),
      m_cropInfo(m_conf->cropInfo),
      m_useLetterBox(m_conf->useLetterBox),
      m_customRoi(m_conf->customRoi)
{
}

// Runs on every way out of the scope, including the early return of a failed ASSERT. Nested guards
// unwind from the innermost outward, so each one puts back the state it found.
ConfigurationGuard::~ConfigurationGuard()
{
    m_conf->imageOpType = m_imageOpType;
    m_conf->customSeed0 = m_customSeed0;
    m_conf->customSeed1 = m_customSeed1;
    m_conf->symbolPairs = m_symbolPairs;
    m_conf->patternTileType = m_patternTileType;
    m_conf->nvfScale = m_nvfScale;
    m_conf->maxStrength = m_maxStrength;
    m_conf->minStrength = m_minStrength;
    m_conf->adaptiveStrength = m_adaptiveStrength;
    m_conf->sequencerType = m_sequencerType;
    m_conf->frameCountBaseConf = m_frameCountBaseConf;
    m_conf->timeBaseConf = m_timeBaseConf;
    m_conf->cropInfo = m_cropInfo;
    m_conf->useLetterBox = m_useLetterBox;
    m_conf->customRoi = m_customRoi;
}

}  // namespace quor::test
