/*
 * Builds a throwaway root for runInPrivateRoot. In a forked child, makeRoot gives the process its
 * own mount table, stacks an overlay over "/" with its changes kept in `scratch`, binds /proc and
 * the requested paths into it, and chroots there. `work` then sees the machine's files, but its
 * writes never reach them.
 */
#include "support/private_root.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "support/child_process.h"

namespace Kavex::testing_support {
namespace {

void makeRoot(const std::filesystem::path& scratch, const std::vector<std::filesystem::path>& binds) {
  const auto check = [](bool done, const char* step) {
    if (!done) throw std::runtime_error(std::string("private root: ") + step + ": " + std::strerror(errno));
  };
  const auto upper = scratch / "upper";
  const auto work = scratch / "work";
  const auto merged = scratch / "merged";
  // `scratch` must not already hold these three folders; otherwise mkdir fails and the answer is
  // "exception: private root: mkdir: File exists".
  for (const auto& folder : {upper, work, merged}) check(::mkdir(folder.c_str(), 0755) == 0, "mkdir");
  check(::unshare(CLONE_NEWNS) == 0, "unshare");
  // Mounts made here must not reach the machine's own table.
  check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private");
  const std::string options = "lowerdir=/,upperdir=" + upper.string() + ",workdir=" + work.string();
  check(::mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) == 0, "mount overlay");
  check(::mount("/proc", (merged / "proc").c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0, "bind /proc");
  for (const auto& bound : binds) {
    const auto inside = merged / bound.relative_path();
    std::error_code ignored;
    std::filesystem::create_directories(inside, ignored);
    // The binds come before chroot because their source paths are out of reach once the root has
    // moved.
    check(::mount(bound.c_str(), inside.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0, "bind");
  }
  check(::chroot(merged.c_str()) == 0 && ::chdir("/") == 0, "chroot");
}

}  // namespace

std::string runInPrivateRoot(const std::filesystem::path& scratch, const std::function<std::string()>& work,
                             const std::vector<std::filesystem::path>& binds) {
  return runForked([&] {
    makeRoot(scratch, binds);
    return work();
  });
}

}  // namespace Kavex::testing_support
