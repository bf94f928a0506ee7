#include "platform/signals.h"

#include <signal.h>

namespace Platform {

void restoreChildSignal() noexcept { ::signal(SIGCHLD, SIG_DFL); }

void ignoreBrokenPipe() noexcept { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace Platform
