/*
 * Reads /proc/self/mountinfo whole, under a cap on its length, and turns each well-formed line
 * into a Mount. Each line is split on single spaces. Fields are taken by position, with the type
 * being the field after the lone "-" that ends the optional fields. The device number is parsed
 * from MAJOR:MINOR, and the mount point has its octal escapes undone.
 */
#include "platform/mount_table.h"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/descriptors.h"
#include "platform/messages.h"
#include "platform/system_error.h"

namespace Kavex::Platform {
namespace {

// mountinfo writes space, tab, newline and backslash in paths as \ooo.
std::string unescape(std::string_view field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // An escape needs a backslash followed by three octal digits, so i + 3 must still be inside
    // the field; a short or lone backslash is kept as written. For "\040": 0*64 + 4*8 + 0 = 32, a
    // space.
    const bool octal =
        field[i] == '\\' && i + 3 < field.size() &&
        std::all_of(field.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    field.begin() + static_cast<std::ptrdiff_t>(i) + 4, [](char c) { return c >= '0' && c <= '7'; });
    if (octal) {
      text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> result;
  std::size_t start = 0;
  while (start < line.size()) {
    // A missing space gives npos, which is clipped to the line's end. Two spaces in a row give an
    // empty field, which shifts the positions of the fields after it.
    const std::size_t end = std::min(line.find(' ', start), line.size());
    result.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

bool number(std::string_view text, unsigned& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Accepts only a field made wholly of digits: "8x" or "" fails, as does a value beyond the range
  // of unsigned.
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

std::vector<Mount> parseMountTable(std::string_view text) {
  std::vector<Mount> mounts;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const auto parts = fields(text.substr(start, end - start));
    start = end + 1;
    // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE OPTIONS
    const auto separator = std::find(parts.begin(), parts.end(), "-");
    // Six fields are needed to read parts[0] through parts[5], plus one field after the separator
    // for the type. Any line short of either, a blank one included, is passed over.
    if (parts.size() < 6 || separator == parts.end() || separator + 1 == parts.end()) continue;
    const std::string_view numbers = parts[2];
    const std::size_t colon = numbers.find(':');
    unsigned major = 0;
    unsigned minor = 0;
    if (colon == std::string_view::npos || !number(numbers.substr(0, colon), major) ||
        !number(numbers.substr(colon + 1), minor)) {
      continue;
    }
    // The type is the field right after the separator. The options kept are parts[5], the mount's
    // own, not the file system's options at the end of the line.
    mounts.push_back({std::string(parts[0]), makedev(major, minor), unescape(parts[4]), std::string(separator[1]),
                      std::string(parts[5])});
  }
  return mounts;
}

std::vector<Mount> mountTable() {
  const std::filesystem::path file = "/proc/self/mountinfo";
  const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throwSystemError(translated("cannot read"), file);
  // Asking for one byte more than the cap tells a table of exactly the cap apart from a longer one
  // that was cut short.
  const std::string text = readAtMost(fd.get(), maximumMountTable + 1, file);
  if (text.size() > maximumMountTable) throwSystemError(translated("cannot read"), file, EFBIG);
  return parseMountTable(text);
}

}  // namespace Kavex::Platform
