#include "install/runner.h"

#include <filesystem>

#include "install/paths.h"
#include "install/spawn.h"
#include "trust/core.h"

namespace InstallerCore {

std::string toolFailureMessage(std::string_view executable) {
  std::filesystem::path path(executable);
  if (!path.has_filename()) path = path.parent_path();
  return "Проверка или установка не завершилась (" + path.filename().string() + ").";
}

void run(const std::string& executable, const std::vector<std::string>& arguments) {
  const std::vector<std::string> environment{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + homeDirectory().string()};
  const pid_t pid = spawn(executable, arguments, environment, SpawnStreams{});
  if (!exitedSuccessfully(waitForExit(pid))) fail(toolFailureMessage(executable));
}

}  // namespace InstallerCore
