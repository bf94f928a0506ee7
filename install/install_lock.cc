#include "install/install_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "platform/file_operations.h"
#include "trust/core.h"

InstallerLock::InstallerLock(const std::filesystem::path& parent) {
  const std::filesystem::path file = parent / InstallerCore::lockFileName;
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) InstallerCore::fail(std::string(InstallerCore::lockOpenFailure));
  struct stat attributes {};
  if (::fstat(fd, &attributes) != 0 || !S_ISREG(attributes.st_mode) || attributes.st_uid != ::getuid() ||
      (attributes.st_mode & 077) != 0 || attributes.st_nlink != 1) {
    ::close(fd);
    InstallerCore::fail(std::string(InstallerCore::lockFileFailure));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    InstallerCore::fail(std::string(InstallerCore::lockHeldFailure));
  }
  file_ = file;
  descriptor_ = fd;
  if (!stillHeld()) {
    release();
    InstallerCore::fail(std::string(InstallerCore::lockHeldFailure));
  }
}

bool InstallerLock::stillHeld() const noexcept { return descriptor_ >= 0 && Platform::nameLeadsTo(file_, descriptor_); }

InstallerLock::~InstallerLock() { release(); }

InstallerLock::InstallerLock(InstallerLock&& other) noexcept
    : file_(std::move(other.file_)), descriptor_(std::exchange(other.descriptor_, -1)) {}

InstallerLock& InstallerLock::operator=(InstallerLock&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

void InstallerLock::release() noexcept {
  if (descriptor_ < 0) return;
  ::flock(descriptor_, LOCK_UN);
  ::close(descriptor_);
  descriptor_ = -1;
}
