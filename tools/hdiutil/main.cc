// hdiutil: mounts installer images (SquashFS) read-only with squashfuse and unmounts
// them. It takes exactly one of
//
//   hdiutil attach IMAGE -readonly -nobrowse -noautoopen -mountpoint DIR
//   hdiutil detach DIR [-force]
//
// attach exits 0 only when IMAGE is mounted at DIR: /proc/self/mountinfo shows a new
// mount of type fuse.squashfuse at the canonical DIR and DIR itself is served by it.
// On any failure nothing that it mounted stays mounted (fusermount3 -u, lazily -uz
// when that fails). It refuses, before mounting, an IMAGE that is not a regular file
// and a DIR that is missing, not a folder or already a mount point (that mount is left
// alone). The image is mounted ro,nosuid,nodev.
//
// detach unmounts DIR with fusermount3 -u and exits 0 once the mount is gone; a DIR
// that is not a squashfuse mount point is refused and nothing is unmounted. A mount
// whose squashfuse has died is still unmounted. With -force a mount that is still in
// use is detached all the same (lazily: it goes from the mount table at once, and
// the kernel ends it when its last open item is closed).
//
// Every failure prints one line "hdiutil: ..." (with the system's text, or the
// helper's own message, where there is one) and exits 1; any other argument list
// prints a usage line and exits 1. squashfuse and fusermount3 run by absolute path
// with a fixed environment, never through a shell or PATH.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/descriptors.h"
#include "platform/items.h"
#include "platform/messages.h"
#include "platform/mount_table.h"
#include "platform/signals.h"
#include "platform/spawn.h"
#include "platform/system_error.h"
#include "tools/refusal.h"

namespace Kavex {

namespace {

namespace fs = std::filesystem;
using Platform::FileDescriptor;
using Platform::throwSystemError;

constexpr const char* kSquashfuse = "/usr/bin/squashfuse";
constexpr const char* kFusermount = "/usr/bin/fusermount3";
constexpr std::string_view kImageType = "fuse.squashfuse";
constexpr std::string_view kUsage =
    "usage: hdiutil attach IMAGE -readonly -nobrowse -noautoopen -mountpoint DIR | hdiutil detach DIR [-force]\n";
// A helper's message longer than this is cut.
constexpr std::size_t kMessageLimit = 4096;

using Tools::Refusal;

using Platform::Mount;

// This process's mount table; a longer one than any real one is refused, not read in
// part.
std::vector<Mount> mountTable() {
  try {
    return Platform::mountTable();
  } catch (const std::system_error& error) {
    if (error.code().value() == EFBIG) throw Refusal("/proc/self/mountinfo is too long to read");
    throw;
  }
}

// The mount lying on top at `point`, if any.
std::optional<Mount> topMountAt(const std::vector<Mount>& mounts, const fs::path& point) {
  std::optional<Mount> top;
  for (const auto& mount : mounts) {
    if (mount.point == point) top = mount;
  }
  return top;
}

std::string oneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  const auto end = text.find_last_not_of(' ');
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

struct HelperResult {
  bool succeeded = false;
  std::string message;  // what the helper printed, on one line, or how it ended
};

// Runs `executable` with `arguments`, standard error kept in memory so that its
// message joins this tool's one line. A daemon that it leaves running has its own
// streams.
HelperResult runHelper(const char* executable, const std::vector<std::string>& arguments) {
  const auto captured = Platform::runCapturingErrors(executable, arguments, {"PATH=/usr/bin:/bin"}, kMessageLimit);
  const int status = captured.waitStatus;
  HelperResult result;
  result.succeeded = Platform::exitedSuccessfully(status);
  result.message = oneLine(captured.text);
  if (result.message.empty() && !result.succeeded) {
    result.message = WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                       : "ended by signal " + std::to_string(WTERMSIG(status));
  }
  return result;
}

// `path` with every link and dot resolved, as the mount table names mount points.
// A mount whose daemon has died still resolves (measured), so it can be detached.
fs::path canonicalFolder(const fs::path& path) {
  std::error_code error;
  auto resolved = Platform::realPath(path, error);
  if (!resolved) throwSystemError("cannot find", path, error);
  return std::move(*resolved);
}

// Unmounts every squashfuse mount at `point` that is not in `before`, newest first.
// Gives what could not be unmounted, or nothing.
std::string unmountNew(const fs::path& point, const std::vector<Mount>& before) {
  std::string problems;
  auto mounts = mountTable();
  for (auto mount = mounts.rbegin(); mount != mounts.rend(); ++mount) {
    const bool isNew =
        std::none_of(before.begin(), before.end(), [&](const Mount& old) { return old.id == mount->id; });
    if (mount->point != point || mount->type != kImageType || !isNew) continue;
    if (runHelper(kFusermount, {"-u", point.string()}).succeeded) continue;
    const auto lazy = runHelper(kFusermount, {"-uz", point.string()});
    if (!lazy.succeeded) problems += "; " + point.string() + " stays mounted: " + lazy.message;
  }
  return problems;
}

void attach(const fs::path& image, const fs::path& folder) {
  std::error_code examined;
  const auto imageStatus = Platform::followedStatus(image, examined);
  if (!imageStatus) throwSystemError("cannot open", image, examined);
  if (!S_ISREG(imageStatus->st_mode)) throw Refusal(image.string() + " is not a regular file");
  const fs::path point = canonicalFolder(folder);
  const auto folderStatus = Platform::followedStatus(point, examined);
  if (!folderStatus) throwSystemError("cannot find", folder, examined);
  if (!S_ISDIR(folderStatus->st_mode)) throw Refusal(folder.string() + " is not a folder");
  const auto before = mountTable();
  if (topMountAt(before, point)) throw Refusal(folder.string() + " is already a mount point");

  std::string problem;
  try {
    // Absolute paths: the daemon changes to / and an operand must never read as an option.
    const auto mounted =
        runHelper(kSquashfuse, {"-o", "ro,nosuid,nodev", fs::absolute(image).string(), point.string()});
    const auto top = topMountAt(mountTable(), point);
    std::optional<struct stat> served;
    std::error_code failure;
    if (!mounted.succeeded) {
      problem = "squashfuse cannot mount " + image.string() + ": " + mounted.message;
    } else if (!top || top->type != kImageType) {
      problem = "squashfuse ended without mounting " + image.string() + " at " + folder.string();
    } else if (served = Platform::followedStatus(point, failure); !served) {
      problem = "cannot use the mount of " + image.string() + " at " + folder.string() + ": " + failure.message();
    } else if (served->st_dev != top->device) {
      problem = folder.string() + " is not served by the new mount of " + image.string();
    }
  } catch (const std::exception& error) {
    // squashfuse may have mounted before anything here failed.
    problem = error.what();
  }
  if (!problem.empty()) throw Refusal(problem + unmountNew(point, before));
}

void detach(const fs::path& folder, bool force) {
  const fs::path point = canonicalFolder(folder);
  const auto top = topMountAt(mountTable(), point);
  if (!top || top->type != kImageType) throw Refusal(folder.string() + " is not the mount point of an image");
  const auto unmounted = runHelper(kFusermount, {force ? "-uz" : "-u", point.string()});
  if (!unmounted.succeeded) throw Refusal("fusermount3 cannot unmount " + folder.string() + ": " + unmounted.message);
  const auto mounts = mountTable();
  if (std::any_of(mounts.begin(), mounts.end(), [&](const Mount& mount) { return mount.id == top->id; })) {
    throw Refusal(folder.string() + " is still mounted");
  }
}

}  // namespace

}  // namespace Kavex

int main(int argc, char** argv) {
  using namespace Kavex;
  Platform::restoreChildSignal();
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const bool isAttach = arguments.size() == 7 && arguments[0] == "attach" && arguments[2] == "-readonly" &&
                        arguments[3] == "-nobrowse" && arguments[4] == "-noautoopen" && arguments[5] == "-mountpoint";
  const bool isDetach =
      (arguments.size() == 2 || (arguments.size() == 3 && arguments[2] == "-force")) && arguments[0] == "detach";
  if (!isAttach && !isDetach) {
    std::cerr << kUsage;
    return 1;
  }
  try {
    if (isAttach) {
      attach(arguments[1], arguments[6]);
    } else {
      detach(arguments[1], arguments.size() == 3);
    }
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "hdiutil: " << error.what() << '\n';
  }
  return 1;
}
