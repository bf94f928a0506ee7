// The address splitter: what it accepts must be exactly the text it was given, cut at
// the delimiters, with every piece inside the URI grammar.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "trust/url.h"

namespace Kavex {

using fuzzing::require;

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only unreserved, reserved and complete percent-encodings: RFC 3986 section 2.
bool isURICharacters(std::string_view s) {
  static constexpr std::string_view allowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=";
  // A '%' must be followed by two hex digits inside the text, and the loop then steps over them,
  // so "%2F" passes while "%2" or "%G1" fails. Any other character must appear in `allowed`, so a
  // space or a non-ASCII byte fails.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // The length test comes first so that s[i + 2] is never read past the end: for "a%4", i is 1
      // and the size is 3, so 3 >= 3 fails before the read.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
    } else if (allowed.find(s[i]) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool holdsNone(std::string_view s, std::string_view delimiters) {
  return s.find_first_of(delimiters) == std::string_view::npos;
}

bool within(std::string_view whole, std::string_view part) {
  // An empty part counts as present, so a missing host or an empty path passes. Only non-empty
  // pieces are searched for.
  return part.empty() || whole.find(part) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzzing::asText(data, size);
  const auto parts = InstallerCore::splitURL(text);
  // Text the splitter refuses is not examined further. Every require below applies only to
  // addresses the splitter accepted.
  if (!parts) return 0;

  require(isURICharacters(text), "an accepted address is made of URI characters only");
  require(!parts->scheme.empty(), "an accepted address has a scheme");
  // find_first_not_of returns 0 only when the first character is not a letter. "1http" gives 0 and
  // fails, "h1" gives 1, and "http" gives npos.
  require(parts->scheme.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") != 0,
          "the scheme begins with a letter");
  require(holdsNone(parts->scheme, ":/?#[]@"), "the scheme holds no delimiter");

  std::string rebuilt = parts->scheme + ":";
  if (parts->hasAuthority) {
    rebuilt += "//";
    require(holdsNone(parts->host, "/?#@"), "the host holds no delimiter");
    if (parts->user) {
      require(holdsNone(*parts->user, ":/?#@[]"), "the user holds no delimiter");
      rebuilt += *parts->user;
      if (parts->password) {
        require(holdsNone(*parts->password, "/?#@[]"), "the password holds no delimiter");
        rebuilt += ":" + *parts->password;
      }
      rebuilt += "@";
    } else {
      require(!parts->password, "a password comes only with a user");
    }
    // Either the host holds none of ':', '[' and ']', or it is a bracketed literal of at least
    // three characters with no bracket inside. "[::1]" passes, while "[]" and "a:b" fail.
    require(holdsNone(parts->host, ":[]") ||
                (parts->host.size() >= 3 && parts->host.front() == '[' && parts->host.back() == ']' &&
                 holdsNone(parts->host.substr(1, parts->host.size() - 2), "[]")),
            "a host holds : or brackets only as an IP literal");
    rebuilt += parts->host;
    if (parts->port) {
      // An empty port also passes, because find_first_not_of on an empty string returns npos.
      require(parts->port->find_first_not_of("0123456789") == std::string::npos, "the port is digits only");
      rebuilt += ":" + *parts->port;
    }
    require(parts->path.empty() || parts->path.front() == '/', "a path after an authority begins with /");
  } else {
    require(parts->host.empty() && !parts->user && !parts->password && !parts->port,
            "without an authority there is no host, user, password or port");
  }
  require(holdsNone(parts->path, "?#"), "the path holds no ? or #");
  rebuilt += parts->path;
  if (parts->query) {
    require(holdsNone(*parts->query, "#"), "the query holds no #");
    rebuilt += "?" + *parts->query;
  }
  // The fragment has no delimiter check of its own. Only the comparison with the text below
  // constrains it.
  if (parts->fragment) rebuilt += "#" + *parts->fragment;

  for (const std::string_view piece :
       {std::string_view(parts->scheme), std::string_view(parts->host), std::string_view(parts->path)}) {
    require(within(text, piece), "every component is a piece of the address");
  }
  // This comparison catches any character the splitter dropped, added or moved between components.
  require(rebuilt == text, "the components put together give the address back, character for character");
  return 0;
}

}  // namespace Kavex
