#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <utility>

namespace Kavex::Platform {

void restoreChildSignal() noexcept { ::signal(SIGCHLD, SIG_DFL); }

void ignoreBrokenPipe() noexcept { ::signal(SIGPIPE, SIG_IGN); }

namespace {

std::mutex stopMutex;
std::function<void()> stopLast;  // guarded by stopMutex; empty when no StopSignals exists
std::once_flag watcherStarted;

// Every signal that another process may send and that ends a process by default.
// SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS and SIGABRT too: sent by another
// process they wait here like the rest, while the kernel still ends a thread at once
// for a fault of its own, and abort() unblocks SIGABRT in the thread that calls it.
sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGPOLL,
                           SIGXCPU, SIGXFSZ, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) {
    sigaddset(&set, signal);
  }
  // Where the system has them.
#ifdef SIGPWR
  sigaddset(&set, SIGPWR);
#endif
#ifdef SIGSTKFLT
  sigaddset(&set, SIGSTKFLT);
#endif
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&set, signal);
  return set;
}

[[noreturn]] void watch() {
  const sigset_t set = stopSet();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  {
    // Kept locked to the end: nothing may start a mount or make a folder once the
    // clean-up has run.
    std::unique_lock<std::mutex> held(stopMutex);
    if (stopLast) {
      try {
        stopLast();
      } catch (...) {
        // The process ends by the signal all the same.
      }
    }
    ::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signal);
    held.release();
  }
  _exit(128 + signal);
}

}  // namespace

StopSignals::StopSignals(std::function<void()> last) {
  const sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  {
    std::lock_guard<std::mutex> held(stopMutex);
    stopLast = std::move(last);
  }
  std::call_once(watcherStarted, [] { std::thread(watch).detach(); });
}

StopSignals::~StopSignals() {
  std::lock_guard<std::mutex> held(stopMutex);
  stopLast = nullptr;
}

std::unique_lock<std::mutex> StopSignals::hold() { return std::unique_lock<std::mutex>(stopMutex); }

}  // namespace Kavex::Platform
