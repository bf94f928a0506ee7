#include <dlfcn.h>
#include <signal.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "platform/paths.h"

namespace {

// The window lives in a module beside the tools, loaded only to open it, so that the
// command-line modes never load the toolkit.
int runWindow(int argc, char** argv) {
  const std::string module = Platform::toolPath("../libexec/kavex-installer/kavex-window.so").string();
  void* window = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (window == nullptr) {
    std::cerr << "kavex-installer: cannot load the window: " << ::dlerror() << '\n';
    return 1;
  }
  using Run = int (*)(int, char**);
  const auto run = reinterpret_cast<Run>(::dlsym(window, "kavex_window_run"));
  if (run == nullptr) {
    std::cerr << "kavex-installer: cannot load the window: " << ::dlerror() << '\n';
    return 1;
  }
  return run(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  // A launcher may start us with SIGCHLD ignored; the kernel would then reap every
  // tool at once and waiting for its status would fail with ECHILD.
  ::signal(SIGCHLD, SIG_DFL);
  // A result written into a pipe whose reader has gone must fail with EPIPE and be
  // reported, not end the process silently. Every tool starts with default signals.
  ::signal(SIGPIPE, SIG_IGN);
  return KavexInstallerMain::main(std::vector<std::string>(argv, argv + argc),
                                  [argc, argv] { return runWindow(argc, argv); });
}
