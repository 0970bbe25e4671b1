// Process-wide lap profiler: wall-clock milliseconds, sizes and lap counts
// per fixed identifier.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <memory>

#include "markwel/Export.h"

namespace quor {

enum ProfileID : int32_t {
    PID_total = 0,
    PID_imprint = 1,
    PID_imprint_addnoise = 2,
    PID_imprint_addnoise_nvf = 3,
    PID_detect_extract_wiener = 6,
    PID_detect_extract_spomf = 7,
};

// Number of slots in the table; identifiers 0 .. 8 are valid.
inline constexpr int kProfileSlotCount = 9;

struct ProfileRecord {
    const char* label;  // borrowed; callers pass string literals
    timeval startTime;
    uint64_t duration;  // milliseconds
    uint64_t size;
    uint64_t count;
};

// Not synchronised: the system uses it from one thread.
class MARKWEL_API Profiler {
public:
    Profiler();
    Profiler(const Profiler&) = delete;
    Profiler& operator=(const Profiler&) = delete;
    virtual ~Profiler();

    bool start();
    void reset();
    // Identifiers outside 0 .. 8 are ignored.
    void startLap(ProfileID id, const char* label);
    // Returns the lap's milliseconds; a negative size adds the time only.
    uint64_t finishLap(ProfileID id, int size);
    // Prints the table to standard error.
    void report();

    // Read access for callers that want the figures rather than the table.
    const ProfileRecord* record(ProfileID id) const;

private:
    std::unique_ptr<ProfileRecord[]> m_records;
};

MARKWEL_API Profiler* GetGlobalProfiler();

// Milliseconds since the epoch of a wall-clock reading.
MARKWEL_API uint64_t ToMilliseconds(const timeval& time);

}  // namespace quor
