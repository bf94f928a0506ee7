// The lock that keeps two installers from replacing the application in one folder at
// the same time.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/descriptors.h"
#include "platform/file_lock.h"

namespace Kavex {

namespace InstallerCore {
inline constexpr std::string_view lockFileName = ".Kavex.install.lock";
inline constexpr std::string_view lockOpenFailure =
    "Не удалось безопасно заблокировать папку установки. Проверьте права доступа.";
inline constexpr std::string_view lockFileFailure = "Файл блокировки установки имеет небезопасные права.";
inline constexpr std::string_view lockHeldFailure = "Другой установщик уже обновляет Kavex. Дождитесь его завершения.";
}  // namespace InstallerCore

// An exclusive flock on `parent`/.Kavex.install.lock and, where that is worth it, on
// the folder `parent` itself (Platform::lockFolder), held from construction until
// release() or destruction. Where others may rename items in the folder, they could
// rename the lock file away and a second installer would lock a new one; the folder's
// lock is the one they cannot take away, since only those who may write the folder's
// own parent can rename the folder. The lock file is the one in the folder that was
// opened, whatever the path names meanwhile. The lock belongs to the open file: it
// works between processes and between two objects of one process, and the system
// drops it when the process ends. It never waits: a second installer is refused at
// once.
//
// The file is opened read-write, created with mode 0600 when missing, never through a
// symbolic link, close-on-exec; nothing is written to it and it is never removed, so
// the next installer reuses it.
class InstallerLock {
 public:
  // Throws InstallerFailure: lockOpenFailure when the folder or the file cannot be
  // opened or the file created (missing or unwritable folder, a symbolic link, a
  // folder); lockFileFailure
  // when it is not a regular file of the current user with no permission for group or
  // others and exactly one link; lockHeldFailure when another holder has it, or when
  // the name no longer leads to the file once it is locked; lockHeldFailure also when
  // another holder has the folder's lock. A failure leaves no descriptor open; a file
  // it created stays.
  explicit InstallerLock(const std::filesystem::path& parent);
  ~InstallerLock() = default;

  InstallerLock(InstallerLock&& other) noexcept = default;
  InstallerLock& operator=(InstallerLock&& other) noexcept = default;
  InstallerLock(const InstallerLock&) = delete;
  InstallerLock& operator=(const InstallerLock&) = delete;

  // Gives the lock up; does nothing when none is held. Never fails.
  void release() noexcept;

  // True while the lock is held, `parent` still leads to the folder locked, and the
  // lock file's name in it still leads to the file locked. Where others may rename
  // the file or the folder, a second installer would then lock a new one: the holder
  // checks this before it acts.
  bool stillNamed() const noexcept;

 private:
  std::filesystem::path parent_;
  Platform::FileDescriptor folder_;
  std::optional<Platform::FileLock> lock_;
};

}  // namespace Kavex
