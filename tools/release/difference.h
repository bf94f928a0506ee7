// The publisher's side of a patched file's second method (install/patch_difference.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace Kavex::Tools {

// The difference that makes `file` from `base`, found over the base's sorted
// suffixes: runs that match the base but for a few bytes (addresses that shifted in
// rebuilt machine code) become differences, mostly zeros, and the rest extra bytes.
// Nothing when the base is empty or larger than 512 MiB (its sorted suffixes take four
// times its size), or when the search would take more than a bounded multiple of the
// file's size, as it can on data that repeats itself. Deterministic.
std::optional<std::string> makeDifference(std::span<const std::uint8_t> base, std::span<const std::uint8_t> file);

}  // namespace Kavex::Tools
