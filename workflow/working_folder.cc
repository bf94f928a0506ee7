#include "workflow/working_folder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kavex/build_settings.h"
#include "platform/descriptors.h"
#include "platform/folders.h"
#include "platform/identity.h"
#include "platform/items.h"
#include "platform/moves.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/messages.h"
#include "platform/system_error.h"

namespace Kavex::InstallerWorkflow {
namespace {

std::string hdiutil() { return Platform::toolPath(BuildSettings::hdiutil).string(); }

// How long a folder may keep its transient name before a reclaim takes it: far more
// than making or removing one takes.
constexpr std::chrono::hours transientLifetime{1};

std::chrono::system_clock::time_point changedAt(const struct stat& attributes) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(attributes.st_ctim.tv_sec) + std::chrono::nanoseconds(attributes.st_ctim.tv_nsec)));
}

// The lock of a dead run's folder, or nothing when a live run holds it or it is not
// a lock file of ours. A missing lock file is made. What no run ever locks (a link, a
// folder) is removed first, never followed: no live run's lock file can be that.
std::optional<Platform::FileLock> takeDeadRunLock(int folder, const std::filesystem::path& shown) {
  using Platform::FileLock;
  const std::string name(runLockName);
  if (const auto attributes = Platform::itemStatusAt(folder, name); attributes && !S_ISREG(attributes->st_mode)) {
    Platform::removeTreeAt(folder, name, shown / name);
  }
  return FileLock::tryLock(folder, name, FileLock::Creation::reuseOrCreate, FileLock::Requirement::ownRegularFile).lock;
}

// Detaches an image left mounted at `volume` of the open folder `folder`; true when
// nothing is mounted there now. A mount shows as another device, or as an error
// when its daemon has died.
bool detachLeftImage(int folder, const struct stat& folderStatus, const std::filesystem::path& volume,
                     const InstallerCore::ToolRunner& execute) {
  std::error_code error;
  if (const auto attributes = Platform::itemStatusAt(folder, "volume", error)) {
    if (attributes->st_dev == folderStatus.st_dev) return true;
  } else if (error == std::errc::no_such_file_or_directory) {
    return true;
  }
  try {
    execute(hdiutil(), {"detach", volume.string()});
  } catch (...) {
    return false;
  }
  const auto attributes = Platform::itemStatusAt(folder, "volume");
  return attributes && attributes->st_dev == folderStatus.st_dev;
}

void reclaim(int temporary, const std::filesystem::path& temporaryDirectory, const std::string& name,
             const InstallerCore::ToolRunner& execute, std::chrono::system_clock::time_point now) {
  const Platform::FileDescriptor folder = Platform::openFolderAt(temporary, name);
  if (folder.get() < 0) return;
  struct stat attributes {};
  try {
    attributes = Platform::statusOf(folder.get(), temporaryDirectory / name);
  } catch (const std::system_error&) {
    return;
  }
  if (attributes.st_uid != Platform::currentUser()) return;
  // Under its transient name a new folder has its lock file only once the lock is
  // held; without one it is being made, unless it has been so for long.
  if (isTransientName(name) && !Platform::itemStatusAt(folder.get(), std::string(runLockName)) &&
      now - changedAt(attributes) < transientLifetime) {
    return;
  }
  const std::filesystem::path path = temporaryDirectory / name;
  const auto lock = takeDeadRunLock(folder.get(), path);
  if (!lock) return;
  if (!detachLeftImage(folder.get(), attributes, path / "volume", execute)) return;
  // The name must still be the folder examined.
  if (!Platform::nameLeadsTo(temporary, name, attributes)) return;
  Platform::removeTreeAt(temporary, name, path);
}

}  // namespace

std::filesystem::path newWorkingFolderPath(const std::filesystem::path& temporaryDirectory) {
  std::string uuid = Platform::randomUUID();
  std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return temporaryDirectory / (std::string(workingFolderPrefix) + uuid);
}

bool isWorkingFolderName(std::string_view name) {
  return name.starts_with(workingFolderPrefix) && Platform::isUUIDText(name.substr(workingFolderPrefix.size()), true);
}

bool isTransientName(std::string_view name) {
  return name.ends_with(transientSuffix) && isWorkingFolderName(name.substr(0, name.size() - transientSuffix.size()));
}

std::filesystem::path transientPath(const std::filesystem::path& folder) {
  return folder.parent_path() / (folder.filename().string() + std::string(transientSuffix));
}

WorkingFolder::WorkingFolder(std::filesystem::path path, InstallerCore::ToolRunner execute)
    : path_(std::move(path)), execute_(std::move(execute)) {
  // Made under a name that a reclaim leaves alone while it has no lock file, given
  // its lock file already locked, and only then moved to its own name: another run
  // never finds it unlocked.
  const std::filesystem::path transient = transientPath(path_);
  Platform::makeFolder(transient, 0700);
  try {
    std::error_code error;
    const Platform::FileDescriptor parent = Platform::openFolder(transient.parent_path(), error);
    const Platform::FileDescriptor folder = parent.get() < 0
                                                ? Platform::FileDescriptor()
                                                : Platform::openFolderAt(parent.get(), transient.filename(), error);
    if (folder.get() < 0) Platform::throwSystemError(Platform::translated("cannot open"), transient, error);
    using Platform::FileLock;
    auto attempt = FileLock::tryLock(folder.get(), std::string(runLockName), FileLock::Creation::createLocked,
                                     FileLock::Requirement::ownRegularFile);
    if (!attempt.lock) {
      Platform::throwSystemError(Platform::translated("cannot lock"), transient / runLockName,
                                 attempt.error != 0 ? attempt.error : EPERM);
    }
    Platform::moveWithoutReplacing(transient, path_);
    lock_ = std::move(attempt.lock);
  } catch (...) {
    try {
      Platform::removeTree(transient);
    } catch (...) {
    }
    throw;
  }
}

WorkingFolder::~WorkingFolder() {
  if (mounted_) detach();
  if (!mounted_) {
    try {
      // The lock file goes last: until then no other run takes the folder for a dead
      // one, and a run stopped meanwhile leaves it to the next reclaim.
      std::error_code error;
      const Platform::FileDescriptor folder = Platform::openFolder(path_, error);
      if (folder.get() < 0) Platform::throwSystemError(Platform::translated("cannot open"), path_, error);
      for (const auto& entry : Platform::listFolder(folder.get(), path_)) {
        if (entry.name != runLockName) Platform::removeTreeAt(folder.get(), entry.name, path_ / entry.name);
      }
      Platform::removeTree(path_);
    } catch (...) {
      // What cannot be removed stays; the outcome of the run does not change.
    }
  }
  // Given up last: until the folder is gone, no other run may take it for a dead one.
  lock_.reset();
}

void WorkingFolder::attach(const std::filesystem::path& image) {
  execute_(hdiutil(),
           {"attach", image.string(), "-readonly", "-nobrowse", "-noautoopen", "-mountpoint", volume().string()});
  mounted_ = true;
}

bool WorkingFolder::detach(bool force) noexcept {
  try {
    std::vector<std::string> arguments{"detach", volume().string()};
    if (force) arguments.emplace_back("-force");
    execute_(hdiutil(), arguments);
    mounted_ = false;
  } catch (...) {
  }
  return !mounted_;
}

void reclaimDeadRuns(const std::filesystem::path& temporaryDirectory, const InstallerCore::ToolRunner& execute,
                     std::chrono::system_clock::time_point now) noexcept {
  try {
    const Platform::FileDescriptor temporary = Platform::openFolder(temporaryDirectory);
    if (temporary.get() < 0) return;
    for (const auto& entry : Platform::listFolder(temporary.get(), temporaryDirectory)) {
      if (!isWorkingFolderName(entry.name) && !isTransientName(entry.name)) continue;
      try {
        reclaim(temporary.get(), temporaryDirectory, entry.name, execute, now);
      } catch (...) {
        // Left for a later run.
      }
    }
  } catch (...) {
  }
}

}  // namespace Kavex::InstallerWorkflow
