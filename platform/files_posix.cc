#include "platform/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/descriptors.h"
#include "platform/file_operations.h"
#include "platform/messages.h"
#include "platform/system_error.h"

namespace Platform {

OpenedFile openForReading(const std::filesystem::path& file, bool refuseLink, const std::string& openWords,
                          const std::string& examineWords) {
  OpenedFile opened;
  opened.fd.reset(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (refuseLink ? O_NOFOLLOW : 0)));
  if (opened.fd.get() < 0) throwSystemError(openWords, file);
  opened.status = statusOf(opened.fd.get(), examineWords, file);
  return opened;
}

std::string readRegularFile(const std::filesystem::path& file, std::size_t limit) {
  const OpenedFile opened = openForReading(file, false, translated("cannot read"), translated("cannot read"));
  if (S_ISDIR(opened.status.st_mode)) throwSystemError(translated("cannot read"), file, EISDIR);
  if (!S_ISREG(opened.status.st_mode)) throwSystemError(translated("cannot read (not a regular file)"), file, EINVAL);
  return readAtMost(opened.fd.get(), limit, file);
}

void adviseSequential(int fd) noexcept { ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

void flush(int fd, const std::filesystem::path& shown) {
  if (::fsync(fd) != 0) throwSystemError(translated("cannot flush"), shown);
}

std::optional<struct stat> itemStatus(const std::filesystem::path& path) noexcept {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return status;
}

std::optional<struct stat> followedStatus(const std::filesystem::path& path) noexcept {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return status;
}

std::optional<struct stat> itemStatus(const std::filesystem::path& path, std::error_code& error) noexcept {
  auto status = itemStatus(path);
  error = status ? std::error_code() : std::error_code(errno, std::system_category());
  return status;
}

std::optional<struct stat> followedStatus(const std::filesystem::path& path, std::error_code& error) noexcept {
  auto status = followedStatus(path);
  error = status ? std::error_code() : std::error_code(errno, std::system_category());
  return status;
}

bool mayWrite(const std::filesystem::path& path) noexcept { return ::access(path.c_str(), W_OK) == 0; }

std::optional<std::filesystem::path> realPath(const std::filesystem::path& path, std::error_code& error) {
  const std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), ::free);
  if (!resolved) {
    error = std::error_code(errno, std::system_category());
    return std::nullopt;
  }
  error.clear();
  return std::filesystem::path(resolved.get());
}

void replaceFile(const std::filesystem::path& file, std::string_view content, mode_t mode) {
  TemporaryFile temporary(file);
  setMode(temporary.fd(), mode, temporary.path());
  writeAll(temporary.fd(), content, temporary.path());
  flush(temporary.fd(), temporary.path());
  renameOver(temporary.path(), file);
  temporary.keep();
}

void createFile(const std::filesystem::path& file, std::string_view content, mode_t mode) {
  const FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) throwSystemError(translated("cannot create"), file);
  RemoveOnFailure created(file);
  // The umask may have taken bits away; the mode asked for is the mode given.
  setMode(fd.get(), mode, file);
  writeAll(fd.get(), content, file);
  flush(fd.get(), file);
  created.release();
}

void renameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throwSystemError(translated("cannot replace"), to);
}

RemoveOnFailure::~RemoveOnFailure() {
  if (!file_.empty()) ::unlink(file_.c_str());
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

void removeEmptyFolder(const std::filesystem::path& folder) noexcept { ::rmdir(folder.c_str()); }

}  // namespace Platform
