// Writing the publisher's outputs so that nobody ever sees half a file.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <utility>

namespace KavexTools {

// Removes the file it names when it goes, unless released first: what a failed
// writer leaves behind.
class RemoveOnFailure {
 public:
  explicit RemoveOnFailure(std::filesystem::path file) : file_(std::move(file)) {}
  ~RemoveOnFailure() {
    if (!file_.empty()) ::unlink(file_.c_str());
  }
  RemoveOnFailure(const RemoveOnFailure&) = delete;
  RemoveOnFailure& operator=(const RemoveOnFailure&) = delete;
  void release() { file_.clear(); }

 private:
  std::filesystem::path file_;
};

// Writes `content` to a temporary file beside `file`, gives it exactly `mode`, flushes
// it to disk and renames it over `file`, replacing an older one. Readers see either
// the old file or the whole new one. On any failure the temporary file is removed,
// `file` is left as it was, and std::system_error is thrown with the system's text.
void replaceFile(const std::filesystem::path& file, std::string_view content, mode_t mode);

// Creates `file`, which must not exist (not even as a symbolic link), with exactly
// `mode` and writes `content`. Throws std::system_error (EEXIST when it exists); a
// file created before a later failure is removed.
void createFile(const std::filesystem::path& file, std::string_view content, mode_t mode);

}  // namespace KavexTools
