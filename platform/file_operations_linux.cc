/*
 * Removes folder trees through descriptors without following links or crossing into other mounts,
 * and supplies the Linux side of moving, exchanging, flushing, setting modes, measuring space,
 * temporary files and random UUID text. removeTree and HeldFolder::remove both go through
 * openForRemoval, which checks a folder's place and gives its owner access, and then through
 * emptyFolder, which walks the tree depth-first and keeps the listings in memory. placeOf supplies
 * the device and mount that every folder on the way must share with the starting one. Failures
 * throw std::system_error built by throwSystemError or throwPairError from translated words.
 * FileOperations forwards its members to the free functions, and system() hands out one shared
 * instance.
 */
#include "platform/file_operations.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <system_error>
#include <vector>

#include "platform/descriptors.h"
#include "platform/messages.h"
#include "platform/system_error.h"

namespace Platform {
namespace {

// fchmodat2, which glibc 2.36 does not wrap.
constexpr long kFchmodat2 = 452;

// `pattern` names the two paths with "%s", as Platform::filledIn() fills them in.
[[noreturn]] void throwPairError(const std::string& pattern, const std::filesystem::path& first,
                                 const std::filesystem::path& second, int error = errno) {
  // The default for `error` is errno as read at the call. A caller that runs other calls between
  // the failure and this one must pass the saved value, as moveWithoutReplacing does.
  throw std::system_error(error, std::system_category(), filledIn(pattern, {first.native(), second.native()}));
}

// The file system and the mount an item lies on. Two mounts of one file system (a bind
// mount) share the device and differ in the mount; kernels before Linux 5.8 give the
// device only.
struct Place {
  dev_t device = 0;
  std::uint64_t mount = 0;
  bool hasMount = false;
  bool operator==(const Place& other) const {
    // Mounts are compared only when both sides report one; otherwise equal devices suffice.
    // Example: device 8:1 with mounts 30 and 31 differ, as a bind mount would, while 8:1 with
    // mount 30 equals 8:1 with no mount given.
    return device == other.device && (!hasMount || !other.hasMount || mount == other.mount);
  }
};

// The place of `name` in `folder`, never following a link; "" for `folder` itself.
bool placeOf(int folder, const char* name, Place& place) {
  struct statx attributes {};
  // An empty name needs AT_EMPTY_PATH so that statx describes `folder` itself instead of failing.
  const int flags = AT_SYMLINK_NOFOLLOW | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(folder, name, flags, STATX_TYPE | STATX_MNT_ID, &attributes) != 0) return false;
  place.device = makedev(attributes.stx_dev_major, attributes.stx_dev_minor);
  // The returned mask may lack STATX_MNT_ID; then hasMount stays false and operator== ignores the
  // mount.
  place.hasMount = (attributes.stx_mask & STATX_MNT_ID) != 0;
  place.mount = attributes.stx_mnt_id;
  return true;
}

// Readies the open item `item` (any descriptor, O_PATH too) for emptying: it must be
// a folder at `place`. One that its owner cannot read, write or search gets owner
// access first, through this very descriptor. Gives a listable descriptor.
int openForRemoval(int item, const std::filesystem::path& shown, const Place& place) {
  struct stat attributes {};
  if (::fstat(item, &attributes) != 0) throwSystemError(translated("cannot remove"), shown);
  // An O_PATH descriptor opened on a link describes the link itself, so a link is refused here
  // with ENOTDIR too.
  if (!S_ISDIR(attributes.st_mode)) throwSystemError(translated("cannot remove"), shown, ENOTDIR);
  // A mount point inside the tree: what is mounted there is not ours to remove.
  Place here;
  if (!placeOf(item, "", here)) throwSystemError(translated("cannot remove"), shown);
  if (!(here == place)) throwSystemError(translated("cannot remove"), shown, EXDEV);
  // Adds rwx for the owner and keeps the other bits: 0500 becomes 0700 and 02555 becomes 02755.
  // Without write and search access the folder's entries could not be unlinked.
  if ((attributes.st_mode & S_IRWXU) != S_IRWXU) setMode(item, (attributes.st_mode & 07777) | S_IRWXU, shown);
  // Opening "." relative to the descriptor turns a possibly O_PATH handle into a readable one on
  // the very folder checked above, not on whatever bears its name now.
  const int folder = ::openat(item, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) throwSystemError(translated("cannot remove"), shown);
  return folder;
}

// Removes what the open, listable folder `top` holds, at any depth, with at most two
// descriptors open beside `top` however deep the tree: going down, the folder left is
// closed; coming back up, its parent is opened again through ".." and must be the very
// folder it was (device and inode), or the removal stops with ENOENT. The listing of
// each folder on the way is kept in memory instead.
void emptyFolder(int top, const std::filesystem::path& shown, const Place& place) {
  // One folder on the current path: its listing and next index, the device and inode that a return
  // through ".." must match, its name in the parent for the final rmdir, and its path for
  // messages.
  struct Level {
    std::vector<FolderEntry> entries;
    std::size_t next = 0;
    dev_t device = 0;
    ino_t inode = 0;
    std::string name;  // in the level above
    std::filesystem::path shown;
  };
  std::vector<Level> levels;
  // The top level has no identity and no name: it is never reached through ".." and never removed
  // here, because the caller removes it.
  levels.push_back({listFolder(top, shown), 0, 0, 0, {}, shown});
  FileDescriptor current;  // the folder of the last level, below `top`
  // The folder whose listing is being worked through: `top` at the first level, `current` below
  // it.
  const auto here = [&] { return levels.size() == 1 ? top : current.get(); };
  while (true) {
    Level& level = levels.back();
    if (level.next < level.entries.size()) {
      // The index moves on before the entry is handled, so an entry is never visited twice.
      const std::string& name = level.entries[level.next++].name;
      const std::filesystem::path entryShown = level.shown / name;
      struct stat attributes {};
      // AT_SYMLINK_NOFOLLOW reports a link as a link, so a link to a folder is unlinked below and
      // never descended into.
      if (::fstatat(here(), name.c_str(), &attributes, AT_SYMLINK_NOFOLLOW) != 0) {
        throwSystemError(translated("cannot remove"), entryShown);
      }
      if (!S_ISDIR(attributes.st_mode)) {
        // Never follows: a link swapped in for a file is itself what goes.
        if (::unlinkat(here(), name.c_str(), 0) != 0) throwSystemError(translated("cannot remove"), entryShown);
        continue;
      }
      // O_PATH with O_NOFOLLOW pins the entry just examined. If a link was swapped in meanwhile,
      // openForRemoval sees the link and refuses with ENOTDIR.
      const FileDescriptor item(::openat(here(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (item.get() < 0) throwSystemError(translated("cannot remove"), entryShown);
      // An entry on another mount makes openForRemoval throw EXDEV, so a nested mount point stops
      // the whole removal instead of being skipped.
      FileDescriptor child(openForRemoval(item.get(), entryShown, place));
      struct stat childAttributes {};
      // The child's device and inode are kept so that a later return to it through ".." from a
      // grandchild can be checked.
      if (::fstat(child.get(), &childAttributes) != 0) throwSystemError(translated("cannot remove"), entryShown);
      std::vector<FolderEntry> entries = listFolder(child.get(), entryShown);
      levels.push_back({std::move(entries), 0, childAttributes.st_dev, childAttributes.st_ino, name, entryShown});
      current = std::move(child);
      continue;
    }
    // The top listing is used up, so everything below `top` is gone; `top` itself is left for the
    // caller.
    if (levels.size() == 1) return;
    // Name and path are moved out before pop_back destroys the level that holds them.
    const std::string name = std::move(level.name);
    const std::filesystem::path emptied = std::move(level.shown);
    levels.pop_back();
    // Back at the first level the parent is `top`, so no ".." lookup is needed.
    if (levels.size() == 1) {
      current = FileDescriptor();
    } else {
      // The parent is reached again from the emptied child instead of being kept open. If the
      // child was moved elsewhere meanwhile, ".." leads to another folder, and the identity check
      // below stops with ENOENT.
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

// Empties the folder `name` in `parent`, never following a link.
void removeContents(int parent, const char* name, const std::filesystem::path& shown, const Place& place) {
  // O_PATH needs no read permission, so a folder its owner cannot read can still be pinned here
  // and opened up by openForRemoval.
  const FileDescriptor item(::openat(parent, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (item.get() < 0) throwSystemError(translated("cannot remove"), shown);
  const FileDescriptor fd(openForRemoval(item.get(), shown, place));
  emptyFolder(fd.get(), shown, place);
}

// Adds the regular files below the open folder `fd` to `total`; a folder that
// cannot be listed is passed over.
void addRegularFiles(int fd, const std::filesystem::path& shown, std::int64_t& total) {
  std::vector<FolderEntry> entries;
  try {
    // Only a failure to list is passed over; a listed entry that cannot be examined still throws.
    entries = listFolder(fd, shown);
  } catch (const std::system_error&) {
    return;
  }
  for (const auto& entry : entries) {
    struct stat attributes {};
    if (::fstatat(fd, entry.name.c_str(), &attributes, AT_SYMLINK_NOFOLLOW) != 0) {
      throwSystemError(translated("cannot examine"), shown / entry.name);
    }
    if (S_ISREG(attributes.st_mode)) {
      // Adds st_size, not allocated blocks; a file with several hard links in the tree is counted
      // once for each name.
      total += attributes.st_size;
    } else if (S_ISDIR(attributes.st_mode)) {
      // O_NOFOLLOW keeps a link swapped in since fstatat from being entered; a child that cannot
      // be opened is skipped, like one that cannot be listed.
      const FileDescriptor child(::openat(fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.get() >= 0) addRegularFiles(child.get(), shown / entry.name, total);
    }
  }
}

}  // namespace

// Gives the names other than "." and "..", with the d_type that readdir reports, in readdir's
// order; the caller's descriptor stays open.
std::vector<FolderEntry> listFolder(int folder, const std::filesystem::path& shown) {
  // fdopendir takes over the descriptor it is given: it gets a copy, which shares the
  // position of the caller's, hence the rewind.
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throwSystemError(translated("cannot list"), shown);
  // Once the stream exists, closedir closes `copy`; if fdopendir fails, the copy is closed by hand
  // below.
  const std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(copy), ::closedir);
  if (!stream) {
    // errno is saved before close can overwrite it.
    const int error = errno;
    ::close(copy);
    throwSystemError(translated("cannot list"), shown, error);
  }
  ::rewinddir(stream.get());
  std::vector<FolderEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on an error; clearing errno first is what tells the
    // two apart.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries.push_back({std::string(name), entry->d_type});
  }
  if (errno != 0) throwSystemError(translated("cannot list"), shown);
  return entries;
}

FileDescriptor openFolder(const std::filesystem::path& folder) noexcept {
  return FileDescriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Unlike openFolder, a final link named `name` is not followed, so the open fails on it.
FileDescriptor openFolderAt(int parent, const std::string& name) noexcept {
  return FileDescriptor(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A link is described as itself. On failure errno stays as fstatat left it, which the error_code
// overload below reads.
std::optional<struct stat> itemStatusAt(int folder, const std::string& name) noexcept {
  struct stat status {};
  if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return status;
}

FileDescriptor openFolder(const std::filesystem::path& folder, std::error_code& error) noexcept {
  FileDescriptor fd = openFolder(folder);
  // An empty error_code means success; on failure the errno left by open is wrapped in the system
  // category.
  error = fd.get() >= 0 ? std::error_code() : std::error_code(errno, std::system_category());
  return fd;
}

FileDescriptor openFolderAt(int parent, const std::string& name, std::error_code& error) noexcept {
  FileDescriptor fd = openFolderAt(parent, name);
  error = fd.get() >= 0 ? std::error_code() : std::error_code(errno, std::system_category());
  return fd;
}

std::optional<struct stat> itemStatusAt(int folder, const std::string& name, std::error_code& error) noexcept {
  auto status = itemStatusAt(folder, name);
  error = status ? std::error_code() : std::error_code(errno, std::system_category());
  return status;
}

void makeFolder(const std::filesystem::path& folder, mode_t mode) {
  // mkdir fails with EEXIST on any existing item, a link included, so the folder checked below was
  // made by this call unless it was replaced meanwhile.
  if (::mkdir(folder.c_str(), mode) != 0) throwSystemError(translated("cannot create"), folder);
  // O_NOFOLLOW with O_DIRECTORY makes a link or non-folder put under the name fail here instead of
  // being changed.
  const FileDescriptor fd(::open(folder.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  struct stat made {};
  if (fd.get() < 0 || ::fstat(fd.get(), &made) != 0) throwSystemError(translated("cannot set the mode of"), folder);
  // mkdir gives the caller an empty folder with at most the bits asked for (the mask
  // clears some; a set-group-ID parent adds that bit): anything else was put under the
  // name since, and stays as it is.
  const mode_t bits = made.st_mode & static_cast<mode_t>(07777 & ~S_ISGID);
  if (made.st_uid != ::geteuid() || (bits & ~mode) != 0)
    throwSystemError(translated("cannot set the mode of"), folder, EEXIST);
  // Already exact, since the mask took nothing and nothing was added: no chmod is needed and the
  // folder need not be listed.
  if ((made.st_mode & 07777) == mode) return;
  const FileDescriptor listable(::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listable.get() < 0) throwSystemError(translated("cannot set the mode of"), folder);
  // The mode is changed only while the folder is still empty, so entries placed inside since mkdir
  // never see their folder's mode change.
  if (!listFolder(listable.get(), folder).empty())
    throwSystemError(translated("cannot set the mode of"), folder, EEXIST);
  // The O_PATH descriptor opened above is the one changed, so the checks and the chmod concern the
  // same folder.
  setMode(fd.get(), mode, folder);
}

void setMode(int fd, mode_t mode, const std::filesystem::path& shown) {
  if (::fchmod(fd, mode) == 0) return;
  // fchmod refuses an O_PATH descriptor with EBADF; any other error is reported.
  if (errno != EBADF) throwSystemError(translated("cannot set the mode of"), shown);
  // An O_PATH descriptor, which fchmod refuses: fchmodat2 takes it where the kernel
  // has it (Linux 6.6), else its /proc link reaches the item itself.
  if (::syscall(kFchmodat2, fd, "", mode, AT_EMPTY_PATH) == 0) return;
  // ENOSYS or EINVAL mean the call or this use of it is not available, so the /proc route is
  // tried; any other error is final.
  if (errno != ENOSYS && errno != EINVAL) throwSystemError(translated("cannot set the mode of"), shown);
  // chmod through /proc/self/fd/N follows that link to the open item, not to whatever its old name
  // holds now.
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  if (::chmod(link.c_str(), mode) != 0) throwSystemError(translated("cannot set the mode of"), shown);
}

void setMode(const std::filesystem::path& path, mode_t mode) {
  const FileDescriptor fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) throwSystemError(translated("cannot set the mode of"), path);
  struct stat attributes {};
  if (::fstat(fd.get(), &attributes) != 0) throwSystemError(translated("cannot set the mode of"), path);
  // O_PATH with O_NOFOLLOW opens a final link itself instead of failing, so a link is refused here
  // with ELOOP and its target is never changed.
  if (S_ISLNK(attributes.st_mode)) throwSystemError(translated("cannot set the mode of"), path, ELOOP);
  setMode(fd.get(), mode, path);
}

TemporaryFile::TemporaryFile(const std::filesystem::path& beside) {
  // The absolute folder keeps the name from starting with '-'. Example: "notes.txt" beside it in
  // /data gives "/data/.notes.txt.XXXXXX" before the X's are replaced.
  const std::filesystem::path folder = std::filesystem::absolute(beside).parent_path();
  std::string name = ".";
  name += beside.filename().string();
  name += ".XXXXXX";
  std::string pattern = (folder / name).string();
  // mkostemp rewrites the X's in place, so `pattern` holds the real name afterwards; the file is
  // created with mode 0600 and never over an existing one.
  fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) throwSystemError(translated("cannot create a temporary file in"), folder);
  path_ = pattern;
}

TemporaryFile::~TemporaryFile() {
  ::close(fd_);
  // Unless kept, the name is unlinked; after a rename into place that name is taken by another
  // file, so keep() must be called first.
  if (!kept_) ::unlink(path_.c_str());
}

bool fileExists(const std::filesystem::path& path) noexcept {
  struct stat attributes {};
  // stat follows links, so a dangling link counts as absent.
  return ::stat(path.c_str(), &attributes) == 0;
}

bool refusesRenameFlags(const std::error_code& error) noexcept {
  // Only errno values are looked at; an error from any other category never counts.
  if (error.category() != std::system_category() && error.category() != std::generic_category()) return false;
  // These are the errors that renameat2 gives when the kernel or the file system cannot take the
  // flags; the caller then falls back to doing it by hand.
  return error.value() == EINVAL || error.value() == ENOSYS || error.value() == EOPNOTSUPP;
}

void exchange(const std::filesystem::path& first, const std::filesystem::path& second) {
  // RENAME_EXCHANGE swaps the two names in one step, and both must exist.
  if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) != 0) {
    throwPairError(translated("cannot exchange %s and %s"), first, second);
  }
}

void moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  // The error is saved at once and passed on explicitly, because throwPairError's default would
  // read errno later.
  const int error = errno;
  if (!refusesRenameFlags(std::error_code(error, std::system_category())))
    throwPairError(translated("cannot move %s to %s"), from, to, error);
  moveWithoutReplacingByHand(from, to);
}

// Without RENAME_NOREPLACE: a folder is checked and then renamed, while anything else is
// hard-linked under the new name, which fails with EEXIST on any existing item, and then unlinked
// from the old one.
void moveWithoutReplacingByHand(const std::filesystem::path& from, const std::filesystem::path& to) {
  struct stat attributes {};
  if (::lstat(from.c_str(), &attributes) != 0) throwPairError(translated("cannot move %s to %s"), from, to);
  if (S_ISDIR(attributes.st_mode)) {
    struct stat existing {};
    // lstat makes a dangling link at `to` count as existing.
    if (::lstat(to.c_str(), &existing) == 0) throwPairError(translated("cannot move %s to %s"), from, to, EEXIST);
    if (errno != ENOENT) throwPairError(translated("cannot move %s to %s"), from, to);
    if (::rename(from.c_str(), to.c_str()) != 0) throwPairError(translated("cannot move %s to %s"), from, to);
    return;
  }
  // linkat without AT_SYMLINK_FOLLOW does not follow a link at `from`, so a link is moved as a
  // link.
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0)
    throwPairError(translated("cannot move %s to %s"), from, to);
  // If the old name cannot go, the new one is taken back so the item is not left under both names.
  if (::unlink(from.c_str()) != 0) {
    const int error = errno;
    ::unlink(to.c_str());
    throwPairError(translated("cannot move %s to %s"), from, to, error);
  }
}

void removeTree(const std::filesystem::path& path) {
  // A path with no final name, such as "a/" or "/", is refused with EINVAL.
  if (path.filename().empty()) throwSystemError(translated("cannot remove"), path, EINVAL);
  // For a bare name such as "x", parent_path is empty, and the current folder is opened below.
  const std::filesystem::path parent = path.has_relative_path() ? path.parent_path() : path;
  const FileDescriptor folder(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) throwSystemError(translated("cannot remove"), path);
  removeTreeAt(folder.get(), path.filename().string(), path);
}

void removeTreeAt(int folder, const std::string& name, const std::filesystem::path& shown) {
  struct stat attributes {};
  if (::fstatat(folder, name.c_str(), &attributes, AT_SYMLINK_NOFOLLOW) != 0)
    throwSystemError(translated("cannot remove"), shown);
  if (!S_ISDIR(attributes.st_mode)) {
    if (::unlinkat(folder, name.c_str(), 0) != 0) throwSystemError(translated("cannot remove"), shown);
    return;
  }
  Place place;
  Place around;
  // Both the item and the folder around it are examined without following links; a folder whose
  // place differs from its parent's is a mount point.
  if (!placeOf(folder, name.c_str(), place) || !placeOf(folder, "", around))
    throwSystemError(translated("cannot remove"), shown);
  // A mount point: what is mounted there is not ours to remove.
  if (!(place == around)) throwSystemError(translated("cannot remove"), shown, EXDEV);
  removeContents(folder, name.c_str(), shown, place);
  // Now that it is empty, the folder itself is removed by name; AT_REMOVEDIR fails if anything was
  // added meanwhile.
  if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) throwSystemError(translated("cannot remove"), shown);
}

void syncFileSystem(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO under the name from blocking the open; any item on the file system
  // will do for syncfs.
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) throwSystemError(translated("cannot flush the file system of"), path);
  if (::syncfs(fd.get()) != 0) throwSystemError(translated("cannot flush the file system of"), path);
}

void syncFolder(const std::filesystem::path& folder) {
  const FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throwSystemError(translated("cannot flush"), folder);
  if (::fsync(fd.get()) != 0) throwSystemError(translated("cannot flush"), folder);
}

std::int64_t freeSpace(const std::filesystem::path& path) {
  struct statvfs attributes {};
  if (::statvfs(path.c_str(), &attributes) != 0) throwSystemError(translated("cannot query the free space of"), path);
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t blockSize = attributes.f_frsize;
  const std::uint64_t blocks = attributes.f_bavail;
  // Keeps blocks × blockSize from overflowing: with 4096-byte blocks, any count above 2^51 − 1
  // gives the int64 maximum. A zero block size gives 0.
  if (blockSize != 0 && blocks > largest / blockSize) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(blocks * blockSize);
}

std::optional<std::int64_t> regularFileBytes(const std::filesystem::path& folder) {
  // Gives nothing only when `folder` itself cannot be opened, a link included; failures deeper
  // down are dealt with by addRegularFiles.
  const FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::int64_t total = 0;
  addRegularFiles(fd.get(), folder, total);
  return total;
}

std::string randomUUID() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    // getrandom may return fewer bytes than asked or be interrupted, so it is called until all 16
    // bytes are filled.
    const ssize_t count = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::system_category(), translated("cannot read the system's random source"));
    }
    filled += static_cast<std::size_t>(count);
  }
  // Sets the top four bits of byte 6 to 0100 and the top two bits of byte 8 to 10, which marks a
  // random, version-4 UUID.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout, 36 lowercase characters in
    // all.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

// True only when `name` exists in `folder`, as itself and not through a link, with the device and
// inode of `item`; any failure counts as false.
bool nameLeadsTo(int folder, const std::filesystem::path& name, const struct stat& item) noexcept {
  struct stat named {};
  return ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == item.st_dev &&
         named.st_ino == item.st_ino;
}

bool nameLeadsTo(const std::filesystem::path& path, int fd) noexcept {
  struct stat item {};
  return ::fstat(fd, &item) == 0 && nameLeadsTo(AT_FDCWD, path, item);
}

// Accepts one case only: with upperCase false, "A" fails. The dashes must sit at 8, 13, 18 and 23,
// where randomUUID puts them.
bool isUUIDText(std::string_view text, bool upperCase) noexcept {
  if (text.size() != 36) return false;
  const char firstLetter = upperCase ? 'A' : 'a';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // firstLetter + 5 limits the letters to a–f or A–F.
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= firstLetter && c <= firstLetter + 5))) return false;
  }
  return true;
}

// Gives nothing when the item is missing, is a link or is not a folder; a parent that cannot be
// opened throws instead. Both descriptors are O_PATH, so no read permission is needed.
std::optional<HeldFolder> HeldFolder::open(const std::filesystem::path& parent, const std::string& name) {
  const int parentFd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) throwSystemError(translated("cannot open"), parent);
  const int folderFd = ::openat(parentFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat status {};
  if (folderFd < 0 || ::fstat(folderFd, &status) != 0 || !S_ISDIR(status.st_mode)) {
    if (folderFd >= 0) ::close(folderFd);
    ::close(parentFd);
    return std::nullopt;
  }
  // The kept status lets stillNamed check later that the name still leads to this same folder.
  return HeldFolder(parentFd, folderFd, name, parent / name, status);
}

HeldFolder::HeldFolder(int parent, int folder, std::string name, std::filesystem::path shown, const struct stat& status)
    : parent_(parent), folder_(folder), name_(std::move(name)), shown_(std::move(shown)), status_(status) {}

// The moved-from object gets -1 for both descriptors, so its destructor closes nothing.
HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : parent_(std::exchange(other.parent_, -1)),
      folder_(std::exchange(other.folder_, -1)),
      name_(std::move(other.name_)),
      shown_(std::move(other.shown_)),
      status_(other.status_) {}

HeldFolder::~HeldFolder() {
  if (folder_ >= 0) ::close(folder_);
  if (parent_ >= 0) ::close(parent_);
}

// A path through the folder's descriptor, valid only in this process and only while this object
// lives.
std::filesystem::path HeldFolder::reach() const { return "/proc/self/fd/" + std::to_string(folder_); }

// The process id is used instead of "self" so that a child process reaches this process's
// descriptor, not its own.
std::filesystem::path HeldFolder::reachFromChild() const {
  // Ends in ".": a tool that refuses a link as what it checks resolves the /proc link
  // on the way, never as the item itself.
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(folder_) + "/.";
}

FileDescriptor HeldFolder::openInside() const noexcept {
  // Reopens the held O_PATH descriptor as a readable one; on failure the result holds a negative
  // descriptor and nothing is thrown.
  return FileDescriptor(::openat(folder_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::vector<FolderEntry> HeldFolder::entries() const {
  const FileDescriptor listable = openInside();
  if (listable.get() < 0) throwSystemError(translated("cannot list"), shown_);
  return listFolder(listable.get(), shown_);
}

std::optional<std::chrono::system_clock::time_point> HeldFolder::birth() const {
  struct statx attributes {};
  // statx may not report a birth time; then the mask lacks STATX_BTIME and nothing is returned.
  if (::statx(folder_, "", AT_EMPTY_PATH, STATX_BTIME, &attributes) != 0 || (attributes.stx_mask & STATX_BTIME) == 0) {
    return std::nullopt;
  }
  // Seconds and nanoseconds are added up first and then converted to the clock's resolution.
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(attributes.stx_btime.tv_sec) + std::chrono::nanoseconds(attributes.stx_btime.tv_nsec)));
}

bool HeldFolder::stillNamed() const noexcept { return nameLeadsTo(parent_, name_, status_); }

void HeldFolder::remove() {
  Place around;
  // The parent's place is the reference: the held folder and everything in it must share it, so a
  // mount on the folder itself is refused.
  if (!placeOf(parent_, "", around)) throwSystemError(translated("cannot remove"), shown_);
  const FileDescriptor listable(openForRemoval(folder_, shown_, around));
  emptyFolder(listable.get(), shown_, around);
  // Only an empty folder can go by name: should the name lead elsewhere by now, at
  // worst another empty folder goes.
  if (stillNamed() && ::unlinkat(parent_, name_.c_str(), AT_REMOVEDIR) != 0)
    throwSystemError(translated("cannot remove"), shown_);
}

void FileOperations::exchange(const std::filesystem::path& first, const std::filesystem::path& second) {
  Platform::exchange(first, second);
}
void FileOperations::move(const std::filesystem::path& from, const std::filesystem::path& to) {
  Platform::moveWithoutReplacing(from, to);
}
void FileOperations::remove(const std::filesystem::path& path) { Platform::removeTree(path); }
// The path is not used, because the held folder carries its own parent and name.
void FileOperations::removeFolder(HeldFolder& folder, const std::filesystem::path&) { folder.remove(); }
void FileOperations::syncFileSystem(const std::filesystem::path& path) { Platform::syncFileSystem(path); }
void FileOperations::syncFolder(const std::filesystem::path& folder) { Platform::syncFolder(folder); }

// A function-local static, made on first use and shared by every caller.
FileOperations& FileOperations::system() {
  static FileOperations operations;
  return operations;
}

}  // namespace Platform
