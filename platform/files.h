// Whole files and single items: reading one through one descriptor, writing one so
// that nobody sees half of it, and looking at an item without following a link.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/descriptors.h"

namespace Platform {

// An open file and what fstat said of it once it was open.
struct OpenedFile {
  FileDescriptor fd;
  struct stat status {};
};

// Opens `file` for reading, close-on-exec and without waiting (O_NONBLOCK: a FIFO put
// in its place opens at once instead of waiting for a writer that never comes), and
// examines what was opened; a final symbolic link is followed unless `refuseLink`
// (then the open fails with ELOOP). The caller judges the kind. Throws
// std::system_error "<openWords> <file>" when it cannot be opened, "<examineWords>
// <file>" when it cannot be examined.
OpenedFile openForReading(const std::filesystem::path& file, bool refuseLink, const std::string& openWords,
                          const std::string& examineWords);

// The first `limit` bytes of the regular file `file` (all of a shorter one), read
// through one descriptor: a caller that refuses a longer file asks for one byte more
// than it takes. Throws std::system_error "cannot read <file>" when it cannot be
// opened, examined or read, with EISDIR for a folder, and "cannot read (not a regular
// file) <file>" with EINVAL for any other kind.
std::string readRegularFile(const std::filesystem::path& file, std::size_t limit);

// Tells the system that `fd` will be read from start to end once (a hint; never fails).
void adviseSequential(int fd) noexcept;

// Flushes what was written to `fd` to its device; throws std::system_error("cannot
// flush <shown>").
void flush(int fd, const std::filesystem::path& shown);

// What lstat says of the item at `path`: a symbolic link is described, not followed.
// Nothing when it cannot be examined; the form with `error` sets it to why (and
// clears it on success).
std::optional<struct stat> itemStatus(const std::filesystem::path& path) noexcept;
std::optional<struct stat> itemStatus(const std::filesystem::path& path, std::error_code& error) noexcept;

// The same, a final symbolic link followed (stat).
std::optional<struct stat> followedStatus(const std::filesystem::path& path) noexcept;
std::optional<struct stat> followedStatus(const std::filesystem::path& path, std::error_code& error) noexcept;

// True when the current user may write the item at `path` (the system's access test
// with the real user's rights).
bool mayWrite(const std::filesystem::path& path) noexcept;

// `path` with every symbolic link, "." and ".." resolved; nothing, with `error` set to
// why, when that fails.
std::optional<std::filesystem::path> realPath(const std::filesystem::path& path, std::error_code& error);

// Writes `content` to a temporary file beside `file`, gives it exactly `mode`, flushes
// it to disk and renames it over `file`, replacing an older one. Readers see either
// the old file or the whole new one. On any failure the temporary file is removed,
// `file` is left as it was, and std::system_error is thrown with the system's text.
void replaceFile(const std::filesystem::path& file, std::string_view content, mode_t mode);

// Creates `file`, which must not exist (not even as a symbolic link), with exactly
// `mode` and writes `content`, flushed to disk. Throws std::system_error (EEXIST when
// it exists); a file created before a later failure is removed.
void createFile(const std::filesystem::path& file, std::string_view content, mode_t mode);

// Renames `from` to `to`, replacing an item at `to` in one step; throws
// std::system_error("cannot replace <to>").
void renameOver(const std::filesystem::path& from, const std::filesystem::path& to);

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

// A new folder "<prefix>XXXXXX" (mode 0700) in `parent`, removed with all it holds
// when this goes (what cannot be removed stays). Throws std::system_error("cannot
// create a temporary folder in <parent>").
class ScratchFolder {
 public:
  ScratchFolder(const std::filesystem::path& parent, std::string_view prefix);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// Removes the empty folder `folder`; an error is ignored (a folder that is not empty
// stays).
void removeEmptyFolder(const std::filesystem::path& folder) noexcept;

}  // namespace Platform
