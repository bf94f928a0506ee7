// Platform errors with the system's own text, the operation and the path.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace Platform {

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

// Reads from `fd` until end of file or until `limit` bytes have come, whichever is
// first; `file` names it in the std::system_error of a failed read.
inline std::string readAtMost(int fd, std::size_t limit, const std::filesystem::path& file) {
  std::string content(limit, '\0');
  std::size_t filled = 0;
  while (filled < content.size()) {
    const ssize_t count = ::read(fd, content.data() + filled, content.size() - filled);
    if (count < 0) {
      if (errno == EINTR) continue;
      throwSystemError("cannot read", file);
    }
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  content.resize(filled);
  return content;
}

}  // namespace Platform
