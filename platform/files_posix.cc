/*
 * Opens, reads, creates and replaces files, and reads and makes symbolic links and copies
 * timestamps, each relative to a folder descriptor where one is given. Every failing system call
 * ends in throwSystemError with translated words and the path the caller gives for messages.
 * replaceFile writes a TemporaryFile next to its target and renames it over the target. createFile
 * makes a new file only where nothing exists and leaves RemoveOnFailure to unlink it if a later
 * step throws.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/descriptors.h"
#include "platform/files.h"
#include "platform/items.h"
#include "platform/messages.h"
#include "platform/moves.h"
#include "platform/system_error.h"

namespace Kavex::Platform {

OpenedFile openForReading(const std::filesystem::path& file, bool refuseLink, const std::string& openWords,
                          const std::string& examineWords) {
  OpenedFile opened;
  // O_NONBLOCK keeps an open of a FIFO from waiting for a writer. With refuseLink set, O_NOFOLLOW
  // makes a final symbolic link fail instead of being followed.
  opened.fd.reset(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (refuseLink ? O_NOFOLLOW : 0)));
  if (opened.fd.get() < 0) throwSystemError(openWords, file);
  opened.status = statusOf(opened.fd.get(), file, examineWords);
  return opened;
}

FileDescriptor openForReadingAt(int folder, const std::string& name, const std::filesystem::path& shown) {
  FileDescriptor fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) throwSystemError(translated("cannot open"), shown);
  return fd;
}

std::string readRegularFile(const std::filesystem::path& file, std::size_t limit) {
  const OpenedFile opened = openForReading(file, false, translated("cannot read"), translated("cannot read"));
  // A folder and other non-regular items are refused before any read, with EISDIR and EINVAL
  // respectively.
  if (S_ISDIR(opened.status.st_mode)) throwSystemError(translated("cannot read"), file, EISDIR);
  if (!S_ISREG(opened.status.st_mode)) throwSystemError(translated("cannot read (not a regular file)"), file, EINVAL);
  return readAtMost(opened.fd.get(), limit, file);
}

void replaceFile(const std::filesystem::path& file, std::string_view content, mode_t mode) {
  // The temporary sits in the target's own folder, so the rename stays within one file system and
  // replaces the target in one step.
  TemporaryFile temporary(file);
  setMode(temporary.fd(), mode, temporary.path());
  writeAll(temporary.fd(), content, temporary.path());
  flush(temporary.fd(), temporary.path());
  renameOver(temporary.path(), file);
  // keep is called only after the rename succeeds; if any earlier step throws, the destructor
  // unlinks the temporary and the target is left untouched.
  temporary.keep();
}

void createFile(const std::filesystem::path& file, std::string_view content, mode_t mode) {
  const FileDescriptor fd = createFileAt(currentFolder, file, mode, file);
  // This guard is armed only after the O_EXCL create succeeded, so a failed create never unlinks a
  // file that was already there.
  RemoveOnFailure created(file);
  // The umask may have taken bits away; the mode asked for is the mode given.
  setMode(fd.get(), mode, file);
  writeAll(fd.get(), content, file);
  flush(fd.get(), file);
  created.release();
}

FileDescriptor createFileAt(int folder, const std::string& name, mode_t mode, const std::filesystem::path& shown) {
  // O_EXCL with O_CREAT fails if anything already exists under the name, a link included, so an
  // existing item is never opened or truncated.
  FileDescriptor fd(::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) throwSystemError(translated("cannot create"), shown);
  return fd;
}

TemporaryFile::TemporaryFile(const std::filesystem::path& beside) {
  const std::filesystem::path folder = std::filesystem::absolute(beside).parent_path();
  // For example, /a/b/config.txt gives the pattern /a/b/.config.txt.XXXXXX.
  std::string name = ".";
  name += beside.filename().string();
  name += ".XXXXXX";
  std::string pattern = (folder / name).string();
  fd_.reset(::mkostemp(pattern.data(), O_CLOEXEC));
  if (fd_.get() < 0) throwSystemError(translated("cannot create a temporary file in"), folder);
  // mkostemp replaces the X characters in the buffer itself, so the name that was actually made is
  // read back from pattern.
  path_ = pattern;
}

TemporaryFile::~TemporaryFile() {
  // The descriptor is closed before the unlink.
  fd_.reset();
  if (!kept_) ::unlink(path_.c_str());
}

RemoveOnFailure::~RemoveOnFailure() {
  if (!file_.empty()) ::unlink(file_.c_str());
}

std::string readLinkAt(int folder, const std::string& name, const std::filesystem::path& shown) {
  // Grows until the whole text fits: a full buffer may mean a cut one.
  std::vector<char> text(256);
  for (;;) {
    const ssize_t length = ::readlinkat(folder, name.c_str(), text.data(), text.size());
    if (length < 0) throwSystemError(translated("cannot read the link"), shown);
    if (static_cast<std::size_t>(length) < text.size())
      return std::string(text.data(), static_cast<std::size_t>(length));
    // Doubling from 256 stops at 1 MiB: a buffer of that size that still fills completely is
    // reported as ENAMETOOLONG.
    if (text.size() >= (1u << 20)) throwSystemError(translated("cannot read the link"), shown, ENAMETOOLONG);
    text.resize(text.size() * 2);
  }
}

void makeLinkAt(int folder, const std::string& name, const std::string& target, const std::filesystem::path& shown) {
  if (::symlinkat(target.c_str(), folder, name.c_str()) != 0) throwSystemError(translated("cannot create"), shown);
}

void copyTimes(int fd, const struct stat& from, const std::filesystem::path& shown) {
  // futimens takes the access time first and the modification time second.
  const timespec times[2] = {from.st_atim, from.st_mtim};
  if (::futimens(fd, times) != 0) throwSystemError(translated("cannot set the times of"), shown);
}

void copyTimesAt(int folder, const std::string& name, const struct stat& from, const std::filesystem::path& shown) {
  const timespec times[2] = {from.st_atim, from.st_mtim};
  // AT_SYMLINK_NOFOLLOW sets the times of a link itself, not of its target.
  if (::utimensat(folder, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throwSystemError(translated("cannot set the times of"), shown);
  }
}

}  // namespace Kavex::Platform
