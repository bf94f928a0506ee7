// A patched file's second method: a difference of the kind that suits rebuilt
// machine code, where most bytes are the base's but for addresses that shifted.
//
// Layout: three zstd frames back to back, each declaring its size and with a window
// of at most differenceWindowLog: the control, the differences and the extra bytes.
// The control is a run of records of three 64-bit little-endian numbers:
// - how many bytes the base and the differences give together: each output byte is a
//   base byte plus a difference byte, modulo 256;
// - how many extra bytes follow them unchanged;
// - how far the base position then moves (signed), past what the first number read.
// The base position starts at 0 and stays within the base. Only the first record may
// make no bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace Kavex::InstallerCore {

// The window every frame of a difference is bound to: what the installer holds for
// each stream, whatever the file sizes.
inline constexpr int differenceWindowLog = 23;
inline constexpr std::size_t differenceRecordSize = 24;

// Refuses `difference` unless it is three frames that declare their sizes, with
// windows no larger than differenceWindowLog, a control of whole records, and
// differences and extra bytes that together make `size` bytes. Cheap: nothing is
// decoded. `named` leads every error. Throws PatchError.
void checkDifference(std::span<const std::uint8_t> difference, std::uint64_t size, std::string_view named);

// Writes into `output` the file that `difference` makes from `base`: checked as
// above, then decoded a window at a time straight into `output`. A record that reads
// or moves outside the base, or writes past the output, a stream that ends early or
// goes on, or an output left short, is refused with a PatchError.
void applyDifference(std::span<const std::uint8_t> difference, std::span<const std::uint8_t> base,
                     std::span<std::uint8_t> output, std::string_view named);

}  // namespace Kavex::InstallerCore
