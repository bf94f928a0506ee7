// Runs a real program for a test and captures what it printed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

struct ChildResult {
  int exitStatus = -1;  // -1 when ended by a signal
  std::string standardOutput;
  std::string standardError;
};

// Runs argv[0] (a path) with `argv` in `workingFolder` (empty: the test's own) and
// `environment` (empty: the test's own), standard input on /dev/null, and waits.
ChildResult runChild(const std::vector<std::string>& argv, const std::filesystem::path& workingFolder = {},
                     const std::vector<std::string>& environment = {});

// A process started in the background and ended (SIGKILL) and reaped when this goes.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const std::vector<std::string>& argv);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  pid_t pid() const { return pid_; }
  // Ends it now and waits until the kernel has let it go.
  void stop();

 private:
  pid_t pid_ = -1;
};

}  // namespace testing_support
