// What names the product, the same for the installer and the publisher's tool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Kavex::InstallerCore {

// The address of the signed manifest on the update host.
const std::string& feed();
// The address of the delta manifest for installers of the build `baseBuild`, beside
// the feed: the feed's address with ".from-<baseBuild>" before its ".json".
std::string deltaFeed(std::int64_t baseBuild);
inline constexpr std::string_view bundleIdentifier = "local.veilstride.mac";
// 2^31 bytes: the largest installer image that is ever accepted.
inline constexpr std::int64_t maximumInstallerSize = 2'147'483'648;

}  // namespace Kavex::InstallerCore
