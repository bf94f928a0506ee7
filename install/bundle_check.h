// The checks of an application bundle against a signed release that the
// replacement, the read-only verification and the publisher's site check share.
#pragma once

#include <filesystem>

#include "base/records.h"
#include "install/runner.h"

namespace Kavex::InstallerCore {

// Who an application of `release` must claim to be: this product's bundle identifier
// with the release's version and build. Compare it with version() of a bundle.
ApplicationVersion releaseIdentity(const Release& release);

// Checks the seal of `bundle` with the build's codesign tool ("--verify --deep
// --strict BUNDLE") through `execute`. Throws what `execute` throws: a seal that does
// not hold is the tool's failure. Changes nothing.
void verifyCodeSignature(const std::filesystem::path& bundle, const ToolRunner& execute = run);

}  // namespace Kavex::InstallerCore
