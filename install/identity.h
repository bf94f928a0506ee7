// Who an application bundle claims to be, and whether a release is newer.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/failure.h"
#include "base/records.h"

namespace Kavex::InstallerCore {

inline constexpr std::string_view versionUnreadableFailure = "Не удалось проверить версию приложения.";
inline constexpr std::string_view symlinkFailure = "Установка через символическую ссылку запрещена.";

// Reads "CFBundleIdentifier", "CFBundleShortVersionString" and "CFBundleVersion"
// from the bundle's Contents/Info.plist (XML or binary). Throws std::system_error
// when the file cannot be read (missing, a folder, not a regular file, over 1 MiB),
// PropertyListError when it does not parse or nests too deeply, and
// InstallerFailure(versionUnreadableFailure) when a key is missing, not text, or
// breaks its pattern. Changes nothing.
ApplicationVersion version(const std::filesystem::path& bundle);

// The same from the bytes of an Info.plist; `source` names it in errors.
ApplicationVersion versionFromPropertyList(std::string_view data, const std::filesystem::path& source);

// True when (major, minor, patch, build) of `release` is strictly greater than that
// of `installed`, compared numerically. A version that is not three decimal
// components is never newer. Never throws.
bool isNewer(const Release& release, const ApplicationVersion& installed);
// The same for an application found on disk, as for a copy left by an earlier run.
bool isNewer(const ApplicationVersion& found, const ApplicationVersion& installed);

// Returns when no existing component of the absolute path `path` is a symbolic link;
// components that cannot be examined are skipped. Throws
// InstallerFailure(symlinkFailure) otherwise. The root itself is never examined.
void noSymlinks(const std::filesystem::path& path);

}  // namespace Kavex::InstallerCore
