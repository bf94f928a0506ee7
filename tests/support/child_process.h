// Runs a real program for a test and captures what it printed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Kavex::testing_support {

struct ChildResult {
  int exitStatus = -1;  // -1 when ended by a signal
  std::string standardOutput;
  std::string standardError;
};

// The unprivileged user of the permission tests: root passes every permission check,
// so those cases run in a child that has become this user.
inline constexpr uid_t kNobody = 65534;

struct ChildOptions {
  std::filesystem::path workingFolder;   // empty: the test's own
  std::vector<std::string> environment;  // empty: the test's own
  bool ignoreChildSignals = false;       // start it with SIGCHLD ignored, as some launchers do
};

// Runs argv[0] (a path) with `argv`, standard input on /dev/null, and waits.
ChildResult runChild(const std::vector<std::string>& argv, const ChildOptions& options);
ChildResult runChild(const std::vector<std::string>& argv, const std::filesystem::path& workingFolder = {},
                     const std::vector<std::string>& environment = {});

// Drops every supplementary group, then the group, then the user to `user`: with
// setuid alone a child of root keeps group 0 and still writes root's 0775 folders.
// Returns false when a step fails.
bool becomeUser(uid_t user);

// Runs `work` in a forked child and gives what it returned, or
// "InstallerFailure: <message>", "std::system_error: <what>" or "exception: <what>"
// for what it threw; "child ended abnormally" when it crashed.
std::string runForked(const std::function<std::string()>& work);

// The same in a child that has become `user` first.
std::string runAs(uid_t user, const std::function<std::string()>& work);

// What `user` cannot reach in the tree at `folder`, as "<path>: <error>" lines, or ""
// when it can list every folder, read every file to its end and read every link.
std::string unreadableBy(uid_t user, const std::filesystem::path& folder);

// Makes a sealed test bundle of `version` and `build` at `bundle` with
// make-test-app.sh. Throws std::runtime_error with the script's message when it fails.
void makeTestApp(const std::filesystem::path& bundle, const std::string& version, const std::string& build);

// A process started in the background and ended (SIGKILL) and reaped when this goes.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const std::vector<std::string>& argv, std::optional<uid_t> user = std::nullopt);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  pid_t pid() const { return pid_; }
  // Ends it now and waits until the kernel has let it go.
  void stop();

 private:
  pid_t pid_ = -1;
};

// A forked child that runs `take`, which takes something (a lock, say) that the child
// then holds for as long as it lives, reports what `take` returned, and waits until it
// is ended with SIGKILL, as a crash ends a holder; the kernel then drops what it held.
class HoldingProcess {
 public:
  explicit HoldingProcess(const std::function<std::string()>& take);
  ~HoldingProcess() { kill(); }
  HoldingProcess(const HoldingProcess&) = delete;
  HoldingProcess& operator=(const HoldingProcess&) = delete;
  // What `take` returned ("" when the child died first).
  const std::string& answer() const { return answer_; }
  // Ends it now and reaps it.
  void kill();

 private:
  pid_t pid_ = -1;
  std::string answer_;
};

}  // namespace Kavex::testing_support
