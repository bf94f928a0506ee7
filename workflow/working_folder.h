// The working folder of one update run in the temporary directory, and the reclaiming
// of what runs that died (a crash, SIGKILL, a power cut) left there.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "install/runner.h"
#include "platform/file_lock.h"

namespace Kavex::InstallerWorkflow {

inline constexpr std::string_view workingFolderPrefix = "kavex-installer-";
// In every working folder: the file whose lock its run holds for its whole life.
inline constexpr std::string_view runLockName = "run.lock";

// The suffix of a working folder's name while it is made or removed.
inline constexpr std::string_view transientSuffix = ".part";

// True for "kavex-installer-" followed by an upper-case UUID text (8-4-4-4-12
// hexadecimal digits): the names of live and dead runs' folders.
bool isWorkingFolderName(std::string_view name);

// True for such a name followed by transientSuffix.
bool isTransientName(std::string_view name);

// `folder` with transientSuffix added to its name.
std::filesystem::path transientPath(const std::filesystem::path& folder);

// A fresh working folder's path in `temporaryDirectory`: the prefix followed by a new
// random UUID in upper case. Nothing is made.
std::filesystem::path newWorkingFolderPath(const std::filesystem::path& temporaryDirectory);

// A run's working folder and, while it is mounted, the image in it. Made with mode
// 0700 together with "run.lock" (0600) inside, whose lock (flock) it holds until it
// goes: that lock tells a live run from a dead one. The folder is made under its
// transient name, its lock file appears there already locked, and only then does it
// move to its own name, so that a run reclaiming dead ones never finds it unlocked.
// On every exit a mounted image is detached ("hdiutil detach" through `execute`),
// then the folder removed, its lock file last, unless the image stays mounted: then
// the folder stays too, so that nothing is removed under a mounted image, and a later
// run reclaims it.
class WorkingFolder {
 public:
  // Throws std::system_error when the folder (EEXIST when the name is taken) or its
  // lock cannot be made or moved into place; nothing of it is left then.
  WorkingFolder(std::filesystem::path path, InstallerCore::ToolRunner execute);
  ~WorkingFolder();
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  std::filesystem::path volume() const { return path_ / "volume"; }

  // Mounts `image` read-only at volume(); throws what the runner throws.
  void attach(const std::filesystem::path& image);
  // True when the image is detached now. With `force`, an image still in use is
  // detached all the same ("hdiutil detach -force"), for a process that is ending.
  bool detach(bool force = false) noexcept;

 private:
  std::filesystem::path path_;
  InstallerCore::ToolRunner execute_;
  std::optional<Platform::FileLock> lock_;
  bool mounted_ = false;
};

// Removes the working folders of dead runs from `temporaryDirectory`. A folder is
// taken only when its name passes isWorkingFolderName or isTransientName (without a
// lock file, a transient folder is being made: taken only once it has kept that
// name unchanged for an hour), it is a real folder (not a link) owned by the caller,
// and the lock of its "run.lock" can be taken at once (a live run holds it; a folder
// without one gets one). From such a folder, an image
// still mounted at its "volume" is detached ("hdiutil detach" through `execute`,
// which refuses anything but an image mount) and the folder removed; when the detach
// fails the folder stays. Removal never follows a link and never crosses into a
// mount. Never throws: what cannot be reclaimed stays for a later run.
// `now` is the time against which a transient name's age is read.
void reclaimDeadRuns(const std::filesystem::path& temporaryDirectory, const InstallerCore::ToolRunner& execute,
                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) noexcept;

}  // namespace Kavex::InstallerWorkflow
