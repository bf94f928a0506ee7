#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/descriptors.h"
#include "platform/folders.h"
#include "platform/identity.h"
#include "platform/items.h"
#include "platform/messages.h"
#include "platform/system_error.h"

namespace Kavex::Platform {
namespace {

// A listable descriptor of the folder that the handle `handle` holds.
FileDescriptor openListable(int handle) noexcept {
  return FileDescriptor(::openat(handle, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Readies the open item `item` (a handle too) for emptying: it must be a folder at
// `place`. One that its owner cannot read, write or search gets owner access first,
// through this very descriptor. Gives a listable descriptor.
FileDescriptor openForRemoval(int item, const std::filesystem::path& shown, const Place& place) {
  struct stat attributes {};
  if (::fstat(item, &attributes) != 0) throwSystemError(translated("cannot remove"), shown);
  if (!S_ISDIR(attributes.st_mode)) throwSystemError(translated("cannot remove"), shown, ENOTDIR);
  // A mount point inside the tree: what is mounted there is not ours to remove.
  std::error_code error;
  const auto here = placeOf(item, "", error);
  if (!here) throwSystemError(translated("cannot remove"), shown, error);
  if (!(*here == place)) throwSystemError(translated("cannot remove"), shown, EXDEV);
  if ((attributes.st_mode & S_IRWXU) != S_IRWXU) setMode(item, (attributes.st_mode & 07777) | S_IRWXU, shown);
  FileDescriptor folder = openListable(item);
  if (folder.get() < 0) throwSystemError(translated("cannot remove"), shown);
  return folder;
}

// Removes what the open, listable folder `top` holds, at any depth, with at most two
// descriptors open beside `top` however deep the tree: going down, the folder left is
// closed; coming back up, its parent is opened again through ".." and must be the very
// folder it was (device and inode), or the removal stops with ENOENT. The listing of
// each folder on the way is kept in memory instead.
void emptyFolder(int top, const std::filesystem::path& shown, const Place& place) {
  struct Level {
    std::vector<FolderEntry> entries;
    std::size_t next = 0;
    dev_t device = 0;
    ino_t inode = 0;
    std::string name;  // in the level above
    std::filesystem::path shown;
  };
  std::vector<Level> levels;
  levels.push_back({listFolder(top, shown), 0, 0, 0, {}, shown});
  FileDescriptor current;  // the folder of the last level, below `top`
  const auto here = [&] { return levels.size() == 1 ? top : current.get(); };
  while (true) {
    Level& level = levels.back();
    if (level.next < level.entries.size()) {
      const std::string& name = level.entries[level.next++].name;
      const std::filesystem::path entryShown = level.shown / name;
      std::error_code error;
      const auto attributes = itemStatusAt(here(), name, error);
      if (!attributes) throwSystemError(translated("cannot remove"), entryShown, error);
      if (!S_ISDIR(attributes->st_mode)) {
        // Never follows: a link swapped in for a file is itself what goes.
        if (::unlinkat(here(), name.c_str(), 0) != 0) throwSystemError(translated("cannot remove"), entryShown);
        continue;
      }
      const FileDescriptor item = openHandleAt(here(), name, error);
      if (item.get() < 0) throwSystemError(translated("cannot remove"), entryShown, error);
      FileDescriptor child = openForRemoval(item.get(), entryShown, place);
      const struct stat childAttributes = statusOf(child.get(), entryShown, translated("cannot remove"));
      std::vector<FolderEntry> entries = listFolder(child.get(), entryShown);
      levels.push_back({std::move(entries), 0, childAttributes.st_dev, childAttributes.st_ino, name, entryShown});
      current = std::move(child);
      continue;
    }
    if (levels.size() == 1) return;
    const std::string name = std::move(level.name);
    const std::filesystem::path emptied = std::move(level.shown);
    levels.pop_back();
    if (levels.size() == 1) {
      current = FileDescriptor();
    } else {
      FileDescriptor up(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct stat attributes {};
      if (up.get() < 0 || ::fstat(up.get(), &attributes) != 0) throwSystemError(translated("cannot remove"), emptied);
      if (attributes.st_dev != levels.back().device || attributes.st_ino != levels.back().inode) {
        throwSystemError(translated("cannot remove"), emptied, ENOENT);
      }
      current = std::move(up);
    }
    // Never follows: a link swapped in for the folder fails with ENOTDIR.
    if (::unlinkat(here(), name.c_str(), AT_REMOVEDIR) != 0) throwSystemError(translated("cannot remove"), emptied);
  }
}

// Adds the regular files below the open folder `fd` to `total`; a folder that
// cannot be listed is passed over.
void addRegularFiles(int fd, const std::filesystem::path& shown, std::int64_t& total) {
  std::vector<FolderEntry> entries;
  try {
    entries = listFolder(fd, shown);
  } catch (const std::system_error&) {
    return;
  }
  for (const auto& entry : entries) {
    std::error_code error;
    const auto attributes = itemStatusAt(fd, entry.name, error);
    if (!attributes) throwSystemError(translated("cannot examine"), shown / entry.name, error);
    if (S_ISREG(attributes->st_mode)) {
      total += attributes->st_size;
    } else if (S_ISDIR(attributes->st_mode)) {
      const FileDescriptor child = openFolderAt(fd, entry.name);
      if (child.get() >= 0) addRegularFiles(child.get(), shown / entry.name, total);
    }
  }
}

}  // namespace

std::vector<FolderEntry> listFolder(int folder, const std::filesystem::path& shown) {
  // fdopendir takes over the descriptor it is given: it gets a copy, which shares the
  // position of the caller's, hence the rewind.
  FileDescriptor copy(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (copy.get() < 0) throwSystemError(translated("cannot list"), shown);
  const std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(copy.get()), ::closedir);
  if (!stream) throwSystemError(translated("cannot list"), shown);
  // The stream closes it from now on.
  static_cast<void>(copy.release());
  ::rewinddir(stream.get());
  std::vector<FolderEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries.push_back({std::string(name), entry->d_type});
  }
  if (errno != 0) throwSystemError(translated("cannot list"), shown);
  return entries;
}

FileDescriptor openFolder(const std::filesystem::path& folder, std::error_code& error) noexcept {
  return held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), error);
}

FileDescriptor openFolder(const std::filesystem::path& folder) noexcept {
  std::error_code ignored;
  return openFolder(folder, ignored);
}

FileDescriptor openFolderAt(int parent, const std::string& name, std::error_code& error) noexcept {
  return held(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), error);
}

FileDescriptor openFolderAt(int parent, const std::string& name) noexcept {
  std::error_code ignored;
  return openFolderAt(parent, name, ignored);
}

void makeFolder(const std::filesystem::path& folder, mode_t mode) {
  if (::mkdir(folder.c_str(), mode) != 0) throwSystemError(translated("cannot create"), folder);
  std::error_code error;
  const FileDescriptor fd = openHandleAt(currentFolder, folder, error);
  if (fd.get() < 0) throwSystemError(translated("cannot set the mode of"), folder, error);
  const struct stat made = statusOf(fd.get(), folder, translated("cannot set the mode of"));
  if (!S_ISDIR(made.st_mode)) throwSystemError(translated("cannot set the mode of"), folder, ENOTDIR);
  // mkdir gives the caller an empty folder with at most the bits asked for (the mask
  // clears some; a set-group-ID parent adds that bit): anything else was put under the
  // name since, and stays as it is.
  const mode_t bits = made.st_mode & static_cast<mode_t>(07777 & ~S_ISGID);
  if (made.st_uid != effectiveUser() || (bits & ~mode) != 0)
    throwSystemError(translated("cannot set the mode of"), folder, EEXIST);
  if ((made.st_mode & 07777) == mode) return;
  const FileDescriptor listable = openListable(fd.get());
  if (listable.get() < 0) throwSystemError(translated("cannot set the mode of"), folder);
  if (!listFolder(listable.get(), folder).empty())
    throwSystemError(translated("cannot set the mode of"), folder, EEXIST);
  setMode(fd.get(), mode, folder);
}

void makeFolderAt(int folder, const std::string& name, mode_t mode, const std::filesystem::path& shown) {
  if (::mkdirat(folder, name.c_str(), mode) != 0) throwSystemError(translated("cannot create"), shown);
}

void removeEmptyFolder(const std::filesystem::path& folder) noexcept { ::rmdir(folder.c_str()); }

void removeTree(const std::filesystem::path& path) {
  // "." or ".." names no item of its own: what it leads to holds the path itself.
  if (path.filename().empty() || path.filename() == "." || path.filename() == "..")
    throwSystemError(translated("cannot remove"), path, EINVAL);
  const std::filesystem::path parent = path.has_relative_path() ? path.parent_path() : path;
  std::error_code error;
  const FileDescriptor folder = openFolderHandle(parent.empty() ? "." : parent, error);
  if (folder.get() < 0) throwSystemError(translated("cannot remove"), path, error);
  removeTreeAt(folder.get(), path.filename().string(), path);
}

void removeTreeAt(int folder, const std::string& name, const std::filesystem::path& shown) {
  if (name.empty() || name == "." || name == "..") throwSystemError(translated("cannot remove"), shown, EINVAL);
  std::error_code error;
  const auto attributes = itemStatusAt(folder, name, error);
  if (!attributes) throwSystemError(translated("cannot remove"), shown, error);
  if (!S_ISDIR(attributes->st_mode)) {
    if (::unlinkat(folder, name.c_str(), 0) != 0) throwSystemError(translated("cannot remove"), shown);
    return;
  }
  const auto place = placeOf(folder, name, error);
  if (!place) throwSystemError(translated("cannot remove"), shown, error);
  const auto around = placeOf(folder, "", error);
  if (!around) throwSystemError(translated("cannot remove"), shown, error);
  // A mount point: what is mounted there is not ours to remove.
  if (!(*place == *around)) throwSystemError(translated("cannot remove"), shown, EXDEV);
  {
    const FileDescriptor item = openHandleAt(folder, name, error);
    if (item.get() < 0) throwSystemError(translated("cannot remove"), shown, error);
    const FileDescriptor listable = openForRemoval(item.get(), shown, *place);
    emptyFolder(listable.get(), shown, *place);
  }
  if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) throwSystemError(translated("cannot remove"), shown);
}

ScratchFolder::ScratchFolder(const std::filesystem::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throwSystemError(translated("cannot create a temporary folder in"), parent);
  path_ = std::move(pattern);
}

ScratchFolder::~ScratchFolder() {
  try {
    removeTree(path_);
  } catch (const std::exception&) {
  }
}

std::optional<HeldFolder> HeldFolder::open(const std::filesystem::path& parent, const std::string& name) {
  std::error_code error;
  FileDescriptor parentHandle = openFolderHandle(parent, error);
  if (parentHandle.get() < 0) throwSystemError(translated("cannot open"), parent, error);
  FileDescriptor folder = openHandleAt(parentHandle.get(), name, error);
  if (folder.get() < 0) return std::nullopt;
  struct stat status {};
  if (::fstat(folder.get(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
  return HeldFolder(std::move(parentHandle), std::move(folder), name, parent / name, status);
}

HeldFolder::HeldFolder(FileDescriptor parent, FileDescriptor folder, std::string name, std::filesystem::path shown,
                       const struct stat& status)
    : parent_(std::move(parent)),
      folder_(std::move(folder)),
      name_(std::move(name)),
      shown_(std::move(shown)),
      status_(status) {}

std::optional<std::chrono::system_clock::time_point> HeldFolder::birth() const { return birthOf(folder_.get()); }

std::filesystem::path HeldFolder::reach() const { return reachOf(folder_.get()); }

std::filesystem::path HeldFolder::reachFromChild() const { return reachFromChildOf(folder_.get()); }

FileDescriptor HeldFolder::openInside() const noexcept { return openListable(folder_.get()); }

std::vector<FolderEntry> HeldFolder::entries() const {
  const FileDescriptor listable = openInside();
  if (listable.get() < 0) throwSystemError(translated("cannot list"), shown_);
  return listFolder(listable.get(), shown_);
}

bool HeldFolder::stillNamed() const noexcept { return nameLeadsTo(parent_.get(), name_, status_); }

void HeldFolder::remove() {
  std::error_code error;
  const auto around = placeOf(parent_.get(), "", error);
  if (!around) throwSystemError(translated("cannot remove"), shown_, error);
  const FileDescriptor listable = openForRemoval(folder_.get(), shown_, *around);
  emptyFolder(listable.get(), shown_, *around);
  // Only an empty folder can go by name: should the name lead elsewhere by now, at
  // worst another empty folder goes.
  if (stillNamed() && ::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR) != 0)
    throwSystemError(translated("cannot remove"), shown_);
}

std::int64_t freeSpace(const std::filesystem::path& path) {
  struct statvfs attributes {};
  if (::statvfs(path.c_str(), &attributes) != 0) throwSystemError(translated("cannot query the free space of"), path);
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t blockSize = attributes.f_frsize;
  const std::uint64_t blocks = attributes.f_bavail;
  if (blockSize != 0 && blocks > largest / blockSize) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(blocks * blockSize);
}

std::optional<std::int64_t> regularFileBytes(const std::filesystem::path& folder) {
  const FileDescriptor fd = openFolderAt(currentFolder, folder);
  if (fd.get() < 0) return std::nullopt;
  std::int64_t total = 0;
  addRegularFiles(fd.get(), folder, total);
  return total;
}

}  // namespace Kavex::Platform
