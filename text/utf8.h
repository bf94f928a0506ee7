// Reading UTF-8 one character at a time, well-formed as Unicode defines it: the one
// decoder behind every check and filter of text in the installer and its tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace Kavex::InstallerCore {

struct DecodedCharacter {
  char32_t codePoint;
  std::size_t length;  // in bytes, 1 to 4
};

// The character that starts at byte `at` of `text`, which must lie inside it. Nothing
// when the bytes there are not well-formed UTF-8: a byte that cannot begin a
// character, an overlong form, a surrogate, a value past U+10FFFF, or a sequence cut
// short by the end of the text or by a byte that does not continue it. Inline: the
// shown-text library decodes too, and links nothing of the core.
inline std::optional<DecodedCharacter> decodeUTF8(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return DecodedCharacter{lead, 1};
  std::size_t length = 0;
  std::uint32_t minimum = 0;
  std::uint32_t codePoint = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, minimum = 0x80, codePoint = lead & 0x1Fu;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, minimum = 0x800, codePoint = lead & 0x0Fu;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, minimum = 0x10000, codePoint = lead & 0x07u;
  } else {
    return std::nullopt;
  }
  if (text.size() - at < length) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    codePoint = (codePoint << 6) | (next & 0x3Fu);
  }
  if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return std::nullopt;
  }
  return DecodedCharacter{codePoint, length};
}

// The length of valid UTF-8 text in UTF-16 code units; nothing for ill-formed UTF-8.
std::optional<std::size_t> utf16Length(std::string_view utf8);

}  // namespace Kavex::InstallerCore
