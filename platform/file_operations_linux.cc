#include "platform/file_operations.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "platform/system_error.h"

namespace Platform {
namespace {

[[noreturn]] void throwPairError(const std::string& operation, const std::filesystem::path& first,
                                 std::string_view joiner, const std::filesystem::path& second, int error = errno) {
  throw std::system_error(error, std::system_category(),
                          operation + " " + first.string() + " " + std::string(joiner) + " " + second.string());
}

// Empties the folder `name` in `parent` (already known to be a folder, not a link).
void removeContents(int parent, const char* name, const std::filesystem::path& shown) {
  struct stat attributes {};
  if (::fstatat(parent, name, &attributes, AT_SYMLINK_NOFOLLOW) != 0) throwSystemError("cannot remove", shown);
  if ((attributes.st_mode & S_IRWXU) != S_IRWXU &&
      ::fchmodat(parent, name, (attributes.st_mode & 07777) | S_IRWXU, 0) != 0) {
    throwSystemError("cannot remove", shown);
  }
  const FileDescriptor fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) throwSystemError("cannot remove", shown);
  for (const auto& entry : listFolder(fd.get(), shown)) {
    const std::filesystem::path entryShown = shown / entry.name;
    struct stat entryAttributes {};
    if (::fstatat(fd.get(), entry.name.c_str(), &entryAttributes, AT_SYMLINK_NOFOLLOW) != 0) {
      throwSystemError("cannot remove", entryShown);
    }
    const bool isFolder = S_ISDIR(entryAttributes.st_mode);
    if (isFolder) removeContents(fd.get(), entry.name.c_str(), entryShown);
    if (::unlinkat(fd.get(), entry.name.c_str(), isFolder ? AT_REMOVEDIR : 0) != 0) {
      throwSystemError("cannot remove", entryShown);
    }
  }
}

// Adds the regular files below the open folder `fd` to `total`; a folder that
// cannot be listed is passed over.
void addRegularFiles(int fd, const std::filesystem::path& shown, std::int64_t& total) {
  std::vector<FolderEntry> entries;
  try {
    entries = listFolder(fd, shown);
  } catch (const std::system_error&) {
    return;
  }
  for (const auto& entry : entries) {
    struct stat attributes {};
    if (::fstatat(fd, entry.name.c_str(), &attributes, AT_SYMLINK_NOFOLLOW) != 0) {
      throwSystemError("cannot examine", shown / entry.name);
    }
    if (S_ISREG(attributes.st_mode)) {
      total += attributes.st_size;
    } else if (S_ISDIR(attributes.st_mode)) {
      const FileDescriptor child(::openat(fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.get() >= 0) addRegularFiles(child.get(), shown / entry.name, total);
    }
  }
}

}  // namespace

std::vector<FolderEntry> listFolder(int folder, const std::filesystem::path& shown) {
  // fdopendir takes over the descriptor it is given: it gets a copy, which shares the
  // position of the caller's, hence the rewind.
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throwSystemError("cannot list", shown);
  const std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(copy), ::closedir);
  if (!stream) {
    const int error = errno;
    ::close(copy);
    throwSystemError("cannot list", shown, error);
  }
  ::rewinddir(stream.get());
  std::vector<FolderEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries.push_back({std::string(name), entry->d_type});
  }
  if (errno != 0) throwSystemError("cannot list", shown);
  return entries;
}

void makeFolder(const std::filesystem::path& folder, mode_t mode) {
  if (::mkdir(folder.c_str(), mode) != 0) throwSystemError("cannot create", folder);
  if (::chmod(folder.c_str(), mode) != 0) throwSystemError("cannot set the mode of", folder);
}

TemporaryFile::TemporaryFile(const std::filesystem::path& beside) {
  const std::filesystem::path folder = std::filesystem::absolute(beside).parent_path();
  std::string name = ".";
  name += beside.filename().string();
  name += ".XXXXXX";
  std::string pattern = (folder / name).string();
  fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) throwSystemError("cannot create a temporary file in", folder);
  path_ = pattern;
}

TemporaryFile::~TemporaryFile() {
  ::close(fd_);
  if (!kept_) ::unlink(path_.c_str());
}

bool fileExists(const std::filesystem::path& path) noexcept {
  struct stat attributes {};
  return ::stat(path.c_str(), &attributes) == 0;
}

bool refusesRenameFlags(const std::error_code& error) noexcept {
  if (error.category() != std::system_category() && error.category() != std::generic_category()) return false;
  return error.value() == EINVAL || error.value() == ENOSYS || error.value() == EOPNOTSUPP;
}

void exchange(const std::filesystem::path& first, const std::filesystem::path& second) {
  if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) != 0) {
    throwPairError("cannot exchange", first, "and", second);
  }
}

void moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  const int error = errno;
  if (!refusesRenameFlags(std::error_code(error, std::system_category())))
    throwPairError("cannot move", from, "to", to, error);
  moveWithoutReplacingByHand(from, to);
}

void moveWithoutReplacingByHand(const std::filesystem::path& from, const std::filesystem::path& to) {
  struct stat attributes {};
  if (::lstat(from.c_str(), &attributes) != 0) throwPairError("cannot move", from, "to", to);
  if (S_ISDIR(attributes.st_mode)) {
    struct stat existing {};
    if (::lstat(to.c_str(), &existing) == 0) throwPairError("cannot move", from, "to", to, EEXIST);
    if (errno != ENOENT) throwPairError("cannot move", from, "to", to);
    if (::rename(from.c_str(), to.c_str()) != 0) throwPairError("cannot move", from, "to", to);
    return;
  }
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) throwPairError("cannot move", from, "to", to);
  if (::unlink(from.c_str()) != 0) {
    const int error = errno;
    ::unlink(to.c_str());
    throwPairError("cannot move", from, "to", to, error);
  }
}

void removeTree(const std::filesystem::path& path) {
  struct stat attributes {};
  if (::lstat(path.c_str(), &attributes) != 0) throwSystemError("cannot remove", path);
  if (!S_ISDIR(attributes.st_mode)) {
    if (::unlink(path.c_str()) != 0) throwSystemError("cannot remove", path);
    return;
  }
  removeContents(AT_FDCWD, path.c_str(), path);
  if (::rmdir(path.c_str()) != 0) throwSystemError("cannot remove", path);
}

void syncFileSystem(const std::filesystem::path& path) {
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) throwSystemError("cannot flush the file system of", path);
  if (::syncfs(fd.get()) != 0) throwSystemError("cannot flush the file system of", path);
}

void syncFolder(const std::filesystem::path& folder) {
  const FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throwSystemError("cannot flush", folder);
  if (::fsync(fd.get()) != 0) throwSystemError("cannot flush", folder);
}

std::int64_t freeSpace(const std::filesystem::path& path) {
  struct statvfs attributes {};
  if (::statvfs(path.c_str(), &attributes) != 0) throwSystemError("cannot query the free space of", path);
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t blockSize = attributes.f_frsize;
  const std::uint64_t blocks = attributes.f_bavail;
  if (blockSize != 0 && blocks > largest / blockSize) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(blocks * blockSize);
}

std::optional<std::int64_t> regularFileBytes(const std::filesystem::path& folder) {
  const FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::int64_t total = 0;
  addRegularFiles(fd.get(), folder, total);
  return total;
}

std::string randomUUID() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t count = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::system_category(), "cannot read the system's random source");
    }
    filled += static_cast<std::size_t>(count);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace Platform
