/*
 * Closes inherited descriptors through glibc and captures a child's output: standard output
 * through a pipe read while it runs, standard error through a memory file read after it exits.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/descriptors.h"
#include "platform/messages.h"
#include "platform/spawn.h"
#include "platform/spawn_actions.h"
#include "platform/system_error.h"

namespace Kavex::Platform {

int detail::closeDescriptorsAbove2(posix_spawn_file_actions_t* actions) noexcept {
  // spawn adds this after placing 0, 1 and 2, so the sources of those copies are closed while the
  // copies stay.
  return posix_spawn_file_actions_addclosefrom_np(actions, 3);
}

Captured runCapturingOutput(const std::string& executable, const std::vector<std::string>& arguments,
                            const std::optional<std::vector<std::string>>& environment, SpawnStreams streams,
                            std::size_t limit) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throwSystemError(translated("cannot create a pipe for"), executable);
  }
  const FileDescriptor readEnd(ends[0]);
  pid_t pid = -1;
  {
    // Closed at the end of this block, once the child holds its copy; otherwise the read below
    // would never see end of file.
    const FileDescriptor writeEnd(ends[1]);
    streams.output = writeEnd.get();
    pid = spawn(executable, arguments, environment, streams);
  }
  Captured captured;
  std::array<char, 65536> buffer{};
  try {
    // Read to the end so that the program never blocks, but keep one byte past the
    // limit only: enough to know it was exceeded.
    readEach(readEnd.get(), buffer, executable, [&](const char* data, std::size_t size) {
      // Text never exceeds limit + 1, so this never wraps: with limit 10, text 8 and a chunk of 5,
      // 3 bytes are kept; afterwards room is 0 and the rest is only drained.
      const std::size_t room = limit + 1 - captured.text.size();
      captured.text.append(data, std::min(room, size));
    });
  } catch (const std::system_error& error) {
    // Reaps the child before the error leaves, so it does not stay in the started set.
    waitForExit(pid);
    throw std::system_error(error.code(), translated("cannot read the output of") + " " + executable);
  }
  captured.waitStatus = waitForExit(pid);
  return captured;
}

Captured runCapturingErrors(const std::string& executable, const std::vector<std::string>& arguments,
                            const std::vector<std::string>& environment, std::size_t limit) {
  const FileDescriptor errors(::memfd_create("captured-errors", MFD_CLOEXEC));
  if (errors.get() < 0) throwSystemError(translated("cannot start"), executable);
  const pid_t pid = spawn(executable, arguments, environment, {.input = -1, .output = -1, .error = errors.get()});
  Captured captured;
  captured.waitStatus = waitForExit(pid);
  // The child shared this file's offset and left it at its end; rewinding lets the read start at
  // 0. When rewinding fails, text stays empty.
  if (::lseek(errors.get(), 0, SEEK_SET) == 0) captured.text = readAtMost(errors.get(), limit, executable);
  return captured;
}

}  // namespace Kavex::Platform
