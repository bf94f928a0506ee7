/*
 * Answers questions about items on disk with lstat, stat, fstatat and realpath. The status calls
 * fill a struct stat that status() turns into an optional, setting or clearing the error code from
 * errno. Each form without an error code forwards to its sibling and drops the code. nameLeadsTo
 * compares the device and inode that a name gives now with those of an item examined earlier, so a
 * name that has been swapped since then fails the test.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "platform/items.h"

namespace Kavex::Platform {
namespace {

// Reads errno at once, before anything else can change it. `found` is returned only on success, so
// a failed call never gives a half-filled struct.
std::optional<struct stat> status(int result, const struct stat& found, std::error_code& error) noexcept {
  if (result != 0) {
    error = std::error_code(errno, std::system_category());
    return std::nullopt;
  }
  error.clear();
  return found;
}

}  // namespace

std::optional<struct stat> itemStatus(const std::filesystem::path& path, std::error_code& error) noexcept {
  struct stat found {};
  return status(::lstat(path.c_str(), &found), found, error);
}

std::optional<struct stat> itemStatus(const std::filesystem::path& path) noexcept {
  std::error_code ignored;
  return itemStatus(path, ignored);
}

std::optional<struct stat> followedStatus(const std::filesystem::path& path, std::error_code& error) noexcept {
  struct stat found {};
  return status(::stat(path.c_str(), &found), found, error);
}

std::optional<struct stat> followedStatus(const std::filesystem::path& path) noexcept {
  std::error_code ignored;
  return followedStatus(path, ignored);
}

std::optional<struct stat> itemStatusAt(int folder, const std::string& name, std::error_code& error) noexcept {
  struct stat found {};
  return status(::fstatat(folder, name.c_str(), &found, AT_SYMLINK_NOFOLLOW), found, error);
}

std::optional<struct stat> itemStatusAt(int folder, const std::string& name) noexcept {
  std::error_code ignored;
  return itemStatusAt(folder, name, ignored);
}

// Follows a final link, so a dangling link counts as no item.
bool fileExists(const std::filesystem::path& path) noexcept { return followedStatus(path).has_value(); }

bool mayWrite(const std::filesystem::path& path) noexcept { return ::access(path.c_str(), W_OK) == 0; }

std::optional<std::filesystem::path> realPath(const std::filesystem::path& path, std::error_code& error) {
  // realpath with a null buffer allocates the result with malloc. The unique_ptr hands it back to
  // free on every way out, including a throw while the path is built.
  const std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), ::free);
  if (!resolved) {
    error = std::error_code(errno, std::system_category());
    return std::nullopt;
  }
  error.clear();
  return std::filesystem::path(resolved.get());
}

bool nameLeadsTo(int folder, const std::filesystem::path& name, const struct stat& item) noexcept {
  // A name that no longer exists gives no status and so false, just as a name that now leads
  // elsewhere does.
  const auto named = itemStatusAt(folder, name.native());
  return named && sameItem(*named, item);
}

bool nameLeadsTo(const std::filesystem::path& path, int fd) noexcept {
  struct stat item {};
  // When fstat fails, for example on a closed descriptor, the result is false and the name is
  // never examined.
  return ::fstat(fd, &item) == 0 && nameLeadsTo(currentFolder, path, item);
}

}  // namespace Kavex::Platform
