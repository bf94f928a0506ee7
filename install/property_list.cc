#include "install/property_list.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "trust/system_error.h"

namespace InstallerCore {
namespace {

std::size_t countOccurrences(std::string_view data, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = data.find(needle); at != std::string_view::npos; at = data.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

std::uint64_t readBigEndian(std::string_view data, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(data[offset + i]);
  return value;
}

// A binary list ends in a 32-byte trailer naming its offset table; every object the
// parser can reach is listed there, so the containers among them bound the depth
// (libplist refuses a list whose references form a cycle).
std::optional<std::size_t> binaryContainerBound(std::string_view data) {
  constexpr std::size_t kTrailer = 32;
  if (data.size() < 8 + kTrailer) return std::nullopt;
  const std::size_t trailer = data.size() - kTrailer;
  const std::size_t offsetSize = static_cast<unsigned char>(data[trailer + 6]);
  const std::uint64_t objects = readBigEndian(data, trailer + 8, 8);
  const std::uint64_t table = readBigEndian(data, trailer + 24, 8);
  if (offsetSize == 0 || offsetSize > 8 || table > trailer || objects > (trailer - table) / offsetSize) {
    return std::nullopt;
  }
  std::size_t containers = 0;
  for (std::uint64_t i = 0; i < objects; ++i) {
    const std::uint64_t offset = readBigEndian(data, static_cast<std::size_t>(table + i * offsetSize), offsetSize);
    if (offset >= trailer) return std::nullopt;
    const unsigned marker = static_cast<unsigned char>(data[static_cast<std::size_t>(offset)]) >> 4;
    if (marker == 0xA || marker == 0xB || marker == 0xC || marker == 0xD) ++containers;
  }
  return containers;
}

}  // namespace

std::string readPropertyListFile(const std::filesystem::path& file) {
  // O_NONBLOCK: a FIFO put in the file's place opens at once and is refused below,
  // instead of waiting for a writer that never comes.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throwSystemError("cannot read", file);
  const FileDescriptor descriptor(fd);
  struct stat attributes{};
  if (::fstat(fd, &attributes) != 0) throwSystemError("cannot read", file);
  if (S_ISDIR(attributes.st_mode)) throwSystemError("cannot read", file, EISDIR);
  if (!S_ISREG(attributes.st_mode)) throwSystemError("cannot read (not a regular file)", file, EINVAL);
  if (attributes.st_size > static_cast<off_t>(maximumPropertyListSize)) {
    throwSystemError("cannot read", file, EFBIG);
  }
  std::string content(maximumPropertyListSize + 1, '\0');
  std::size_t filled = 0;
  while (filled < content.size()) {
    const ssize_t count = ::read(fd, content.data() + filled, content.size() - filled);
    if (count < 0) {
      if (errno == EINTR) continue;
      throwSystemError("cannot read", file);
    }
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  // The file may have grown since fstat.
  if (filled > maximumPropertyListSize) throwSystemError("cannot read", file, EFBIG);
  content.resize(filled);
  return content;
}

std::optional<std::size_t> propertyListContainerBound(std::string_view data) {
  if (data.starts_with("bplist00")) return binaryContainerBound(data);
  return countOccurrences(data, "<array") + countOccurrences(data, "<dict");
}

PlistPointer parsePropertyList(std::string_view data, const std::filesystem::path& source) {
  const auto bound = propertyListContainerBound(data);
  if (!bound) throw PropertyListError("cannot parse " + source.string() + " as a property list");
  if (*bound > maximumPropertyListContainers) {
    throw PropertyListError("cannot parse " + source.string() + ": the property list nests more than " +
                            std::to_string(maximumPropertyListContainers) + " containers");
  }
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<std::uint32_t>(data.size()), &root);
  if (root == nullptr) throw PropertyListError("cannot parse " + source.string() + " as a property list");
  return PlistPointer(root);
}

}  // namespace InstallerCore
