// One item on disk: what it is, whether a name still leads to it, and handles that
// hold on to it while another user renames things around it. This is where to look
// for "is this item still the one I checked".
//
// - The forms that take `std::error_code&` never throw: they set it to why they
//   failed and clear it on success. The others give nothing on failure, or throw
//   std::system_error "<words> <shown>" with the system's own text where they say so.
// - Nothing here follows a symbolic link unless it says it does.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "platform/descriptors.h"

namespace Kavex::Platform {

// For a folder argument: names are paths, looked up from the working folder.
inline constexpr int currentFolder = AT_FDCWD;

// What the item at `path` is, a symbolic link described and not followed.
std::optional<struct stat> itemStatus(const std::filesystem::path& path, std::error_code& error) noexcept;
std::optional<struct stat> itemStatus(const std::filesystem::path& path) noexcept;

// The same, a final symbolic link followed.
std::optional<struct stat> followedStatus(const std::filesystem::path& path, std::error_code& error) noexcept;
std::optional<struct stat> followedStatus(const std::filesystem::path& path) noexcept;

// What the item `name` in the open folder `folder` is, a link described and not
// followed.
std::optional<struct stat> itemStatusAt(int folder, const std::string& name, std::error_code& error) noexcept;
std::optional<struct stat> itemStatusAt(int folder, const std::string& name) noexcept;

// True when an item exists at `path`, a final symbolic link followed.
bool fileExists(const std::filesystem::path& path) noexcept;

// True when the current user may write the item at `path` (the system's access test
// with the real user's rights).
bool mayWrite(const std::filesystem::path& path) noexcept;

// `path` with every symbolic link, "." and ".." resolved; nothing when that fails.
std::optional<std::filesystem::path> realPath(const std::filesystem::path& path, std::error_code& error);

// True when the two describe the same item: the same device and inode.
inline bool sameItem(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when `name` in the open folder `folder` (currentFolder: `name` is a path), not
// followed if it is a link, leads to the item that `item` describes. What another
// user may rename is acted on only while this holds.
bool nameLeadsTo(int folder, const std::filesystem::path& name, const struct stat& item) noexcept;
// The same for the open item `fd`.
bool nameLeadsTo(const std::filesystem::path& path, int fd) noexcept;

// A handle: a descriptor that names an item without opening what it holds, so that
// any kind of item, a link too, can be held, examined and given a mode, never read.
// The handle of `name` in the open folder `folder`, never through a final link; -1,
// with `error` set, when there is none.
FileDescriptor openHandleAt(int folder, const std::string& name, std::error_code& error) noexcept;
// The handle of the folder at `folder`, a final link followed; -1 when it is none.
FileDescriptor openFolderHandle(const std::filesystem::path& folder, std::error_code& error) noexcept;

// Where an item lies: its file system and, where the system tells, its mount, so that
// two mounts of one file system differ.
struct Place {
  dev_t device = 0;
  std::uint64_t mount = 0;
  bool hasMount = false;
  bool operator==(const Place& other) const {
    return device == other.device && (!hasMount || !other.hasMount || mount == other.mount);
  }
};

// The place of `name` in the open folder or handle `folder`, never following a link;
// "" for `folder` itself. Nothing, with `error` set, when it cannot be examined.
std::optional<Place> placeOf(int folder, const std::string& name, std::error_code& error) noexcept;

// When the open item `fd` was made, where the file system records it.
std::optional<std::chrono::system_clock::time_point> birthOf(int fd) noexcept;

// A path that reaches the open item `fd` itself, whatever its name is now, for as
// long as `fd` stays open: for reading what a held folder holds.
std::filesystem::path reachOf(int fd);

// The same for a child process of this one (a tool that checks the item), ending in
// the item itself, never in a link.
std::filesystem::path reachFromChildOf(int fd);

// Sets the permission bits of the open item `fd`, a handle too, to `mode`: "cannot
// set the mode of".
void setMode(int fd, mode_t mode, const std::filesystem::path& shown);

// Sets the permission bits of the item at `path` to `mode`, never following a
// symbolic link: a link at `path` is refused with ELOOP and left as it is. Throws
// "cannot set the mode of <path>".
void setMode(const std::filesystem::path& path, mode_t mode);

}  // namespace Kavex::Platform
