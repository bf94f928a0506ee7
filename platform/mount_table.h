// The mount table as the system lists it for this process.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace Kavex::Platform {

struct Mount {
  std::string id;  // unique while mounted
  dev_t device = 0;
  std::filesystem::path point;  // as the table writes it, escapes undone
  std::string type;             // e.g. "fuse.squashfuse"
  std::string options;          // the mount's own, e.g. "ro,nosuid,nodev,relatime"
  bool operator==(const Mount&) const = default;
};

// More than a table of many thousands of mounts holds.
inline constexpr std::size_t maximumMountTable = 8u << 20;

// The mounts that `text`, in the format of the system's listing, lists, in its order:
// a later mount at the same point lies over an earlier one. A line that is not a
// well-formed entry is passed over; the escapes \ooo of the mount point are undone.
// Never throws but for memory.
std::vector<Mount> parseMountTable(std::string_view text);

// This process's mount table. Throws std::system_error when it cannot be read, EFBIG
// when it is longer than maximumMountTable.
std::vector<Mount> mountTable();

}  // namespace Kavex::Platform
