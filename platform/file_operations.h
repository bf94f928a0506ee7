// The file operations of the platform that a crash-safe replacement needs: moves that
// never replace, an atomic exchange, removal of a whole tree, flushes, and random
// names. Each throws std::system_error with the system's text, the operation and the
// path(s); none is ever reworded.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/descriptors.h"

namespace Platform {

// One entry of a folder listing: its name and the kind the listing gives (a DT_
// value of <dirent.h>; DT_UNKNOWN where the file system gives none).
struct FolderEntry {
  std::string name;
  unsigned char type;
};

// The entries of the open folder `folder` from its start, "." and ".." left out, in
// the order the system gives them. The caller keeps its descriptor. Throws
// std::system_error("cannot list <shown>") when the folder cannot be read.
std::vector<FolderEntry> listFolder(int folder, const std::filesystem::path& shown);

// Opens the folder `folder` for listing (close-on-exec), a final link followed; the
// descriptor is -1 when it cannot be opened, and `error` says why.
FileDescriptor openFolder(const std::filesystem::path& folder) noexcept;
FileDescriptor openFolder(const std::filesystem::path& folder, std::error_code& error) noexcept;

// Opens the folder `name` in the open folder `parent` for listing, never through a
// symbolic link; -1 when it cannot be opened, and `error` says why.
FileDescriptor openFolderAt(int parent, const std::string& name) noexcept;
FileDescriptor openFolderAt(int parent, const std::string& name, std::error_code& error) noexcept;

// What the item `name` in the open folder `folder` is, a symbolic link described and
// not followed (fstatat); nothing when it cannot be examined, and `error` says why.
std::optional<struct stat> itemStatusAt(int folder, const std::string& name) noexcept;
std::optional<struct stat> itemStatusAt(int folder, const std::string& name, std::error_code& error) noexcept;

// Makes the folder `folder` with exactly `mode`, whatever the file-creation mask; the
// mode is set through a descriptor of the new folder, and only when what is under the
// name then can be what mkdir made (the caller's, empty, with no bit beyond `mode`):
// an item swapped in meanwhile is never changed, unless it is an empty folder of the
// caller's own that could have been made so. Throws std::system_error when it cannot
// be made (EEXIST when something is there, or was swapped in) or given that mode; the
// folder then stays.
void makeFolder(const std::filesystem::path& folder, mode_t mode);

// Sets the permission bits of the open item `fd` (a descriptor of any kind, O_PATH
// too) to `mode`; `shown` names it in the std::system_error of a failure.
void setMode(int fd, mode_t mode, const std::filesystem::path& shown);

// Sets the permission bits of the item at `path` to `mode`, never following a
// symbolic link: a link at `path` is refused with ELOOP and left as it is. Throws
// std::system_error("cannot set the mode of <path>").
void setMode(const std::filesystem::path& path, mode_t mode);

// A new empty file ".NAME.XXXXXX" (mode 0600, close-on-exec) in the folder of
// `beside`, with an absolute path, so that no tool reads it as an option. Removed
// when this goes, unless kept (once it has been moved into place). Throws
// std::system_error when it cannot be made.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::filesystem::path& beside);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int fd() const noexcept { return fd_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  void keep() noexcept { kept_ = true; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

// True when an item exists at `path`, a final symbolic link followed (stat).
bool fileExists(const std::filesystem::path& path) noexcept;

// True when `error` says that the file system refuses a renameat2 flag (EINVAL,
// ENOSYS, EOPNOTSUPP: NFS, some FUSE file systems) rather than the move itself.
bool refusesRenameFlags(const std::error_code& error) noexcept;

// Swaps the items at `first` and `second` in one step (renameat2 RENAME_EXCHANGE):
// a crash leaves either both as they were or both swapped. Both must exist. Throws
// std::system_error; one whose code refusesRenameFlags() means that this file system
// cannot exchange, and nothing has changed.
void exchange(const std::filesystem::path& first, const std::filesystem::path& second);

// Moves `from` to `to`, never replacing an item at `to` (EEXIST then). Uses renameat2
// RENAME_NOREPLACE; where the file system refuses the flag, moveWithoutReplacingByHand.
void moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// The substitute for file systems without RENAME_NOREPLACE: a folder moves by rename
// after checking that nothing is at `to` (a narrow race remains, which the install
// lock covers); anything else by link then unlink, which fails with EEXIST on its own.
void moveWithoutReplacingByHand(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the item at `path` and, for a folder, everything in it. Never follows a
// symbolic link, neither to remove nor to change a mode: folders on the way that the
// owner cannot write or search are given owner access through a descriptor of the
// very folder that was examined, so that a read-only tree goes too, and a link
// swapped in meanwhile is removed as a link or refused. Never leaves the file system
// of `path`: a folder on another one (a mount point) is refused with EXDEV. Throws
// on the first item that cannot be removed (ENOENT when nothing is at `path`); what
// was removed before stays removed.
void removeTree(const std::filesystem::path& path);

// The same for the item `name` in the open folder `folder`; `shown` names it in
// errors. An item that is itself a mount point is refused too (EXDEV).
void removeTreeAt(int folder, const std::string& name, const std::filesystem::path& shown);

// A folder examined once and from then on acted on through its descriptor, whatever
// another user who may write its parent puts under its name meanwhile. Holds the
// parent open too, so that the name is looked up in the same folder each time.
class HeldFolder {
 public:
  // The real folder (not a link) `name` in the folder `parent`, or nothing when there
  // is none. Throws std::system_error when `parent` cannot be opened.
  static std::optional<HeldFolder> open(const std::filesystem::path& parent, const std::string& name);
  HeldFolder(HeldFolder&& other) noexcept;
  HeldFolder& operator=(HeldFolder&& other) = delete;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder();

  // What fstat said when it was opened.
  const struct stat& status() const noexcept { return status_; }
  // Its descriptor (O_PATH), for setMode.
  int descriptor() const noexcept { return folder_; }
  // When it was made, where the file system records it (statx's birth time).
  std::optional<std::chrono::system_clock::time_point> birth() const;
  // A path that reaches this very folder, whatever its name is now (its /proc link):
  // for reading what it holds.
  std::filesystem::path reach() const;
  // The same for a child process of this user (a tool that checks the folder), as
  // long as this object lives; its last component is the folder itself, not a link.
  std::filesystem::path reachFromChild() const;
  // A descriptor of it for listing it and making items in it; -1 when it cannot be
  // opened.
  FileDescriptor openInside() const noexcept;
  // What it holds, as listFolder gives it. Throws std::system_error("cannot list").
  std::vector<FolderEntry> entries() const;
  // True when the name still leads to this folder.
  bool stillNamed() const noexcept;
  // Removes everything it holds through its descriptor, never following a link or
  // crossing a mount, then its name when that still leads to it; when the name
  // leads elsewhere by then, that item is left alone and the emptied folder stays
  // wherever it was moved. Throws std::system_error as removeTree does.
  void remove();

 private:
  HeldFolder(int parent, int folder, std::string name, std::filesystem::path shown, const struct stat& status);
  int parent_ = -1;
  int folder_ = -1;
  std::string name_;
  std::filesystem::path shown_;
  struct stat status_ {};
};

// True when `name` in the open folder `folder` (AT_FDCWD: `name` is a path), not
// followed if it is a link, leads to the item that `item` describes: the same device
// and inode. What another user may rename is acted on only while this holds.
bool nameLeadsTo(int folder, const std::filesystem::path& name, const struct stat& item) noexcept;
// The same for the open item `fd`.
bool nameLeadsTo(const std::filesystem::path& path, int fd) noexcept;

// Flushes the whole file system that holds `path` to its device (syncfs).
void syncFileSystem(const std::filesystem::path& path);

// Flushes the folder `folder` itself (fsync), so that renames in it are on disk.
void syncFolder(const std::filesystem::path& folder);

// Bytes free for an ordinary user on the file system that holds `path` (statvfs:
// f_bavail × f_frsize, at most the largest 64-bit number). Throws std::system_error.
std::int64_t freeSpace(const std::filesystem::path& path);

// The sum of the sizes of the regular files at any depth below the folder `folder`,
// each entry judged as it is itself (lstat): a symbolic link adds nothing and is never
// followed. A subfolder that cannot be opened or listed is passed over. Nothing when
// `folder` itself cannot be opened as a folder; std::system_error when an entry's
// attributes cannot be read.
std::optional<std::int64_t> regularFileBytes(const std::filesystem::path& folder);

// A new random UUID (version 4, from the system's random source) in lower-case text:
// 36 characters, hexadecimal digits in groups of 8, 4, 4, 4 and 12 joined by "-".
std::string randomUUID();
// True for a text of that form, in lower case, or in upper case when `upperCase`.
bool isUUIDText(std::string_view text, bool upperCase) noexcept;

// The file operations above as one object: the seam where a caller (the swap of an
// update) lets tests make one fail or stop the process. The operations of system()
// are the functions above; each throws std::system_error with the system's text.
class FileOperations {
 public:
  virtual ~FileOperations() = default;
  // Swaps two existing items in one step; an error whose code
  // refusesRenameFlags() accepts means this file system cannot.
  virtual void exchange(const std::filesystem::path& first, const std::filesystem::path& second);
  // Moves without ever replacing an item at `to`.
  virtual void move(const std::filesystem::path& from, const std::filesystem::path& to);
  // Removes an item and everything in it.
  virtual void remove(const std::filesystem::path& path);
  // Removes a folder examined before, through its descriptor (HeldFolder::remove);
  // `shown` is its path.
  virtual void removeFolder(HeldFolder& folder, const std::filesystem::path& shown);
  // Flushes the file system that holds `path`.
  virtual void syncFileSystem(const std::filesystem::path& path);
  // Flushes the entries of `folder`.
  virtual void syncFolder(const std::filesystem::path& folder);

  // The operations of the platform.
  static FileOperations& system();
};

}  // namespace Platform
