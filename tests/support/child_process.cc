/*
 * Runs other programs and functions in child processes for tests. runChild connects a child's
 * standard output and error to pipes, reads both to end of file and then reaps the child.
 * BackgroundProcess and HoldingProcess keep a child running until it is stopped, killed or
 * destroyed. runForked carries a function's string answer back from a child through a pipe. runAs
 * and unreadableBy build on runForked, so a permission check runs as another user while the test
 * process keeps its own identity.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <stdexcept>
#include <system_error>

#include "base/failure.h"
#include "support/test_support.h"

namespace Kavex::testing_support {
namespace {

// The pointers point into `texts`, which must outlive the result and stay unchanged; the final
// null ends the array for exec. Callers copy their const strings first, because only a non-const
// string's data() gives char*.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

// setgroups and setgid need privilege, so both must run before setuid gives up root.
bool becomeUser(uid_t user) { return ::setgroups(0, nullptr) == 0 && ::setgid(user) == 0 && ::setuid(user) == 0; }

ChildResult runChild(const std::vector<std::string>& argv, const std::filesystem::path& workingFolder,
                     const std::vector<std::string>& environment) {
  ChildOptions options;
  options.workingFolder = workingFolder;
  options.environment = environment;
  return runChild(argv, options);
}

ChildResult runChild(const std::vector<std::string>& argv, const ChildOptions& options) {
  int out[2];
  int err[2];
  // O_CLOEXEC closes the original pipe ends at exec, while the dup2 copies on descriptors 1 and 2
  // lack the flag and survive it.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> args = argv;
  std::vector<std::string> env = options.environment;
  auto argPointers = pointers(args);
  auto envPointers = pointers(env);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Exit codes 125 (the working folder cannot be entered) and 127 (exec failed) come back as
    // ordinary exit statuses.
    if (!options.workingFolder.empty() && ::chdir(options.workingFolder.c_str()) != 0) ::_exit(125);
    if (options.ignoreChildSignals) ::signal(SIGCHLD, SIG_IGN);
    if (options.environment.empty()) {
      ::execv(argPointers[0], argPointers.data());
    } else {
      ::execve(argPointers[0], argPointers.data(), envPointers.data());
    }
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ChildResult result;
  // Polling both pipes keeps a child that fills one of them from stalling. Each pipe reaches end
  // of file once the child, and anything that inherited its output, has closed it; this works only
  // because the parent closed its write ends above.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.standardOutput, &result.standardError};
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t count = ::read(fds[i].fd, buffer, sizeof buffer);
      if (count > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(count));
      } else {
        ::close(fds[i].fd);
        // poll ignores a negative descriptor, so a stream that has ended is no longer watched.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

void makeTestApp(const std::filesystem::path& bundle, const std::string& version, const std::string& build) {
  const auto made =
      runChild({kMakeTestApp.string(), "--output", bundle.string(), "--version", version, "--build", build});
  if (made.exitStatus != 0) throw std::runtime_error("make-test-app.sh: " + made.standardError);
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, std::optional<uid_t> user) {
  std::vector<std::string> args = argv;
  auto argPointers = pointers(args);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (user && !becomeUser(*user)) ::_exit(124);
    ::execv(argPointers[0], argPointers.data());
    ::_exit(127);
  }
  // Wait until the exec has happened, so that ps shows the new executable (the kernel
  // shows it with links resolved).
  const std::string executable = std::filesystem::weakly_canonical(argv[0]).string();
  // Before exec this link still names the test binary. It is polled up to 500 times 10 ms apart,
  // about five seconds, and the constructor returns without an error if it never matches.
  const std::string self = "/proc/" + std::to_string(pid_) + "/exe";
  for (int attempt = 0; attempt < 500; ++attempt) {
    char target[4096] = {};
    const ssize_t length = ::readlink(self.c_str(), target, sizeof target - 1);
    if (length > 0 && std::string(target, static_cast<std::size_t>(length)) == executable) break;
    ::usleep(10'000);
  }
}

BackgroundProcess::~BackgroundProcess() { stop(); }

void BackgroundProcess::stop() {
  // pid_ is -1 after a stop, so later calls, including the destructor's, do nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

HoldingProcess::HoldingProcess(const std::function<std::string()>& take) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::close(ready[0]);
    const std::string answer = take();
    if (::write(ready[1], answer.data(), answer.size()) < 0) ::_exit(1);
    ::close(ready[1]);
    // pause returns only after a handled signal, so the loop keeps the child, and what it holds,
    // until SIGKILL.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char buffer[512];
  // This blocking read makes the constructor wait for `take`. It returns 0 if the child ends
  // first, because the parent closed its own write end, and a single read keeps at most 512 bytes.
  const ssize_t count = ::read(ready[0], buffer, sizeof buffer);
  ::close(ready[0]);
  answer_.assign(buffer, count > 0 ? static_cast<std::size_t>(count) : 0);
}

void HoldingProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string runForked(const std::function<std::string()>& work) {
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(channel[0]);
    std::string answer;
    // std::system_error must be caught before std::exception, from which it derives. Anything else
    // thrown reaches std::terminate, ends the child by a signal and reads as an abnormal end.
    try {
      answer = work();
    } catch (const InstallerFailure& failure) {
      answer = "InstallerFailure: " + failure.message();
    } catch (const std::system_error& error) {
      answer = std::string("std::system_error: ") + error.what();
    } catch (const std::exception& error) {
      answer = std::string("exception: ") + error.what();
    }
    // write may take only part of the answer, so the loop goes on from where it stopped. Exit code
    // 123 turns a failed write into an abnormal end instead of a cut-off answer.
    for (std::size_t written = 0; written < answer.size();) {
      const ssize_t count = ::write(channel[1], answer.data() + written, answer.size() - written);
      if (count <= 0) ::_exit(123);
      written += static_cast<std::size_t>(count);
    }
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(channel[0], buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    // End of file comes once the child exits, because the parent closed its write end above.
    if (count <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(channel[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child ended abnormally";
  return answer;
}

std::string runAs(uid_t user, const std::function<std::string()>& work) {
  return runForked([&] {
    if (!becomeUser(user)) throw std::runtime_error("cannot become user " + std::to_string(user));
    return work();
  });
}

std::string unreadableBy(uid_t user, const std::filesystem::path& folder) {
  return runAs(user, [&] {
    std::string problems;
    // problem reads errno when it is called, so it must follow the failing call directly; a line
    // looks like "/t/f: Permission denied".
    const auto problem = [&](const std::filesystem::path& path) {
      problems += path.string() + ": " + std::strerror(errno) + "\n";
    };
    const auto readWhole = [&](const std::filesystem::path& path) {
      // O_NOFOLLOW refuses a link put in place of the file, and O_NONBLOCK keeps open from waiting
      // if the entry is now a FIFO.
      const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return problem(path);
      char buffer[65536];
      ssize_t got = 0;
      while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
      }
      if (got < 0) problem(path);
      ::close(fd);
    };
    std::error_code error;
    std::filesystem::recursive_directory_iterator walk(folder, error), end;
    if (error) return folder.string() + ": " + error.message() + "\n";
    // A folder the iterator cannot enter sets `error` on increment; its message is kept without a
    // path and the walk stops there.
    for (; walk != end; walk.increment(error)) {
      if (error) {
        problems += error.message() + "\n";
        break;
      }
      const auto status = walk->symlink_status();
      if (std::filesystem::is_symlink(status)) {
        char target[4096];
        if (::readlink(walk->path().c_str(), target, sizeof target) < 0) problem(walk->path());
      } else if (std::filesystem::is_regular_file(status)) {
        readWhole(walk->path());
      } else if (std::filesystem::is_directory(status) && ::access(walk->path().c_str(), R_OK | X_OK) != 0) {
        problem(walk->path());
      }
    }
    return problems;
  });
}

}  // namespace Kavex::testing_support
