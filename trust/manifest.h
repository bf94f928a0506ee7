// The signed release manifest: a JSON envelope {"payload", "signature"} whose payload
// is the Base64URL text of a JSON document, signed with Ed25519 over that text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/records.h"
#include "trust/bytes.h"
#include "trust/strict_json.h"

namespace Kavex::InstallerCore {

inline constexpr std::size_t maximumManifestSize = 65'536;
inline constexpr std::string_view signatureFailure = "Подпись обновления Kavex не прошла проверку.";
inline constexpr std::string_view invalidUpdateFailure = "Сервер вернул недопустимое обновление Kavex.";

// Proves the signature first (any refusal: InstallerFailure(signatureFailure)), then
// every payload field and the time window (any refusal:
// InstallerFailure(invalidUpdateFailure)). Text that is not well-formed JSON, in the
// envelope or the payload, throws the JSON library's own error. A member named twice
// in one object is a refusal of its stage. `publicKeySPKI` is the 44-byte DER
// SubjectPublicKeyInfo of an Ed25519 key. Pure: no state, any thread.
Release verifyManifest(std::span<const std::uint8_t> manifest, std::span<const std::uint8_t> publicKeySPKI,
                       std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Reads a manifest file whole, but never more than one byte past the largest
// manifest: that byte is enough for verification to refuse it, and a file that
// grows cannot exhaust memory. Only a regular file is read (a link to one is
// followed, so /dev/stdin redirected from a file serves): a folder, FIFO, device or
// socket is refused at once, without waiting for a writer. Throws std::system_error
// when it cannot be read.
Bytes readManifestFile(const std::filesystem::path& file);

// What a verified delta manifest adds to its release: the patch that makes the
// release's bundle from the installed build's.
struct DeltaRelease {
  std::string patchURL;     // https on the update host, path /downloads/Kavex-NAME.kvxpatch
  std::string patchSHA256;  // 64 lower-case hexadecimal digits
  std::int64_t patchSize;   // 1 ... the release's image size
};

// Verifies a delta manifest as verifyManifest does a release manifest (the same
// envelope, key, failures and time window) with its own payload: the kind
// "kavex-delta"; the release's version, build, image address, size and SHA-256 exactly
// as `release` has them; the base's version and build as `installed` claims them; and
// the patch, no larger than the image. Pure: no state, any thread.
DeltaRelease verifyDeltaManifest(std::span<const std::uint8_t> manifest, std::span<const std::uint8_t> publicKeySPKI,
                                 const Release& release, const ApplicationVersion& installed,
                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The content rules of a signed payload, at verification time `t` (whole seconds
// since 1970). Returns the release, or nothing with `problem` naming the field that
// is wrong: for the publisher's tool, never for the installer's user.
std::optional<Release> checkPayload(const ParsedJSON& payload, std::int64_t t, std::string& problem);

// The same for a delta manifest's payload, made for `release` from `installed`.
std::optional<DeltaRelease> checkDeltaPayload(const ParsedJSON& payload, std::int64_t t, const Release& release,
                                              const ApplicationVersion& installed, std::string& problem);

}  // namespace Kavex::InstallerCore
