// Renames and flushes: the steps of a crash-safe replacement. Moves that never
// replace, an atomic exchange, and the flushes that put a rename on disk.
//
// - Each throws std::system_error with the system's own text, the operation and the
//   path(s); none is ever reworded.
// - A move or exchange that fails has changed nothing.
#pragma once

#include <filesystem>
#include <system_error>

namespace Kavex::Platform {

class HeldFolder;

// Renames `from` to `to`, replacing an item at `to` in one step: "cannot replace <to>".
void renameOver(const std::filesystem::path& from, const std::filesystem::path& to);

// True when `error` says that the file system cannot do the kind of move asked for
// (NFS, some FUSE file systems) rather than that the move itself failed.
bool refusesRenameFlags(const std::error_code& error) noexcept;

// Swaps the items at `first` and `second` in one step: a crash leaves either both as
// they were or both swapped. Both must exist. An error whose code refusesRenameFlags()
// accepts means that this file system cannot exchange.
void exchange(const std::filesystem::path& first, const std::filesystem::path& second);

// Moves `from` to `to`, never replacing an item at `to` (EEXIST then); where the file
// system cannot, moveWithoutReplacingByHand.
void moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// The substitute for file systems that cannot: a folder moves by rename after
// checking that nothing is at `to` (a narrow race remains, which the install lock
// covers); anything else by link then unlink, which fails with EEXIST on its own.
void moveWithoutReplacingByHand(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes the folder `folder` itself, so that renames in it are on disk: "cannot
// flush".
void syncFolder(const std::filesystem::path& folder);

// Flushes the whole file system that holds `path` to its device: "cannot flush the
// file system of".
void syncFileSystem(const std::filesystem::path& path);

// The operations above as one object: the seam where a caller (the swap of an
// update) lets tests make one fail or stop the process. The operations of system()
// are the functions above.
class FileOperations {
 public:
  virtual ~FileOperations() = default;
  // Swaps two existing items in one step; an error whose code
  // refusesRenameFlags() accepts means this file system cannot.
  virtual void exchange(const std::filesystem::path& first, const std::filesystem::path& second);
  // Moves without ever replacing an item at `to`.
  virtual void move(const std::filesystem::path& from, const std::filesystem::path& to);
  // Removes an item and everything in it (removeTree).
  virtual void remove(const std::filesystem::path& path);
  // Removes a folder examined before, through its handle (HeldFolder::remove);
  // `shown` is its path.
  virtual void removeFolder(HeldFolder& folder, const std::filesystem::path& shown);
  // Flushes the file system that holds `path`.
  virtual void syncFileSystem(const std::filesystem::path& path);
  // Flushes the entries of `folder`.
  virtual void syncFolder(const std::filesystem::path& folder);

  // The operations of the platform.
  static FileOperations& system();
};

}  // namespace Kavex::Platform
