// Hand-written whole-value matchers for the five fixed patterns. A general engine is
// deliberately absent: libstdc++'s recurses once per character and overflows the
// stack on texts far shorter than a manifest may be.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "trust/patterns.h"

namespace Kavex::InstallerCore {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "0" or [1-9][0-9]{0,maxExtra}
bool isNumberWithoutLeadingZero(std::string_view s, std::size_t maxExtra) {
  // maxExtra counts the digits after the first. With maxExtra 5, "999999" (six digits) passes and
  // "1000000" fails. Empty text fails.
  if (s.empty() || s.size() > maxExtra + 1) return false;
  for (const char c : s) {
    if (!isDigit(c)) return false;
  }
  // A leading zero is allowed only when the whole value is "0", so "07" fails and "0" passes.
  return s == "0" || s[0] != '0';
}

bool matchesVersion(std::string_view value) {
  for (int component = 0; component < 3; ++component) {
    const std::size_t dot = value.find('.');
    const std::string_view part = component < 2 ? value.substr(0, dot) : value;
    // This check must come before remove_prefix, because npos + 1 wraps to 0 and would not
    // advance.
    if (component < 2 && dot == std::string_view::npos) return false;
    if (!isNumberWithoutLeadingZero(part, 5)) return false;
    if (component < 2) value.remove_prefix(dot + 1);
  }
  return true;
}

bool matchesBase64URL(std::string_view value) {
  if (value.empty()) return false;
  for (const char c : value) {
    if (!isAlnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

bool matchesSha256(std::string_view value) {
  if (value.size() != 64) return false;
  for (const char c : value) {
    if (!isDigit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

// "/downloads/Kavex-NAME<suffix>", NAME of A-Z a-z 0-9 . _ -.
bool matchesDownloadPath(std::string_view value, std::string_view suffix) {
  constexpr std::string_view prefix = "/downloads/Kavex-";
  // The name must be at least one character, so "/downloads/Kavex-.dmg" fails. The length check
  // also keeps the prefix and suffix from overlapping.
  if (value.size() < prefix.size() + 1 + suffix.size()) return false;
  if (!value.starts_with(prefix) || !value.ends_with(suffix)) return false;
  const std::string_view name = value.substr(prefix.size(), value.size() - prefix.size() - suffix.size());
  for (const char c : name) {
    if (!isAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// Nine digits at most with no leading zero, and "0" itself excluded, as in Pattern::build.
bool matchesBuild(std::string_view value) { return isNumberWithoutLeadingZero(value, 8) && value != "0"; }

}  // namespace

// The comparison is by content against the Pattern constants, not by address. Every matcher walks
// the whole value, so no character, a line break included, goes unchecked.
bool matches(std::string_view value, std::string_view pattern) {
  if (pattern == Pattern::base64URL) return matchesBase64URL(value);
  if (pattern == Pattern::version) return matchesVersion(value);
  if (pattern == Pattern::sha256) return matchesSha256(value);
  if (pattern == Pattern::imagePath) return matchesDownloadPath(value, ".dmg");
  if (pattern == Pattern::patchPath) return matchesDownloadPath(value, ".kvxpatch");
  if (pattern == Pattern::build) return matchesBuild(value);
  throw std::invalid_argument("no matcher for pattern " + std::string(pattern));
}

}  // namespace Kavex::InstallerCore
