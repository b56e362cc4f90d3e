#include "platform/signals.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace kestu::platform {

namespace {

std::atomic<bool> interrupt_released{false};

sigset_t waited_signals() {
  sigset_t set;
  sigemptyset(&set);
  if (!interrupt_released) sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void block_stop_signals() {
  sigset_t set = waited_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignal wait_for_stop_signal() {
  for (;;) {
    sigset_t set = waited_signals();
    int received = 0;
    if (sigwait(&set, &received) != 0) continue;
    if (received == SIGINT) return StopSignal::interrupt;
    if (received == SIGTERM || received == SIGHUP) return StopSignal::console_close;
  }
}

void release_interrupt() {
  interrupt_released = true;
  std::signal(SIGINT, SIG_DFL);
  // The waiting thread unblocks it for itself: a process-wide SIGINT reaches the one thread
  // that does not block it, where the default action ends the process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void end_by_default(StopSignal signal) {
  int number = signal == StopSignal::interrupt ? SIGINT : SIGTERM;
  std::signal(number, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, number);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(number);
  _exit(128 + number);
}

}  // namespace kestu::platform
