// How a program of the project starts with the signals it inherits.
#pragma once

namespace Platform {

// Restores the default handling of SIGCHLD: a launcher may start a program with it
// ignored, and the kernel would then reap every child at once, so that waiting for
// a tool's status failed with ECHILD.
void restoreChildSignal() noexcept;

// Ignores SIGPIPE, so that a write into a pipe whose reader has gone fails with EPIPE
// and can be reported instead of ending the process silently. Children start with
// default signals whatever this process does (spawn).
void ignoreBrokenPipe() noexcept;

}  // namespace Platform
