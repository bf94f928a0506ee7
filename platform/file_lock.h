// An exclusive lock on a file of the caller's, between processes and between two
// holders in one process, that never waits and that the system drops when the
// process ends (flock: it belongs to the open file).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/descriptors.h"

namespace Kavex::Platform {

struct LockAttempt;

class FileLock {
 public:
  // Whether a lock file may already exist.
  enum class Creation {
    reuseOrCreate,  // an existing file serves; a missing one is made (mode 0600)
    createNew,      // a new file is made (mode 0600); an existing one fails with EEXIST
    // As createNew, but the file appears under its name only once it is locked, so
    // that nobody can take its lock first; on a file system that cannot make a file
    // without a name first, as createNew.
    createLocked,
  };
  // What the locked file must be beyond a regular file of the caller's.
  enum class Requirement {
    ownRegularFile,
    private_,  // also no permission for group or others, and exactly one link
  };
  // Which step failed.
  enum class Failure { open, unsafe, held };

  // Opens the file `name` in the open folder `folder` (or the file at the path `name`
  // when `folder` is nothing) read-write, close-on-exec and never through a symbolic
  // link, examines it, takes an exclusive lock without waiting, and checks that the
  // name still leads to the file locked: someone who may write the folder could have
  // renamed it away meanwhile, and another holder would then lock a new one. A
  // failure leaves no descriptor open; a file made stays. Never throws but for memory.
  static LockAttempt tryLock(std::optional<int> folder, const std::filesystem::path& name, Creation creation,
                             Requirement requirement);

  FileLock(FileLock&& other) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() = default;

  // True while the name still leads to the file locked.
  bool stillNamed() const noexcept;

 private:
  FileLock(FileDescriptor folder, std::filesystem::path name, FileDescriptor file) noexcept;
  FileDescriptor folder_;  // -1: `name_` is a path
  std::filesystem::path name_;
  FileDescriptor file_;
};

// Opens the folder at `folder` (close-on-exec, never through a symbolic link) and
// takes an exclusive lock on it, without waiting, where that lock is worth taking:
// someone besides this user and root may rename what the folder holds (its group or
// others may write it and it is not sticky, or it belongs to another user), and
// whoever may open it may also write it, as far as its mode tells (a folder with an
// access ACL is never locked). Unlike a lock file inside it, the folder
// cannot be renamed away by someone who may only write in it; but anyone who may
// read a folder can lock it, and where a mere reader could, the lock would only let
// them keep installers out, so the descriptor is then held unlocked. Gives the
// descriptor, or -1 with `error` set (EWOULDBLOCK: another holder has the lock).
FileDescriptor lockFolder(const std::filesystem::path& folder, int& error) noexcept;

struct LockAttempt {
  std::optional<FileLock> lock;  // when taken
  FileLock::Failure failure = FileLock::Failure::open;
  int error = 0;  // the system's error where there is one
};

}  // namespace Kavex::Platform
