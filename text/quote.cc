/*
 * Wraps a text in double quotes for one message line. Each well-formed UTF-8 character is copied
 * whole. The quote, the backslash, ASCII controls and ill-formed bytes are escaped one byte at a
 * time.
 */
#include "text/quote.h"

#include <cstddef>
#include <optional>

#include "text/utf8.h"

namespace Kavex::Text {

std::string quote(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Decoding at each position sets the step: a whole character when it is copied, one byte when
    // it is escaped. An ill-formed byte therefore never swallows the bytes after it.
    const auto decoded = InstallerCore::decodeUTF8(text, i);
    // Characters pass as they are, but for the ASCII controls, the quote and the backslash.
    if (decoded && !(decoded->length == 1 && (byte < 0x20 || byte == 0x7F || byte == '"' || byte == '\\'))) {
      out.append(text.substr(i, decoded->length));
      i += decoded->length;
      continue;
    }
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // Any other byte becomes two lowercase hex digits: 0x1B gives \x1b, and a lone 0xC3 at the
        // end gives \xc3.
        out += "\\x";
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    ++i;
  }
  return out + "\"";
}

}  // namespace Kavex::Text
