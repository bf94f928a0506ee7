// The patch that turns an installed build's bundle into a release's bundle: what the
// publisher writes and the installer reads, entry by entry in the seal's order.
//
// Layout, integers little-endian: "KVXPATCH", the format version (u32), the bundle
// folder's own mode (u16) and time (u32, seconds since 1970), and the number of entries
// (u32); then each entry: its kind (u8), its mode (u16), its time (u32), its path (u16
// length, bytes), and by kind:
// - folder: nothing more;
// - link: its target (u16 length, bytes);
// - same: the base file's path (u16 length, bytes), whose bytes it takes unchanged;
// - patched: the base file's path, the method (u8), the new size (u64), and the
//   difference (u64 length, bytes);
// - added: the new size (u64) and the file's compressed bytes (u64 length, bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/product.h"

namespace Kavex::InstallerCore {

inline constexpr std::string_view patchMagic = "KVXPATCH";
inline constexpr std::uint32_t patchFormatVersion = 1;
inline constexpr std::size_t maximumPatchEntries = 1'000'000;
inline constexpr std::size_t maximumPatchPath = 4096;
// As deep as a sealed bundle may nest, and as much text as its seal may list: a patch
// beyond either could make no bundle that verifies.
inline constexpr std::size_t maximumPatchDepth = 256;
inline constexpr std::size_t maximumPatchText = 64u << 20;
// What all the files of a patched bundle may hold together: an image's cap, four
// times over, as its compression may have halved and halved again what it holds.
inline constexpr std::uint64_t maximumPatchedBytes = 4 * static_cast<std::uint64_t>(maximumInstallerSize);

enum class PatchEntryKind : std::uint8_t { folder = 1, link = 2, same = 3, patched = 4, added = 5 };

// How a patched file's difference is made: a zstd frame with the base file as its
// prefix, or control, differences and extra bytes (install/patch_difference.h), which
// suit machine code whose addresses shifted.
enum class PatchMethod : std::uint8_t { none = 0, zstdPrefix = 1, difference = 2 };

struct PatchEntry {
  PatchEntryKind kind = PatchEntryKind::folder;
  std::string path;                        // relative to the bundle folder, as the seal writes it
  std::uint16_t mode = 0;                  // permission bits; 0 for a link
  std::string target;                      // link: its target text
  std::string basePath;                    // same, patched: the base file, relative to the base bundle
  PatchMethod method = PatchMethod::none;  // patched
  std::uint64_t size = 0;                  // patched, added: the new file's size
  std::span<const std::uint8_t> data;      // patched, added: bytes within the patch
  std::uint32_t modified = 0;              // seconds since 1970
};

// A whole patch: the new bundle folder's mode and time, which the seal does not cover,
// and its entries.
struct Patch {
  std::uint16_t bundleMode = 0755;
  std::uint32_t bundleModified = 0;
  std::vector<PatchEntry> entries;
};

// Why a patch is refused: one line of English naming the entry.
class PatchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The bundle mode and entries of `patch`, each refused before any is given:
// - a header other than the magic and version 1, a bundle mode beyond 0777, one that
//   group or others may write or one that not everyone may read and enter, more than
//   maximumPatchEntries, a
//   kind or method this reader does not know, mode bits beyond 07777 (any for a link),
//   a length past the end, or bytes after the last entry;
// - a path that is empty, longer than maximumPatchPath, deeper than
//   maximumPatchDepth, absolute, holds NUL, or has an empty, "." or ".." component;
//   paths not in strictly ascending byte order; a path whose folder is not an earlier
//   folder entry (a link, then a file below it); paths, base paths and link targets
//   that add up to more than maximumPatchText bytes;
// - a base path of the same form and depth; a link target that is empty, absolute or holds NUL
//   or is longer than maximumPatchPath;
// - new sizes that add up to more than maximumPatchedBytes.
// The entries' data point into `patch`. Throws PatchError.
Patch readPatch(std::span<const std::uint8_t> patch);

// What the patched and added files of `patch` hold together: the new bytes it makes.
std::uint64_t newBytes(const Patch& patch);

// The bytes of `patch`, which must be as readPatch gives it.
std::string writePatch(const Patch& patch);

}  // namespace Kavex::InstallerCore
