// The one place where the library's messages leave it: a replaceable sink.
#pragma once

#include "markwel/Export.h"

namespace quor {

// Severity of one message. Errors start with kErrorMarker and warnings with
// kWarningMarker in their text; notices carry no marker.
enum class LogLevel { Error = 0, Warning = 1, Notice = 2 };

// Receives every library message as the complete formatted text, newline
// included. `opaque` is the pointer given to SetLogCallback. Called on the
// thread that produced the message; the text is valid only during the call.
using LogCallback = void (*)(void* opaque, LogLevel level, const char* text);

// Routes every later message to `callback`; a null callback restores the
// default, which writes the text unchanged to standard error.
MARKWEL_API void SetLogCallback(LogCallback callback, void* opaque);

// Formats one message and hands it to the current sink.
MARKWEL_API void Log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace quor
