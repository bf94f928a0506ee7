#include "workflow/working_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "kavex/build_settings.h"
#include "platform/file_operations.h"
#include "platform/paths.h"
#include "platform/system_error.h"

namespace InstallerWorkflow {
namespace {

std::string hdiutil() { return Platform::toolPath(BuildSettings::hdiutil).string(); }

// The lock of a dead run's folder, or -1 when a live run holds it or it is not a
// lock file of ours. A missing lock file is made, as a starting run makes it.
int takeDeadRunLock(int folder) {
  const std::string name(runLockName);
  int fd = ::openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT)
    fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat attributes {};
  if (::fstat(fd, &attributes) != 0 || !S_ISREG(attributes.st_mode) || attributes.st_uid != ::getuid() ||
      ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Detaches an image left mounted at `volume` of the open folder `folder`; true when
// nothing is mounted there now. A mount shows as another device, or as an error
// when its daemon has died.
bool detachLeftImage(int folder, const struct stat& folderStatus, const std::filesystem::path& volume,
                     const InstallerCore::ToolRunner& execute) {
  struct stat attributes {};
  if (::fstatat(folder, "volume", &attributes, AT_SYMLINK_NOFOLLOW) == 0) {
    if (attributes.st_dev == folderStatus.st_dev) return true;
  } else if (errno == ENOENT) {
    return true;
  }
  try {
    execute(hdiutil(), {"detach", volume.string()});
  } catch (...) {
    return false;
  }
  return ::fstatat(folder, "volume", &attributes, AT_SYMLINK_NOFOLLOW) == 0 && attributes.st_dev == folderStatus.st_dev;
}

void reclaim(int temporary, const std::filesystem::path& temporaryDirectory, const std::string& name,
             const InstallerCore::ToolRunner& execute) {
  const Platform::FileDescriptor folder(
      ::openat(temporary, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return;
  struct stat attributes {};
  if (::fstat(folder.get(), &attributes) != 0 || attributes.st_uid != ::getuid()) return;
  const Platform::FileDescriptor lock(takeDeadRunLock(folder.get()));
  if (lock.get() < 0) return;
  const std::filesystem::path path = temporaryDirectory / name;
  if (!detachLeftImage(folder.get(), attributes, path / "volume", execute)) return;
  // The name must still be the folder examined.
  if (!Platform::nameLeadsTo(temporary, name, attributes)) return;
  Platform::removeTreeAt(temporary, name, path);
}

}  // namespace

bool isWorkingFolderName(std::string_view name) {
  return name.starts_with(workingFolderPrefix) && Platform::isUUIDText(name.substr(workingFolderPrefix.size()), true);
}

WorkingFolder::WorkingFolder(std::filesystem::path path, const InstallerCore::ToolRunner& execute)
    : path_(std::move(path)), execute_(execute) {
  Platform::makeFolder(path_, 0700);
  const std::filesystem::path lockFile = path_ / runLockName;
  lock_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  int error = 0;
  if (lock_ < 0 || ::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
    error = errno;
  } else {
    // Another run reclaiming dead ones may take the new lock file before this run
    // does, and remove the folder: then the file locked here is no longer at its name.
    if (!Platform::nameLeadsTo(lockFile, lock_)) error = EAGAIN;
  }
  if (error != 0) {
    if (lock_ >= 0) ::close(lock_);
    try {
      Platform::removeTree(path_);
    } catch (...) {
    }
    Platform::throwSystemError("cannot lock", lockFile, error);
  }
}

WorkingFolder::~WorkingFolder() {
  if (mounted_) detach();
  if (!mounted_) {
    try {
      Platform::removeTree(path_);
    } catch (...) {
      // What cannot be removed stays; the outcome of the run does not change.
    }
  }
  // Given up last: until the folder is gone, no other run may take it for a dead one.
  ::close(lock_);
}

void WorkingFolder::attach(const std::filesystem::path& image) {
  execute_(hdiutil(),
           {"attach", image.string(), "-readonly", "-nobrowse", "-noautoopen", "-mountpoint", volume().string()});
  mounted_ = true;
}

bool WorkingFolder::detach() noexcept {
  try {
    execute_(hdiutil(), {"detach", volume().string()});
    mounted_ = false;
  } catch (...) {
  }
  return !mounted_;
}

void reclaimDeadRuns(const std::filesystem::path& temporaryDirectory,
                     const InstallerCore::ToolRunner& execute) noexcept {
  try {
    const Platform::FileDescriptor temporary(::open(temporaryDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (temporary.get() < 0) return;
    for (const auto& entry : Platform::listFolder(temporary.get(), temporaryDirectory)) {
      if (!isWorkingFolderName(entry.name)) continue;
      try {
        reclaim(temporary.get(), temporaryDirectory, entry.name, execute);
      } catch (...) {
        // Left for a later run.
      }
    }
  } catch (...) {
  }
}

}  // namespace InstallerWorkflow
