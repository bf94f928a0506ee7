/*
 * Builds the stable feed's address once from the build's update host, and derives a delta feed
 * from it by inserting the base build before ".json".
 */
#include "base/product.h"

#include <string_view>

#include "kavex/build_settings.h"

namespace Kavex::InstallerCore {

const std::string& feed() {
  static const std::string address =
      "https://" + std::string(BuildSettings::updateHost) + "/updates/stable-macos-arm64.json";
  return address;
}

std::string deltaFeed(std::int64_t baseBuild) {
  const std::string& address = feed();
  constexpr std::string_view suffix = ".json";
  // Cuts the five-character suffix off the feed and appends it again, so base build 42 gives
  // ".../stable-macos-arm64.from-42.json".
  return address.substr(0, address.size() - suffix.size()) + ".from-" + std::to_string(baseBuild) + std::string(suffix);
}

}  // namespace Kavex::InstallerCore
