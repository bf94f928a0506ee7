#include "tools/seal/bundle_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include "platform/descriptors.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/items.h"
#include "platform/system_error.h"
#include "text/quote.h"
#include "text/utf8.h"
#include "tools/seal/bundle_seal.h"
#include "trust/crypto.h"

namespace Kavex::Tools {

using Text::quote;

namespace {

namespace fs = std::filesystem;
using Platform::FileDescriptor;

[[noreturn]] void refuse(std::string reason) { throw SealFailure(std::move(reason)); }

bool isUTF8(std::string_view text) { return InstallerCore::utf16Length(text).has_value(); }

// A link must lead to an existing item inside the bundle, read as text and on disk:
// the installed copy is checked by its text alone wherever the disk is not consulted.
void checkLink(const fs::path& canonicalBundle, const std::string& path, const std::string& target) {
  if (target.empty()) refuse(quote(path) + " is a symbolic link with an empty target");
  if (target.front() == '/') refuse(quote(path) + " points to the absolute path " + quote(target));
  auto resolved = pathComponents(path);
  resolved.pop_back();
  for (const auto part : pathComponents(target)) {
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      resolved.push_back(part);
    } else if (resolved.empty()) {
      refuse(quote(path) + " points outside the bundle (" + quote(target) + ")");
    } else {
      resolved.pop_back();
    }
  }
  const fs::path link = canonicalBundle / path;
  std::error_code error;
  const auto real = Platform::realPath(link, error);
  if (!real) {
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) {
      refuse(quote(path) + " points to " + quote(target) + ", which does not exist");
    }
    if (error == std::errc::too_many_symbolic_link_levels) {
      refuse(quote(path) + " points to " + quote(target) + ", which leads into a loop of symbolic links");
    }
    Platform::throwSystemError("cannot resolve", link, error);
  }
  const std::string& realText = real->native();
  const std::string& base = canonicalBundle.native();
  const bool inside = realText == base || base == "/" ||
                      (realText.size() > base.size() && realText.starts_with(base) && realText[base.size()] == '/');
  if (!inside) {
    refuse(quote(path) + " points to " + quote(target) + ", which resolves outside the bundle to " + quote(realText));
  }
}

std::string_view describeOther(mode_t type) {
  return type == S_IFIFO    ? "a FIFO"
         : type == S_IFSOCK ? "a socket"
         : type == S_IFCHR  ? "a character device"
         : type == S_IFBLK  ? "a block device"
                            : "of an unknown kind";
}

}  // namespace

std::vector<std::string_view> pathComponents(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// One folder on the way down: its names, each once as itself and once more, a folder,
// for what it holds under "NAME/". Sorted together by those keys, the items come out
// in the byte order of their whole paths: "a", "a.txt", then "a/b".
struct BundleWalk::Level {
  struct Name {
    std::string name;
    bool listedAsFolder = false;
    struct stat seen {};
  };
  struct Step {
    std::string key;
    std::size_t name = 0;
    bool descend = false;
  };
  FileDescriptor folder;
  std::string path;  // relative to the bundle; "" for the bundle itself
  std::vector<Name> names;
  std::vector<Step> steps;
  std::size_t next = 0;

  Level(FileDescriptor fd, std::string folderPath, const fs::path& shown)
      : folder(std::move(fd)), path(std::move(folderPath)) {
    for (auto& entry : Platform::listFolder(folder.get(), shown)) {
      bool isFolder = entry.type == DT_DIR;
      if (entry.type == DT_UNKNOWN) {
        std::error_code error;
        const auto status = Platform::itemStatusAt(folder.get(), entry.name, error);
        if (!status) Platform::throwSystemError("cannot examine", shown / entry.name, error);
        isFolder = S_ISDIR(status->st_mode);
      }
      names.push_back({std::move(entry.name), isFolder, {}});
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      steps.push_back({names[i].name, i, false});
      if (names[i].listedAsFolder) steps.push_back({names[i].name + "/", i, true});
    }
    std::sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.key < b.key; });
  }
};

BundleWalk::BundleWalk(const fs::path& bundle, int bundleFolder, fs::path canonicalBundle)
    : bundle_(bundle), canonical_(std::move(canonicalBundle)) {
  levels_.push_back(std::make_unique<Level>(Platform::duplicate(bundleFolder, bundle), "", bundle));
}

BundleWalk::~BundleWalk() = default;

std::optional<BundleItem> BundleWalk::next() {
  while (!levels_.empty()) {
    Level& level = *levels_.back();
    if (level.next == level.steps.size()) {
      levels_.pop_back();
      continue;
    }
    const Level::Step step = level.steps[level.next++];
    Level::Name& named = level.names[step.name];
    BundleItem item;
    item.path = level.path.empty() ? named.name : level.path + "/" + named.name;
    const fs::path full = bundle_ / item.path;
    if (item.path == sealFolder) continue;
    if (step.descend) {
      std::error_code error;
      FileDescriptor child = Platform::openFolderAt(level.folder.get(), named.name, error);
      if (child.get() < 0) Platform::throwSystemError("cannot open", full, error);
      if (!Platform::sameItem(Platform::statusOf(child.get(), full), named.seen)) {
        refuse(quote(item.path) + " changed while it was being checked");
      }
      levels_.push_back(std::make_unique<Level>(std::move(child), item.path, full));
      continue;
    }
    if (!isUTF8(named.name)) refuse(quote(item.path) + " is not a UTF-8 name");
    std::error_code error;
    const auto status = Platform::itemStatusAt(level.folder.get(), named.name, error);
    if (!status) Platform::throwSystemError("cannot examine", full, error);
    item.status = *status;
    const mode_t type = item.status.st_mode & S_IFMT;
    // What the listing said must still hold: a folder is descended into only when it
    // was listed as one.
    if ((type == S_IFDIR) != named.listedAsFolder) refuse(quote(item.path) + " changed while it was being checked");
    if (type == S_IFDIR) {
      if (levels_.size() >= maximumFolderDepth) {
        refuse(quote(item.path) + " lies more than " + std::to_string(maximumFolderDepth) + " folders deep");
      }
      item.kind = ItemKind::directory;
      item.mode = item.status.st_mode & 07777;
      named.seen = item.status;
    } else if (type == S_IFREG) {
      item.kind = ItemKind::file;
      item.mode = item.status.st_mode & 07777;
    } else if (type == S_IFLNK) {
      item.kind = ItemKind::symlink;
      item.target = Platform::readLinkAt(level.folder.get(), named.name, full);
      if (!isUTF8(item.target)) refuse(quote(item.path) + " points to " + quote(item.target) + ", not UTF-8 text");
      checkLink(canonical_, item.path, item.target);
    } else {
      refuse(quote(item.path) + " is " + std::string(describeOther(type)) +
             "; a bundle holds only folders, regular files and symbolic links");
    }
    return item;
  }
  return std::nullopt;
}

FileDescriptor BundleWalk::openFile(const BundleItem& item) const {
  const fs::path full = bundle_ / item.path;
  const std::size_t slash = item.path.rfind('/');
  const std::string name = slash == std::string::npos ? item.path : item.path.substr(slash + 1);
  FileDescriptor fd = Platform::openForReadingAt(levels_.back()->folder.get(), name, full);
  const struct stat opened = Platform::statusOf(fd.get(), full);
  if (!S_ISREG(opened.st_mode) || !Platform::sameItem(item.status, opened)) {
    refuse(quote(item.path) + " changed while it was being checked");
  }
  return fd;
}

struct DigestQueue::Job {
  FileDescriptor fd;
  fs::path shown;
  std::string digest;
  std::exception_ptr failure;
  bool done = false;
};

namespace {
// One worker per core, at most four: hashing is CPU work, and reading from a
// file system in user space waits for its daemon.
unsigned workerCount() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }
// Read per call: fewer round trips to a file system in user space than 64 KiB.
constexpr std::size_t kReadSize = 256 * 1024;
}  // namespace

DigestQueue::DigestQueue() {
  for (unsigned i = 0; i < workerCount(); ++i) workers_.emplace_back([this] { work(); });
}

DigestQueue::~DigestQueue() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& worker : workers_) worker.join();
}

bool DigestQueue::full() const noexcept { return jobs_.size() >= 4 * workers_.size(); }

void DigestQueue::add(FileDescriptor fd, fs::path shown) {
  auto job = std::make_shared<Job>();
  job->fd = std::move(fd);
  job->shown = std::move(shown);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(job);
    todo_.push_back(std::move(job));
  }
  changed_.notify_all();
}

std::string DigestQueue::takeOldest() {
  std::shared_ptr<Job> job;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return jobs_.front()->done; });
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
  if (job->failure) std::rethrow_exception(job->failure);
  return std::move(job->digest);
}

void DigestQueue::work() {
  std::vector<char> buffer(kReadSize);
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || !todo_.empty(); });
      if (stopping_) return;
      job = std::move(todo_.front());
      todo_.pop_front();
    }
    try {
      Platform::adviseSequential(job->fd.get());
      job->digest = InstallerCore::digestFile(job->fd.get(), buffer, job->shown).sha256;
    } catch (...) {
      job->failure = std::current_exception();
    }
    job->fd.reset();
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      job->done = true;
    }
    changed_.notify_all();
  }
}

}  // namespace Kavex::Tools
