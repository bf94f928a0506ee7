#include "platform/content_copier.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/descriptors.h"
#include "platform/messages.h"
#include "platform/system_error.h"

namespace Kavex::Platform {
namespace {

// Measured from a squashfuse mount to ext4: once the image's pages are cached, 128 KiB
// chunks copy a bundle of large files in about half the time of 1 MiB ones, each chunk
// staying in the CPU's cache; eight let the reader run ahead of a slow write.
constexpr std::size_t kChunkSize = 128 * 1024;
constexpr std::size_t kChunks = 8;
// Files queued whole, each holding a descriptor open, before the reader waits.
constexpr std::size_t kMostTasks = 64;
// Asked of copy_file_range per call: large, as the kernel stops at the end of file.
constexpr std::size_t kKernelCopyChunk = 1 << 30;

// True once the kernel has copied all of `source` into `copy`; false where it cannot
// copy between these two (another file system: a squashfuse mount to ext4 answers
// EXDEV) and nothing was copied, so the data must go through memory.
bool copyInKernel(int source, int copy, const std::filesystem::path& sourcePath,
                  const std::filesystem::path& copyPath) {
  std::size_t copied = 0;
  for (;;) {
    const ssize_t count = ::copy_file_range(source, nullptr, copy, nullptr, kKernelCopyChunk, 0);
    if (count > 0) {
      copied += static_cast<std::size_t>(count);
      continue;
    }
    // Some pseudo-files that hold data answer 0 at once; reads settle whether an
    // empty start is the end.
    if (count == 0) return copied > 0;
    if (errno == EINTR) continue;
    // The offsets are where the kernel left them.
    if (errno == EXDEV || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) return false;
    throw std::system_error(errno, std::system_category(),
                            filledIn(translated("cannot copy %s to %s"), {sourcePath.native(), copyPath.native()}));
  }
}

}  // namespace

ContentCopier::ContentCopier() : chunks_(kChunks, std::vector<char>(kChunkSize)) {
  for (std::size_t i = 0; i < kChunks; ++i) freeChunks_.push_back(static_cast<int>(i));
  writer_ = std::thread([this] { write(); });
}

ContentCopier::~ContentCopier() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  writer_.join();
}

void ContentCopier::throwIfFailed() {
  if (failure_) std::rethrow_exception(failure_);
}

int ContentCopier::takeChunk() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !freeChunks_.empty() || failure_; });
  throwIfFailed();
  const int chunk = freeChunks_.back();
  freeChunks_.pop_back();
  return chunk;
}

void ContentCopier::queue(Task task) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return tasks_.size() < kMostTasks || failure_; });
    if (failure_) {
      if (task.chunk >= 0) freeChunks_.push_back(task.chunk);
      throwIfFailed();
    }
    tasks_.push_back(std::move(task));
  }
  changed_.notify_all();
}

void ContentCopier::copy(FileDescriptor source, FileDescriptor copy, const std::filesystem::path& sourcePath,
                         const std::filesystem::path& copyPath, std::function<void(int copy)> finish) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    throwIfFailed();
  }
  if (copyInKernel(source.get(), copy.get(), sourcePath, copyPath)) {
    finish(copy.get());
    return;
  }
  // A larger read-ahead: a FUSE mount answers each request in a round trip.
  adviseSequential(source.get());
  auto file = std::make_shared<FileInFlight>(FileInFlight{std::move(copy), copyPath, std::move(finish)});
  for (;;) {
    const int chunk = takeChunk();
    std::vector<char>& buffer = chunks_[static_cast<std::size_t>(chunk)];
    ssize_t count = -1;
    do {
      count = ::read(source.get(), buffer.data(), buffer.size());
    } while (count < 0 && errno == EINTR);
    if (count <= 0) {
      const int error = errno;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        freeChunks_.push_back(chunk);
      }
      if (count < 0) throwSystemError(translated("cannot read"), sourcePath, error);
      break;
    }
    queue({chunk, static_cast<std::size_t>(count), file});
  }
  queue({-1, 0, std::move(file)});
}

void ContentCopier::finishAll() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return (tasks_.empty() && !writing_) || failure_; });
  throwIfFailed();
}

void ContentCopier::write() {
  for (;;) {
    Task task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || (!tasks_.empty() && !failure_); });
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
      writing_ = true;
    }
    std::exception_ptr failed;
    try {
      if (task.chunk >= 0) {
        const std::vector<char>& buffer = chunks_[static_cast<std::size_t>(task.chunk)];
        writeAll(task.file->copy.get(), std::string_view(buffer.data(), task.size), task.file->copyPath);
      } else {
        task.file->finish(task.file->copy.get());
        task.file->copy.reset();
      }
    } catch (...) {
      failed = std::current_exception();
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (task.chunk >= 0) freeChunks_.push_back(task.chunk);
      if (failed && !failure_) failure_ = failed;
      writing_ = false;
    }
    changed_.notify_all();
  }
}

}  // namespace Kavex::Platform
