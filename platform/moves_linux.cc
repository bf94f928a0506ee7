// Moves that never replace and the exchange are renameat2's flags; the file system's
// flush is syncfs.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/descriptors.h"
#include "platform/messages.h"
#include "platform/moves.h"
#include "platform/system_error.h"

namespace Kavex::Platform {

// Only codes of the system or generic category count, so an error of another category that happens
// to share the number is never taken for a refusal.
bool refusesRenameFlags(const std::error_code& error) noexcept {
  if (error.category() != std::system_category() && error.category() != std::generic_category()) return false;
  return error.value() == EINVAL || error.value() == ENOSYS || error.value() == EOPNOTSUPP;
}

void exchange(const std::filesystem::path& first, const std::filesystem::path& second) {
  if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) != 0) {
    throwPairError(translated("cannot exchange %s and %s"), first, second);
  }
}

void moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  // errno is saved at once, because the check and the fallback that follow may change it; it is
  // the code reported when the move itself failed.
  const int error = errno;
  if (!refusesRenameFlags(std::error_code(error, std::system_category())))
    throwPairError(translated("cannot move %s to %s"), from, to, error);
  // Reached only on a refusal. The fallback still reports EEXIST when something already exists at
  // `to`.
  moveWithoutReplacingByHand(from, to);
}

void syncFileSystem(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO or device at `path`; syncfs then flushes
  // whatever file system that descriptor lies on.
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) throwSystemError(translated("cannot flush the file system of"), path);
  if (::syncfs(fd.get()) != 0) throwSystemError(translated("cannot flush the file system of"), path);
}

}  // namespace Kavex::Platform
