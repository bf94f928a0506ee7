// Files mapped into memory: a file read in place, and a new file of a known size
// written in place. Their pages belong to the files, not to the process's own
// memory, so that a reader or writer of any file size holds only what it touches.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

namespace Kavex::Platform {

// The bytes of the open regular file `fd`, `size` bytes (its size as examined),
// mapped read-only: "cannot map". A change of the file by another process shows
// through, and a cut one faults: map only files that no one else may write.
class MappedFile {
 public:
  MappedFile(int fd, std::size_t size, const std::filesystem::path& shown);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// The new empty file `fd` made `size` bytes long, its blocks reserved first (so that
// a full disk is an error here, not a fault while it is written), and mapped for
// writing: "cannot write". What is written reaches the file.
class MappedOutput {
 public:
  MappedOutput(int fd, std::size_t size, const std::filesystem::path& shown);
  ~MappedOutput();
  MappedOutput(const MappedOutput&) = delete;
  MappedOutput& operator=(const MappedOutput&) = delete;

  std::span<std::uint8_t> bytes() noexcept { return {data_, size_}; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace Kavex::Platform
