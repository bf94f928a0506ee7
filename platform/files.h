// Files: opening one for reading, reading a whole one, writing one so that nobody sees
// half of it, and the links and times that a copy of a tree makes.
//
// - Nothing here follows a symbolic link where it says it does not, and nothing is
//   created over an existing item.
// - Each throws std::system_error "<words> <shown>" with the system's own text; what
//   a failed writer created is removed, as each says.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "platform/descriptors.h"
#include "platform/messages.h"

namespace Kavex::Platform {

// An open file and what the system said of it once it was open.
struct OpenedFile {
  FileDescriptor fd;
  struct stat status {};
};

// Opens `file` for reading, close-on-exec and without waiting (a FIFO put in its place
// opens at once instead of waiting for a writer that never comes), and examines what
// was opened; a final symbolic link is followed unless `refuseLink` (then the open
// fails with ELOOP). The caller judges the kind. Throws "<openWords>" when it cannot
// be opened, "<examineWords>" when it cannot be examined.
OpenedFile openForReading(const std::filesystem::path& file, bool refuseLink,
                          const std::string& openWords = translated("cannot open"),
                          const std::string& examineWords = translated("cannot examine"));

// Opens the item `name` in the open folder `folder` for reading, never through a link
// and without waiting: "cannot open".
FileDescriptor openForReadingAt(int folder, const std::string& name, const std::filesystem::path& shown);

// The first `limit` bytes of the regular file `file` (all of a shorter one), read
// through one descriptor: a caller that refuses a longer file asks for one byte more
// than it takes. Throws "cannot read" when it cannot be opened, examined or read, with
// EISDIR for a folder, and "cannot read (not a regular file)" with EINVAL for any
// other kind.
std::string readRegularFile(const std::filesystem::path& file, std::size_t limit);

// Writes `content` to a temporary file beside `file`, gives it exactly `mode`, flushes
// it to disk and renames it over `file`, replacing an older one. Readers see either
// the old file or the whole new one. On any failure the temporary file is removed and
// `file` is left as it was.
void replaceFile(const std::filesystem::path& file, std::string_view content, mode_t mode);

// Creates `file`, which must not exist (not even as a symbolic link), with exactly
// `mode` and writes `content`, flushed to disk. EEXIST when it exists; a file created
// before a later failure is removed.
void createFile(const std::filesystem::path& file, std::string_view content, mode_t mode);

// Makes the new empty file `name` in the open folder `folder` with `mode` (less the
// creation mask), open for reading and writing (so that it can be mapped), never
// over an existing item or through a link: "cannot create".
FileDescriptor createFileAt(int folder, const std::string& name, mode_t mode, const std::filesystem::path& shown);

// A new empty file ".NAME.XXXXXX" (mode 0600, close-on-exec) in the folder of
// `beside`, with an absolute path, so that no tool reads it as an option. Removed
// when this goes, unless kept (once it has been moved into place).
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::filesystem::path& beside);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int fd() const noexcept { return fd_.get(); }
  const std::filesystem::path& path() const noexcept { return path_; }
  void keep() noexcept { kept_ = true; }

 private:
  std::filesystem::path path_;
  FileDescriptor fd_;
  bool kept_ = false;
};

// Removes the file it names when it goes, unless released first: what a failed
// writer leaves behind.
class RemoveOnFailure {
 public:
  explicit RemoveOnFailure(std::filesystem::path file) : file_(std::move(file)) {}
  ~RemoveOnFailure();
  RemoveOnFailure(const RemoveOnFailure&) = delete;
  RemoveOnFailure& operator=(const RemoveOnFailure&) = delete;
  void release() noexcept { file_.clear(); }

 private:
  std::filesystem::path file_;
};

// The target text of the symbolic link `name` in `folder`: "cannot read the link".
std::string readLinkAt(int folder, const std::string& name, const std::filesystem::path& shown);

// Makes the symbolic link `name` in `folder` with the target text `target`: "cannot
// create".
void makeLinkAt(int folder, const std::string& name, const std::string& target, const std::filesystem::path& shown);

// Gives the open item `fd` the access and modification times of `from`: "cannot set
// the times of".
void copyTimes(int fd, const struct stat& from, const std::filesystem::path& shown);

// The same for the item `name` in `folder` itself, a link not followed.
void copyTimesAt(int folder, const std::string& name, const struct stat& from, const std::filesystem::path& shown);

}  // namespace Kavex::Platform
