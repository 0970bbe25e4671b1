// Time-based sequencer: passes every frame through unmarked.
#include "markwel/TimeBaseSequencer.h"

#include "markwel/Configuration.h"

namespace quor {

// Copies its settings at init() and reports success for a frame without looking at it or at the
// symbol cycle.
TimeBaseSequencer::TimeBaseSequencer() : m_conf{0, 0} {}

TimeBaseSequencer::~TimeBaseSequencer() = default;

void TimeBaseSequencer::setConfiguration(const TimeBaseConf& conf)
{
    m_conf = conf;
}

bool TimeBaseSequencer::init()
{
    Sequencer::init();
    setConfiguration(Configuration::getInstance()->timeBaseConf);
    resetState();
    return true;
}

void TimeBaseSequencer::resetState()
{
    Sequencer::resetState();
}

IPattern* TimeBaseSequencer::getNextPattern()
{
    return nullptr;
}

bool TimeBaseSequencer::embedFrame(Frame*)
{
    // True where the base gives false, because embed() passes this result on and false would tell
    // the caller the frame failed.
    return true;
}

}  // namespace quor
