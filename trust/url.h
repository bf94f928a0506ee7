// A strict RFC 3986 splitter for absolute addresses. General URL libraries normalise
// away exactly what the installer must see (scheme case, an empty query after a bare
// "?", an empty fragment after a bare "#", dot segments, an explicit port), so this
// one keeps every component as written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Kavex::InstallerCore {

struct URLParts {
  std::string scheme;                   // as written, case kept
  bool hasAuthority = false;            // "//" followed
  std::optional<std::string> user;      // before ":" in the user information
  std::optional<std::string> password;  // after ":" in the user information
  std::string host;                     // as written, percent-encoding kept
  std::optional<std::string> port;      // present (maybe empty) after ":"
  std::string path;                     // percent-encoded form, as written
  std::optional<std::string> query;     // present (maybe empty) after "?"
  std::optional<std::string> fragment;  // present (maybe empty) after "#"
};

// Splits an absolute URI (RFC 3986 section 4.3: scheme ":" hier-part ["?" query]).
// Gives nothing for any character outside the URI grammar (a space, a control
// character, any non-ASCII byte), a malformed percent-encoding, a missing or
// malformed scheme, a malformed port, or more than one "@" in the authority.
std::optional<URLParts> splitURL(std::string_view text);

}  // namespace Kavex::InstallerCore
