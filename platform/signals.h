// How a program of the project starts with the signals it inherits.
#pragma once

#include <functional>
#include <mutex>

namespace Kavex::Platform {

// Restores the default handling of SIGCHLD: a launcher may start a program with it
// ignored, and the kernel would then reap every child at once, so that waiting for
// a tool's status failed with ECHILD.
void restoreChildSignal() noexcept;

// Ignores SIGPIPE, so that a write into a pipe whose reader has gone fails with EPIPE
// and can be reported instead of ending the process silently. Children start with
// default signals whatever this process does (spawn).
void ignoreBrokenPipe() noexcept;

// While one exists, every signal that another process may send and that ends a
// process by default (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
// SIGSEGV and the other fault signals when sent, the real-time signals, ...) first
// runs `last` on a thread of its own and then ends the
// process as the signal would have (the shell sees 128 + the signal). Made on the main
// thread before any other thread starts: it blocks those signals there, and every
// thread started later inherits that; children start with default signals whatever
// this process does (spawn). Once it is gone, they end the process at once. One at a
// time per process.
class StopSignals {
 public:
  explicit StopSignals(std::function<void()> last);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // While the lock this gives is held, `last` waits: hold it across a change that
  // `last` must find either not begun or complete (a mount, a folder made or removed).
  // Once `last` has begun, the lock is never given again: the process is ending.
  std::unique_lock<std::mutex> hold();
};

}  // namespace Kavex::Platform
