#include <filesystem>
#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include "app/command_line.h"
#include "platform/messages.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/signals.h"

namespace Kavex {

namespace {

// The window lives in a module beside the tools, loaded only to open it, so that the
// command-line modes never load the toolkit.
int runWindow(int argc, char** argv) {
  const auto loaded =
      Platform::loadSymbol(Platform::toolPath("../libexec/kavex-installer/kavex-window.so"), "kavex_window_run");
  if (const auto* problem = std::get_if<std::string>(&loaded)) {
    std::cerr << "kavex-installer: cannot load the window: " << *problem << '\n';
    return 1;
  }
  using Run = int (*)(int, char**);
  const auto run = reinterpret_cast<Run>(std::get<void*>(loaded));
  return run(argc, argv);
}

}  // namespace

}  // namespace Kavex

int main(int argc, char** argv) {
  using namespace Kavex;
  // A platform error reads in the user's language, in the window and on standard
  // error alike; the catalogues of our own words lie in the layout's share/locale.
  Platform::useUserLanguageForMessages("../share/locale");
  Platform::restoreChildSignal();
  // A result written into a pipe whose reader has gone must be reported.
  Platform::ignoreBrokenPipe();
  return KavexInstallerMain::main(std::vector<std::string>(argv, argv + argc),
                                  [argc, argv] { return runWindow(argc, argv); });
}
