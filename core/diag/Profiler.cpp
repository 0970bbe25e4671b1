// Lap profiler and its process-wide instance.
#include "markwel/Profiler.h"

#include <cstdio>

namespace quor {

namespace {

// Accumulates wall-clock laps in a fixed table of slots and prints the used ones to standard
// error. startLap() stamps a slot and finishLap() adds the elapsed time to its totals, so the two
// are called in that order with the same identifier. Each slot holds a single start time, so a
// second startLap() on it replaces the first.
void PrintRule(char c)
{
    for (int i = 0; i < 75; ++i) {
        fputc(c, stderr);
    }
    fputc('\n', stderr);
}

}  // namespace

uint64_t ToMilliseconds(const timeval& time)
{
    // Widened to 64 bits before the multiplication; the microseconds are truncated, so 2 s and
    // 345678 us give 2345.
    return static_cast<uint64_t>(time.tv_sec) * 1000u + static_cast<uint64_t>(time.tv_usec) / 1000u;
}

Profiler* GetGlobalProfiler()
{
    // Constructed on the first call and shared by every later one; callers must not delete the
    // pointer.
    static Profiler profiler;
    return &profiler;
}

Profiler::Profiler()
{
    start();
}

Profiler::~Profiler() = default;

bool Profiler::start()
{
    // The table is allocated once, so a repeated start() only clears the figures and pointers from
    // record() stay valid.
    if (!m_records) {
        m_records.reset(new ProfileRecord[kProfileSlotCount]);
    }
    reset();
    return true;
}

void Profiler::reset()
{
    if (!m_records) {
        return;
    }
    for (int i = 0; i < kProfileSlotCount; ++i) {
        // A null label marks the slot as unused, and report() skips it.
        m_records[i] = ProfileRecord{nullptr, {0, 0}, 0, 0, 0};
    }
}

void Profiler::startLap(ProfileID id, const char* label)
{
    if (!m_records || id < 0 || id >= kProfileSlotCount) {
        return;
    }
    ProfileRecord& record = m_records[id];
    record.label = label;
    gettimeofday(&record.startTime, nullptr);
}

uint64_t Profiler::finishLap(ProfileID id, int size)
{
    if (!m_records || id < 0 || id >= kProfileSlotCount) {
        return 0;
    }
    timeval now;
    gettimeofday(&now, nullptr);
    ProfileRecord& record = m_records[id];
    // Needs an earlier startLap(): a cleared slot has a start time of 0, which would make the lap
    // the whole time since the epoch.
    const uint64_t lap = ToMilliseconds(now) - ToMilliseconds(record.startTime);
    record.duration += lap;
    if (size >= 0) {
        record.size += static_cast<uint64_t>(size);
        record.count += 1;
    }
    return lap;
}

void Profiler::report()
{
    if (!m_records) {
        return;
    }
    PrintRule('=');
    fprintf(stderr, "     %-30s     count         duration         size\n", "PID");
    PrintRule('-');
    for (int k = 0; k < kProfileSlotCount; ++k) {
        const ProfileRecord& record = m_records[k];
        if (record.label == nullptr) {
            continue;
        }
        const float seconds = static_cast<float>(record.duration) / 1000.0f;
        // The shift drops partial units of 1048576: a size of 5767168 (5.5 units) prints as 5.
        fprintf(stderr, "[%2d] %-30s : %7lu    %8.2f(sec)\t %6lu(MB)\n", k, record.label,
                static_cast<unsigned long>(record.count), static_cast<double>(seconds),
                static_cast<unsigned long>(record.size >> 20));
    }
    PrintRule('=');
}

const ProfileRecord* Profiler::record(ProfileID id) const
{
    if (!m_records || id < 0 || id >= kProfileSlotCount) {
        return nullptr;
    }
    return &m_records[id];
}

}  // namespace quor
