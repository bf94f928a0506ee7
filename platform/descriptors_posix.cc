/*
 * Wraps the POSIX calls behind descriptors.h: FileDescriptor owns a descriptor, and the read and
 * write helpers retry after EINTR and go on after short counts. The throwing forms call
 * throwSystemError with the words and path, so the error code they carry is either the errno left
 * by the failed call or the error passed to it. FileDescriptor's move operations, reset and
 * release keep the rule that at most one object holds each open descriptor.
 */
#include "platform/descriptors.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/messages.h"
#include "platform/system_error.h"

namespace Kavex::Platform {

FileDescriptor::~FileDescriptor() { reset(); }

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without the check, a self-move would set fd_ to -1 before reset and leave the descriptor open
  // but no longer held.
  if (this != &other) reset(std::exchange(other.fd_, -1));
  return *this;
}

void FileDescriptor::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int FileDescriptor::release() noexcept { return std::exchange(fd_, -1); }

FileDescriptor held(int fd, std::error_code& error) noexcept {
  // errno is read only when fd is -1, so this must run straight after the open, before another
  // call can change it.
  error = fd >= 0 ? std::error_code() : std::error_code(errno, std::system_category());
  return FileDescriptor(fd);
}

FileDescriptor duplicate(int fd, const std::filesystem::path& shown) {
  FileDescriptor copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (copy.get() < 0) throwSystemError(translated("cannot open"), shown);
  return copy;
}

int writeAll(int fd, std::string_view data) noexcept {
  std::size_t written = 0;
  while (written < data.size()) {
    // write may take fewer bytes than asked; the loop sends the rest from where it stopped.
    const ssize_t count = ::write(fd, data.data() + written, data.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      // Bytes written by earlier calls stay written; only the error is returned.
      return errno;
    }
    written += static_cast<std::size_t>(count);
  }
  return 0;
}

void writeAll(int fd, std::string_view data, const std::filesystem::path& shown) {
  const int error = writeAll(fd, data);
  if (error != 0) throwSystemError(translated("cannot write"), shown, error);
}

std::string readAtMost(int fd, std::size_t limit, const std::filesystem::path& shown, const std::string& readWords) {
  // Grows as the data comes: a generous limit costs nothing for a short file.
  std::string content;
  std::size_t filled = 0;
  while (filled < limit) {
    // Grows to 64 KiB first, then doubles, never past limit: with limit 100 KiB, 64 KiB, then 100
    // KiB.
    if (filled == content.size()) content.resize(std::min(limit, std::max<std::size_t>(2 * filled, 64 * 1024)));
    const ssize_t count = ::read(fd, content.data() + filled, content.size() - filled);
    if (count < 0) {
      if (errno == EINTR) continue;
      throwSystemError(readWords, shown);
    }
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  content.resize(filled);
  return content;
}

void readEach(int fd, std::span<char> buffer, const std::filesystem::path& shown,
              const std::function<void(const char* data, std::size_t size)>& take, const std::string& readWords) {
  for (;;) {
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      throwSystemError(readWords, shown);
    }
    // An empty buffer reads 0 bytes and so returns at once.
    if (count == 0) return;
    // The same buffer is filled again next time, so take must copy whatever it keeps.
    take(buffer.data(), static_cast<std::size_t>(count));
  }
}

void flush(int fd, const std::filesystem::path& shown) {
  if (::fsync(fd) != 0) throwSystemError(translated("cannot flush"), shown);
}

struct stat statusOf(int fd, const std::filesystem::path& shown, const std::string& words) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) throwSystemError(words, shown);
  return status;
}

bool readerHasLeft(int fd) noexcept {
  struct stat status {};
  // A failed fstat, or any item that is neither a pipe nor a socket, gives false.
  if (::fstat(fd, &status) != 0 || (!S_ISFIFO(status.st_mode) && !S_ISSOCK(status.st_mode))) return false;
  pollfd watched{fd, POLLOUT, 0};
  // A timeout of 0 never waits; POLLERR and POLLHUP come back even though only POLLOUT is asked.
  if (::poll(&watched, 1, 0) < 0) return false;
  return (watched.revents & (POLLERR | POLLHUP)) != 0;
}

}  // namespace Kavex::Platform
