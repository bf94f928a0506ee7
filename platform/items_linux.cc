// Handles are O_PATH descriptors; places and births come from statx; a path that
// reaches an open item is its /proc link.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "platform/descriptors.h"
#include "platform/items.h"
#include "platform/messages.h"
#include "platform/system_error.h"

namespace Kavex::Platform {
namespace {

// fchmodat2, which glibc 2.36 does not wrap.
constexpr long kFchmodat2 = 452;

std::error_code lastError() noexcept { return std::error_code(errno, std::system_category()); }

}  // namespace

FileDescriptor openHandleAt(int folder, const std::string& name, std::error_code& error) noexcept {
  return held(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC), error);
}

FileDescriptor openFolderHandle(const std::filesystem::path& folder, std::error_code& error) noexcept {
  return held(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC), error);
}

std::optional<Place> placeOf(int folder, const std::string& name, std::error_code& error) noexcept {
  struct statx attributes {};
  const int flags = AT_SYMLINK_NOFOLLOW | (name.empty() ? AT_EMPTY_PATH : 0);
  if (::statx(folder, name.c_str(), flags, STATX_TYPE | STATX_MNT_ID, &attributes) != 0) {
    error = lastError();
    return std::nullopt;
  }
  error.clear();
  // Kernels before Linux 5.8 give the device only.
  Place place;
  place.device = makedev(attributes.stx_dev_major, attributes.stx_dev_minor);
  place.hasMount = (attributes.stx_mask & STATX_MNT_ID) != 0;
  place.mount = attributes.stx_mnt_id;
  return place;
}

std::optional<std::chrono::system_clock::time_point> birthOf(int fd) noexcept {
  struct statx attributes {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &attributes) != 0 || (attributes.stx_mask & STATX_BTIME) == 0) {
    return std::nullopt;
  }
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(attributes.stx_btime.tv_sec) + std::chrono::nanoseconds(attributes.stx_btime.tv_nsec)));
}

std::filesystem::path reachOf(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::filesystem::path reachFromChildOf(int fd) {
  // Ends in ".": a tool that refuses a link as what it checks resolves the /proc link
  // on the way, never as the item itself.
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd) + "/.";
}

void setMode(int fd, mode_t mode, const std::filesystem::path& shown) {
  if (::fchmod(fd, mode) == 0) return;
  if (errno != EBADF) throwSystemError(translated("cannot set the mode of"), shown, lastError());
  // A handle, which fchmod refuses: fchmodat2 takes it where the kernel has it (Linux
  // 6.6), else its /proc link reaches the item itself.
  if (::syscall(kFchmodat2, fd, "", mode, AT_EMPTY_PATH) == 0) return;
  if (errno != ENOSYS && errno != EINVAL) throwSystemError(translated("cannot set the mode of"), shown, lastError());
  if (::chmod(reachOf(fd).c_str(), mode) != 0) throwSystemError(translated("cannot set the mode of"), shown, lastError());
}

void setMode(const std::filesystem::path& path, mode_t mode) {
  std::error_code error;
  const FileDescriptor fd = openHandleAt(currentFolder, path, error);
  if (fd.get() < 0) throwSystemError(translated("cannot set the mode of"), path, error);
  struct stat attributes {};
  if (::fstat(fd.get(), &attributes) != 0) throwSystemError(translated("cannot set the mode of"), path, lastError());
  if (S_ISLNK(attributes.st_mode)) throwSystemError(translated("cannot set the mode of"), path, ELOOP);
  setMode(fd.get(), mode, path);
}

}  // namespace Kavex::Platform
