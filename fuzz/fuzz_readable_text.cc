// The filter between a text from outside and the window or a terminal: whatever comes
// in, out comes well-formed UTF-8 without C1 controls; clean text passes unchanged;
// what is shown is on one line, without controls, and at most 300 characters and "…".
#include <cstdint>
#include <string>

#include "text/shown_text.h"
#include "fuzz/fuzz_check.h"
#include "text/utf8.h"

namespace Kavex {

using fuzzing::require;

namespace {

std::size_t characters(const std::string& text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

bool hasC1(const std::string& text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(fuzzing::asText(data, size));
  const std::string readable = Text::readableText(input);
  require(InstallerCore::utf16Length(readable).has_value(), "readable text is well-formed UTF-8");
  require(!hasC1(readable), "readable text holds no C1 control");
  require(Text::readableText(readable) == readable, "clean text passes unchanged");
  if (InstallerCore::utf16Length(input) && !hasC1(input)) require(readable == input, "clean input passes unchanged");

  const std::string shown = Text::shownDescription(input);
  require(InstallerCore::utf16Length(shown).has_value(), "shown text is well-formed UTF-8");
  require(characters(shown) <= Text::maximumShownLength + 1, "shown text is bounded");
  for (const char c : shown) {
    require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "shown text holds no control character");
  }
  require(shown == Text::shownDescription(shown) || characters(shown) == Text::maximumShownLength + 1,
          "shown text shows as itself");
  return 0;
}

}  // namespace Kavex
