// The entry point of kavex-installer and its two command-line modes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Kavex::KavexInstallerMain {

inline constexpr std::string_view invalidArgumentsFailure = "Invalid read-only verification arguments";
inline constexpr std::string_view differsFailure = "Signed release differs from application";

// Chooses the mode from the whole argument vector (element 0 is the program path)
// and runs it; gives the process's exit status. With no argument: `window`, which
// alone may start the window toolkit. With
// "--check-processes": one JSON line {"idle":…,"readOnly":true}. With "--verify-only
// MANIFEST IMAGE APP": one JSON line describing the verified release; nothing on
// disk is changed. Anything else: "Invalid read-only verification arguments" on
// standard error and status 1. A failing mode writes only its description and "\n"
// to standard error, in one write, and gives 1. A result line that cannot be
// written (a full disk, a closed pipe) is a failure too.
int main(const std::vector<std::string>& arguments, const std::function<int()>& window = {});

// The verification mode with the manifest key given as its Base64 text, as `main`
// gives the compiled-in one: a text that does not decode is refused like a bad
// command line. Writes and returns as `main` does.
int verifyOnly(std::string_view keyText, const std::string& manifestPath, const std::string& imagePath,
               const std::string& bundlePath);

}  // namespace Kavex::KavexInstallerMain
