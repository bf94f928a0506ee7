// posix_spawn with the descriptor and signal hygiene every child of the installer
// gets: nothing above descriptor 2 is inherited (a macOS child inherits none), and
// signals start with their default handling and an empty mask.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace Platform {

struct SpawnStreams {
  // A descriptor to put in place of 0, 1 and 2; -1 means /dev/null, nullopt means
  // inherit the installer's own.
  std::optional<int> input = -1;
  std::optional<int> output = -1;
  std::optional<int> error = -1;
  // Starts the child in a session of its own, as an application the user opens: it
  // outlives the installer and gets none of its terminal's signals.
  bool newSession = false;
};

// Starts `executable` with argv[0] = `executable`. `environment` of nullopt passes
// the installer's own. Throws std::system_error("cannot start <executable>") with
// the error posix_spawn gave, including an exec failure in the child.
pid_t spawn(const std::string& executable, const std::vector<std::string>& arguments,
            const std::optional<std::vector<std::string>>& environment, const SpawnStreams& streams);

// Waits for `pid` (retrying on EINTR) and gives its wait status.
int waitForExit(pid_t pid);

// True only for a normal exit with status 0.
bool exitedSuccessfully(int waitStatus);

}  // namespace Platform
