/*
 * Decodes the public keys compiled into the build into bytes, decoding again on each call. Text
 * that does not decode becomes a Refusal that names which key failed.
 */
#include "tools/compiled_keys.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/refusal.h"
#include "trust/bytes.h"
#include "trust/trust_key.h"

namespace Kavex::Tools {
namespace {

InstallerCore::Bytes decoded(std::string_view text, std::string_view which) {
  auto key = InstallerTrust::decodePublicKey(text);
  // `which` only shapes the message: "code-signing" gives "the compiled-in code-signing key is not
  // valid Base64".
  if (!key) throw Refusal("the compiled-in " + std::string(which) + " key is not valid Base64");
  return std::move(*key);
}

}  // namespace

InstallerCore::Bytes codesignKey() { return decoded(InstallerTrust::codesignPublicKeySPKI, "code-signing"); }

InstallerCore::Bytes buildManifestKey() { return decoded(InstallerTrust::publicKeySPKI, "manifest"); }

}  // namespace Kavex::Tools
