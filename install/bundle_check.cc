/*
 * Builds the identity that a release's application must report, and checks a bundle's seal by
 * running the build's codesign tool through the supplied runner.
 */
#include "install/bundle_check.h"

#include <string>
#include <string_view>

#include "base/product.h"
#include "kavex/build_settings.h"
#include "platform/paths.h"

namespace Kavex::InstallerCore {

ApplicationVersion releaseIdentity(const Release& release) {
  return ApplicationVersion{std::string(bundleIdentifier), release.version, release.build};
}

void verifyCodeSignature(const std::filesystem::path& bundle, const ToolRunner& execute) {
  // Any failure reaches the caller only through `execute`.
  execute(Platform::toolPath(BuildSettings::codesign).string(), {"--verify", "--deep", "--strict", bundle.string()});
}

}  // namespace Kavex::InstallerCore
