#include "install/patch_apply.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <zstd.h>

#include "install/patch_difference.h"
#include "install/zstd_context.h"
#include "platform/content_copier.h"
#include "platform/descriptors.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/identity.h"
#include "platform/items.h"
#include "platform/mapping.h"
#include "platform/messages.h"
#include "platform/system_error.h"
#include "text/quote.h"

namespace Kavex::InstallerCore {
namespace {

// The folders of paths below one root, opened one at a time without following a
// link. The folders of the last path stay open, so that the next entry, which mostly
// shares them, opens only what differs: a walk in the seal's order opens each folder
// about once, however deep.
class FolderCursor {
 public:
  FolderCursor(int root, std::filesystem::path shown) : root_(root), shown_(std::move(shown)) {}

  // The open folder that holds `path`, and the last component of `path`.
  std::pair<int, std::string> parentOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    std::vector<std::string_view> names;
    for (std::size_t start = 0; start < folder.size();) {
      const std::size_t end = std::min(folder.find('/', start), folder.size());
      names.push_back(folder.substr(start, end - start));
      start = end + 1;
    }
    std::size_t kept = 0;
    while (kept < names.size() && kept < levels_.size() && levels_[kept].name == names[kept]) ++kept;
    levels_.resize(kept);
    for (std::size_t i = kept; i < names.size(); ++i) {
      std::error_code error;
      Platform::FileDescriptor next =
          Platform::openFolderAt(levels_.empty() ? root_ : levels_.back().fd.get(), std::string(names[i]), error);
      if (next.get() < 0) {
        Platform::throwSystemError(Platform::translated("cannot open"),
                                   shown_ / folder.substr(0, static_cast<std::size_t>(names[i].end() - folder.begin())),
                                   error);
      }
      levels_.push_back({std::string(names[i]), std::move(next)});
    }
    return {levels_.empty() ? root_ : levels_.back().fd.get(),
            std::string(slash == std::string_view::npos ? path : path.substr(slash + 1))};
  }

 private:
  struct Level {
    std::string name;
    Platform::FileDescriptor fd;
  };
  int root_;
  std::filesystem::path shown_;
  std::vector<Level> levels_;
};

// The base file an entry names, open, with its size.
struct BaseFile {
  Platform::FileDescriptor fd;
  std::size_t size = 0;
  std::filesystem::path shown;
};

BaseFile openBase(FolderCursor& cursor, const std::filesystem::path& base, const PatchEntry& entry) {
  BaseFile file;
  file.shown = base / entry.basePath;
  const auto [folder, name] = cursor.parentOf(entry.basePath);
  file.fd = Platform::openForReadingAt(folder, name, file.shown);
  const struct stat status = Platform::statusOf(file.fd.get(), file.shown);
  const std::string named = "entry " + Text::quote(entry.path) + " names the base file " + Text::quote(entry.basePath);
  if (!S_ISREG(status.st_mode)) throw PatchError(named + ", which is not a regular file");
  // A file that another user could write could change, or be cut short under its
  // mapping, while it is read.
  if (status.st_uid != Platform::effectiveUser() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw PatchError(named + ", which someone else may write");
  }
  file.size = static_cast<std::size_t>(status.st_size);
  return file;
}

// zstd's largest window on a 64-bit system: a patched file may refer to any byte of
// its base, as the publisher's encoder allows.
constexpr int kLargestWindowLog = 31;

// Refuses an entry's data unless it is one zstd frame that declares the entry's size:
// checked before the output is made, so that a frame that would grow past it never
// takes a byte of disk.
void checkFrame(const PatchEntry& entry) {
  const std::string named = "entry " + Text::quote(entry.path);
  const std::size_t frame = ZSTD_findFrameCompressedSize(entry.data.data(), entry.data.size());
  if (ZSTD_isError(frame) || frame != entry.data.size()) throw PatchError(named + " does not hold one zstd frame");
  if (ZSTD_getFrameContentSize(entry.data.data(), entry.data.size()) != entry.size) {
    throw PatchError(named + " holds a frame that does not declare its size of " + std::to_string(entry.size) +
                     " bytes");
  }
}

// Decodes the entry's frame into `output`, with `prefix` (maybe empty) as the history
// the frame refers to. Decoding in one call lets the output itself be the window: no
// buffer of the window's size is made, and nothing is written past the output.
void decode(ZSTD_DCtx* decoder, const PatchEntry& entry, std::span<const std::uint8_t> prefix,
            std::span<std::uint8_t> output) {
  const std::string named = "entry " + Text::quote(entry.path);
  ZSTD_DCtx_reset(decoder, ZSTD_reset_session_and_parameters);
  ZSTD_DCtx_setParameter(decoder, ZSTD_d_windowLogMax, kLargestWindowLog);
  if (!prefix.empty()) ZSTD_DCtx_refPrefix(decoder, prefix.data(), prefix.size());
  const std::size_t written =
      ZSTD_decompressDCtx(decoder, output.data(), output.size(), entry.data.data(), entry.data.size());
  if (ZSTD_isError(written)) throw PatchError(named + " does not decode: " + ZSTD_getErrorName(written));
  if (written != output.size()) throw PatchError(named + " decodes to " + std::to_string(written) + " bytes");
}

// An item's times as an image gives them: both the publisher's modification time.
struct stat timesOf(std::uint32_t seconds) {
  struct stat times {};
  times.st_mtim.tv_sec = static_cast<time_t>(seconds);
  times.st_atim = times.st_mtim;
  return times;
}

// Removes the bundle being made unless it is complete.
class RemoveTreeOnFailure {
 public:
  explicit RemoveTreeOnFailure(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ~RemoveTreeOnFailure() {
    if (folder_.empty()) return;
    try {
      Platform::removeTree(folder_);
    } catch (const std::exception&) {
      // What cannot be removed stays in the run's working folder, which goes with it.
    }
  }
  RemoveTreeOnFailure(const RemoveTreeOnFailure&) = delete;
  RemoveTreeOnFailure& operator=(const RemoveTreeOnFailure&) = delete;
  void release() noexcept { folder_.clear(); }

 private:
  std::filesystem::path folder_;
};

}  // namespace

void applyPatch(const Patch& patch, int baseFolder, const std::filesystem::path& base,
                const std::filesystem::path& destination, std::uint64_t room) {
  FolderCursor baseCursor(baseFolder, base);
  // Every byte the bundle will hold is known before one is written: the new files'
  // sizes, and those of the base files taken whole.
  std::uint64_t total = newBytes(patch);
  for (const PatchEntry& entry : patch.entries) {
    if (entry.kind == PatchEntryKind::same) total += openBase(baseCursor, base, entry).size;
    if (total > std::min(room, maximumPatchedBytes)) {
      throw PatchError("the patch makes more than the " + std::to_string(std::min(room, maximumPatchedBytes)) +
                       " bytes there is room for");
    }
  }

  std::error_code error;
  Platform::makeFolder(destination, 0700);
  RemoveTreeOnFailure made(destination);
  const Platform::FileDescriptor newFolder = Platform::openFolder(destination, error);
  if (newFolder.get() < 0) Platform::throwSystemError(Platform::translated("cannot open"), destination, error);
  FolderCursor newCursor(newFolder.get(), destination);
  const ZstdDecoder decoder = newZstdDecoder();
  Platform::ContentCopier copier;
  for (const PatchEntry& entry : patch.entries) {
    const auto [folder, name] = newCursor.parentOf(entry.path);
    const std::filesystem::path shown = destination / entry.path;
    switch (entry.kind) {
      case PatchEntryKind::folder:
        Platform::makeFolderAt(folder, name, 0700, shown);
        break;
      case PatchEntryKind::link:
        Platform::makeLinkAt(folder, name, entry.target, shown);
        Platform::copyTimesAt(folder, name, timesOf(entry.modified), shown);
        break;
      case PatchEntryKind::same: {
        BaseFile from = openBase(baseCursor, base, entry);
        copier.copy(std::move(from.fd), Platform::createFileAt(folder, name, 0600, shown), from.shown, shown,
                    [mode = entry.mode, modified = entry.modified, shown](int copy) {
                      Platform::setMode(copy, mode, shown);
                      Platform::copyTimes(copy, timesOf(modified), shown);
                    });
        break;
      }
      case PatchEntryKind::patched:
      case PatchEntryKind::added: {
        const bool difference = entry.method == PatchMethod::difference;
        const std::string named = "entry " + Text::quote(entry.path);
        if (difference) {
          checkDifference(entry.data, entry.size, named);
        } else {
          checkFrame(entry);
        }
        std::optional<BaseFile> from;
        std::optional<Platform::MappedFile> prefix;
        if (entry.kind == PatchEntryKind::patched) {
          from = openBase(baseCursor, base, entry);
          prefix.emplace(from->fd.get(), from->size, from->shown);
        }
        const Platform::FileDescriptor file = Platform::createFileAt(folder, name, 0600, shown);
        {
          Platform::MappedOutput output(file.get(), static_cast<std::size_t>(entry.size), shown);
          if (difference) {
            applyDifference(entry.data, prefix->bytes(), output.bytes(), named);
          } else {
            decode(decoder.get(), entry, prefix ? prefix->bytes() : std::span<const std::uint8_t>(), output.bytes());
          }
        }
        Platform::setMode(file.get(), entry.mode, shown);
        Platform::copyTimes(file.get(), timesOf(entry.modified), shown);
        break;
      }
    }
  }
  copier.finishAll();
  // Deepest first: a folder's own mode may forbid writing in it, and what is made in a
  // folder changes its time.
  for (auto entry = patch.entries.rbegin(); entry != patch.entries.rend(); ++entry) {
    if (entry->kind != PatchEntryKind::folder) continue;
    const auto [folder, name] = newCursor.parentOf(entry->path);
    const std::filesystem::path shown = destination / entry->path;
    const Platform::FileDescriptor opened = Platform::openFolderAt(folder, name, error);
    if (opened.get() < 0) Platform::throwSystemError(Platform::translated("cannot open"), shown, error);
    Platform::setMode(opened.get(), entry->mode, shown);
    Platform::copyTimes(opened.get(), timesOf(entry->modified), shown);
  }
  Platform::setMode(newFolder.get(), patch.bundleMode, destination);
  Platform::copyTimes(newFolder.get(), timesOf(patch.bundleModified), destination);
  made.release();
}

void applyPatch(const Patch& patch, const std::filesystem::path& base, const std::filesystem::path& destination) {
  std::error_code error;
  const Platform::FileDescriptor baseFolder = Platform::openFolder(base, error);
  if (baseFolder.get() < 0) Platform::throwSystemError(Platform::translated("cannot open"), base, error);
  applyPatch(patch, baseFolder.get(), base, destination);
}

}  // namespace Kavex::InstallerCore
