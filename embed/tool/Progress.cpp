// The progress line of a running job.
#include "Progress.h"

#include <cstdio>

namespace quor {

// 3725 seconds print as "1:02: 5", and 125 seconds as "2:05".
void print_time(const char* label, int seconds)
{
    const int hours = seconds / 3600;
    const int minutes = (seconds / 60) % 60;
    const int secs = seconds % 60;
    if (hours != 0) {
        fprintf(stderr, "%s: %d:%02d:%2d", label, hours, minutes, secs);
    } else {
        fprintf(stderr, "%s: %d:%02d", label, minutes, secs);
    }
}

void print_progress(uint64_t framesWritten, int64_t now, uint64_t& elapsedSeconds, int64_t& lastProgressTime)
{
    if (now == lastProgressTime) {
        return;
    }
    fprintf(stderr, "\rprogressed.. (%lu frames) ", static_cast<unsigned long>(framesWritten));
    if (elapsedSeconds != 0) {
        print_time("elapsed", static_cast<int>(elapsedSeconds));
        fprintf(stderr, " ");
    } else {
        fprintf(stderr, " ...");
    }
    // Added after printing, so a line shows the time counted up to the line before. Starting from
    // zeros, calls at 100, 101 and 103 show " ...", " ..." and 0:01, and leave elapsedSeconds at
    // 3. A lastProgressTime of 0 means no line yet.
    if (lastProgressTime > 0) {
        elapsedSeconds += static_cast<uint64_t>(now - lastProgressTime);
    }
    lastProgressTime = now;
}

}  // namespace quor
