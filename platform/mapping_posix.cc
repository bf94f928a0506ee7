/*
 * Maps files with mmap: MappedFile privately and read-only, MappedOutput shared and writable after
 * posix_fallocate has reserved its blocks. Each object owns its mapping from construction until
 * its destructor unmaps it. A size of zero maps nothing and leaves the pointer null.
 */
#include "platform/mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "platform/messages.h"
#include "platform/system_error.h"

namespace Kavex::Platform {

// An empty file maps nothing: its span is empty, with no call that could fail.
MappedFile::MappedFile(int fd, std::size_t size, const std::filesystem::path& shown) : size_(size) {
  if (size == 0) return;
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) throwSystemError(translated("cannot map"), shown);
  data_ = static_cast<const std::uint8_t*>(data);
}

MappedFile::~MappedFile() {
  // The null check keeps a zero-size object from calling munmap with a length of zero.
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

MappedOutput::MappedOutput(int fd, std::size_t size, const std::filesystem::path& shown) : size_(size) {
  if (size == 0) return;
  // posix_fallocate returns its error number instead of setting errno, so that returned value is
  // the code reported.
  if (const int error = ::posix_fallocate(fd, 0, static_cast<off_t>(size)); error != 0) {
    throwSystemError(translated("cannot write"), shown, error);
  }
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) throwSystemError(translated("cannot write"), shown);
  data_ = static_cast<std::uint8_t*>(data);
}

MappedOutput::~MappedOutput() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

}  // namespace Kavex::Platform
