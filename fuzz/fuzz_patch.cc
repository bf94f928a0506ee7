// The patch's format: any bytes are refused with a PatchError or read into entries
// whose paths ascend, whose data lies in the input, whose sizes stay under the cap,
// and which write back to the very bytes read.
#include <cstddef>
#include <cstdint>
#include <span>
#include <initializer_list>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "install/patch_format.h"

namespace Kavex {

using fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> patch(data, size);
  InstallerCore::Patch read;
  try {
    read = InstallerCore::readPatch(patch);
  } catch (const InstallerCore::PatchError&) {
    return 0;
  }
  const auto& entries = read.entries;
  require(read.bundleMode <= 0755 && (read.bundleMode & 022) == 0 && (read.bundleMode & 0555) == 0555,
          "everyone may read and enter the bundle folder, and only its owner write it");
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    require(i == 0 || entries[i - 1].path < entry.path, "paths ascend");
    for (const std::string* path : {&entry.path, &entry.basePath}) {
      if (path == &entry.basePath && path->empty()) continue;
      const std::string wrapped = "/" + *path + "/";
      require(wrapped.find("//") == std::string::npos && wrapped.find("/./") == std::string::npos &&
                  wrapped.find("/../") == std::string::npos,
              "no path is absolute, goes up or has an empty part");
    }
    require(entry.data.empty() || (entry.data.data() >= data && entry.data.data() + entry.data.size() <= data + size),
            "data lies in the patch");
    total += entry.size;
  }
  require(total <= InstallerCore::maximumPatchedBytes, "the sizes stay under the cap");
  require(InstallerCore::writePatch(read) == std::string(reinterpret_cast<const char*>(data), size),
          "what is read writes back the same");
  return 0;
}

}  // namespace Kavex
