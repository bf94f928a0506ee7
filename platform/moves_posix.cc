/*
 * Holds the portable parts of the moves: a plain rename that replaces, the by-hand move that never
 * replaces, and the flush of a folder. It also defines the FileOperations members, each of which
 * forwards to the matching free function. The by-hand move examines `from` without following a
 * link and takes one of two paths. A folder is checked for a clear target and then renamed.
 * Anything else gets a hard link, which refuses an existing target, before its old name is
 * removed.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/descriptors.h"
#include "platform/folders.h"
#include "platform/messages.h"
#include "platform/moves.h"
#include "platform/system_error.h"

namespace Kavex::Platform {

void renameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throwSystemError(translated("cannot replace"), to);
}

void moveWithoutReplacingByHand(const std::filesystem::path& from, const std::filesystem::path& to) {
  struct stat attributes {};
  if (::lstat(from.c_str(), &attributes) != 0) throwPairError(translated("cannot move %s to %s"), from, to);
  if (S_ISDIR(attributes.st_mode)) {
    struct stat existing {};
    // lstat is used, so a link at `to`, even a dangling one, counts as an item there.
    if (::lstat(to.c_str(), &existing) == 0) throwPairError(translated("cannot move %s to %s"), from, to, EEXIST);
    // Only a missing target allows the rename; any other failure of the check is reported with its
    // own code.
    if (errno != ENOENT) throwPairError(translated("cannot move %s to %s"), from, to);
    if (::rename(from.c_str(), to.c_str()) != 0) throwPairError(translated("cannot move %s to %s"), from, to);
    return;
  }
  // The link gives the same item a second name; `from` is removed only once `to` exists.
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0)
    throwPairError(translated("cannot move %s to %s"), from, to);
  // If the old name cannot be removed, the new name is unlinked again so the item is left as it
  // was. The error of the first unlink, saved beforehand, is the one reported.
  if (::unlink(from.c_str()) != 0) {
    const int error = errno;
    ::unlink(to.c_str());
    throwPairError(translated("cannot move %s to %s"), from, to, error);
  }
}

void syncFolder(const std::filesystem::path& folder) {
  const FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throwSystemError(translated("cannot flush"), folder);
  if (::fsync(fd.get()) != 0) throwSystemError(translated("cannot flush"), folder);
}

void FileOperations::exchange(const std::filesystem::path& first, const std::filesystem::path& second) {
  Platform::exchange(first, second);
}
void FileOperations::move(const std::filesystem::path& from, const std::filesystem::path& to) {
  Platform::moveWithoutReplacing(from, to);
}
void FileOperations::remove(const std::filesystem::path& path) { Platform::removeTree(path); }
void FileOperations::removeFolder(HeldFolder& folder, const std::filesystem::path&) { folder.remove(); }
void FileOperations::syncFileSystem(const std::filesystem::path& path) { Platform::syncFileSystem(path); }
void FileOperations::syncFolder(const std::filesystem::path& folder) { Platform::syncFolder(folder); }

FileOperations& FileOperations::system() {
  // A function-local static, made on the first call and the same object on every call after.
  static FileOperations operations;
  return operations;
}

}  // namespace Kavex::Platform
