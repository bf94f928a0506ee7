#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/identity.h"
#include "platform/spawn.h"
#include "safety/process_safety.h"

namespace Kavex::ProcessSafety {

Listing listProcesses() {
  // "-ww": ps inherits the installer's environment and would otherwise cut each
  // line to COLUMNS, even into a pipe, hiding the marker at the end of a path.
  // "args" beside "exe": exe is "-" for a process that made itself non-dumpable and
  // is the path with links resolved, so either alone can hide a running Kavex. The
  // marker is looked for in both; a match in an argument only errs on the safe side.
  auto captured = Platform::runCapturingOutput(
      "/bin/ps", {"-ww", "-U", std::to_string(Platform::currentUser()), "-o", "pid=,exe=,args="}, std::nullopt,
      {.input = std::nullopt, .output = -1, .error = -1}, maximumListing);
  return {captured.waitStatus, std::move(captured.text)};
}

}  // namespace Kavex::ProcessSafety
