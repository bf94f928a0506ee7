// Platform errors with the system's own text, the operation and the path.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace InstallerCore {

// Throws std::system_error for `error` (errno by default, read before anything can
// change it), described as "<operation> <path>: <system text>".
[[noreturn]] inline void throwSystemError(const std::string& operation, const std::filesystem::path& path,
                                          int error = errno) {
  throw std::system_error(error, std::system_category(), operation + " " + path.string());
}

// Owns one descriptor and closes it on every exit; an error from close is ignored,
// as it must never replace the outcome of the work done with the descriptor.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace InstallerCore
