#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "platform/descriptors.h"
#include "platform/items.h"

namespace Kavex::Platform {

FileLock::FileLock(FileDescriptor folder, std::filesystem::path name, FileDescriptor file) noexcept
    : folder_(std::move(folder)), name_(std::move(name)), file_(std::move(file)) {}

namespace {

// A new file without a name in the folder of `name`, locked, then linked to `name`
// (never over an existing item); -1, with errno telling why, when that fails. EOPNOTSUPP
// (or EISDIR, from kernels that predate O_TMPFILE) says that the file system cannot.
FileDescriptor createLockedFile(int at, const std::filesystem::path& name) {
  const std::filesystem::path folder = name.has_parent_path() ? name.parent_path() : std::filesystem::path(".");
  FileDescriptor file(::openat(at, folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (file.get() < 0) return file;
  const std::string self = "/proc/self/fd/" + std::to_string(file.get());
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0 ||
      ::linkat(AT_FDCWD, self.c_str(), at, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    const int error = errno;
    file = FileDescriptor();
    errno = error;
  }
  return file;
}

}  // namespace

LockAttempt FileLock::tryLock(std::optional<int> folder, const std::filesystem::path& name, Creation creation,
                              Requirement requirement) {
  LockAttempt attempt;
  const int at = folder ? *folder : AT_FDCWD;
  FileDescriptor file;
  if (creation == Creation::createLocked) {
    file = createLockedFile(at, name);
    if (file.get() < 0 && errno != EOPNOTSUPP && errno != EISDIR) {
      attempt.error = errno;
      return attempt;
    }
  }
  if (file.get() < 0) {
    const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (creation != Creation::reuseOrCreate ? O_EXCL : 0);
    file = FileDescriptor(::openat(at, name.c_str(), flags, 0600));
  }
  if (file.get() < 0) {
    attempt.error = errno;
    return attempt;
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::getuid() ||
      (requirement == Requirement::private_ && ((status.st_mode & 077) != 0 || status.st_nlink != 1))) {
    attempt.failure = Failure::unsafe;
    return attempt;
  }
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    attempt.failure = Failure::held;
    attempt.error = errno;
    return attempt;
  }
  FileDescriptor heldFolder(folder ? ::fcntl(*folder, F_DUPFD_CLOEXEC, 0) : -1);
  if (folder && heldFolder.get() < 0) {
    attempt.error = errno;
    return attempt;
  }
  FileLock lock(std::move(heldFolder), name, std::move(file));
  if (!lock.stillNamed()) {
    attempt.failure = Failure::held;
    attempt.error = EAGAIN;
    return attempt;
  }
  attempt.lock.emplace(std::move(lock));
  return attempt;
}

namespace {

// Whether a lock on the folder described by `status` is worth taking: someone besides
// this user and root may rename what it holds (the lock file among it), and whoever
// may open the folder may also write it, so that no one who may only read it can take
// the lock and keep installers out (a folder with an access ACL may have readers that
// its mode does not show).
bool folderLockWorthTaking(int folder, const struct stat& status) noexcept {
  const mode_t mode = status.st_mode;
  const bool othersMayRename = (status.st_uid != ::geteuid() && status.st_uid != 0) ||
                               ((mode & (S_IWGRP | S_IWOTH)) != 0 && (mode & S_ISVTX) == 0);
  const bool readersMayWrite =
      ((mode & S_IRGRP) == 0 || (mode & S_IWGRP) != 0) && ((mode & S_IROTH) == 0 || (mode & S_IWOTH) != 0);
  const bool namesOthers = ::fgetxattr(folder, "system.posix_acl_access", nullptr, 0) > 0;
  return othersMayRename && readersMayWrite && !namesOthers;
}

}  // namespace

FileDescriptor lockFolder(const std::filesystem::path& folder, int& error) noexcept {
  FileDescriptor held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (held.get() < 0 || ::fstat(held.get(), &status) != 0 ||
      (folderLockWorthTaking(held.get(), status) && ::flock(held.get(), LOCK_EX | LOCK_NB) != 0)) {
    error = errno;
    return FileDescriptor();
  }
  return held;
}

bool FileLock::stillNamed() const noexcept {
  struct stat status {};
  return file_.get() >= 0 && ::fstat(file_.get(), &status) == 0 &&
         nameLeadsTo(folder_.get() >= 0 ? folder_.get() : AT_FDCWD, name_, status);
}

}  // namespace Kavex::Platform
