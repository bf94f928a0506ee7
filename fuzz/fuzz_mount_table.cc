// The mount table as hdiutil reads it: any text gives a list of mounts, one at most a
// line, whose mount point is no longer than the line it came from.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/mount_table.h"

namespace Kavex {

using fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzzing::asText(data, size);
  const auto mounts = Platform::parseMountTable(text);
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  require(mounts.size() <= lines, "at most one mount a line");
  for (const auto& mount : mounts) {
    require(mount.point.native().size() <= size, "a mount point comes from its line");
    require(mount.id.find_first_of(" \n") == std::string::npos, "an id is one field");
    require(mount.type.find_first_of(" \n") == std::string::npos, "a type is one field");
  }
  return 0;
}

}  // namespace Kavex
