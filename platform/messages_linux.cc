#include "platform/messages.h"

#include <libintl.h>

#include <cerrno>
#include <clocale>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/paths.h"

namespace Platform {

void useUserLanguageForMessages(std::string_view catalogues) noexcept {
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

}  // namespace Platform
