#pragma once
// The stop signals of a console program on Linux. Ctrl-C (SIGINT) starts the orderly
// shutdown; SIGTERM and SIGHUP (the terminal closing, a service manager stopping us, the
// session ending) stand in for the console window closing.
//
// Block them before any other thread starts, so that every thread inherits the mask and only
// the thread that waits for them receives them.

#include <csignal>

namespace kestu::platform {

enum class StopSignal { interrupt, console_close };

void block_stop_signals();

// Waits for the next stop signal; the caller's thread must have them blocked.
StopSignal wait_for_stop_signal();

// Gives SIGINT back its default action for the whole process (a second Ctrl-C then ends the
// program at once); SIGTERM and SIGHUP stay with wait_for_stop_signal.
void release_interrupt();

// Ends the process the way the signal would have without a handler.
[[noreturn]] void end_by_default(StopSignal signal);

}  // namespace kestu::platform
