/*
 * Decides where the installer may put the application. offeredTargets lists the personal and
 * system targets that already hold an item. validateTarget checks a chosen target in a fixed
 * order, creating a missing personal Applications folder when asked. It returns the identity read
 * from the bundle already there, or nothing when no item is there.
 */
#include "install/target.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <system_error>

#include "base/failure.h"
#include "base/product.h"
#include "install/identity.h"
#include "platform/folders.h"
#include "platform/identity.h"
#include "platform/items.h"
#include "platform/messages.h"
#include "platform/system_error.h"

namespace Kavex::InstallerCore {

std::filesystem::path personalTarget(const std::filesystem::path& home) { return home / "Applications/Kavex.app"; }

OfferedTargets offeredTargets(const std::filesystem::path& home, const std::filesystem::path& system) {
  const std::filesystem::path personal = personalTarget(home);
  std::vector<std::filesystem::path> candidates{personal};
  // With the home folder at "/", both are "/Applications/Kavex.app": one target.
  if (personal.native() != system.native()) candidates.push_back(system);
  OfferedTargets offered;
  for (const auto& candidate : candidates) {
    if (Platform::fileExists(candidate)) offered.targets.push_back(candidate);
  }
  offered.installed = !offered.targets.empty();
  // With nothing installed at either target, only the personal target is offered, and installed
  // stays false.
  if (!offered.installed) offered.targets.push_back(personal);
  return offered;
}

std::optional<ApplicationVersion> validateTarget(const std::filesystem::path& target, const std::filesystem::path& home,
                                                 bool createParent) {
  // As text: path equality would take "/Applications//Kavex.app" for the system target.
  const std::string personal = personalTarget(home).string();
  const std::string& path = target.native();
  if (path != personal && path != systemTarget) fail(std::string(invalidTargetFailure));
  for (const auto& component : target) {
    if (component == "." || component == "..") fail(std::string(invalidTargetFailure));
  }
  noSymlinks(target);

  const std::filesystem::path parent = target.parent_path();
  // With home at "/", the personal target equals the system one, so this test keeps
  // "/Applications" from ever being made.
  if (createParent && path == personal && path != systemTarget && !Platform::fileExists(parent)) {
    Platform::makeFolder(parent, 0700);
  }

  // A parent whose attributes cannot be read, such as a missing one, passes this check; only a
  // readable non-folder or an other-writable folder is refused.
  if (const auto folder = Platform::itemStatus(parent);
      folder && (!S_ISDIR(folder->st_mode) || (folder->st_mode & S_IWOTH) != 0)) {
    fail(std::string(unsafeFolderFailure));
  }
  const bool installed = Platform::fileExists(target);
  if (installed && !Platform::mayWrite(parent)) fail(std::string(administratorFailure));
  if (!installed) return std::nullopt;

  std::error_code error;
  const auto application = Platform::itemStatus(target, error);
  // An item seen by fileExists but not examinable here surfaces as a system error, not an
  // installer failure.
  if (!application) Platform::throwSystemError(Platform::translated("cannot examine"), target, error);
  if (!S_ISDIR(application->st_mode) || application->st_uid != Platform::currentUser() ||
      (application->st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    fail(std::string(unsafeApplicationFailure));
  }
  ApplicationVersion identity = version(target);
  // Only the bundle identifier decides the product; a valid Info.plist of another application is
  // refused here.
  if (identity.identifier != bundleIdentifier) fail(std::string(otherApplicationFailure));
  return identity;
}

}  // namespace Kavex::InstallerCore
