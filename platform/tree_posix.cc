/*
 * Wraps the *at system calls so each item is named relative to an open folder descriptor, with
 * links never followed where the call allows, and turns each failure into a system_error naming
 * `shown`.
 */
#include "platform/tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/descriptors.h"
#include "platform/messages.h"
#include "platform/system_error.h"

namespace Platform {

FileDescriptor openForReadingAt(int folder, const std::string& name, const std::filesystem::path& shown) {
  // O_NOFOLLOW fails on a link as the last component; O_NONBLOCK keeps a FIFO from waiting for a
  // writer.
  FileDescriptor fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) throwSystemError(translated("cannot open"), shown);
  return fd;
}

void makeFolderAt(int folder, const std::string& name, mode_t mode, const std::filesystem::path& shown) {
  if (::mkdirat(folder, name.c_str(), mode) != 0) throwSystemError(translated("cannot create"), shown);
}

FileDescriptor createFileAt(int folder, const std::string& name, mode_t mode, const std::filesystem::path& shown) {
  // O_EXCL fails on any existing name, a dangling link included, so no existing file is ever
  // reused.
  FileDescriptor fd(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) throwSystemError(translated("cannot create"), shown);
  return fd;
}

std::string readLinkAt(int folder, const std::string& name, const std::filesystem::path& shown) {
  // Grows until the whole text fits: a full buffer may mean a cut one.
  std::vector<char> text(256);
  for (;;) {
    const ssize_t length = ::readlinkat(folder, name.c_str(), text.data(), text.size());
    if (length < 0) throwSystemError(translated("cannot read the link"), shown);
    // readlinkat adds no terminating null and cuts silently; a 300-byte target fills 256 bytes,
    // then fits in 512 and returns.
    if (static_cast<std::size_t>(length) < text.size())
      return std::string(text.data(), static_cast<std::size_t>(length));
    // Stops doubling at 1 MiB and reports ENAMETOOLONG instead.
    if (text.size() >= (1u << 20)) throwSystemError(translated("cannot read the link"), shown, ENAMETOOLONG);
    text.resize(text.size() * 2);
  }
}

void makeLinkAt(int folder, const std::string& name, const std::string& target, const std::filesystem::path& shown) {
  if (::symlinkat(target.c_str(), folder, name.c_str()) != 0) throwSystemError(translated("cannot create"), shown);
}

void copyTimes(int fd, const struct stat& from, const std::filesystem::path& shown) {
  const timespec times[2] = {from.st_atim, from.st_mtim};
  if (::futimens(fd, times) != 0) throwSystemError(translated("cannot set the times of"), shown);
}

void copyTimesAt(int folder, const std::string& name, const struct stat& from, const std::filesystem::path& shown) {
  const timespec times[2] = {from.st_atim, from.st_mtim};
  // AT_SYMLINK_NOFOLLOW sets the times of a link itself, not of its target.
  if (::utimensat(folder, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throwSystemError(translated("cannot set the times of"), shown);
  }
}

FileDescriptor duplicate(int fd, const std::filesystem::path& shown) {
  // The lowest free number from 0, close-on-exec like the other descriptors made here, sharing its
  // offset with fd.
  FileDescriptor copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (copy.get() < 0) throwSystemError(translated("cannot open"), shown);
  return copy;
}

mode_t setCreationMask(mode_t mask) noexcept { return ::umask(mask); }

uid_t effectiveUser() noexcept { return ::geteuid(); }

}  // namespace Platform
