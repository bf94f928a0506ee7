#include "safety/process_safety.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <system_error>

#include "platform/spawn.h"
#include "platform/system_error.h"
#include "trust/core.h"
#include "trust/utf8.h"

namespace ProcessSafety {
namespace {

constexpr std::string_view kProfilePrefix = "local.veilstride.profile.";
constexpr std::string_view kBrowserIdentifier = "local.veilstride.browser";
constexpr std::array<std::string_view, 3> kExecutableMarkers = {
    "/Contents/Resources/runtime/bin/node", "/Contents/MacOS/Veilstride", "/Veilstride Framework.framework/"};

// Length of a horizontal white-space character at the start of `s` (tab or a
// Unicode space separator), or 0.
std::size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  if (b(0) == ' ' || b(0) == '\t') return 1;
  if (b(0) == 0xC2 && b(1) == 0xA0) return 2;                                    // U+00A0
  if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;                    // U+1680
  if (b(0) == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xAF)) return 3;  // U+2000-200A, U+202F
  if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;                    // U+205F
  if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;                    // U+3000
  return 0;
}

std::size_t trailingSpace(std::string_view s) {
  for (std::size_t length = 1; length <= 3 && length <= s.size(); ++length) {
    const std::string_view tail = s.substr(s.size() - length);
    if (leadingSpace(tail) == length) return length;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (const std::size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (const std::size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

}  // namespace

bool isKavexIdentifier(std::string_view identifier) {
  return identifier == InstallerCore::bundleIdentifier || identifier.starts_with(kProfilePrefix) ||
         identifier == kBrowserIdentifier;
}

bool isKavexExecutable(std::string_view path) {
  for (const auto marker : kExecutableMarkers) {
    if (path.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

Listing listProcesses() {
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::system_category(), "cannot create a pipe for /bin/ps");
  }
  Platform::FileDescriptor readEnd(pipeEnds[0]);
  pid_t pid = -1;
  {
    Platform::FileDescriptor writeEnd(pipeEnds[1]);
    // "-ww": ps inherits the installer's environment and would otherwise cut each
    // line to COLUMNS, even into a pipe, hiding the marker at the end of a path.
    // "args" beside "exe": exe is "-" for a process that made itself non-dumpable and
    // is the path with links resolved, so either alone can hide a running Kavex. The
    // marker is looked for in both; a match in an argument only errs on the safe side.
    pid = Platform::spawn("/bin/ps", {"-ww", "-U", std::to_string(::getuid()), "-o", "pid=,exe=,args="}, std::nullopt,
                          {.input = std::nullopt, .output = writeEnd.get(), .error = -1});
  }

  Listing listing;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t count = ::read(readEnd.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      Platform::waitForExit(pid);
      throw std::system_error(error, std::system_category(), "cannot read the output of /bin/ps");
    }
    if (count == 0) break;
    // Read to the end so that ps never blocks, but keep one byte past the cap only:
    // enough to know it was exceeded.
    const std::size_t room = maximumListing + 1 - listing.output.size();
    listing.output.append(buffer.data(), std::min(room, static_cast<std::size_t>(count)));
  }
  listing.waitStatus = Platform::waitForExit(pid);
  return listing;
}

bool idleFromListing(const Listing& listing) {
  const auto undecided = [] { InstallerCore::fail(std::string(undecidedFailure)); };
  if (!Platform::exitedSuccessfully(listing.waitStatus)) undecided();
  if (listing.output.size() > maximumListing) undecided();
  if (!InstallerCore::utf16Length(listing.output)) undecided();

  std::string_view rest = listing.output;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    const std::size_t split = line.find_first_of(" \t");
    if (split == std::string_view::npos) continue;
    const std::string_view command = trim(line.substr(split + 1));
    if (command.empty()) continue;
    if (isKavexExecutable(command)) return false;
  }
  return true;
}

bool idle() {
  for (const auto& identifier : runningApplicationIdentifiers()) {
    if (isKavexIdentifier(identifier)) return false;
  }
  return idleFromListing(listProcesses());
}

}  // namespace ProcessSafety
