/*
 * Splits a URL into scheme, user, password, host, port, path, query and fragment, or gives nothing
 * when any piece holds a character outside its allowed set. It works from the outside in: first
 * the scheme up to the first colon, then the fragment after the first '#', then the query after
 * the first '?' of what remains, then the authority when "//" follows, leaving the path. Each
 * piece is checked by isWellFormed with its own extra characters, and the pieces are stored
 * without decoding their percent-escapes.
 */
#include <cstddef>

#include "trust/url.h"

namespace Kavex::InstallerCore {
namespace {

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// Every character is unreserved, a sub-delimiter, one of `extra`, or a complete
// percent-encoding.
bool isWellFormed(std::string_view s, std::string_view extra) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // An escape needs two hex digits after the '%': "%4" at the end fails, and "%41" at the end
      // passes.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
    } else if (!isUnreserved(c) && !isSubDelim(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool isWellFormedHost(std::string_view host) {
  if (host.starts_with('[')) {
    // IP literal: kept coarse, since the update host is a registered name and any
    // literal fails the host comparison anyway.
    if (!host.ends_with(']') || host.size() < 3) return false;
    // The brackets are stripped and colons allowed inside. "[]" fails the size check.
    return isWellFormed(host.substr(1, host.size() - 2), ":");
  }
  return isWellFormed(host, "");
}

}  // namespace

std::optional<URLParts> splitURL(std::string_view text) {
  URLParts parts;

  const std::size_t colon = text.find(':');
  // The scheme must be non-empty and begin with a letter, so "1http:x" and ":x" give nothing.
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
  for (const char c : text.substr(0, colon)) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  parts.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    const std::string_view fragment = rest.substr(hash + 1);
    if (!isWellFormed(fragment, ":@/?")) return std::nullopt;
    parts.fragment = std::string(fragment);
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    const std::string_view query = rest.substr(question + 1);
    if (!isWellFormed(query, ":@/?")) return std::nullopt;
    parts.query = std::string(query);
    rest = rest.substr(0, question);
  }

  if (rest.starts_with("//")) {
    parts.hasAuthority = true;
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);

    if (const std::size_t at = authority.find('@'); at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      if (!isWellFormed(userinfo, ":")) return std::nullopt;
      // The user is everything before the first ':' of the userinfo, and the password is
      // everything after it.
      const std::size_t split = userinfo.find(':');
      parts.user = std::string(userinfo.substr(0, split));
      if (split != std::string_view::npos) parts.password = std::string(userinfo.substr(split + 1));
      authority.remove_prefix(at + 1);  // a second "@" fails the host check
    }
    // The port follows the last ":" outside an IP literal.
    const std::size_t bracket = authority.rfind(']');
    const std::size_t portColon = authority.rfind(':');
    // The last colon counts only when it lies past any ']'. "h:8080" gives port "8080". "[::1]"
    // gives no port, because its last colon is inside the literal. "[::1]:443" gives port "443". A
    // trailing colon stores an empty port.
    if (portColon != std::string_view::npos && (bracket == std::string_view::npos || portColon > bracket)) {
      const std::string_view port = authority.substr(portColon + 1);
      for (const char c : port) {
        if (!isDigit(c)) return std::nullopt;
      }
      parts.port = std::string(port);
      authority = authority.substr(0, portColon);
    }
    if (!isWellFormedHost(authority)) return std::nullopt;
    parts.host = std::string(authority);
  }

  // Without "//", the whole remainder is the path, so "mailto:a@b" gives the path "a@b".
  if (!isWellFormed(rest, ":@/")) return std::nullopt;
  parts.path = std::string(rest);
  return parts;
}

}  // namespace Kavex::InstallerCore
