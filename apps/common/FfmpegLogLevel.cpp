// The names of FFmpeg's log levels. Only FFmpeg's constants are used here,
// so the layer needs FFmpeg's headers but not its libraries.
#include "FfmpegLogLevel.h"

#include <cstring>

extern "C" {
#include <libavutil/log.h>
}

namespace quor::cli {

int FfmpegLogLevel(const char* name)
{
    if (name == nullptr) {
        return 0;
    }
    if (std::strcmp(name, "VERBOSE") == 0) {
        return AV_LOG_VERBOSE;
    }
    if (std::strcmp(name, "DEBUG") == 0) {
        return AV_LOG_DEBUG;
    }
    if (std::strcmp(name, "TRACE") == 0) {
        return AV_LOG_TRACE;
    }
    return 0;
}

}  // namespace quor::cli
