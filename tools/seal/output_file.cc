#include "tools/seal/output_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/file_operations.h"
#include "platform/system_error.h"

namespace KavexTools {
namespace {

void writeAll(int fd, std::string_view content, const std::filesystem::path& file) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t count = ::write(fd, content.data() + done, content.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) Platform::throwSystemError("cannot write", file);
    done += static_cast<std::size_t>(count);
  }
}

}  // namespace

void replaceFile(const std::filesystem::path& file, std::string_view content, mode_t mode) {
  Platform::TemporaryFile temporary(file);
  if (::fchmod(temporary.fd(), mode) != 0) Platform::throwSystemError("cannot set the mode of", temporary.path());
  writeAll(temporary.fd(), content, temporary.path());
  if (::fsync(temporary.fd()) != 0) Platform::throwSystemError("cannot flush", temporary.path());
  if (::rename(temporary.path().c_str(), file.c_str()) != 0) Platform::throwSystemError("cannot replace", file);
  temporary.keep();
}

void createFile(const std::filesystem::path& file, std::string_view content, mode_t mode) {
  const Platform::FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) Platform::throwSystemError("cannot create", file);
  RemoveOnFailure created(file);
  // The umask may have taken bits away; the mode asked for is the mode given.
  if (::fchmod(fd.get(), mode) != 0) Platform::throwSystemError("cannot set the mode of", file);
  writeAll(fd.get(), content, file);
  if (::fsync(fd.get()) != 0) Platform::throwSystemError("cannot flush", file);
  created.release();
}

}  // namespace KavexTools
