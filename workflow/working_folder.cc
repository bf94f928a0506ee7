#include "workflow/working_folder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kavex/build_settings.h"
#include "platform/descriptors.h"
#include "platform/file_operations.h"
#include "platform/messages.h"
#include "platform/paths.h"
#include "platform/system_error.h"

namespace InstallerWorkflow {
namespace {

std::string hdiutil() { return Platform::toolPath(BuildSettings::hdiutil).string(); }

// The lock of a dead run's folder, or nothing when a live run holds it or it is not
// a lock file of ours. A missing lock file is made, as a starting run makes it.
std::optional<Platform::FileLock> takeDeadRunLock(int folder) {
  using Platform::FileLock;
  return FileLock::tryLock(folder, std::string(runLockName), FileLock::Creation::reuseOrCreate,
                           FileLock::Requirement::ownRegularFile)
      .lock;
}

// Detaches an image left mounted at `volume` of the open folder `folder`; true when
// nothing is mounted there now. A mount shows as another device, or as an error
// when its daemon has died.
bool detachLeftImage(int folder, const struct stat& folderStatus, const std::filesystem::path& volume,
                     const InstallerCore::ToolRunner& execute) {
  if (const auto attributes = Platform::itemStatusAt(folder, "volume")) {
    if (attributes->st_dev == folderStatus.st_dev) return true;
  } else if (errno == ENOENT) {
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
             const InstallerCore::ToolRunner& execute) {
  const Platform::FileDescriptor folder = Platform::openFolderAt(temporary, name);
  if (folder.get() < 0) return;
  struct stat attributes {};
  try {
    attributes = Platform::statusOf(folder.get(), Platform::translated("cannot examine"), temporaryDirectory / name);
  } catch (const std::system_error&) {
    return;
  }
  if (attributes.st_uid != Platform::currentUser()) return;
  const auto lock = takeDeadRunLock(folder.get());
  if (!lock) return;
  const std::filesystem::path path = temporaryDirectory / name;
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

WorkingFolder::WorkingFolder(std::filesystem::path path, const InstallerCore::ToolRunner& execute)
    : path_(std::move(path)), execute_(execute) {
  Platform::makeFolder(path_, 0700);
  const std::filesystem::path lockFile = path_ / runLockName;
  // Another run reclaiming dead ones may take the new lock file before this run does,
  // and remove the folder: then the file locked here is no longer at its name, and
  // tryLock fails.
  using Platform::FileLock;
  auto attempt =
      FileLock::tryLock(std::nullopt, lockFile, FileLock::Creation::createNew, FileLock::Requirement::ownRegularFile);
  if (attempt.lock) {
    lock_ = std::move(attempt.lock);
  } else {
    const int error = attempt.error != 0 ? attempt.error : EPERM;
    try {
      Platform::removeTree(path_);
    } catch (...) {
    }
    Platform::throwSystemError(Platform::translated("cannot lock"), lockFile, error);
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
  lock_.reset();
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
    const Platform::FileDescriptor temporary = Platform::openFolder(temporaryDirectory);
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
