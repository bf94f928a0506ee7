// The bundle seal: Contents/_CodeSignature/CodeResources, a signed envelope in the
// format of the release manifest ({"payload", "signature"}: the Base64URL text of a
// JSON payload and an Ed25519 signature over that text) whose payload lists every
// item below the bundle folder:
//
//   {"kind":"kavex-bundle-seal","entries":[
//     {"path":"Contents","type":"directory","mode":493},
//     {"path":"Contents/Info.plist","type":"file","mode":420,"sha256":"<64 hex>"},
//     {"path":"Contents/Resources/link","type":"symlink","target":"../Info.plist"}, ...]}
//
// Entries are sorted by the bytes of their path, each path relative to the bundle
// folder; mode is st_mode & 07777. Not listed: the bundle folder itself (its mode
// changes when it is installed) and Contents/_CodeSignature with what it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tools/seal/bundle_walk.h"
#include "tools/seal/signing_key.h"

namespace Kavex::Tools {

inline constexpr std::string_view sealKind = "kavex-bundle-seal";
inline constexpr std::string_view sealFolder = "Contents/_CodeSignature";
inline constexpr std::string_view sealFile = "Contents/_CodeSignature/CodeResources";
inline constexpr std::uintmax_t maximumSealSize = 64ull << 20;
// Deeper trees are refused: the walk holds one descriptor per level.
inline constexpr std::size_t maximumFolderDepth = 256;

// Why a bundle is not, or cannot be, sealed: one line of English that names the item
// (quoted, relative to the bundle, with control characters and bytes that are not
// UTF-8 escaped), e.g. "Contents/Resources/extra" is not in the seal.
class SealFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Returns when the seal of `bundle` holds under `publicKeySPKI` (the 44-byte DER
// SubjectPublicKeyInfo of an Ed25519 key); the steps are the body of the function.
// - The bundle folder and Contents/_CodeSignature are real folders, and CodeResources
//   the only item of the latter, a regular file of at most maximumSealSize bytes;
//   none of the three is writable by group or others or has a set-ID or sticky bit
//   (the seal does not list them, yet they are installed with their modes).
// - The envelope and payload parse with no member named twice and exactly the
//   expected members, the signature verifies, and the entries have clean relative
//   paths outside the seal's folder, in strictly ascending byte order.
// - Every item of the bundle, walked in sorted order without following a link, is a
//   folder, regular file or symbolic link with a UTF-8 name, listed with the same
//   type, mode and SHA-256 or target; a link's target is relative, not empty, and
//   stays inside the bundle both lexically and on disk. Nothing listed is missing.
// - Throws SealFailure naming the first problem (the JSON library's text inside it
//   for a seal that does not parse), std::system_error when an item cannot be read.
// - Changes nothing.
void verifyBundleSeal(const std::filesystem::path& bundle, std::span<const std::uint8_t> publicKeySPKI);

// One item as the seal lists it.
struct SealedItem {
  std::string path;
  ItemKind kind = ItemKind::file;
  std::uint32_t mode = 0;  // 0 for a link
  std::string sha256;      // a file's
  std::string target;      // a link's
};

// The items that the seal of `bundle` lists, in its order, each checked against the
// bundle as verifyBundleSeal checks them. Throws as verifyBundleSeal does.
std::vector<SealedItem> sealedItems(const std::filesystem::path& bundle, std::span<const std::uint8_t> publicKeySPKI);

// The seal file's text read as verifyBundleSeal reads it, before it looks at any
// item of the bundle: the key's form, the envelope, the signature, then the payload.
// Gives the number of entries the payload lists. Throws SealFailure as
// verifyBundleSeal does.
std::size_t readSealText(const std::string& text, std::span<const std::uint8_t> publicKeySPKI);

// Refuses, with a SealFailure naming the first, an item of `bundle` (the folder itself
// included, links aside) that a user installing from an image could not read: the
// image's items belong to root, so each file must be readable by others and each
// folder readable and searchable by them. Throws std::system_error when an item
// cannot be examined. Changes nothing.
void requireReadableByEveryone(const std::filesystem::path& bundle);

// Writes the seal of `bundle` with `key`.
// - Refuses first, with the SealFailure that verifyBundleSeal would give, whatever it
//   would refuse in the bundle (not a real folder, writable by others, no real
//   Contents, a seal folder holding more or with a refused mode, a device, FIFO or
//   socket, a name that is not UTF-8, a link that is absolute, empty, dangling or
//   leads out), folders nested deeper than maximumFolderDepth, and what
//   requireReadableByEveryone refuses. Nothing is written then.
// - Left on disk: Contents/_CodeSignature/CodeResources, mode 0644, replacing an
//   older one through a temporary file and a rename; Contents/_CodeSignature, mode
//   0755, when it was missing.
// - Throws std::system_error when an item cannot be read or the seal written.
void sealBundle(const std::filesystem::path& bundle, const SigningKey& key);

}  // namespace Kavex::Tools
