/*
 * Decides whether the application runs for this user in two passes. First, each running
 * application identifier is matched. Only when none matches is the process listing read and
 * scanned line by line. Each line is trimmed of ASCII and Unicode horizontal space, its leading
 * process id is skipped, and the rest is searched for the executable marker paths. A listing that
 * failed, is oversized or is not UTF-8 throws instead of yielding an answer.
 */
#include "safety/process_safety.h"

#include <array>
#include <optional>
#include <utility>

#include "base/failure.h"
#include "base/product.h"
#include "platform/spawn.h"
#include "text/utf8.h"

namespace Kavex::ProcessSafety {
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

// Tries tails of one, two and three bytes and returns the first length that leadingSpace reads as
// exactly that long. For a string ending in C2 A0, length 1 fails because A0 alone is not a space,
// and length 2 returns 2.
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

bool idleFromListing(const Listing& listing) {
  // These checks run before any line is scanned, so a broken listing never gives an answer, not
  // even "running".
  const auto undecided = [] { InstallerCore::fail(std::string(undecidedFailure)); };
  if (!Platform::exitedSuccessfully(listing.waitStatus)) undecided();
  if (listing.output.size() > maximumListing) undecided();
  // utf16Length gives no value for invalid UTF-8, which counts as undecided.
  if (!InstallerCore::utf16Length(listing.output)) undecided();

  std::string_view rest = listing.output;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, end));
    // A last line without a newline is still scanned, and the empty remainder then ends the loop.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // After trimming, the process id is the first field. A line holding only an id has no space or
    // tab and is skipped.
    const std::size_t split = line.find_first_of(" \t");
    if (split == std::string_view::npos) continue;
    const std::string_view command = trim(line.substr(split + 1));
    if (command.empty()) continue;
    // One marker anywhere in the exe or args columns is enough. A marker that appears only in
    // another program's arguments also reads as running.
    if (isKavexExecutable(command)) return false;
  }
  return true;
}

bool idle() {
  // Any matching identifier answers at once without running the lister. An empty list leaves the
  // decision to the listing.
  for (const auto& identifier : runningApplicationIdentifiers()) {
    if (isKavexIdentifier(identifier)) return false;
  }
  return idleFromListing(listProcesses());
}

}  // namespace Kavex::ProcessSafety
