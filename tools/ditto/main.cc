// ditto: copies a bundle tree exactly. It takes exactly "SRC DST": SRC must be a real
// folder (not a symbolic link) and nothing may be at DST, not even a dangling link.
//
// The copy holds the folders, regular files and symbolic links of SRC (links as
// links, their target text as it is), each with the permission bits (st_mode & 07777)
// and the access and modification times of its original. Every new item belongs to
// the user who runs the tool: ownership is never copied. Nothing in SRC is followed
// through a link; a device, FIFO or socket in it is refused.
//
// Exits 0 only for a complete copy. On any failure it removes DST, which it made
// itself, prints one line "ditto: ..." naming the item (with the system's text for a
// failed call) and exits 1; nothing outside DST is ever removed. Any other argument
// list prints a usage line and exits 1.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/descriptors.h"
#include "platform/file_operations.h"
#include "platform/system_error.h"

namespace {

namespace fs = std::filesystem;
using Platform::FileDescriptor;
using Platform::throwSystemError;

// Measured from a squashfuse mount to ext4: uncached, 128 KiB to 1 MiB copy equally
// fast and 64 KiB is slower; once the image's pages are cached, 128 KiB copies a
// bundle of four 256 MiB files in about half the time of 1 MiB, its buffer staying in
// the CPU's cache.
constexpr std::size_t kBufferSize = 128 * 1024;
// Asked of copy_file_range per call: large, as the kernel stops at the end of file.
constexpr std::size_t kKernelCopyChunk = 1 << 30;

// A failure whose text is complete without a system error.
class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string kindOf(unsigned char type) {
  switch (type) {
    case DT_FIFO:
      return "a FIFO";
    case DT_SOCK:
      return "a socket";
    case DT_CHR:
      return "a character device";
    case DT_BLK:
      return "a block device";
    default:
      return "of an unknown kind";
  }
}

unsigned char typeOf(mode_t mode) { return static_cast<unsigned char>(IFTODT(mode)); }

[[noreturn]] void refuseKind(const fs::path& item, unsigned char type) {
  throw Refusal(item.string() + " is " + kindOf(type) + ", not a folder, regular file or symbolic link");
}

class Copier {
 public:
  // Fills the empty folder `copy` with copies of what `source` holds.
  void fill(int source, int copy, const fs::path& sourcePath, const fs::path& copyPath) {
    for (const auto& entry : Platform::listFolder(source, sourcePath)) {
      const fs::path sourceItem = sourcePath / entry.name;
      const fs::path copyItem = copyPath / entry.name;
      unsigned char type = entry.type;
      if (type == DT_UNKNOWN) {
        struct stat attributes {};
        if (::fstatat(source, entry.name.c_str(), &attributes, AT_SYMLINK_NOFOLLOW) != 0) {
          throwSystemError("cannot examine", sourceItem);
        }
        type = typeOf(attributes.st_mode);
      }
      switch (type) {
        case DT_DIR:
          copyFolder(source, copy, entry.name, sourceItem, copyItem);
          break;
        case DT_REG:
          copyFile(source, copy, entry.name, sourceItem, copyItem);
          break;
        case DT_LNK:
          copyLink(source, copy, entry.name, sourceItem, copyItem);
          break;
        default:
          refuseKind(sourceItem, type);
      }
    }
  }

  // Gives the open copy `copy` the permission bits and times of its original: a
  // folder's once it is filled, since a read-only original must still be filled and
  // each new entry changes the folder's modification time; a file's after its data,
  // since a write would clear set-user-ID and set-group-ID bits.
  static void finish(int copy, const struct stat& original, const fs::path& copyPath) {
    if (::fchmod(copy, original.st_mode & 07777) != 0) throwSystemError("cannot set the mode of", copyPath);
    const timespec times[2] = {original.st_atim, original.st_mtim};
    if (::futimens(copy, times) != 0) throwSystemError("cannot set the times of", copyPath);
  }

 private:
  void copyFolder(int sourceParent, int copyParent, const std::string& name, const fs::path& sourcePath,
                  const fs::path& copyPath) {
    const FileDescriptor source(::openat(sourceParent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (source.get() < 0) throwSystemError("cannot open", sourcePath);
    struct stat attributes {};
    if (::fstat(source.get(), &attributes) != 0) throwSystemError("cannot examine", sourcePath);
    if (::mkdirat(copyParent, name.c_str(), S_IRWXU) != 0) throwSystemError("cannot create", copyPath);
    const FileDescriptor copy(::openat(copyParent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (copy.get() < 0) throwSystemError("cannot open", copyPath);
    fill(source.get(), copy.get(), sourcePath, copyPath);
    finish(copy.get(), attributes, copyPath);
  }

  void copyFile(int sourceParent, int copyParent, const std::string& name, const fs::path& sourcePath,
                const fs::path& copyPath) {
    // O_NONBLOCK: should a FIFO have taken the file's place, opening it must not wait.
    const FileDescriptor source(::openat(sourceParent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (source.get() < 0) throwSystemError("cannot open", sourcePath);
    struct stat attributes {};
    if (::fstat(source.get(), &attributes) != 0) throwSystemError("cannot examine", sourcePath);
    if (!S_ISREG(attributes.st_mode)) refuseKind(sourcePath, typeOf(attributes.st_mode));
    const FileDescriptor copy(
        ::openat(copyParent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (copy.get() < 0) throwSystemError("cannot create", copyPath);
    copyData(source.get(), copy.get(), sourcePath, copyPath);
    finish(copy.get(), attributes, copyPath);
  }

  static void copyLink(int sourceParent, int copyParent, const std::string& name, const fs::path& sourcePath,
                       const fs::path& copyPath) {
    struct stat attributes {};
    if (::fstatat(sourceParent, name.c_str(), &attributes, AT_SYMLINK_NOFOLLOW) != 0) {
      throwSystemError("cannot examine", sourcePath);
    }
    if (!S_ISLNK(attributes.st_mode)) refuseKind(sourcePath, typeOf(attributes.st_mode));
    char target[PATH_MAX];
    const ssize_t length = ::readlinkat(sourceParent, name.c_str(), target, sizeof target);
    if (length < 0) throwSystemError("cannot read the link", sourcePath);
    // A link target is shorter than PATH_MAX; a full buffer means it was cut.
    if (static_cast<std::size_t>(length) == sizeof target)
      throwSystemError("cannot read the link", sourcePath, ENAMETOOLONG);
    const std::string text(target, static_cast<std::size_t>(length));
    if (::symlinkat(text.c_str(), copyParent, name.c_str()) != 0) throwSystemError("cannot create", copyPath);
    const timespec times[2] = {attributes.st_atim, attributes.st_mtim};
    if (::utimensat(copyParent, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      throwSystemError("cannot set the times of", copyPath);
    }
  }

  void copyData(int source, int copy, const fs::path& sourcePath, const fs::path& copyPath) {
    std::size_t copied = 0;
    for (;;) {
      const ssize_t count = ::copy_file_range(source, nullptr, copy, nullptr, kKernelCopyChunk, 0);
      if (count > 0) {
        copied += static_cast<std::size_t>(count);
        continue;
      }
      // Some pseudo-files that hold data answer 0 at once; reads settle whether an
      // empty start is the end.
      if (count == 0 && copied > 0) return;
      if (count == 0) break;
      if (errno == EINTR) continue;
      // Between file systems (a squashfuse mount to ext4: EXDEV) and where the kernel
      // offers no copy, the data goes through the buffer; the offsets are where the
      // kernel left them.
      if (errno == EXDEV || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) break;
      throw std::system_error(errno, std::system_category(),
                              "cannot copy " + sourcePath.string() + " to " + copyPath.string());
    }
    // A larger read-ahead: a FUSE mount answers each request in a round trip.
    ::posix_fadvise(source, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (buffer_.empty()) buffer_.resize(kBufferSize);
    for (;;) {
      const ssize_t count = ::read(source, buffer_.data(), buffer_.size());
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) throwSystemError("cannot read", sourcePath);
      if (count == 0) return;
      std::size_t written = 0;
      while (written < static_cast<std::size_t>(count)) {
        const ssize_t done = ::write(copy, buffer_.data() + written, static_cast<std::size_t>(count) - written);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) throwSystemError("cannot write", copyPath);
        written += static_cast<std::size_t>(done);
      }
    }
  }

  std::vector<char> buffer_;
};

void copyTree(const fs::path& source, const fs::path& copy) {
  struct stat before {};
  if (::lstat(source.c_str(), &before) != 0) throwSystemError("cannot open", source);
  if (S_ISLNK(before.st_mode)) throw Refusal(source.string() + " is a symbolic link, not a folder");
  if (!S_ISDIR(before.st_mode)) throw Refusal(source.string() + " is not a folder");
  const FileDescriptor sourceFolder(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (sourceFolder.get() < 0) throwSystemError("cannot open", source);
  struct stat attributes {};
  if (::fstat(sourceFolder.get(), &attributes) != 0) throwSystemError("cannot examine", source);

  // mkdir never follows a link at DST, dangling or not: an existing item stays as it is.
  if (::mkdir(copy.c_str(), S_IRWXU) != 0) throwSystemError("cannot create", copy);
  // From here on the copy is known by its descriptor: where others may write DST's
  // folder, something else may be put under its name at any moment, and only the
  // folder made here may be filled or removed. It is fresh: private, empty, ours.
  const std::filesystem::path absolute = fs::absolute(copy);
  auto made = Platform::HeldFolder::open(absolute.parent_path(), absolute.filename().string());
  const FileDescriptor copyFolder(made ? ::openat(made->descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
  if (copyFolder.get() < 0 || made->status().st_uid != ::geteuid() || (made->status().st_mode & 07777) != S_IRWXU ||
      !Platform::listFolder(copyFolder.get(), copy).empty()) {
    // Something else took its place: at most an empty folder goes by the name.
    ::rmdir(copy.c_str());
    throw Refusal(copy.string() + " was replaced while it was being made");
  }
  try {
    Copier copier;
    copier.fill(sourceFolder.get(), copyFolder.get(), source, copy);
    Copier::finish(copyFolder.get(), attributes, copy);
  } catch (const std::exception& failure) {
    try {
      made->remove();
    } catch (const std::exception& cleanup) {
      throw Refusal(std::string(failure.what()) + "; then " + cleanup.what());
    }
    throw;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: ditto SRC DST\n";
    return 1;
  }
  // Every mode is set explicitly; the private modes of items being filled must hold.
  ::umask(0);
  try {
    copyTree(argv[1], argv[2]);
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "ditto: " << error.what() << '\n';
  }
  return 1;
}
