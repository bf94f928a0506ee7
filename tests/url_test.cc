// The strict address splitter: every component exactly as written, and nothing
// outside the URI grammar.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "trust/url.h"

namespace Kavex {

namespace {

using InstallerCore::splitURL;
using InstallerCore::URLParts;

std::string describe(const URLParts& parts) {
  const auto optional = [](const std::optional<std::string>& value) {
    return value ? "\"" + *value + "\"" : std::string("absent");
  };
  return "scheme \"" + parts.scheme + "\" authority " + (parts.hasAuthority ? "yes" : "no") + " user " +
         optional(parts.user) + " password " + optional(parts.password) + " host \"" + parts.host + "\" port " +
         optional(parts.port) + " path \"" + parts.path + "\" query " + optional(parts.query) + " fragment " +
         optional(parts.fragment);
}

URLParts parts(std::string scheme, bool authority, std::string host, std::string path) {
  URLParts p;
  p.scheme = std::move(scheme);
  p.hasAuthority = authority;
  p.host = std::move(host);
  p.path = std::move(path);
  return p;
}

URLParts with(URLParts p, std::optional<std::string> URLParts::*field, std::string value) {
  p.*field = std::move(value);
  return p;
}

struct SplitRow {
  std::string text;
  std::optional<URLParts> expected;
};

TEST(SplitURL, KeepsEveryComponentAsWritten) {
  const URLParts image = parts("https", true, "updates.kavex.test", "/downloads/Kavex-1.2.3.dmg");
  const std::vector<SplitRow> rows = {
      {"https://updates.kavex.test/downloads/Kavex-1.2.3.dmg", image},
      {"HTTPS://Updates.Kavex.TEST/A/./b/../c", parts("HTTPS", true, "Updates.Kavex.TEST", "/A/./b/../c")},
      {"https://updates.kavex.test:443/downloads/Kavex-1.2.3.dmg", with(image, &URLParts::port, "443")},
      {"https://updates.kavex.test:/downloads/Kavex-1.2.3.dmg", with(image, &URLParts::port, "")},
      {"https://updates.kavex.test:0099/downloads/Kavex-1.2.3.dmg", with(image, &URLParts::port, "0099")},
      {"https://user@updates.kavex.test/downloads/Kavex-1.2.3.dmg", with(image, &URLParts::user, "user")},
      {"https://user:secret@updates.kavex.test/downloads/Kavex-1.2.3.dmg",
       with(with(image, &URLParts::user, "user"), &URLParts::password, "secret")},
      {"https://:@updates.kavex.test/downloads/Kavex-1.2.3.dmg",
       with(with(image, &URLParts::user, ""), &URLParts::password, "")},
      {"https://@updates.kavex.test/downloads/Kavex-1.2.3.dmg", with(image, &URLParts::user, "")},
      {"https://updates.kavex.test/downloads/Kavex-1.2.3.dmg?", with(image, &URLParts::query, "")},
      {"https://updates.kavex.test/downloads/Kavex-1.2.3.dmg#", with(image, &URLParts::fragment, "")},
      {"https://updates.kavex.test/downloads/Kavex-1.2.3.dmg?#",
       with(with(image, &URLParts::query, ""), &URLParts::fragment, "")},
      {"https://updates.kavex.test/downloads/Kavex-1.2.3.dmg?a=b/c?d#e:f@g/h?",
       with(with(image, &URLParts::query, "a=b/c?d"), &URLParts::fragment, "e:f@g/h?")},
      {"https://updates.kavex.test/downloads/Kavex-1.2.3.dmg#a?b", with(image, &URLParts::fragment, "a?b")},
      {"https://updates.kavex.test/downloads/Kavex-1%2E2.dmg",
       parts("https", true, "updates.kavex.test", "/downloads/Kavex-1%2E2.dmg")},
      {"https://updates.kavex.test/downloads/Kavex-1%20a.dmg",
       parts("https", true, "updates.kavex.test", "/downloads/Kavex-1%20a.dmg")},
      {"https://updates.kavex.test", parts("https", true, "updates.kavex.test", "")},
      {"https://updates.kavex.test?q", with(parts("https", true, "updates.kavex.test", ""), &URLParts::query, "q")},
      {"https:///downloads/Kavex-1.dmg", parts("https", true, "", "/downloads/Kavex-1.dmg")},
      {"https:/downloads/Kavex-1.dmg", parts("https", false, "", "/downloads/Kavex-1.dmg")},
      {"https:downloads/Kavex-1.dmg", parts("https", false, "", "downloads/Kavex-1.dmg")},
      {"https://updates.kavex.test//downloads/Kavex-1.dmg",
       parts("https", true, "updates.kavex.test", "//downloads/Kavex-1.dmg")},
      {"mailto:someone@example.test", parts("mailto", false, "", "someone@example.test")},
      {"a+b-c.d://h/", parts("a+b-c.d", true, "h", "/")},
      {"https://[::1]:8443/x", with(parts("https", true, "[::1]", "/x"), &URLParts::port, "8443")},
      {"https://[::1]/x", parts("https", true, "[::1]", "/x")},
      {"https://upd%41tes.kavex.test/x", parts("https", true, "upd%41tes.kavex.test", "/x")},
      {"https://updates.kavex.test./x", parts("https", true, "updates.kavex.test.", "/x")},
      {"https://h/!$&'()*+,;=:@-._~", parts("https", true, "h", "/!$&'()*+,;=:@-._~")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto split = splitURL(row.text);
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(describe(*split), describe(*row.expected));
  }
}

TEST(SplitURL, RefusesTextOutsideTheGrammar) {
  const std::string base = "https://updates.kavex.test/downloads/Kavex-1.dmg";
  const std::vector<std::string> rows = {
      "https://updates.kavex.test/downloads/Kavex-1 2.dmg",
      " " + base,
      base + " ",
      "https://updates.kavex .test/x",
      "https://updates.kavex.test/downloads/Kavex-\xC3\xA9.dmg",
      "https://updates.kavex.t\xC3\xA9st/x",
      "https://updates.kavex.test/x?\xC3\xA9",
      "https://updates.kavex.test/x#\xFF",
      base + "\n",
      base + "\r",
      base + "\t",
      "https://updates.kavex.test/x\x7F",
      "https://updates.kavex.test/x\x01",
      "https://updates.kavex.test/x" + std::string(1, '\0') + "y",
      "https://updates.kavex.test/%",
      "https://updates.kavex.test/%2",
      "https://updates.kavex.test/%zz",
      "https://updates.kavex.test/%g0",
      "https://updates.kavex.test/x?%",
      "https://updates.kavex.test/x#%4",
      "https://%zz@updates.kavex.test/x",
      "https://updates.kavex.te%st/x",
      "https://a@b@updates.kavex.test/x",
      "https://user:pa@ss@updates.kavex.test/x",
      "https://updates.kavex.test:44a/x",
      "https://updates.kavex.test:-1/x",
      "https://updates.kavex.test: 443/x",
      "https://updates.kavex.test:+443/x",
      "https://updates.kavex.test:80:80/x",
      "//updates.kavex.test/x",
      "/downloads/Kavex-1.dmg",
      "updates.kavex.test/x",
      ":x",
      "",
      "1https://updates.kavex.test/x",
      "ht tp://updates.kavex.test/x",
      "ht_tp://updates.kavex.test/x",
      "-https://updates.kavex.test/x",
      "https://updates.kavex.test/x#a#b",
      "https://updates.kavex.test/x?a b",
      "https://updates.kavex.test/x#a b",
      "https://updates.kavex.test\\@evil.test/x",
      "https://updates.kavex.test/a\\b",
      "https://updates.kavex.test/[x]",
      "https://updates.kavex.test/x{y}",
      "https://updates.kavex.test/x\"",
      "https://updates.kavex.test/x<y>",
      "https://updates.kavex.test/x|y",
      "https://updates.kavex.test/x^y",
      "https://updates.kavex.test/x`y",
      "https://[::1/x",
      "https://[]/x",
      "https://::1]/x",
  };
  for (const auto& text : rows) {
    SCOPED_TRACE(text);
    const auto split = splitURL(text);
    EXPECT_FALSE(split.has_value()) << describe(*split);
  }
}

TEST(SplitURL, PercentSignNearTheEndNeverReadsPastTheText) {
  // The text ends inside a percent-encoding, but the memory after it holds hex
  // digits: only a reader that stays within the text refuses it.
  for (const std::string buffer :
       {"https://updates.kavex.test/x#%41", "https://updates.kavex.test/x?%41", "https://updates.kavex.test/x%41"}) {
    for (const std::size_t cut : {std::size_t{1}, std::size_t{2}}) {
      const std::string_view text = std::string_view(buffer).substr(0, buffer.size() - cut);
      SCOPED_TRACE(std::string(text));
      EXPECT_FALSE(splitURL(text).has_value());
    }
  }
}

}  // namespace

}  // namespace Kavex
