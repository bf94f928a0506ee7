#include "trust/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "platform/system_error.h"
#include "trust/core.h"
#include "trust/crypto.h"

namespace InstallerCore {

void verifyDMG(const std::filesystem::path& image, const Release& release) {
  struct stat attributes {};
  if (::lstat(image.c_str(), &attributes) != 0) Platform::throwSystemError("cannot examine", image);
  if (!S_ISREG(attributes.st_mode) || attributes.st_size != release.size) {
    fail(std::string(sizeMismatchFailure));
  }

  // O_NOFOLLOW and O_NONBLOCK: should the item be swapped for a link or a FIFO
  // after the look above, the open fails or returns at once instead of hanging.
  const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) Platform::throwSystemError("cannot open", image);
  const Platform::FileDescriptor file(fd);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) Platform::throwSystemError("cannot examine", image);
  if (opened.st_dev != attributes.st_dev || opened.st_ino != attributes.st_ino || !S_ISREG(opened.st_mode) ||
      opened.st_size != release.size) {
    fail(std::string(sizeMismatchFailure));
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  Sha256 hash;
  const auto buffer = std::make_unique_for_overwrite<char[]>(imageReadChunk);
  std::int64_t total = 0;
  for (;;) {
    const ssize_t count = ::read(fd, buffer.get(), imageReadChunk);
    if (count < 0) {
      if (errno == EINTR) continue;
      Platform::throwSystemError("cannot read", image);
    }
    if (count == 0) break;
    total += count;
    // A file that grows while it is read cannot hash to the signed digest of
    // `release.size` bytes; stop rather than follow it without end.
    if (total > release.size) fail(std::string(checksumFailure));
    hash.update(buffer.get(), static_cast<std::size_t>(count));
  }
  if (hash.finishHex() != release.sha256) fail(std::string(checksumFailure));
}

}  // namespace InstallerCore
