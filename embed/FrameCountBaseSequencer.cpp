// Frame-count schedule of the symbol cycle.
#include "markwel/FrameCountBaseSequencer.h"

#include <cstdio>
#include <cstdlib>

#include "markwel/Configuration.h"
#include "markwel/IPattern.h"
#include "markwel/Log.h"
#include "markwel/Messages.h"
#include "markwel/PatternSuite.h"

namespace quor {

FrameCountBaseSequencer::FrameCountBaseSequencer()
    : m_conf{0, 0}, m_skippedFrames(0), m_symbolFrames(0), m_frameCount(0), m_embeddedCount(0)
{
}

FrameCountBaseSequencer::~FrameCountBaseSequencer() = default;

void FrameCountBaseSequencer::setConfiguration(const FrameCountBaseConf& conf)
{
    m_conf = conf;
}

bool FrameCountBaseSequencer::init()
{
    Sequencer::init();
    setConfiguration(Configuration::getInstance()->frameCountBaseConf);
    resetState();
    return true;
}

void FrameCountBaseSequencer::resetState()
{
    Sequencer::resetState();
    m_skippedFrames = 0;
    m_symbolFrames = 0;
    m_frameCount = 0;
    m_embeddedCount = 0;
}

IPattern* FrameCountBaseSequencer::getNextPattern()
{
    // A programming error, not a run-time condition; stop in every build
    // rather than dereference null.
    if (m_pattern_suite == nullptr) {
        Log(LogLevel::Error, "%s assertion failed: m_pattern_suite\n", kErrorMarker);
        std::abort();
    }
    if (m_symbolFrames < static_cast<uint32_t>(m_conf.framesPerSymbol)) {
        ++m_symbolFrames;
    } else {
        m_symbolFrames = 1;
        advanceSymbolIndex();
    }
    return m_pattern_suite->getPattern(getCurrentPatternSymbol());
}

void FrameCountBaseSequencer::advance(uint64_t frames)
{
    // Frame by frame through the same steps as embedFrame(): a few counter
    // updates each, so even a film's length costs nothing next to one
    // marked frame, and the state cannot drift from what marking leaves.
    for (uint64_t k = 0; k < frames; ++k) {
        if (m_skippedFrames < static_cast<uint32_t>(m_conf.skipFrames)) {
            ++m_skippedFrames;
            ++m_frameCount;
            continue;
        }
        // embedFrame() counts a frame only when its pattern exists.
        if (getNextPattern() != nullptr) {
            ++m_frameCount;
            ++m_embeddedCount;
        }
    }
}

bool FrameCountBaseSequencer::embedFrame(Frame* frame)
{
    if (m_skippedFrames < static_cast<uint32_t>(m_conf.skipFrames)) {
        ++m_skippedFrames;
        ++m_frameCount;
        return true;
    }
    IPattern* pattern = getNextPattern();
    if (pattern == nullptr) {
        return false;
    }
    ++m_frameCount;
    ++m_embeddedCount;
    return pattern->imprint(frame);
}

}  // namespace quor
