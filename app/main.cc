#include <signal.h>

#include <string>
#include <vector>

#include "app/command_line.h"

int main(int argc, char** argv) {
  // A launcher may start us with SIGCHLD ignored; the kernel would then reap every
  // tool at once and waiting for its status would fail with ECHILD.
  ::signal(SIGCHLD, SIG_DFL);
  return KavexInstallerMain::main(std::vector<std::string>(argv, argv + argc));
}
