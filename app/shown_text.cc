#include "app/shown_text.h"

#include <algorithm>

namespace KavexInstallerMain {

std::string readableText(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string readable;
  readable.reserve(text.size());
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const auto continuation = [&](std::size_t at) { return at < text.size() && (byte(at) & 0xC0) == 0x80; };
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
    }
    bool valid = length > 0;
    for (std::size_t i = 1; valid && i < length; ++i) valid = continuation(at + i);
    if (valid && length == 3) {
      const unsigned char second = byte(at + 1);
      valid = !(lead == 0xE0 && second < 0xA0) && !(lead == 0xED && second > 0x9F);  // overlong, surrogate
    }
    if (valid && length == 4) {
      const unsigned char second = byte(at + 1);
      valid = !(lead == 0xF0 && second < 0x90) && !(lead == 0xF4 && second > 0x8F);  // overlong, past U+10FFFF
    }
    // C1 controls, U+0080 to U+009F, are C2 80 to C2 9F.
    const bool c1 = valid && length == 2 && lead == 0xC2 && byte(at + 1) <= 0x9F;
    if (!valid || c1) {
      readable += kReplacement;
      at += valid ? length : 1;
    } else {
      readable.append(text.substr(at, length));
      at += length;
    }
  }
  return readable;
}

std::string shownDescription(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  const std::string readable = readableText(text);
  std::string shown;
  shown.reserve(std::min(readable.size(), maximumShownLength * 4) + 3);
  std::size_t characters = 0;
  for (std::size_t at = 0; at < readable.size(); ++at) {
    const auto byte = static_cast<unsigned char>(readable[at]);
    if ((byte & 0xC0) != 0x80 && characters++ == maximumShownLength) {
      shown += "\xE2\x80\xA6";  // …
      break;
    }
    if (byte == '\t' || byte == '\n' || byte == '\r') {
      shown += ' ';
    } else if (byte < 0x20 || byte == 0x7F) {
      shown += kReplacement;
    } else {
      shown += readable[at];
    }
  }
  return shown;
}

}  // namespace KavexInstallerMain
