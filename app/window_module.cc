// The window as a module of its own, loaded by kavex-installer only to open it.
#include "app/installer_window.h"

namespace Kavex {

extern "C" __attribute__((visibility("default"))) int kavex_window_run(int argc, char** argv) {
  return KavexInstallerWindow::run(argc, argv);
}

}  // namespace Kavex
