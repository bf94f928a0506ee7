// kavex-bench-peak TOOL [ARGUMENT]...: runs TOOL (an absolute path) with the
// ARGUMENTs, this process's environment and its standard input and error, standard
// output on /dev/null, and prints the tool's peak resident memory in KiB (wait4's
// ru_maxrss) on its own standard output. Exits with the tool's status (128 + the
// signal that ended it; 127 when it cannot be started).
//
// kavex-bench-update starts the tools through it when it measures memory. A child's
// ru_maxrss is at least what its parent had resident when the child was made, so the
// tool must come from a process as small as this one, not from the installer.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

extern char** environ;

namespace Kavex {

}  // namespace Kavex

int main(int argc, char** argv) {
  using namespace Kavex;
  if (argc < 2 || argv[1][0] != '/') {
    std::fputs("usage: kavex-bench-peak TOOL [ARGUMENT]...\n", stderr);
    return 2;
  }
  const pid_t pid = ::fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) ::_exit(127);
    if (null != STDOUT_FILENO) ::close(null);
    ::execve(argv[1], argv + 1, environ);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return 127;
  }
  std::printf("%ld\n", usage.ru_maxrss);
  if (std::fflush(stdout) != 0) return 127;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 127;
}
