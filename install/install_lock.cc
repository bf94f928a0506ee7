/*
 * Takes the install lock in two steps. First Platform::lockFolder opens the parent folder and,
 * where it applies, locks it. Then a FileLock on the lock file is tried relative to that folder's
 * descriptor. Each failure becomes an InstallerFailure whose message depends on its cause.
 * stillNamed and release only read or drop what the constructor stored.
 */
#include "install/install_lock.h"

#include <cerrno>
#include <string>
#include <utility>

#include "base/failure.h"
#include "platform/items.h"

namespace Kavex {

InstallerLock::InstallerLock(const std::filesystem::path& parent) : parent_(parent) {
  using Platform::FileLock;
  int error = 0;
  folder_ = Platform::lockFolder(parent, error);
  // EWOULDBLOCK from lockFolder means another holder has the folder's lock, so it gets the held
  // message. Any other error gets the open message.
  if (folder_.get() < 0) {
    InstallerCore::fail(
        std::string(error == EWOULDBLOCK ? InstallerCore::lockHeldFailure : InstallerCore::lockOpenFailure));
  }
  // The lock file in the very folder locked above, whatever its path names meanwhile.
  auto attempt = FileLock::tryLock(folder_.get(), InstallerCore::lockFileName, FileLock::Creation::reuseOrCreate,
                                   FileLock::Requirement::private_);
  if (!attempt.lock) {
    // Maps each failure kind to its message: open to lockOpenFailure, unsafe to lockFileFailure,
    // held to lockHeldFailure.
    switch (attempt.failure) {
      case FileLock::Failure::open:
        InstallerCore::fail(std::string(InstallerCore::lockOpenFailure));
      case FileLock::Failure::unsafe:
        InstallerCore::fail(std::string(InstallerCore::lockFileFailure));
      case FileLock::Failure::held:
        InstallerCore::fail(std::string(InstallerCore::lockHeldFailure));
    }
  }
  lock_ = std::move(attempt.lock);
}

bool InstallerLock::stillNamed() const noexcept {
  // After release(), lock_ is empty, so the result is false without looking at the folder.
  return lock_ && lock_->stillNamed() && Platform::nameLeadsTo(parent_, folder_.get());
}

void InstallerLock::release() noexcept {
  // Resets both members, so a second call finds nothing to drop and stillNamed() returns false
  // from then on.
  lock_.reset();
  folder_.reset();
}

}  // namespace Kavex
