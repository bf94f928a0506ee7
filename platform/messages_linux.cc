#include "platform/messages.h"

#include <libintl.h>
#include <stdlib.h>

#include <cerrno>
#include <clocale>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/paths.h"

namespace Kavex::Platform {
namespace {

bool namesAPath(std::string_view name) {
  return name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos;
}

// gettext joins a language's name to the catalogues' folder: a name that holds a
// path would have it read a catalogue from anywhere, another user's folder included.
// Such entries of LANGUAGE, and such locale names, are dropped from the environment
// (which the programs started later inherit).
void dropLanguagesThatNamePaths() {
  if (const char* languages = std::getenv("LANGUAGE")) {
    std::string kept;
    std::string_view rest = languages;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (entry.empty() || namesAPath(entry)) continue;
      if (!kept.empty()) kept += ':';
      kept += entry;
    }
    if (kept != languages) {
      if (kept.empty()) {
        ::unsetenv("LANGUAGE");
      } else {
        ::setenv("LANGUAGE", kept.c_str(), 1);
      }
    }
  }
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* name = std::getenv(variable); name != nullptr && namesAPath(name)) ::unsetenv(variable);
  }
}

}  // namespace

void useUserLanguageForMessages(std::string_view catalogues) noexcept {
  try {
    dropLanguagesThatNamePaths();
  } catch (...) {
    // Out of memory: nothing of the environment is used for messages then.
    ::unsetenv("LANGUAGE");
  }
  std::setlocale(LC_MESSAGES, "");
  // The character type stays "C" (ASCII), so both catalogues must be told the
  // encoding to give; "libc" is the C library's own, that of strerror().
  ::bind_textdomain_codeset("libc", "UTF-8");
  ::bind_textdomain_codeset(textDomain, "UTF-8");
  try {
    ::bindtextdomain(textDomain, toolPath(catalogues).c_str());
  } catch (const std::exception&) {
    // No catalogue of our own: our words stay English, the system's text is still
    // translated.
  }
}

void keepUserLanguageForMessagesOnly() noexcept {
  std::setlocale(LC_ALL, "C");
  std::setlocale(LC_MESSAGES, "");
}

std::string translated(const char* english) {
  // It often stands among the arguments of a throw that reads errno, in an order
  // the language leaves open.
  const int error = errno;
  std::string text = ::dgettext(textDomain, english);
  errno = error;
  return text;
}

std::string filledIn(std::string_view pattern, std::initializer_list<std::string_view> parts) {
  std::string text;
  const auto* part = parts.begin();
  for (std::size_t at = 0; at < pattern.size();) {
    const std::size_t mark = pattern.find("%s", at);
    if (mark == std::string_view::npos || part == parts.end()) {
      text.append(pattern.substr(at));
      break;
    }
    text.append(pattern.substr(at, mark - at)).append(*part++);
    at = mark + 2;
  }
  return text;
}

}  // namespace Kavex::Platform
