// A root file system of a test's own, where "/Applications" can be made, removed and
// given any owner or mode while the machine's own stays untouched.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace Kavex::testing_support {

// Runs `work` in a forked child with a mount table of its own, chrooted into an
// overlay whose lower layer is the machine's "/" and whose changes go to folders
// inside `scratch` (which must be on a file system that can hold an overlay's upper
// layer); /proc is bound into it, and each of `binds` at its own path with the mounts
// below it (the build's tools, a mounted image, /dev for FUSE), since an overlay
// shows only the lower file system itself. Answers as runForked does; "exception:
// private root: <step>: <error>" when the root cannot be made. Needs real root.
std::string runInPrivateRoot(const std::filesystem::path& scratch, const std::function<std::string()>& work,
                             const std::vector<std::filesystem::path>& binds = {});

}  // namespace Kavex::testing_support
