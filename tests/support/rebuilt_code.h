// Bytes that look to a differ like machine code rebuilt after a small change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace Kavex::testing_support {

using Bytes = std::vector<std::uint8_t>;

inline Bytes randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
  return bytes;
}

inline void putAddress(Bytes& bytes, std::size_t at, std::uint32_t address) {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(address >> (8 * i));
}

// Machine code as a differ sees it: instructions of random bytes, each with an
// address. The rebuild inserts `inserted` bytes in the middle, and every address that
// points past them moves by as much.
struct Rebuild {
  Bytes base;
  Bytes file;
};
inline Rebuild rebuiltCode(std::size_t instructions, std::size_t inserted) {
  constexpr std::size_t kWidth = 12;
  std::mt19937 generator(7);
  Rebuild rebuild;
  rebuild.base = randomBytes(instructions * kWidth, 11);
  std::vector<std::uint32_t> targets(instructions);
  for (std::size_t i = 0; i < instructions; ++i) {
    targets[i] = static_cast<std::uint32_t>(generator() % (instructions * kWidth));
    putAddress(rebuild.base, i * kWidth + 8, targets[i]);
  }
  const std::size_t middle = instructions / 2 * kWidth;
  rebuild.file.assign(rebuild.base.begin(), rebuild.base.begin() + static_cast<std::ptrdiff_t>(middle));
  const Bytes insertion = randomBytes(inserted, 13);
  rebuild.file.insert(rebuild.file.end(), insertion.begin(), insertion.end());
  rebuild.file.insert(rebuild.file.end(), rebuild.base.begin() + static_cast<std::ptrdiff_t>(middle),
                      rebuild.base.end());
  for (std::size_t i = 0; i < instructions; ++i) {
    if (targets[i] < middle) continue;
    const std::size_t at = i * kWidth + 8 + (i * kWidth >= middle ? inserted : 0);
    putAddress(rebuild.file, at, targets[i] + static_cast<std::uint32_t>(inserted));
  }
  return rebuild;
}

}  // namespace Kavex::testing_support
