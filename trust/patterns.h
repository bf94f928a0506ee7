// The six fixed patterns that the installer matches values against.
#pragma once

#include <string_view>

namespace Kavex::InstallerCore {

namespace Pattern {
inline constexpr std::string_view base64URL = "^[A-Za-z0-9_-]+$";
inline constexpr std::string_view version = "^(0|[1-9][0-9]{0,5})\\.(0|[1-9][0-9]{0,5})\\.(0|[1-9][0-9]{0,5})$";
inline constexpr std::string_view sha256 = "^[a-f0-9]{64}$";
inline constexpr std::string_view imagePath = "^/downloads/Kavex-[A-Za-z0-9._-]+\\.dmg$";
inline constexpr std::string_view patchPath = "^/downloads/Kavex-[A-Za-z0-9._-]+\\.kvxpatch$";
inline constexpr std::string_view build = "^[1-9][0-9]{0,8}$";
}  // namespace Pattern

// True when `value` as a whole matches `pattern`, one of the six in Pattern. A
// trailing line break never passes. Throws std::invalid_argument for any other
// pattern: the installer has no general expression engine on purpose.
bool matches(std::string_view value, std::string_view pattern);

}  // namespace Kavex::InstallerCore
