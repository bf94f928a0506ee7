// Where the installer finds the user's home folder and its own tools.
#pragma once

#include <filesystem>
#include <string_view>

namespace Kavex::Platform {

// $HOME when it is set and absolute, else the password database entry of the real
// user, without a trailing "/". Throws std::system_error when neither exists.
std::filesystem::path homeDirectory();

// The user's temporary directory: $TMPDIR when it is set and not empty, else /tmp,
// with symbolic links resolved, and refused as requirePrivateOrSticky() refuses.
// Throws std::system_error when it cannot be resolved or is refused.
std::filesystem::path temporaryDirectory();

// Refuses a folder in which another user could rename the caller's items away or
// put their own in their place: one that is, or lies in a folder that is, owned by
// another user than the caller or root, or writable by group or others without the
// sticky bit (every folder up to "/" is examined), or a path through a link.
// `folder` is absolute. Throws
// std::system_error (EPERM, "unsafe temporary directory <folder> ...") then, or with
// the system's error when the folder cannot be examined.
void requirePrivateOrSticky(const std::filesystem::path& folder);

// True where requirePrivateOrSticky() refuses `folder`, or when it cannot be examined.
// Never throws.
bool othersMayRearrange(const std::filesystem::path& folder) noexcept;

// The folder of the running executable, as the system knows it (never argv[0]).
std::filesystem::path executableDirectory();

// A tool path build setting: absolute as it stands, or relative to the running
// executable's folder. Never searches PATH.
std::filesystem::path toolPath(std::string_view setting);

}  // namespace Kavex::Platform
