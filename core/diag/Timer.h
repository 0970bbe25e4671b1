// A stand-alone millisecond stopwatch.
#pragma once

#include <cstdint>

#include "markwel/Export.h"

namespace quor {

class MARKWEL_API Timer {
public:
    Timer() = default;
    virtual ~Timer();

    // Stores and returns the current wall-clock time in milliseconds.
    uint64_t start();
    // Milliseconds since start().
    uint64_t finish();

private:
    uint64_t m_startTime = 0;
};

}  // namespace quor
