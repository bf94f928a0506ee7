#include "install/replacement.h"

#include <sys/stat.h>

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
  Platform::setMode(staging.path(), 0700);
  requireRelease(version(staging.path()), release, copyMismatchFailure);
  verifySignature(execute, staging.path());
  // A crash after the swap must find the whole new application on disk.
  files.syncFileSystem(staging.path());

  if (!idle()) fail(std::string(startedMeanwhileFailure));
  if (validateTarget(target, home, false) != installed) fail(std::string(targetChangedFailure));

  const InstallationResult installedRelease{
      target, std::nullopt, ApplicationVersion{std::string(bundleIdentifier), release.version, release.build}};
  if (!installed) {
    files.move(staging.path(), target);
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
