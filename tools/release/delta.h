// Delta patches: what turns an earlier release's bundle into a new release's, for the
// installers that have the earlier one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace Kavex::Tools {

// A patch, and what its files are made from, for the publisher's summary.
struct MadePatch {
  std::string bytes;
  std::size_t same = 0;     // files taken whole from the base
  std::size_t patched = 0;  // files decoded against a base file
  std::size_t added = 0;    // files compressed alone
};

// The patch that makes `bundle` from `base`, both sealed under `key`: their items are
// listed as their seals are verified, and the seal's own folder and file are added.
// Each file of `bundle` becomes, in this order:
// - the bytes of a base file with the same SHA-256, wherever it lies;
// - a zstd frame or a difference (tools/release/difference.h), the smaller, against
//   the base file of its path, or else of a renamed twin (in the same folder, with the
//   same name but for its digits, the nearest in size), when that is smaller than the
//   file compressed alone;
// - the file compressed alone.
// Deterministic: the same bundles give the same bytes. Throws SealFailure when a seal
// does not hold, Refusal when the patch would not be read back (a file too large),
// and std::system_error when an item cannot be read.
MadePatch makePatch(const std::filesystem::path& base, const std::filesystem::path& bundle,
                    std::span<const std::uint8_t> key);

}  // namespace Kavex::Tools
