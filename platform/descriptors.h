// Descriptors and the loops that every read and write through one needs: a retry
// after a signal, and going on after a short count.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/messages.h"

namespace Platform {

// Owns one descriptor and closes it on every exit; an error from close is ignored,
// as it must never replace the outcome of the work done with the descriptor.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) noexcept : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const noexcept { return fd_; }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1) noexcept;

 private:
  int fd_;
};

// Writes all of `data` to `fd`. Gives 0, or the error of the write that failed (what
// was written before it stays written). Never throws.
int writeAll(int fd, std::string_view data) noexcept;

// The same; throws std::system_error("cannot write <shown>") on failure.
void writeAll(int fd, std::string_view data, const std::filesystem::path& shown);

// Reads from `fd` until end of file or until `limit` bytes have come, whichever is
// first. Throws std::system_error("<readWords> <shown>") when a read fails.
std::string readAtMost(int fd, std::size_t limit, const std::filesystem::path& shown,
                       const std::string& readWords = translated("cannot read"));

// Reads `fd` to its end into `buffer`, handing each filled part to `take`, which may
// throw to stop. Throws std::system_error("<readWords> <shown>") when a read fails.
void readEach(int fd, std::span<char> buffer, const std::filesystem::path& shown,
              const std::function<void(const char* data, std::size_t size)>& take,
              const std::string& readWords = translated("cannot read"));

// True when `fd` is a pipe or socket whose reading end has gone: nothing written to
// it can be read any more (a reader such as `head` left early, on purpose).
bool readerHasLeft(int fd) noexcept;

// What fstat says of the open item `fd`; throws std::system_error("<operation>
// <shown>") when it cannot.
struct stat statusOf(int fd, const std::string& operation, const std::filesystem::path& shown);

// True when the two describe the same item: the same device and inode.
inline bool sameItem(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace Platform
