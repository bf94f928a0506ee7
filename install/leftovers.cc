#include "install/leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "install/identity.h"
#include "install/install_lock.h"
#include "install/target.h"
#include "platform/file_operations.h"
#include "platform/paths.h"
#include "platform/system_error.h"
#include "trust/core.h"

namespace InstallerCore {
namespace {

// The names in `parent` that are `prefix`<uuid>.app and real folders of the user that
// nobody else may write. The installer's copies and backups never are: codesign
// refuses such a bundle folder and the target refuses such an application. One that
// is may have been moved in from elsewhere by another user who may write it.
std::vector<std::string> ownFolders(const std::filesystem::path& parent, std::string_view prefix) {
  const Platform::FileDescriptor folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return {};
  std::vector<std::string> names;
  for (auto& entry : Platform::listFolder(folder.get(), parent)) {
    if (!isLeftoverName(entry.name, prefix)) continue;
    struct stat attributes {};
    if (::fstatat(folder.get(), entry.name.c_str(), &attributes, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(attributes.st_mode) || attributes.st_uid != ::getuid() ||
        (attributes.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      continue;
    }
    names.push_back(std::move(entry.name));
  }
  return names;
}

// A copy that ditto was making when its installer died: ditto keeps the folder at
// mode 0700 until it is complete, and a bundle holds nothing beside "Contents".
bool isCutShortCopy(const Platform::HeldFolder& folder) {
  if ((folder.status().st_mode & 07777) != 0700) return false;
  const Platform::FileDescriptor listable(::open(folder.reach().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listable.get() < 0) return false;
  const auto entries = Platform::listFolder(listable.get(), folder.reach());
  return entries.empty() || (entries.size() == 1 && entries.front().name == "Contents");
}

}  // namespace

bool isLeftoverName(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(".app")) return false;
  const std::string_view uuid = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  if (uuid.size() != 36) return false;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = uuid[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<ApplicationVersion> heldIdentity(const Platform::HeldFolder& folder) {
  try {
    return version(folder.reach());
  } catch (...) {
    return std::nullopt;
  }
}

bool isLeftoverCopy(const Platform::HeldFolder& folder) {
  if (folder.status().st_uid != ::getuid() || (folder.status().st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  const auto identity = heldIdentity(folder);
  return identity ? identity->identifier == bundleIdentifier : isCutShortCopy(folder);
}

void reclaimStagingCopies(const std::filesystem::path& parent, const std::optional<ApplicationVersion>& installed,
                          FileOperations& files) noexcept {
  try {
    if (Platform::othersMayRearrange(parent)) return;
    for (const auto& name : ownFolders(parent, stagingPrefix)) {
      try {
        // Examined and removed through one descriptor: where others may write the
        // folder, another folder may be put under the name at any moment.
        auto copy = Platform::HeldFolder::open(parent, name);
        if (!copy || !isLeftoverCopy(*copy)) continue;
        const auto held = heldIdentity(*copy);
        if (held && installed && isNewer(Release{installed->version, installed->build, {}, {}, 0}, *held)) {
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
                                    FileOperations& files) noexcept {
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
                        FileOperations& files) noexcept {
  try {
    if (Platform::othersMayRearrange(parent)) return;
    for (const auto& name : ownFolders(parent, backupPrefix)) {
      if (parent / name == keep) continue;
      try {
        // Only a backup: an application of this product.
        auto backup = Platform::HeldFolder::open(parent, name);
        const auto held = backup ? heldIdentity(*backup) : std::nullopt;
        if (held && held->identifier == bundleIdentifier && backup->status().st_uid == ::getuid()) {
          files.removeFolder(*backup, parent / name);
        }
      } catch (...) {
      }
    }
  } catch (...) {
  }
}

}  // namespace InstallerCore
