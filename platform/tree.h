// The items of a tree, each reached through the descriptor of its folder and never
// through a symbolic link: for walking and copying a tree that someone else may
// rearrange meanwhile. Each throws std::system_error "<words> <shown>" with the
// system's text, `shown` naming the item.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "platform/descriptors.h"

namespace Platform {

// For a folder argument: names are paths, looked up from the working folder.
inline constexpr int currentFolder = AT_FDCWD;

// Opens the item `name` in `folder` for reading, never through a link and without
// waiting (a FIFO opens at once): "cannot open".
FileDescriptor openForReadingAt(int folder, const std::string& name, const std::filesystem::path& shown);

// Makes the folder `name` in `folder` with `mode` (less the creation mask), never
// over an existing item: "cannot create".
void makeFolderAt(int folder, const std::string& name, mode_t mode, const std::filesystem::path& shown);

// Makes the new empty file `name` in `folder` with `mode` (less the creation mask),
// open for writing, never over an existing item or through a link: "cannot create".
FileDescriptor createFileAt(int folder, const std::string& name, mode_t mode, const std::filesystem::path& shown);

// The target text of the symbolic link `name` in `folder`: "cannot read the link".
std::string readLinkAt(int folder, const std::string& name, const std::filesystem::path& shown);

// Makes the symbolic link `name` in `folder` with the target text `target`: "cannot
// create".
void makeLinkAt(int folder, const std::string& name, const std::string& target, const std::filesystem::path& shown);

// Gives the open item `fd` the access and modification times of `from`: "cannot set
// the times of".
void copyTimes(int fd, const struct stat& from, const std::filesystem::path& shown);

// The same for the item `name` in `folder` itself, a link not followed.
void copyTimesAt(int folder, const std::string& name, const struct stat& from, const std::filesystem::path& shown);

// A second descriptor of the open item `fd`: "cannot open".
FileDescriptor duplicate(int fd, const std::filesystem::path& shown);

// Sets the file-creation mask of the process; gives the previous one.
mode_t setCreationMask(mode_t mask) noexcept;

// The effective user of this process: the owner of what it creates.
uid_t effectiveUser() noexcept;

}  // namespace Platform
