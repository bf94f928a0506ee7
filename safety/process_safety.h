// Whether Kavex or any of its browser profiles is running for this user.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Kavex::ProcessSafety {

inline constexpr std::string_view undecidedFailure = "Не удалось проверить закрытие Kavex. Повторите попытку.";
inline constexpr std::size_t maximumListing = 8'388'608;  // bytes of the lister's output accepted

// The application's own identifier, a profile ("local.veilstride.profile." and
// anything after it) or the browser; exact and case-sensitive.
bool isKavexIdentifier(std::string_view identifier);

// An executable path that contains one of the application's marker paths, wherever
// the copy lies.
bool isKavexExecutable(std::string_view path);

// The bundle identifiers of the applications the desktop runs for this user; empty
// where the system keeps no such list, and then the process table alone decides.
std::vector<std::string> runningApplicationIdentifiers();

// The process listing as the system's lister left it: its wait status and what it
// printed, of which at most maximumListing + 1 bytes are kept.
struct Listing {
  int waitStatus = 0;
  std::string output;
};

// Runs the system's process lister for this user with the installer's environment
// and reads its output to the end: one line a process, its id, then its executable
// path and its command line, so that what follows the id names the process even when
// one of the two does not. Throws std::system_error when the lister
// cannot be started.
Listing listProcesses();

// Decides from a listing: false when what follows a line's process id holds one of
// Kavex's marker paths, true when no line does. Throws
// InstallerFailure(undecidedFailure) when the lister did not exit with status 0,
// printed more than maximumListing bytes, or printed invalid UTF-8.
bool idleFromListing(const Listing& listing);

// True when nothing of Kavex runs for this user; false when something does. Throws
// when it cannot decide (see above). Blocks while the lister runs; no state.
bool idle();

}  // namespace Kavex::ProcessSafety
