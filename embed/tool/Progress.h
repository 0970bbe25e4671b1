// The progress line of a running job.
#pragma once

#include <cstdint>

namespace quor {

// Prints "label: m:ss", or "label: h:mm:ss" with the seconds padded by a
// blank, without a line end.
void print_time(const char* label, int seconds);

// Redraws the progress line in place: frames written so far and the time
// counted, at most once per clock second (`now`). The clock starts with the
// first line, which shows " ..." instead of a time. The container's frame
// count is not trusted, so the line shows no percentage and no estimate.
void print_progress(uint64_t framesWritten, int64_t now, uint64_t& elapsedSeconds, int64_t& lastProgressTime);

}  // namespace quor
