// Copies the data of files with two threads: the caller's reads the next chunk while
// a second one writes the last, so that reading from a slow source (a compressed
// image served by a file system in user space) and writing the copy overlap.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/descriptors.h"

namespace Kavex::Platform {

class ContentCopier {
 public:
  ContentCopier();
  // Stops the writing thread; what is still queued is dropped, unwritten.
  ~ContentCopier();
  ContentCopier(const ContentCopier&) = delete;
  ContentCopier& operator=(const ContentCopier&) = delete;

  // Copies what `source` holds from its position into `copy`, then calls `finish`
  // with the copy's descriptor, which is closed after it. Within one file system the
  // kernel copies it at once (copy_file_range), and `finish` runs here; otherwise the
  // data is read here and written, and `finish` called, on the writing thread, in
  // the order queued. Throws std::system_error ("cannot copy <source> to <copy>",
  // "cannot read <source>"), and the first failure of an earlier copy once it is
  // known ("cannot write <copy>", or what a `finish` threw).
  void copy(FileDescriptor source, FileDescriptor copy, const std::filesystem::path& sourcePath,
            const std::filesystem::path& copyPath, std::function<void(int copy)> finish);

  // Returns once every copy queued has been written and finished; throws the first
  // failure, as copy() does.
  void finishAll();

 private:
  struct FileInFlight {
    FileDescriptor copy;
    std::filesystem::path copyPath;
    std::function<void(int copy)> finish;
  };
  struct Task {
    int chunk = -1;  // -1: the end of the file
    std::size_t size = 0;
    std::shared_ptr<FileInFlight> file;
  };

  void write();
  int takeChunk();
  void queue(Task task);
  void throwIfFailed();

  std::vector<std::vector<char>> chunks_;
  std::vector<int> freeChunks_;
  std::deque<Task> tasks_;
  std::exception_ptr failure_;
  bool stopping_ = false;
  bool writing_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread writer_;
};

}  // namespace Kavex::Platform
