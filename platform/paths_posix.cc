#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/messages.h"
#include "platform/system_error.h"

namespace Kavex::Platform {

std::filesystem::path homeDirectory() {
  std::string home;
  if (const char* variable = std::getenv("HOME"); variable != nullptr && variable[0] == '/') {
    home = variable;
  } else {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] != '/') {
      throw std::system_error(error != 0 ? error : ENOENT, std::system_category(),
                              translated("cannot find the home folder of user") + " " + std::to_string(::getuid()));
    }
    home = entry.pw_dir;
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home;
}

std::filesystem::path temporaryDirectory() {
  const char* variable = std::getenv("TMPDIR");
  std::filesystem::path folder =
      std::filesystem::canonical(variable != nullptr && variable[0] != '\0' ? variable : "/tmp");
  requirePrivateOrSticky(folder);
  return folder;
}

namespace {

// The first folder from `folder` up to "/" in which another user could rename items,
// or nothing; a link on the way counts too, as the folders it leads through are not
// examined. Throws std::system_error when one cannot be examined.
std::optional<std::filesystem::path> rearrangeableFolder(const std::filesystem::path& folder) {
  // Every folder on the way counts: whoever may rename one of them may put another
  // folder in the place of all below it.
  for (std::filesystem::path at = folder;; at = at.parent_path()) {
    struct stat attributes {};
    if (::lstat(at.c_str(), &attributes) != 0) {
      throwSystemError(translated("cannot examine"), at);
    }
    const bool othersMayWrite = (attributes.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (attributes.st_mode & S_ISVTX) == 0;
    const bool foreignOwner = attributes.st_uid != ::geteuid() && attributes.st_uid != 0;
    if (!S_ISDIR(attributes.st_mode) || othersMayWrite || foreignOwner) return at;
    if (!at.has_relative_path()) return std::nullopt;
  }
}

}  // namespace

void requirePrivateOrSticky(const std::filesystem::path& folder) {
  if (const auto at = rearrangeableFolder(folder)) {
    throw std::system_error(
        EPERM, std::system_category(),
        *at == folder
            ? filledIn(translated("unsafe temporary directory %s (another user could rename what it holds; set "
                                  "TMPDIR to a private folder)"),
                       {folder.native()})
            : filledIn(translated("unsafe temporary directory %s (another user could rename what %s holds; set "
                                  "TMPDIR to a private folder)"),
                       {folder.native(), at->native()}));
  }
}

bool othersMayRearrange(const std::filesystem::path& folder) noexcept {
  try {
    return !folder.is_absolute() || rearrangeableFolder(folder).has_value();
  } catch (...) {
    return true;
  }
}

std::filesystem::path toolPath(std::string_view setting) {
  const std::filesystem::path path(setting);
  if (path.is_absolute()) return path;
  return (executableDirectory() / path).lexically_normal();
}

}  // namespace Kavex::Platform
