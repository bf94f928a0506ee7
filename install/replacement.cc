#include "install/replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "install/identity.h"
#include "install/leftovers.h"
#include "install/install_lock.h"
#include "install/target.h"
#include "kavex/build_settings.h"
#include "platform/file_operations.h"
#include "platform/system_error.h"
#include "trust/core.h"

namespace InstallerCore {
namespace {

void requireRelease(const ApplicationVersion& identity, const Release& release, std::string_view failure) {
  if (identity.identifier != bundleIdentifier || identity.version != release.version ||
      identity.build != release.build) {
    fail(std::string(failure));
  }
}

void verifySignature(const ToolRunner& execute, const std::filesystem::path& bundle) {
  execute(Platform::toolPath(BuildSettings::codesign).string(), {"--verify", "--deep", "--strict", bundle.string()});
}

// Removes the staging copy on every exit, unless it has come to hold the previous
// application or has moved to the target.
class StagingCopy {
 public:
  StagingCopy(FileOperations& files, std::filesystem::path path) : files_(files), path_(std::move(path)) {}
  ~StagingCopy() {
    if (!owned_) return;
    try {
      files_.remove(path_);
    } catch (...) {
      // Nothing there, or it cannot go: the outcome of the call stands either way.
    }
  }
  StagingCopy(const StagingCopy&) = delete;
  StagingCopy& operator=(const StagingCopy&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void keep() { owned_ = false; }

 private:
  FileOperations& files_;
  std::filesystem::path path_;
  bool owned_ = true;
};

// The folder that ditto made, by device and inode. It must be a real folder of this
// user; its mode becomes 0700 through a descriptor of that very folder.
class CopyIdentity {
 public:
  explicit CopyIdentity(const std::filesystem::path& copy) {
    const Platform::FileDescriptor fd(::open(copy.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) Platform::throwSystemError("cannot open", copy);
    struct stat attributes {};
    if (::fstat(fd.get(), &attributes) != 0) Platform::throwSystemError("cannot examine", copy);
    if (!S_ISDIR(attributes.st_mode) || attributes.st_uid != ::getuid()) fail(std::string(copyMismatchFailure));
    Platform::setMode(fd.get(), 0700, copy);
    device_ = attributes.st_dev;
    inode_ = attributes.st_ino;
  }
  // True when `path` names this folder itself (not a link to it).
  bool isAt(const std::filesystem::path& path) const {
    struct stat attributes {};
    return ::lstat(path.c_str(), &attributes) == 0 && attributes.st_dev == device_ && attributes.st_ino == inode_;
  }

 private:
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// After the renames: the swap is done whether or not the flush succeeds.
void syncQuietly(FileOperations& files, const std::filesystem::path& folder) {
  try {
    files.syncFolder(folder);
  } catch (...) {
  }
}

}  // namespace

void FileOperations::exchange(const std::filesystem::path& first, const std::filesystem::path& second) {
  Platform::exchange(first, second);
}
void FileOperations::move(const std::filesystem::path& from, const std::filesystem::path& to) {
  Platform::moveWithoutReplacing(from, to);
}
void FileOperations::remove(const std::filesystem::path& path) { Platform::removeTree(path); }
void FileOperations::syncFileSystem(const std::filesystem::path& path) { Platform::syncFileSystem(path); }
void FileOperations::syncFolder(const std::filesystem::path& folder) { Platform::syncFolder(folder); }

FileOperations& FileOperations::system() {
  static FileOperations operations;
  return operations;
}

InstallationResult install(const std::filesystem::path& source, const std::filesystem::path& target,
                           const Release& release, const std::filesystem::path& home, const std::function<bool()>& idle,
                           const ToolRunner& execute, FileOperations& files) {
  if (!idle()) fail(std::string(closeKavexFailure));
  validateTarget(target, home, true);
  const std::filesystem::path parent = target.parent_path();
  const InstallerLock lock(parent);

  const std::optional<ApplicationVersion> installed = validateTarget(target, home, true);
  reclaimStagingCopies(parent, installed, files);
  if (installed && !isNewer(release, *installed)) fail(std::string(notNewerFailure));
  requireRelease(version(source), release, sourceMismatchFailure);
  verifySignature(execute, source);

  const std::string uuid = Platform::randomUUID();
  // Declared after the lock, so that the copy goes before the lock is given up.
  StagingCopy staging(files, parent / (std::string(stagingPrefix) + uuid + ".app"));
  const std::filesystem::path backup = parent / (std::string(backupPrefix) + uuid + ".app");

  execute(Platform::toolPath(BuildSettings::ditto).string(), {source.string(), staging.path().string()});
  // From here on the copy is the folder that ditto made, known by its inode: where
  // others may write the target's folder, another user could put a folder of theirs
  // under the copy's name, and only the folder made here may be installed.
  const CopyIdentity copy(staging.path());
  requireRelease(version(staging.path()), release, copyMismatchFailure);
  verifySignature(execute, staging.path());
  // A crash after the swap must find the whole new application on disk.
  files.syncFileSystem(staging.path());

  if (!idle()) fail(std::string(startedMeanwhileFailure));
  if (validateTarget(target, home, false) != installed) fail(std::string(targetChangedFailure));
  if (!lock.stillHeld()) fail(std::string(lockHeldFailure));
  if (!copy.isAt(staging.path())) fail(std::string(copyMismatchFailure));

  const InstallationResult installedRelease{
      target, std::nullopt, ApplicationVersion{std::string(bundleIdentifier), release.version, release.build}};
  if (!installed) {
    files.move(staging.path(), target);
    if (!copy.isAt(target)) {
      // Swapped in between the check and the move: the item goes back to the copy's
      // name, where it is removed.
      files.move(target, staging.path());
      fail(std::string(copyMismatchFailure));
    }
    staging.keep();
    syncQuietly(files, parent);
    return installedRelease;
  }

  try {
    files.exchange(staging.path(), target);
  } catch (const std::system_error& error) {
    if (!Platform::refusesRenameFlags(error.code())) throw;
    // This file system cannot exchange: two moves, with a window between them in
    // which a crash leaves no application at the target.
    files.move(target, backup);
    try {
      files.move(staging.path(), target);
      if (!copy.isAt(target)) {
        files.move(target, staging.path());
        fail(std::string(copyMismatchFailure));
      }
    } catch (...) {
      if (!Platform::fileExists(target)) files.move(backup, target);
      throw;
    }
    staging.keep();
    syncQuietly(files, parent);
    removeOlderBackups(parent, backup, files);
    InstallationResult result = installedRelease;
    result.backup = backup;
    return result;
  }

  if (!copy.isAt(target)) {
    // Another folder was swapped in between the check and the exchange: the previous
    // application goes back to the target, the other folder to the copy's name.
    files.exchange(staging.path(), target);
    fail(std::string(copyMismatchFailure));
  }
  // The update is installed; the copy's name now holds the previous application.
  staging.keep();
  InstallationResult result = installedRelease;
  try {
    files.move(staging.path(), backup);
    result.backup = backup;
  } catch (...) {
    result.backup = staging.path();
  }
  syncQuietly(files, parent);
  removeOlderBackups(parent, *result.backup, files);
  return result;
}

}  // namespace InstallerCore
