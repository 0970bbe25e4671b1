// SIGINT and SIGTERM as a request to end the job early: the handlers only
// note the signal; the transcode loop stops reading, drains the encoders and
// writes the trailers, so both outputs stay complete files.
#pragma once

extern "C" {
#include <libavformat/avio.h>
}

namespace quor {

// Installs the handlers for SIGINT and SIGTERM. A signal the program was
// started ignoring (a background job of a shell, say) stays ignored. After
// the first signal the default action is back, so a second one ends the
// program at once.
void install_interrupt_handlers();

// The signal that asked the job to end, 0 while none has.
int interrupt_signal();

// FFmpeg's interrupt callback on interrupt_signal(): blocking reads of the
// input give up once a signal came.
AVIOInterruptCB interrupt_callback();

}  // namespace quor
