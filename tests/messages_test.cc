// The user's language for platform errors: the C library's texts and the installer's
// own words, and nothing else of the locale.
#include <clocale>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/messages.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace Kavex {

namespace {

using testing_support::runForked;

// Each row's parts are filled in left to right, and a part's own text is never searched for
// placeholders, so "/%s" stays literal. Extra placeholders stay as written and extra parts are
// dropped.
TEST(FilledIn, PutsEachPartInItsPlaceAndReadsNoPartAsAPattern) {
  struct Row {
    std::string name;
    std::string pattern;
    std::vector<std::string> parts;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"two paths", "cannot move %s to %s", {"/a", "/b"}, "cannot move /a to /b"},
      {"a translation that orders them its own way", "%s: nach %s", {"/a", "/b"}, "/a: nach /b"},
      {"a path that holds a placeholder stays as it is",
       "cannot move %s to %s",
       {"/%s", "/b%"},
       "cannot move /%s to /b%"},
      {"a placeholder without a part stays", "cannot move %s to %s", {"/a"}, "cannot move /a to %s"},
      {"a part without a placeholder is left out", "cannot read", {"/a"}, "cannot read"},
      {"empty parts", "[%s][%s]", {"", ""}, "[][]"},
      {"a lone percent sign", "100% of %s", {"/a"}, "100% of /a"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // These views point into row.parts, which outlives the call, so filledIn reads valid text.
    const std::vector<std::string_view> parts(row.parts.begin(), row.parts.end());
    std::string text;
    // The parts go into a braced list whose length is fixed where it is written, so each row size
    // needs its own call.
    switch (parts.size()) {
      case 1:
        text = Platform::filledIn(row.pattern, {parts[0]});
        break;
      case 2:
        text = Platform::filledIn(row.pattern, {parts[0], parts[1]});
        break;
      // FAIL() returns from the test body, so a row of any other size also ends the loop.
      default:
        FAIL() << "a row of " << parts.size() << " parts";
    }
    EXPECT_EQ(text, row.expected);
  }
}

// What a process that chose its language from `environment` (names and values, set
// in a child before the choice) tells of it: the locale's categories, the texts of a
// full disk from each layer that gives one, and a number printed and parsed.
std::string chosenWith(const std::vector<std::pair<const char*, const char*>>& environment) {
  // Environment variables and the locale belong to the whole process, so each row runs its lambda
  // inside runForked and compares only the text that comes back.
  return runForked([&] {
    // Every variable that can pick a locale or a message language is cleared first. That leaves
    // only the row's pairs to decide; LANGUAGE is included because gettext consults it for
    // messages.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_NUMERIC", "LC_CTYPE", "LANG"}) ::unsetenv(name);
    for (const auto& [name, value] : environment) ::setenv(name, value, 1);
    Platform::useUserLanguageForMessages("../share/locale");
    std::string text;
    text += std::string("messages: ") + std::setlocale(LC_MESSAGES, nullptr) + "\n";
    text += std::string("numeric: ") + std::setlocale(LC_NUMERIC, nullptr) + "\n";
    text += std::string("ctype: ") + std::setlocale(LC_CTYPE, nullptr) + "\n";
    // strerror and error_code::message both take their text from the C library, so both should
    // follow LC_MESSAGES and nothing else.
    text += std::string("strerror: ") + std::strerror(ENOSPC) + "\n";
    text += "message(): " + std::error_code(ENOSPC, std::system_category()).message() + "\n";
    // errno is set just before translated, so the next line can show that looking up the words
    // leaves it unchanged.
    errno = ENOSPC;
    const std::string words = Platform::translated("cannot write");
    text += "errno kept: " + std::string(errno == ENOSPC ? "yes" : "no") + "\n";
    // The expected what() is the translated words, then " /x", then ": " and the library's text
    // for ENOSPC.
    text += "what(): " + std::string(std::system_error(ENOSPC, std::system_category(), words + " /x").what()) + "\n";
    char number[32];
    std::snprintf(number, sizeof number, "%.1f", 2.5);
    // Both calls depend on LC_NUMERIC. Under a decimal-comma locale, snprintf would print "2,5"
    // and strtod would stop at the dot, giving 2.000000 instead of 2.500000.
    text += std::string("printed: ") + number + ", parsed: " + std::to_string(std::strtod("2.5", nullptr)) + "\n";
    // The file does not exist, so a system_error is expected. Its text must join the translated
    // "cannot read", the path and the library's ENOENT text.
    try {
      Platform::readRegularFile("/nonexistent/manifest.json", 16);
    } catch (const std::system_error& error) {
      text += std::string("platform error: ") + error.what() + "\n";
    }
    return text;
  });
}

TEST(UserLanguage, TranslatesMessagesOnly) {
  const std::string russian =
      "messages: ru_RU.UTF-8\n"
      "numeric: C\n"
      "ctype: C\n"
      "strerror: На устройстве не осталось свободного места\n"
      "message(): На устройстве не осталось свободного места\n"
      "errno kept: yes\n"
      "what(): не удалось записать /x: На устройстве не осталось свободного места\n"
      "printed: 2.5, parsed: 2.500000\n"
      "platform error: не удалось прочитать /nonexistent/manifest.json: Нет такого файла или каталога\n";
  const std::string english =
      "messages: C\n"
      "numeric: C\n"
      "ctype: C\n"
      "strerror: No space left on device\n"
      "message(): No space left on device\n"
      "errno kept: yes\n"
      "what(): cannot write /x: No space left on device\n"
      "printed: 2.5, parsed: 2.500000\n"
      "platform error: cannot read /nonexistent/manifest.json: No such file or directory\n";
  struct Row {
    std::string name;
    std::vector<std::pair<const char*, const char*>> environment;
    std::string expected;
  };
  // The Russian rows need a ru_RU.UTF-8 locale on the machine. A locale that is missing leaves
  // every category at C, which gives the English text.
  const std::vector<Row> rows = {
      {"LANG", {{"LANG", "ru_RU.UTF-8"}}, russian},
      {"LC_ALL over an English LANG", {{"LANG", "C"}, {"LC_ALL", "ru_RU.UTF-8"}}, russian},
      {"LC_MESSAGES alone", {{"LC_MESSAGES", "ru_RU.UTF-8"}}, russian},
      // The numbers of a Russian locale use a decimal comma: they are never taken.
      {"a Russian locale for numbers and characters only",
       {{"LC_NUMERIC", "ru_RU.UTF-8"}, {"LC_CTYPE", "ru_RU.UTF-8"}},
       english},
      {"C", {{"LANG", "C"}}, english},
      {"nothing set", {}, english},
      {"a language this machine has no locale for", {{"LANG", "xx_XX.UTF-8"}}, english},
  };
  // Each row is compared as one whole block, so a wrong category, a wrong text or a lost errno
  // fails the same comparison.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(chosenWith(row.environment), row.expected);
  }
}

// Qt's application object takes the user's locale for every category when it is
// made; the window then keeps it for messages only.
TEST(UserLanguage, AfterALibraryTookTheWholeLocaleOnlyMessagesKeepIt) {
  const std::string text = runForked([] {
    ::setenv("LC_ALL", "ru_RU.UTF-8", 1);
    Platform::useUserLanguageForMessages("../share/locale");
    // An empty name takes every category from LC_ALL at once, the way a library can. The next line
    // records that numbers went Russian too.
    std::setlocale(LC_ALL, "");
    std::string seen = std::string("taken: ") + std::setlocale(LC_NUMERIC, nullptr) + "\n";
    // After this call, messages are expected to stay Russian while numbers, characters, time and
    // collation return to C.
    Platform::keepUserLanguageForMessagesOnly();
    char number[32];
    std::snprintf(number, sizeof number, "%.1f", 2.5);
    seen += std::string("messages: ") + std::setlocale(LC_MESSAGES, nullptr) +
            ", numeric: " + std::setlocale(LC_NUMERIC, nullptr) + ", ctype: " + std::setlocale(LC_CTYPE, nullptr) +
            ", time: " + std::setlocale(LC_TIME, nullptr) + ", collate: " + std::setlocale(LC_COLLATE, nullptr) + "\n";
    seen += std::string("printed: ") + number + ", parsed: " + std::to_string(std::strtod("2.5", nullptr)) + "\n";
    // Both the installer's words and the C library's text must still be Russian once the other
    // categories are back at C.
    seen += Platform::translated("cannot read") + ": " + std::strerror(ENOENT);
    return seen;
  });
  EXPECT_EQ(text,
            "taken: ru_RU.UTF-8\n"
            "messages: ru_RU.UTF-8, numeric: C, ctype: C, time: C, collate: C\n"
            "printed: 2.5, parsed: 2.500000\n"
            "не удалось прочитать: Нет такого файла или каталога");
}

// Without a choice, as in every tool the installer starts and in kavex-release, the
// words stay English under any environment.
TEST(UserLanguage, NotChosenLeavesEverythingEnglish) {
  // useUserLanguageForMessages is never called here. The process keeps the C locale it starts
  // with, so LC_ALL has no effect and both texts stay English.
  const std::string text = runForked([] {
    ::setenv("LC_ALL", "ru_RU.UTF-8", 1);
    return Platform::translated("cannot read") + ": " + std::strerror(ENOENT);
  });
  EXPECT_EQ(text, "cannot read: No such file or directory");
}

}  // namespace

}  // namespace Kavex
