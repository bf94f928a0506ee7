/*
 * Starts children with posix_spawn, resets their descriptors and signals, and keeps the set of
 * started children not yet reaped. spawn records each pid under startedMutex, waitForExit removes
 * it just before reaping, and endChildProcesses kills whatever remains.
 */
#include "platform/spawn.h"

#include "platform/messages.h"
#include "platform/spawn_actions.h"
#include "platform/system_error.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace Kavex::Platform {
namespace {

// Owns the posix_spawn file-action list for one spawn call; a failing step throws "cannot prepare
// a process".
class FileActions {
 public:
  FileActions() { check(posix_spawn_file_actions_init(&actions_)); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

  // nullopt adds nothing, so the child inherits the installer's descriptor; a negative source
  // opens /dev/null with nullFlags; any other is copied onto target.
  void place(int target, const std::optional<int>& source, int nullFlags) {
    if (!source) return;
    if (*source < 0) {
      check(posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", nullFlags, 0));
    } else {
      check(posix_spawn_file_actions_adddup2(&actions_, *source, target));
    }
  }

  static void check(int error) {
    if (error != 0) throw std::system_error(error, std::system_category(), translated("cannot prepare a process"));
  }

 private:
  posix_spawn_file_actions_t actions_{};
};

class Attributes {
 public:
  explicit Attributes(bool newSession) {
    FileActions::check(posix_spawnattr_init(&attributes_));
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    // A full default set undoes every handler and ignore, such as the SIGPIPE ignored by
    // ignoreBrokenPipe; the empty mask undoes what StopSignals blocked.
    FileActions::check(posix_spawnattr_setsigdefault(&attributes_, &all));
    FileActions::check(posix_spawnattr_setsigmask(&attributes_, &none));
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (newSession) flags = static_cast<short>(flags | POSIX_SPAWN_SETSID);
    FileActions::check(posix_spawnattr_setflags(&attributes_, flags));
  }
  ~Attributes() { posix_spawnattr_destroy(&attributes_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
};

// The pointers point into `texts`, which must outlive the result and stay unchanged; the trailing
// null ends the list as exec expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// The children started here and not yet reaped, but for those started in a session
// of their own (an application opened for the user), which live on by design.
std::mutex startedMutex;
std::set<pid_t> started;

}  // namespace

pid_t spawn(const std::string& executable, const std::vector<std::string>& arguments,
            const std::optional<std::vector<std::string>>& environment, const SpawnStreams& streams) {
  FileActions actions;
  actions.place(0, streams.input, O_RDONLY);
  actions.place(1, streams.output, O_WRONLY);
  actions.place(2, streams.error, O_WRONLY);
  FileActions::check(detail::closeDescriptorsAbove2(actions.get()));
  Attributes attributes(streams.newSession);

  std::vector<std::string> argv{executable};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // Copied only to have writable texts; it is used only when an environment is given, else environ
  // passes the installer's own.
  std::vector<std::string> envp = environment.value_or(std::vector<std::string>{});
  auto argvPointers = pointers(argv);
  auto envpPointers = pointers(envp);

  pid_t pid = -1;
  // Held across the start: a child is never running without being known.
  const std::lock_guard lock(startedMutex);
  const int error = posix_spawn(&pid, executable.c_str(), actions.get(), attributes.get(), argvPointers.data(),
                                environment ? envpPointers.data() : environ);
  // posix_spawn returns its error rather than setting errno, so it is passed on explicitly.
  if (error != 0) throwSystemError(translated("cannot start"), executable, error);
  // Children in a new session stay out of the set, so endChildProcesses leaves them running.
  if (!streams.newSession) started.insert(pid);
  return pid;
}

int waitForExit(pid_t pid) {
  // Known as ended before it is reaped, so that endChildProcesses never signals a
  // number that another process may have taken since.
  siginfo_t ended{};
  // WNOWAIT leaves the child a zombie, so its number stays taken until waitpid below reaps it.
  while (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::system_category(), translated("cannot wait for a process"));
  }
  {
    const std::lock_guard lock(startedMutex);
    started.erase(pid);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::system_category(), translated("cannot wait for a process"));
  }
  return status;
}

// Holding the lock keeps spawn from adding a child meanwhile; killed numbers stay in the set until
// waitForExit removes them.
void endChildProcesses() noexcept {
  const std::lock_guard lock(startedMutex);
  for (const pid_t pid : started) ::kill(pid, SIGKILL);
}

// A child ended by a signal gives false, as does any non-zero exit code.
bool exitedSuccessfully(int waitStatus) { return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0; }

}  // namespace Kavex::Platform
