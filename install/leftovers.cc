#include "install/leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/product.h"
#include "install/bundle_check.h"
#include "install/identity.h"
#include "install/install_lock.h"
#include "install/replacement.h"
#include "install/sibling_names.h"
#include "install/target.h"
#include "platform/descriptors.h"
#include "platform/folders.h"
#include "platform/identity.h"
#include "platform/items.h"
#include "platform/moves.h"
#include "platform/paths.h"
#include "platform/random.h"

namespace Kavex::InstallerCore {
namespace {

// True for a real folder of the user that nobody else may write. The installer's
// copies and backups never are: codesign refuses such a bundle folder and the target
// refuses such an application. One that is may have been moved in from elsewhere by
// another user who may write it.
bool isPrivateFolder(const struct stat& attributes) {
  return S_ISDIR(attributes.st_mode) && attributes.st_uid == Platform::currentUser() &&
         (attributes.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The names in `parent` that are `prefix`<uuid>.app and private folders of the user.
std::vector<std::string> ownFolders(const std::filesystem::path& parent, std::string_view prefix) {
  const Platform::FileDescriptor folder = Platform::openFolder(parent);
  if (folder.get() < 0) return {};
  std::vector<std::string> names;
  for (auto& entry : Platform::listFolder(folder.get(), parent)) {
    if (!isLeftoverName(entry.name, prefix)) continue;
    const auto attributes = Platform::itemStatusAt(folder.get(), entry.name);
    if (attributes && isPrivateFolder(*attributes)) names.push_back(std::move(entry.name));
  }
  return names;
}

// A copy that ditto was making when its installer died: ditto keeps the folder at
// mode 0700 until it is complete, and a bundle holds nothing beside "Contents".
bool isCutShortCopy(const Platform::HeldFolder& folder) {
  if ((folder.status().st_mode & 07777) != 0700) return false;
  std::vector<Platform::FolderEntry> entries;
  try {
    entries = folder.entries();
  } catch (const std::system_error&) {
    return false;
  }
  return entries.empty() || (entries.size() == 1 && entries.front().name == "Contents");
}

}  // namespace

bool isLeftoverName(std::string_view name, std::string_view prefix) {
  return name.starts_with(prefix) && name.ends_with(".app") &&
         Platform::isUUIDText(name.substr(prefix.size(), name.size() - prefix.size() - 4), false);
}

std::optional<ApplicationVersion> heldIdentity(const Platform::HeldFolder& folder) {
  try {
    return version(folder.reach());
  } catch (...) {
    return std::nullopt;
  }
}

bool isLeftoverCopy(const Platform::HeldFolder& folder) {
  if (!isPrivateFolder(folder.status())) return false;
  const auto identity = heldIdentity(folder);
  return identity ? identity->identifier == bundleIdentifier : isCutShortCopy(folder);
}

void reclaimStagingCopies(const std::filesystem::path& parent, const std::optional<ApplicationVersion>& installed,
                          Platform::FileOperations& files) noexcept {
  try {
    if (Platform::othersMayRearrange(parent)) return;
    for (const auto& name : ownFolders(parent, stagingPrefix)) {
      try {
        // Examined and removed through one descriptor: where others may write the
        // folder, another folder may be put under the name at any moment.
        auto copy = Platform::HeldFolder::open(parent, name);
        if (!copy || !isLeftoverCopy(*copy)) continue;
        const auto held = heldIdentity(*copy);
        if (held && installed && isNewer(*installed, *held)) {
          files.move(parent / name, parent / (std::string(backupPrefix) + name.substr(stagingPrefix.size())));
        } else {
          files.removeFolder(*copy, parent / name);
        }
      } catch (...) {
        // It stays for a later run.
      }
    }
  } catch (...) {
  }
}

void reclaimStagingCopiesOnTheirOwn(const std::filesystem::path& target, const std::filesystem::path& home,
                                    Platform::FileOperations& files) noexcept {
  try {
    const std::filesystem::path parent = target.parent_path();
    if (ownFolders(parent, stagingPrefix).empty()) return;
    const InstallerLock lock(parent);
    reclaimStagingCopies(parent, validateTarget(target, home, false), files);
  } catch (...) {
    // Left for a later run.
  }
}

void removeOlderBackups(const std::filesystem::path& parent, const std::filesystem::path& keep,
                        const std::vector<struct stat>& kept, Platform::FileOperations& files,
                        const ToolRunner& execute) noexcept {
  try {
    const bool othersMayRename = Platform::othersMayRearrange(parent);
    for (const auto& name : ownFolders(parent, backupPrefix)) {
      if (parent / name == keep) continue;
      try {
        // Examined, checked and removed through one descriptor.
        auto backup = Platform::HeldFolder::open(parent, name);
        const auto held = backup ? heldIdentity(*backup) : std::nullopt;
        if (!held || held->identifier != bundleIdentifier || !isPrivateFolder(backup->status())) continue;
        const auto isKept = [&](const struct stat& item) { return Platform::sameItem(item, backup->status()); };
        if (std::any_of(kept.begin(), kept.end(), isKept)) continue;
        if (othersMayRename) verifyCodeSignature(backup->reachFromChild(), execute);
        files.removeFolder(*backup, parent / name);
      } catch (...) {
      }
    }
  } catch (...) {
  }
}

}  // namespace Kavex::InstallerCore
