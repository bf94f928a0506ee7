// The one way the installer runs an external tool whose success it needs.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Kavex::InstallerCore {

// Runs `executable` (an absolute path, never searched in PATH) with `arguments`
// (without the program name) and waits for it, without a time limit. The child gets
// exactly PATH=/usr/bin:/bin:/usr/sbin:/sbin and HOME=<home folder>, standard
// input, output and error on /dev/null, no descriptor above 2, and default signal
// handling. Throws std::system_error with the system's text when the tool cannot be
// started, and InstallerFailure("Проверка или установка не завершилась (<last path
// component>).") when it exits with another status than 0 or is ended by a signal.
void run(const std::string& executable, const std::vector<std::string>& arguments);

// The shape of `run`, for callers that take a runner as a parameter.
using ToolRunner = std::function<void(const std::string& executable, const std::vector<std::string>& arguments)>;

// The failure text naming the tool at `executable`.
std::string toolFailureMessage(std::string_view executable);

}  // namespace Kavex::InstallerCore
