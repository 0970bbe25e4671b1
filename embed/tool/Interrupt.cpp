// The handlers of SIGINT and SIGTERM and the flag they set.
#include "Interrupt.h"

#include <csignal>

namespace quor {

namespace {

volatile std::sig_atomic_t g_signal = 0;

extern "C" void NoteSignal(int signal)
{
    g_signal = signal;
}

extern "C" int InterruptRequested(void* /*opaque*/)
{
    return g_signal != 0 ? 1 : 0;
}

void Install(int signal)
{
    struct sigaction previous {};
    if (sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = NoteSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocking read returns, and FFmpeg asks the callback.
    action.sa_flags = SA_RESETHAND;
    sigaction(signal, &action, nullptr);
}

}  // namespace

void install_interrupt_handlers()
{
    Install(SIGINT);
    Install(SIGTERM);
}

int interrupt_signal()
{
    return static_cast<int>(g_signal);
}

AVIOInterruptCB interrupt_callback()
{
    return AVIOInterruptCB{InterruptRequested, nullptr};
}

}  // namespace quor
