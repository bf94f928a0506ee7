#include "install/replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "install/bundle_check.h"
#include "install/identity.h"
#include "install/install_lock.h"
#include "install/leftovers.h"
#include "install/sibling_names.h"
#include "install/target.h"
#include "kavex/build_settings.h"
#include "platform/folders.h"
#include "platform/items.h"
#include "platform/moves.h"
#include "platform/paths.h"
#include "platform/random.h"

namespace Kavex::InstallerCore {
namespace {

void requireRelease(const ApplicationVersion& identity, const Release& release, std::string_view failure) {
  if (identity != releaseIdentity(release)) fail(std::string(failure));
}

// The staging copy: removed on every exit, unless it has come to hold the previous
// application or has moved to the target. Once ditto has made it, it is known by its
// inode (adopt); where others may write the target's folder, another user could put
// a folder of theirs, or one of the user's own, under its name at any moment, and
// only the folder ditto made may be installed or removed.
class StagingCopy {
 public:
  StagingCopy(Platform::FileOperations& files, std::filesystem::path path) : files_(files), path_(std::move(path)) {}
  ~StagingCopy() {
    if (!owned_) return;
    try {
      if (copy_) {
        files_.removeFolder(*copy_, path_);
        return;
      }
      // Not known as made here: it goes only when it is recognisably a copy, and where
      // nobody else could have renamed a folder of the user's to its name.
      if (Platform::othersMayRearrange(path_.parent_path())) return;
      auto found = Platform::HeldFolder::open(path_.parent_path(), path_.filename().string());
      if (found && isLeftoverCopy(*found)) files_.removeFolder(*found, path_);
    } catch (...) {
      // Nothing there, or it cannot go: the outcome of the call stands either way.
    }
  }
  StagingCopy(const StagingCopy&) = delete;
  StagingCopy& operator=(const StagingCopy&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void keep() { owned_ = false; }

  // Runs `copy`, which makes the folder, and takes what is then under the name as the
  // copy: a real folder of this user holding an application of this product, made
  // while `copy` ran where the file system records when a folder was made
  // (copyMismatchFailure otherwise: nothing is taken, and nothing is removed but what
  // is recognisably a copy). Its mode becomes 0700 through its descriptor, so that
  // nobody else reads or runs it before it has been checked.
  void make(const std::function<void()>& copy) {
    const auto started = std::chrono::system_clock::now() - std::chrono::seconds(2);
    copy();
    auto found = Platform::HeldFolder::open(path_.parent_path(), path_.filename().string());
    const auto born = found ? found->birth() : std::nullopt;
    if (!found || !isLeftoverCopy(*found) || (born && *born < started)) fail(std::string(copyMismatchFailure));
    // ditto gives the copy the mode the bundle has in the image.
    imageMode_ = found->status().st_mode & 0777;
    Platform::setMode(found->descriptor(), 0700, path_);
    copy_.emplace(std::move(*found));
  }
  // Lets every user of the machine read and run the checked copy: the image's mode,
  // never writable by anyone but its owner.
  void openToEveryone() { Platform::setMode(copy_->descriptor(), imageMode_ & 0755, path_); }
  // What the copy is (device and inode among them), once made.
  const struct stat& status() const { return copy_->status(); }
  // True when `path` still names the copy itself (not a link to it).
  bool stillNamed(const std::filesystem::path& path) const {
    return copy_ && Platform::nameLeadsTo(AT_FDCWD, path, copy_->status());
  }

 private:
  Platform::FileOperations& files_;
  std::filesystem::path path_;
  std::optional<Platform::HeldFolder> copy_;
  mode_t imageMode_ = 0700;
  bool owned_ = true;
};

// After the renames: the swap is done whether or not the flush succeeds.
void syncQuietly(Platform::FileOperations& files, const std::filesystem::path& folder) {
  try {
    files.syncFolder(folder);
  } catch (...) {
  }
}

}  // namespace

InstallationResult install(const std::filesystem::path& source, const std::filesystem::path& target,
                           const Release& release, const std::filesystem::path& home, const InstallEffects& effects) {
  const std::function<bool()>& idle = effects.idle;
  const ToolRunner& execute = effects.execute;
  Platform::FileOperations& files = *effects.files;
  if (!idle()) fail(std::string(closeKavexFailure));
  validateTarget(target, home, true);
  const std::filesystem::path parent = target.parent_path();
  const InstallerLock lock(parent);

  const std::optional<ApplicationVersion> installed = validateTarget(target, home, true);
  reclaimStagingCopies(parent, installed, files);
  if (installed && !isNewer(release, *installed)) fail(std::string(notNewerFailure));
  requireRelease(version(source), release, sourceMismatchFailure);
  verifyCodeSignature(source, execute);

  const std::string uuid = Platform::randomUUID();
  // Declared after the lock, so that the copy goes before the lock is given up.
  StagingCopy staging(files, parent / (std::string(stagingPrefix) + uuid + ".app"));
  const std::filesystem::path backup = parent / (std::string(backupPrefix) + uuid + ".app");

  // From here on the copy is the folder that ditto made, known by its inode.
  staging.make([&] {
    execute(Platform::toolPath(BuildSettings::ditto).string(), {source.string(), staging.path().string()});
  });
  requireRelease(version(staging.path()), release, copyMismatchFailure);
  verifyCodeSignature(staging.path(), execute);
  // A crash after the swap must find the whole new application on disk.
  files.syncFileSystem(staging.path());

  if (!idle()) fail(std::string(startedMeanwhileFailure));
  if (validateTarget(target, home, false) != installed) fail(std::string(targetChangedFailure));
  if (!lock.stillNamed()) fail(std::string(lockHeldFailure));
  if (!staging.stillNamed(staging.path())) fail(std::string(copyMismatchFailure));
  // The shared folder serves every user of the machine; a personal one only its owner.
  if (target == std::filesystem::path(systemTarget)) staging.openToEveryone();

  const InstallationResult installedRelease{target, std::nullopt, releaseIdentity(release)};
  // Moves the copy to the empty target. Should another item have been swapped in under
  // the copy's name between the check and the move, it goes back there to be removed.
  const auto moveCopyToTarget = [&] {
    files.move(staging.path(), target);
    if (!staging.stillNamed(target)) {
      files.move(target, staging.path());
      fail(std::string(copyMismatchFailure));
    }
  };
  // The two applications that this update keeps, known by their inodes: where others
  // may rename items in the folder, either could be put under an older backup's name.
  std::vector<struct stat> kept{staging.status()};
  if (installed) {
    if (const auto previous = Platform::HeldFolder::open(parent, target.filename().string())) {
      kept.push_back(previous->status());
    }
  }
  if (!installed) {
    moveCopyToTarget();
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
      moveCopyToTarget();
    } catch (...) {
      if (!Platform::fileExists(target)) files.move(backup, target);
      throw;
    }
    staging.keep();
    syncQuietly(files, parent);
    removeOlderBackups(parent, backup, kept, files, execute);
    InstallationResult result = installedRelease;
    result.backup = backup;
    return result;
  }

  if (!staging.stillNamed(target)) {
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
  removeOlderBackups(parent, *result.backup, kept, files, execute);
  return result;
}

}  // namespace Kavex::InstallerCore
