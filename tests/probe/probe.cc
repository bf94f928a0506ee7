// A stand-in tool for the tests: it reports what it was given, then exits as told.
//   kavex-test-probe --report FILE   writes its environment, whether standard input is at
//                                    end of file, and its open descriptors, one per line
//   --exit N                         exits with status N (default 0)
//   --spew BYTES                     writes BYTES to standard output and to standard error
//   --signal                         ends itself with SIGTERM
//   --sleep SECONDS                  sleeps
//   --nondumpable                    makes itself non-dumpable, as hardened programs do, so
//                                    that another process of its user cannot read its exe
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

extern char** environ;

namespace Kavex {

namespace {

void report(const char* file) {
  FILE* out = std::fopen(file, "w");
  if (out == nullptr) std::exit(100);
  for (char** variable = environ; *variable != nullptr; ++variable) std::fprintf(out, "env %s\n", *variable);
  char byte = 0;
  const ssize_t count = ::read(STDIN_FILENO, &byte, 1);
  std::fprintf(out, "stdin-read %zd\n", count);
  const int reportFd = fileno(out);
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) std::exit(101);
  const int folderFd = ::dirfd(folder);
  std::vector<int> open;
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != folderFd && fd != reportFd) open.push_back(fd);
  }
  ::closedir(folder);
  for (const int fd : open) {
    char target[4096] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    std::fprintf(out, "fd %d %s\n", fd, length > 0 ? target : "?");
  }
  std::fclose(out);
}

void spew(long bytes) {
  std::vector<char> block(65536, 'x');
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    for (long left = bytes; left > 0;) {
      const ssize_t written = ::write(fd, block.data(), static_cast<size_t>(std::min<long>(left, 65536)));
      if (written <= 0) std::exit(102);
      left -= written;
    }
  }
}

}  // namespace

}  // namespace Kavex

int main(int argc, char** argv) {
  using namespace Kavex;
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (option == "--sleep" && value) {
      ::sleep(static_cast<unsigned>(std::atoi(value))), ++i;
    } else if (option == "--report" && value) {
      report(value), ++i;
    } else if (option == "--spew" && value) {
      spew(std::atol(value)), ++i;
    } else if (option == "--exit" && value) {
      status = std::atoi(value), ++i;
    } else if (option == "--nondumpable") {
      if (::prctl(PR_SET_DUMPABLE, 0) != 0) return 103;
    } else if (option == "--signal") {
      ::raise(SIGTERM);
    } else {
      return 64;
    }
  }
  return status;
}
