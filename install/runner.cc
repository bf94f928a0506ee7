/*
 * Runs an external tool with a fixed two-variable environment, waits for it, and turns any
 * unsuccessful ending into an installer failure that names the tool's last path component.
 */
#include <sys/types.h>

#include "install/runner.h"

#include <filesystem>

#include "base/failure.h"
#include "platform/paths.h"
#include "platform/spawn.h"

namespace Kavex::InstallerCore {

std::string toolFailureMessage(std::string_view executable) {
  std::filesystem::path path(executable);
  // A path ending in a separator, such as "/usr/bin/ditto/", has no filename, so its parent
  // "/usr/bin/ditto" supplies the name "ditto".
  if (!path.has_filename()) path = path.parent_path();
  return "Проверка или установка не завершилась (" + path.filename().string() + ").";
}

void run(const std::string& executable, const std::vector<std::string>& arguments) {
  const std::vector<std::string> environment{"PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                             "HOME=" + Platform::homeDirectory().string()};
  const pid_t pid = Platform::spawn(executable, arguments, environment, Platform::SpawnStreams{});
  if (!Platform::exitedSuccessfully(Platform::waitForExit(pid))) fail(toolFailureMessage(executable));
}

}  // namespace Kavex::InstallerCore
