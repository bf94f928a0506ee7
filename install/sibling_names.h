// The names of what an update puts beside the application it replaces: the copy that
// becomes the new application, and the backup of the old one, each followed by
// "<uuid>.app". What dead runs left is found by them.
#pragma once

#include <string_view>

namespace Kavex::InstallerCore {

inline constexpr std::string_view stagingPrefix = ".Kavex.install-";
inline constexpr std::string_view backupPrefix = ".Kavex.previous-";

}  // namespace Kavex::InstallerCore
