// Descriptors and the loops that every read and write through one needs: a retry
// after a signal, and going on after a short count.
//
// - A descriptor is only ever held by a FileDescriptor; functions that take an `int`
//   borrow it and never close it.
// - Each throwing form throws std::system_error "<words> <shown>" with the system's
//   own text.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/messages.h"

namespace Kavex::Platform {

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
  // Gives the descriptor up without closing it, to what takes it over.
  [[nodiscard]] int release() noexcept;

 private:
  int fd_;
};

// Holds `fd`, the result of an open; when it is -1, `error` says why the open failed, else it is
// cleared: the non-throwing forms of the opens that give a FileDescriptor.
FileDescriptor held(int fd, std::error_code& error) noexcept;

// A second descriptor of the open item `fd`, close-on-exec: "cannot open".
FileDescriptor duplicate(int fd, const std::filesystem::path& shown);

// Writes all of `data` to `fd`. Gives 0, or the error of the write that failed (what
// was written before it stays written). Never throws.
int writeAll(int fd, std::string_view data) noexcept;

// The same; throws "cannot write" on failure.
void writeAll(int fd, std::string_view data, const std::filesystem::path& shown);

// Reads from `fd` until end of file or until `limit` bytes have come, whichever is
// first. Throws "<readWords>" when a read fails.
std::string readAtMost(int fd, std::size_t limit, const std::filesystem::path& shown,
                       const std::string& readWords = translated("cannot read"));

// Reads `fd` to its end into `buffer`, handing each filled part to `take`, which may
// throw to stop. Throws "<readWords>" when a read fails.
void readEach(int fd, std::span<char> buffer, const std::filesystem::path& shown,
              const std::function<void(const char* data, std::size_t size)>& take,
              const std::string& readWords = translated("cannot read"));

// Tells the system that `fd` will be read from start to end once (a hint; never fails).
void adviseSequential(int fd) noexcept;

// Flushes what was written to `fd` to its device: "cannot flush".
void flush(int fd, const std::filesystem::path& shown);

// True when `fd` is a pipe or socket whose reading end has gone: nothing written to
// it can be read any more (a reader such as `head` left early, on purpose).
bool readerHasLeft(int fd) noexcept;

// What the system says of the open item `fd`: "<words>" when it cannot.
struct stat statusOf(int fd, const std::filesystem::path& shown,
                     const std::string& words = translated("cannot examine"));

}  // namespace Kavex::Platform
