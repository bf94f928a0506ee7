// A patched file's difference: any bytes, against any base, are refused with a
// PatchError or make the whole output, never reading or writing outside either.
//
// The first byte chooses how the rest is read, both with the base's length (u8) and
// its bytes first:
// - 0: the output's size (u16) and the difference's own bytes, for the frames' reader;
// - 1: the control's and the differences' lengths (u16 each), then the control, the
//   differences and the extra bytes, each made a frame here, for the records' checks.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <zstd.h>

#include "fuzz/fuzz_check.h"
#include "install/patch_difference.h"
#include "install/patch_format.h"

namespace Kavex {
namespace {

class Input {
 public:
  explicit Input(std::span<const std::uint8_t> data) : data_(data) {}
  bool has(std::size_t count) const { return data_.size() >= count; }
  std::size_t number(std::size_t width) {
    std::size_t value = 0;
    for (std::size_t i = 0; i < width && !data_.empty(); ++i) {
      value |= static_cast<std::size_t>(data_.front()) << (8 * i);
      data_ = data_.subspan(1);
    }
    return value;
  }
  std::span<const std::uint8_t> take(std::size_t count) {
    count = std::min(count, data_.size());
    const auto taken = data_.first(count);
    data_ = data_.subspan(count);
    return taken;
  }
  std::span<const std::uint8_t> rest() { return take(data_.size()); }

 private:
  std::span<const std::uint8_t> data_;
};

std::string frame(std::span<const std::uint8_t> content) {
  std::string out(ZSTD_compressBound(content.size()), '\0');
  const std::size_t size = ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 1);
  fuzzing::require(!ZSTD_isError(size), "zstd compresses what it is given");
  out.resize(size);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input({data, size});
  if (!input.has(2)) return 0;
  const std::size_t mode = input.number(1);
  const auto base = input.take(input.number(1));
  std::string difference;
  std::size_t outputSize = 0;
  if (mode == 0) {
    outputSize = input.number(2);
    const auto rest = input.rest();
    difference.assign(reinterpret_cast<const char*>(rest.data()), rest.size());
  } else {
    const std::size_t controlLength = input.number(2);
    const std::size_t differencesLength = input.number(2);
    const auto control = input.take(controlLength);
    const auto differences = input.take(differencesLength);
    const auto extra = input.rest();
    difference = frame(control) + frame(differences) + frame(extra);
    outputSize = differences.size() + extra.size();
  }
  // Exactly sized, so that the sanitizer sees a write past either end.
  std::vector<std::uint8_t> output(outputSize);
  const std::vector<std::uint8_t> baseCopy(base.begin(), base.end());
  try {
    InstallerCore::applyDifference({reinterpret_cast<const std::uint8_t*>(difference.data()), difference.size()},
                                   baseCopy, output, "entry");
  } catch (const InstallerCore::PatchError&) {
    return 0;
  }
  return 0;
}

}  // namespace Kavex
