// Folders: listing, making, holding one that another user may rename around it, and
// removing a whole tree.
//
// - Nothing here follows a symbolic link unless it says it does, and a removal never
//   leaves the file system it started on.
// - Each throwing form throws std::system_error "<words> <shown>" with the system's
//   own text; the forms that take `std::error_code&` set it instead.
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

namespace Kavex::Platform {

// One entry of a folder listing: its name and the kind the listing gives (a DT_
// value of <dirent.h>; DT_UNKNOWN where the file system gives none).
struct FolderEntry {
  std::string name;
  unsigned char type;
};

// The entries of the open folder `folder` from its start, "." and ".." left out, in
// the order the system gives them. The caller keeps its descriptor. Throws "cannot
// list" when the folder cannot be read.
std::vector<FolderEntry> listFolder(int folder, const std::filesystem::path& shown);

// Opens the folder `folder` for listing (close-on-exec), a final link followed; -1
// when it cannot be opened.
FileDescriptor openFolder(const std::filesystem::path& folder, std::error_code& error) noexcept;
FileDescriptor openFolder(const std::filesystem::path& folder) noexcept;

// Opens the folder `name` in the open folder `parent` for listing, never through a
// symbolic link; -1 when it cannot be opened.
FileDescriptor openFolderAt(int parent, const std::string& name, std::error_code& error) noexcept;
FileDescriptor openFolderAt(int parent, const std::string& name) noexcept;

// Makes the folder `folder` with exactly `mode`, whatever the file-creation mask; the
// mode is set through a handle of the new folder, and only when what is under the
// name then can be what was made (the caller's, empty, with no bit beyond `mode`): an
// item swapped in meanwhile is never changed, unless it is an empty folder of the
// caller's own that could have been made so. Throws when it cannot be made (EEXIST
// when something is there, or was swapped in) or given that mode; the folder then
// stays.
void makeFolder(const std::filesystem::path& folder, mode_t mode);

// Makes the folder `name` in `folder` with `mode` (less the creation mask), never
// over an existing item: "cannot create".
void makeFolderAt(int folder, const std::string& name, mode_t mode, const std::filesystem::path& shown);

// Removes the empty folder `folder`; an error is ignored (a folder that is not empty
// stays).
void removeEmptyFolder(const std::filesystem::path& folder) noexcept;

// Removes the item at `path` and, for a folder, everything in it. Never follows a
// symbolic link, neither to remove nor to change a mode: folders on the way that the
// owner cannot write or search are given owner access through a handle of the very
// folder that was examined, so that a read-only tree goes too, and a link swapped in
// meanwhile is removed as a link or refused. Never leaves the file system of `path`:
// a folder on another one (a mount point) is refused with EXDEV. Throws on the first
// item that cannot be removed (ENOENT when nothing is at `path`, EINVAL when it ends
// in "." or ".."); what was removed before stays removed.
void removeTree(const std::filesystem::path& path);

// The same for the item `name` in the open folder `folder`; `shown` names it in
// errors. An item that is itself a mount point is refused too (EXDEV).
void removeTreeAt(int folder, const std::string& name, const std::filesystem::path& shown);

// A new folder "<prefix>XXXXXX" (mode 0700) in `parent`, removed with all it holds
// when this goes (what cannot be removed stays). Throws "cannot create a temporary
// folder in <parent>".
class ScratchFolder {
 public:
  ScratchFolder(const std::filesystem::path& parent, std::string_view prefix);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// A folder examined once and from then on acted on through its handle, whatever
// another user who may write its parent puts under its name meanwhile. Holds the
// parent open too, so that the name is looked up in the same folder each time.
class HeldFolder {
 public:
  // The real folder (not a link) `name` in the folder `parent`, or nothing when there
  // is none. Throws "cannot open" when `parent` cannot be opened.
  static std::optional<HeldFolder> open(const std::filesystem::path& parent, const std::string& name);

  // What the system said of it when it was opened.
  const struct stat& status() const noexcept { return status_; }
  // Its handle, for setMode.
  int descriptor() const noexcept { return folder_.get(); }
  // When it was made, where the file system records it.
  std::optional<std::chrono::system_clock::time_point> birth() const;
  // A path that reaches this very folder, whatever its name is now: for reading
  // what it holds.
  std::filesystem::path reach() const;
  // The same for a child process of this user (a tool that checks the folder), as
  // long as this object lives; its last component is the folder itself, not a link.
  std::filesystem::path reachFromChild() const;
  // A descriptor of it for listing it and making items in it; -1 when it cannot be
  // opened.
  FileDescriptor openInside() const noexcept;
  // What it holds, as listFolder gives it. Throws "cannot list".
  std::vector<FolderEntry> entries() const;
  // True when the name still leads to this folder.
  bool stillNamed() const noexcept;
  // Removes everything it holds through its handle, never following a link or
  // crossing a mount, then its name when that still leads to it; when the name
  // leads elsewhere by then, that item is left alone and the emptied folder stays
  // wherever it was moved. Throws as removeTree does.
  void remove();

 private:
  HeldFolder(FileDescriptor parent, FileDescriptor folder, std::string name, std::filesystem::path shown,
             const struct stat& status);
  FileDescriptor parent_;
  FileDescriptor folder_;
  std::string name_;
  std::filesystem::path shown_;
  struct stat status_ {};
};

// Bytes free for an ordinary user on the file system that holds `path` (at most the
// largest 64-bit number). Throws "cannot query the free space of".
std::int64_t freeSpace(const std::filesystem::path& path);

// The sum of the sizes of the regular files at any depth below the folder `folder`,
// each entry judged as it is itself: a symbolic link adds nothing and is never
// followed. A subfolder that cannot be opened or listed is passed over. Nothing when
// `folder` itself cannot be opened as a folder; throws "cannot examine" when an
// entry's attributes cannot be read.
std::optional<std::int64_t> regularFileBytes(const std::filesystem::path& folder);

}  // namespace Kavex::Platform
