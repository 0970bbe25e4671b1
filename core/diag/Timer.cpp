// Millisecond stopwatch.
#include "markwel/Timer.h"

#include <sys/time.h>

#include "markwel/Profiler.h"

namespace quor {

namespace {

// Measures elapsed wall-clock milliseconds: start() stores a reading, and finish() subtracts it
// from a new one without changing it, so repeated calls measure from the same start.
uint64_t NowMilliseconds()
{
    timeval now;
    gettimeofday(&now, nullptr);
    return ToMilliseconds(now);
}

}  // namespace

Timer::~Timer() = default;

uint64_t Timer::start()
{
    m_startTime = NowMilliseconds();
    return m_startTime;
}

uint64_t Timer::finish()
{
    return NowMilliseconds() - m_startTime;
}

}  // namespace quor
