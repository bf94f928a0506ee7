// The compiled-in keys that the installer trusts.
#pragma once

#include <optional>
#include <string_view>

#include "kavex/build_settings.h"
#include "trust/bytes.h"

namespace Kavex::InstallerTrust {

// Standard Base64 of the publisher's Ed25519 manifest key as a DER
// SubjectPublicKeyInfo (44 bytes).
inline constexpr std::string_view publicKeySPKI = BuildSettings::manifestPublicKey;
// The same for the key that codesign trusts to seal bundles.
inline constexpr std::string_view codesignPublicKeySPKI = BuildSettings::codesignPublicKey;

// Decodes key text with strict standard Base64; nothing when it does not decode.
// Callers stop with their own refusal when this gives nothing.
std::optional<InstallerCore::Bytes> decodePublicKey(std::string_view text);

}  // namespace Kavex::InstallerTrust
