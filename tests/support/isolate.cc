// kavex-test-isolate [--shared-temporary] COMMAND [ARGUMENT...]: runs a test command
// with a process table, a mount table and a temporary directory of its own (a new
// tmpfs at /var/tmp, as TMPDIR), and takes all of it down when this process ends,
// however it ends: killed by CTest's time-out, even in the first instant, or stopped
// by INT, TERM or HUP. Nothing is left: no process (image daemons included), no
// mount, no temporary item. --shared-temporary keeps the machine's temporary
// directory, for tests whose files a server outside must read. Exits with the
// command's status (128 + the signal when a signal ended it). Root.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace Kavex {

namespace {

void fail(const char* step) {
  std::fprintf(stderr, "kavex-test-isolate: %s: %s\n", step, std::strerror(errno));
  std::_Exit(125);
}

// The first process of the namespace: sets the namespace up, runs the command as its
// child, reaps every orphan (daemons that detached) and ends with the command.
[[noreturn]] void initOfTheNamespace(int starterAlive, bool ownTemporary, char** command) {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make / private");
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) fail("mount /proc");
  if (ownTemporary) {
    if (::mount("kavex-test-tmp", "/var/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
      fail("mount /var/tmp");
    }
    if (::setenv("TMPDIR", "/var/tmp", 1) != 0) fail("set TMPDIR");
  }
  const pid_t test = ::fork();
  if (test < 0) fail("fork");
  if (test == 0) {
    ::close(starterAlive);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvp(command[0], command);
    std::fprintf(stderr, "kavex-test-isolate: cannot run %s: %s\n", command[0], std::strerror(errno));
    std::_Exit(127);
  }
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, 0);
    if (ended < 0 && errno == EINTR) continue;
    if (ended < 0) std::_Exit(125);
    if (ended == test) std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
}

pid_t namespacePid = -1;

void endTheNamespace(int) {
  if (namespacePid > 0) ::kill(namespacePid, SIGKILL);
}

}  // namespace

}  // namespace Kavex

int main(int argc, char** argv) {
  using namespace Kavex;
  const bool ownTemporary = !(argc > 1 && std::strcmp(argv[1], "--shared-temporary") == 0);
  char** command = argv + (ownTemporary ? 1 : 2);
  if (*command == nullptr) {
    std::fprintf(stderr, "usage: kavex-test-isolate [--shared-temporary] COMMAND [ARGUMENT...]\n");
    return 2;
  }
  // Stop signals wait until the namespace's first process is known.
  sigset_t stops;
  sigemptyset(&stops);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
  ::sigprocmask(SIG_BLOCK, &stops, nullptr);
  int alive[2];
  if (::pipe2(alive, O_CLOEXEC) != 0) fail("pipe");
  if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) fail("unshare");
  const pid_t init = ::fork();
  if (init < 0) fail("fork");
  if (init == 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail("prctl");
    ::close(alive[1]);
    // The starter may have died before the line above asked for its death to end
    // this one: then nothing writes to the pipe any more, and it reads as ended.
    pollfd starter{alive[0], POLLIN, 0};
    if (::poll(&starter, 1, 0) != 0) std::_Exit(137);
    initOfTheNamespace(alive[0], ownTemporary, command);
  }
  ::close(alive[0]);
  namespacePid = init;
  struct sigaction action {};
  action.sa_handler = endTheNamespace;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
  ::sigprocmask(SIG_UNBLOCK, &stops, nullptr);
  int status = 0;
  while (::waitpid(init, &status, 0) < 0) {
    if (errno != EINTR) fail("wait");
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
