#include "base/product.h"

#include "kavex/build_settings.h"

namespace Kavex::InstallerCore {

const std::string& feed() {
  static const std::string address =
      "https://" + std::string(BuildSettings::updateHost) + "/updates/stable-macos-arm64.json";
  return address;
}

}  // namespace Kavex::InstallerCore
