// The items of a bundle in the order of the seal, for sealing and checking it: one
// folder's names held per level of the tree, so that memory stays flat however many
// files the bundle holds, and file digests taken on worker threads.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/descriptors.h"

namespace Kavex::Tools {

// The parts of a relative path between its "/": "a//b" gives "a", "", "b".
std::vector<std::string_view> pathComponents(std::string_view path);

enum class ItemKind { directory, file, symlink };

struct BundleItem {
  std::string path;  // relative to the bundle folder
  ItemKind kind = ItemKind::file;
  std::uint32_t mode = 0;  // st_mode & 07777; 0 for a link
  std::string target;      // a link's text
  struct stat status {};
};

// Walks the bundle in the byte order of the items' paths, never following a link,
// and leaves out the seal's own folder. Refuses (SealFailure) what no seal may hold:
// a name that is not UTF-8, a device, FIFO or socket, a link that is absolute, empty,
// not UTF-8 text or leads out of the bundle or nowhere, folders nested deeper than
// maximumFolderDepth, and an item that changes while it is walked; throws
// std::system_error when an item cannot be read.
class BundleWalk {
 public:
  // `bundleFolder` is an open descriptor of the bundle folder, `canonicalBundle` its
  // path with every link resolved.
  BundleWalk(const std::filesystem::path& bundle, int bundleFolder, std::filesystem::path canonicalBundle);
  ~BundleWalk();
  BundleWalk(const BundleWalk&) = delete;
  BundleWalk& operator=(const BundleWalk&) = delete;

  // The next item, or nothing after the last.
  std::optional<BundleItem> next();

  // The file `item`, the last one next() gave, opened for reading; refused when it is
  // no longer the item walked.
  Platform::FileDescriptor openFile(const BundleItem& item) const;

 private:
  struct Level;
  std::filesystem::path bundle_;
  std::filesystem::path canonical_;
  std::vector<std::unique_ptr<Level>> levels_;
};

// SHA-256 digests of files on worker threads, taken back in the order the files were
// given: the order of the seal.
class DigestQueue {
 public:
  DigestQueue();
  // Stops the workers; what is still queued is dropped.
  ~DigestQueue();
  DigestQueue(const DigestQueue&) = delete;
  DigestQueue& operator=(const DigestQueue&) = delete;

  // Queues the digest of the open file `fd`; `shown` names it in a read error.
  void add(Platform::FileDescriptor fd, std::filesystem::path shown);
  // How many digests have not been taken yet.
  std::size_t waiting() const noexcept { return jobs_.size(); }
  // True when as many digests wait as the workers are meant to hold: take one first.
  bool full() const noexcept;
  // The digest of the oldest file not taken yet, once it is done (64 lower-case
  // hexadecimal digits). Throws the std::system_error its reading gave.
  std::string takeOldest();

 private:
  struct Job;
  void work();

  std::deque<std::shared_ptr<Job>> jobs_;  // every job not taken, oldest first
  std::deque<std::shared_ptr<Job>> todo_;  // those no worker has started
  bool stopping_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> workers_;
};

}  // namespace Kavex::Tools
