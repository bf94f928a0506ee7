// posix_spawn with the descriptor and signal hygiene every child of the installer
// gets: nothing above descriptor 2 is inherited (a macOS child inherits none), and
// signals start with their default handling and an empty mask.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace Kavex::Platform {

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

// Ends at once (SIGKILL) every process that spawn() started and waitForExit() has not
// yet seen end, as a process that is itself ending does to the tools it started:
// not those started in a session of their own, nor children it had before it became
// this program. Never throws.
void endChildProcesses() noexcept;

// True only for a normal exit with status 0.
bool exitedSuccessfully(int waitStatus);

// What a program printed and how it ended.
struct Captured {
  std::string text;  // at most the limit asked for + 1 bytes: one more tells it was exceeded
  int waitStatus = 0;
};

// Starts `executable` as spawn() does with `streams`, except that its standard output
// goes into a pipe that is read to its end, so that the program never blocks on it,
// then waits for it. Throws std::system_error "cannot create a pipe for <executable>"
// or "cannot read the output of <executable>" (after the program has been waited
// for), and what spawn() throws.
Captured runCapturingOutput(const std::string& executable, const std::vector<std::string>& arguments,
                            const std::optional<std::vector<std::string>>& environment, SpawnStreams streams,
                            std::size_t limit);

// Starts `executable` as spawn() does, standard input and output on /dev/null and
// standard error into an anonymous file in memory that is read back once the
// program has ended: a daemon that it leaves running keeps its own copy and never
// holds the reader up. Gives at most `limit` bytes of it. Throws std::system_error
// "cannot start <executable>" when the file cannot be made, and what spawn() throws.
Captured runCapturingErrors(const std::string& executable, const std::vector<std::string>& arguments,
                            const std::vector<std::string>& environment, std::size_t limit);

}  // namespace Kavex::Platform
