/*
 * Measures UTF-8 text in UTF-16 code units, giving nothing at its first ill-formed character.
 */
#include "text/utf8.h"

namespace Kavex::InstallerCore {

std::optional<std::size_t> utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t at = 0; at < utf8.size();) {
    const auto decoded = decodeUTF8(utf8, at);
    if (!decoded) return std::nullopt;
    // Past U+FFFF a character takes a surrogate pair: U+1F600 counts 2.
    units += decoded->codePoint >= 0x10000 ? std::size_t{2} : std::size_t{1};
    at += decoded->length;
  }
  return units;
}

}  // namespace Kavex::InstallerCore
