// FFmpeg's log level as the programs take it, by name.
#pragma once

namespace quor::cli {

// FFmpeg's log level named "VERBOSE", "DEBUG" or "TRACE" (case-sensitive);
// 0 for any other text and for null.
int FfmpegLogLevel(const char* name);

// The environment variable that names FFmpeg's log level when no option
// does.
inline constexpr const char* kFfmpegLogLevelVariable = "QUOR_FFMPEG_DEBUG_LEVEL";

}  // namespace quor::cli
