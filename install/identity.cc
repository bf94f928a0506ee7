/*
 * Reads an application's identifier, version and build from its Info.plist, compares versions
 * numerically, and refuses paths that pass through symbolic links. version() reads the file and
 * hands its bytes to versionFromPropertyList, which checks each key against a pattern before it
 * turns the build into a number. Both public isNewer overloads share one comparison, which splits
 * each version into three numbers and appends the build.
 */
#include "install/identity.h"

#include <sys/stat.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "base/failure.h"
#include "install/property_list.h"
#include "platform/items.h"
#include "trust/patterns.h"

namespace Kavex::InstallerCore {
namespace {

std::optional<std::int64_t> decimal(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "12a" stops before 'a' and is refused. An empty text and a
  // value past int64 range are refused too.
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Three components split at the dots, empty ones dropped, each a decimal integer.
std::optional<std::array<std::int64_t, 3>> components(std::string_view version) {
  std::array<std::int64_t, 3> parts{};
  std::size_t count = 0;
  // Empty pieces are skipped, so "1..2.3." gives {1, 2, 3}. A fourth number or a non-decimal piece
  // refuses the version.
  while (!version.empty()) {
    const std::size_t dot = version.find('.');
    const std::string_view piece = version.substr(0, dot);
    version = dot == std::string_view::npos ? std::string_view{} : version.substr(dot + 1);
    if (piece.empty()) continue;
    const auto value = decimal(piece);
    // The count is checked before the write, so parts is never indexed at 3.
    if (!value || count == 3) return std::nullopt;
    parts[count++] = *value;
  }
  if (count != 3) return std::nullopt;
  return parts;
}

bool isNewer(const std::string& version, std::int64_t build, const ApplicationVersion& installed) {
  const auto mine = components(version);
  const auto theirs = components(installed.version);
  // When either version is unreadable, the result is false whichever side it is on.
  if (!mine || !theirs) return false;
  // std::array compares lexicographically and numerically, so 1.10.0 is newer than 1.9.9. With
  // equal versions, build 10 beats build 9.
  const std::array<std::int64_t, 4> a{(*mine)[0], (*mine)[1], (*mine)[2], build};
  const std::array<std::int64_t, 4> b{(*theirs)[0], (*theirs)[1], (*theirs)[2], installed.build};
  return a > b;
}

}  // namespace

ApplicationVersion version(const std::filesystem::path& bundle) {
  const std::filesystem::path file = bundle / "Contents" / "Info.plist";
  return versionFromPropertyList(readPropertyListFile(file), file);
}

ApplicationVersion versionFromPropertyList(std::string_view data, const std::filesystem::path& source) {
  const PropertyList root = parsePropertyList(data, source);
  // Every refused check ends in fail with the same versionUnreadableFailure message.
  const auto refuse = [] { fail(std::string(versionUnreadableFailure)); };
  if (!root.isDictionary()) refuse();
  const auto identifier = root.text("CFBundleIdentifier");
  const auto shortVersion = root.text("CFBundleShortVersionString");
  const auto buildText = root.text("CFBundleVersion");
  if (!identifier || !shortVersion || !buildText) refuse();
  // The build must match Pattern::build and also parse entirely as a 64-bit decimal.
  if (!matches(*buildText, Pattern::build)) refuse();
  const auto build = decimal(*buildText);
  if (!build) refuse();
  if (!matches(*shortVersion, Pattern::version)) refuse();
  return ApplicationVersion{*identifier, *shortVersion, *build};
}

bool isNewer(const Release& release, const ApplicationVersion& installed) {
  return isNewer(release.version, release.build, installed);
}

bool isNewer(const ApplicationVersion& found, const ApplicationVersion& installed) {
  return isNewer(found.version, found.build, installed);
}

// Walks from the full path upward, cutting off the last component each round. "/a/b/c" checks
// "/a/b/c", then "/a/b", then "/a", and stops at "/".
void noSymlinks(const std::filesystem::path& path) {
  std::string current = path.string();
  // With a trailing "/" lstat follows a final link, but the walk's next step looks
  // at the same path without it.
  for (;;) {
    if (current.empty() || current == "/") return;
    // A component that cannot be examined, such as one that does not exist yet, is skipped rather
    // than refused.
    if (const auto attributes = Platform::itemStatus(current); attributes && S_ISLNK(attributes->st_mode)) {
      fail(std::string(symlinkFailure));
    }
    const std::size_t slash = current.rfind('/');
    if (slash == std::string::npos) return;  // a relative path has run out
    // Resizing to 1 at slash 0 keeps "/" so the next round ends at the root. A relative path like
    // "a/b" checks "a/b", then "a", and then returns because no slash is left.
    current.resize(slash == 0 ? 1 : slash);
  }
}

}  // namespace Kavex::InstallerCore
