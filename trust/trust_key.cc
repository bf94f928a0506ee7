/*
 * Decodes compiled-in key text by handing it straight to decodeBase64.
 */
#include "trust/trust_key.h"

#include "trust/base64.h"

namespace Kavex::InstallerTrust {

std::optional<InstallerCore::Bytes> decodePublicKey(std::string_view text) { return InstallerCore::decodeBase64(text); }

}  // namespace Kavex::InstallerTrust
