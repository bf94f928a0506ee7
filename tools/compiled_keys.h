// The public keys compiled into this build, as the tools check against them.
#pragma once

#include "trust/bytes.h"

namespace Kavex::Tools {

// The key that seals bundles, and the key that signs manifests. Each throws Refusal
// ("the compiled-in … key is not valid Base64") when its compiled-in text does not
// decode.
InstallerCore::Bytes codesignKey();
InstallerCore::Bytes buildManifestKey();

}  // namespace Kavex::Tools
