#include <signal.h>

#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/installer_window.h"

int main(int argc, char** argv) {
  // A launcher may start us with SIGCHLD ignored; the kernel would then reap every
  // tool at once and waiting for its status would fail with ECHILD.
  ::signal(SIGCHLD, SIG_DFL);
  // The command-line modes never construct the window toolkit.
  return KavexInstallerMain::main(std::vector<std::string>(argv, argv + argc),
                                  [argc, argv] { return KavexInstallerWindow::run(argc, argv); });
}
