// Library message sink: standard error unless the caller installs its own.
#include "markwel/Log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace quor {

namespace {

struct Sink {
    LogCallback callback = nullptr;
    void* opaque = nullptr;
};

// Read and replaced as a whole under the lock, so that a message never sees
// one sink's callback with another's pointer.
std::mutex g_sinkLock;
Sink g_sink;

Sink CurrentSink()
{
    std::lock_guard<std::mutex> lock(g_sinkLock);
    return g_sink;
}

}  // namespace

void SetLogCallback(LogCallback callback, void* opaque)
{
    std::lock_guard<std::mutex> lock(g_sinkLock);
    g_sink = {callback, callback != nullptr ? opaque : nullptr};
}

void Log(LogLevel level, const char* format, ...)
{
    char stackText[512];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = vsnprintf(stackText, sizeof stackText, format, args);
    va_end(args);
    const char* text = stackText;
    std::string longText;
    if (length < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(length) >= sizeof stackText) {
        longText.resize(static_cast<size_t>(length) + 1);
        vsnprintf(longText.data(), longText.size(), format, again);
        text = longText.c_str();
    }
    va_end(again);

    const Sink sink = CurrentSink();
    if (sink.callback == nullptr) {
        fputs(text, stderr);
        return;
    }
    sink.callback(sink.opaque, level, text);
}

}  // namespace quor
