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
#include <sys/stat.h>
#include <sys/types.h>

#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/content_copier.h"
#include "platform/descriptors.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/identity.h"
#include "platform/items.h"
#include "platform/messages.h"
#include "platform/system_error.h"
#include "tools/refusal.h"

namespace Kavex {

namespace {

namespace fs = std::filesystem;
using Platform::FileDescriptor;
using Platform::throwSystemError;

using Tools::Refusal;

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
  // Fills the empty folder `copy` with copies of what `source` holds. File data may
  // still be on its way when this returns: finishAll() waits for it.
  void fill(int source, int copy, const fs::path& sourcePath, const fs::path& copyPath) {
    for (const auto& entry : Platform::listFolder(source, sourcePath)) {
      const fs::path sourceItem = sourcePath / entry.name;
      const fs::path copyItem = copyPath / entry.name;
      unsigned char type = entry.type;
      if (type == DT_UNKNOWN) {
        std::error_code error;
        const auto attributes = Platform::itemStatusAt(source, entry.name, error);
        if (!attributes) throwSystemError("cannot examine", sourceItem, error);
        type = typeOf(attributes->st_mode);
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

  void finishAll() { contents_.finishAll(); }

  // Gives the open copy `copy` the permission bits and times of its original: a
  // folder's once it is filled, since a read-only original must still be filled and
  // each new entry changes the folder's modification time; a file's after its data,
  // since a write would clear set-user-ID and set-group-ID bits.
  static void finish(int copy, const struct stat& original, const fs::path& copyPath) {
    Platform::setMode(copy, original.st_mode & 07777, copyPath);
    Platform::copyTimes(copy, original, copyPath);
  }

 private:
  void copyFolder(int sourceParent, int copyParent, const std::string& name, const fs::path& sourcePath,
                  const fs::path& copyPath) {
    std::error_code error;
    const FileDescriptor source = Platform::openFolderAt(sourceParent, name, error);
    if (source.get() < 0) throwSystemError("cannot open", sourcePath, error);
    const struct stat attributes = Platform::statusOf(source.get(), sourcePath);
    Platform::makeFolderAt(copyParent, name, S_IRWXU, copyPath);
    const FileDescriptor copy = Platform::openFolderAt(copyParent, name, error);
    if (copy.get() < 0) throwSystemError("cannot open", copyPath, error);
    fill(source.get(), copy.get(), sourcePath, copyPath);
    finish(copy.get(), attributes, copyPath);
  }

  void copyFile(int sourceParent, int copyParent, const std::string& name, const fs::path& sourcePath,
                const fs::path& copyPath) {
    // Without waiting: should a FIFO have taken the file's place, opening it must not wait.
    FileDescriptor source = Platform::openForReadingAt(sourceParent, name, sourcePath);
    const struct stat attributes = Platform::statusOf(source.get(), sourcePath);
    if (!S_ISREG(attributes.st_mode)) refuseKind(sourcePath, typeOf(attributes.st_mode));
    FileDescriptor copy = Platform::createFileAt(copyParent, name, S_IRUSR | S_IWUSR, copyPath);
    contents_.copy(std::move(source), std::move(copy), sourcePath, copyPath,
                   [attributes, copyPath](int done) { finish(done, attributes, copyPath); });
  }

  static void copyLink(int sourceParent, int copyParent, const std::string& name, const fs::path& sourcePath,
                       const fs::path& copyPath) {
    std::error_code error;
    const auto attributes = Platform::itemStatusAt(sourceParent, name, error);
    if (!attributes) throwSystemError("cannot examine", sourcePath, error);
    if (!S_ISLNK(attributes->st_mode)) refuseKind(sourcePath, typeOf(attributes->st_mode));
    Platform::makeLinkAt(copyParent, name, Platform::readLinkAt(sourceParent, name, sourcePath), copyPath);
    Platform::copyTimesAt(copyParent, name, *attributes, copyPath);
  }

  Platform::ContentCopier contents_;
};

void copyTree(const fs::path& source, const fs::path& copy) {
  std::error_code error;
  const auto before = Platform::itemStatus(source, error);
  if (!before) throwSystemError("cannot open", source, error);
  if (S_ISLNK(before->st_mode)) throw Refusal(source.string() + " is a symbolic link, not a folder");
  if (!S_ISDIR(before->st_mode)) throw Refusal(source.string() + " is not a folder");
  const FileDescriptor sourceFolder = Platform::openFolderAt(Platform::currentFolder, source.string(), error);
  if (sourceFolder.get() < 0) throwSystemError("cannot open", source, error);
  const struct stat attributes = Platform::statusOf(sourceFolder.get(), source);

  // Never over an item at DST, a link (dangling or not) included: it stays as it is.
  Platform::makeFolderAt(Platform::currentFolder, copy.string(), S_IRWXU, copy);
  // From here on the copy is known by its descriptor: where others may write DST's
  // folder, something else may be put under its name at any moment, and only the
  // folder made here may be filled or removed. It is fresh: private, empty, ours.
  const std::filesystem::path absolute = fs::absolute(copy);
  auto made = Platform::HeldFolder::open(absolute.parent_path(), absolute.filename().string());
  FileDescriptor copyFolder;
  if (made) copyFolder = made->openInside();
  if (copyFolder.get() < 0 || made->status().st_uid != Platform::effectiveUser() ||
      (made->status().st_mode & 07777) != S_IRWXU || !Platform::listFolder(copyFolder.get(), copy).empty()) {
    // Something else took its place: at most an empty folder goes by the name.
    Platform::removeEmptyFolder(copy);
    throw Refusal(copy.string() + " was replaced while it was being made");
  }
  try {
    // Gone, its writing thread stopped, before anything is removed.
    Copier copier;
    copier.fill(sourceFolder.get(), copyFolder.get(), source, copy);
    copier.finishAll();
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

}  // namespace Kavex

int main(int argc, char** argv) {
  using namespace Kavex;
  if (argc != 3) {
    std::cerr << "usage: ditto SRC DST\n";
    return 1;
  }
  // Every mode is set explicitly; the private modes of items being filled must hold.
  Platform::setCreationMask(0);
  try {
    copyTree(argv[1], argv[2]);
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "ditto: " << error.what() << '\n';
  }
  return 1;
}
