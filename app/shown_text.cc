#include "app/shown_text.h"

#include <algorithm>
#include <optional>

#include "trust/utf8.h"

namespace KavexInstallerMain {

std::string readableText(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string readable;
  readable.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = InstallerCore::decodeUTF8(text, at);
    // C1 controls are U+0080 to U+009F. An ill-formed byte is replaced alone, so that
    // the text after it is read as it stands.
    if (!decoded || (decoded->codePoint >= 0x80 && decoded->codePoint <= 0x9F)) {
      readable += kReplacement;
    } else {
      readable.append(text.substr(at, decoded->length));
    }
    at += decoded ? decoded->length : 1;
  }
  return readable;
}

namespace {

// Characters that change how the text around them is laid out or read without being
// seen: Unicode's format characters (general category Cf: bidirectional controls
// that reverse "verified", invisible separators, joiners and tags, the byte-order
// mark, the soft hyphen, prepended marks), and the interlinear annotations.
bool isFormatControl(char32_t c) {
  return c == 0x00AD || (c >= 0x0600 && c <= 0x0605) || c == 0x061C || c == 0x06DD || c == 0x070F ||
         (c >= 0x0890 && c <= 0x0891) || c == 0x08E2 || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB) || c == 0x110BD || c == 0x110CD || (c >= 0x13430 && c <= 0x1343F) ||
         (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) || c == 0xE0001 ||
         (c >= 0xE0020 && c <= 0xE007F);
}

// Marks drawn on the letter before them: the combining blocks, the marks of the
// scripts most used to stack them (Cyrillic, Hebrew, Arabic, Thai), and the variation
// selectors.
bool isCombiningMark(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x0483 && c <= 0x0489) || (c >= 0x0591 && c <= 0x05C7) ||
         (c >= 0x0610 && c <= 0x061A) || (c >= 0x064B && c <= 0x065F) || c == 0x0670 || (c >= 0x06D6 && c <= 0x06ED) ||
         c == 0x0E31 || (c >= 0x0E34 && c <= 0x0E3A) || (c >= 0x0E47 && c <= 0x0E4E) || (c >= 0x1AB0 && c <= 0x1AFF) ||
         (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) ||
         (c >= 0xFE20 && c <= 0xFE2F) || (c >= 0xE0100 && c <= 0xE01EF);
}

// Marks stacked on one letter beyond this many are dropped: a few serve every
// script; hundreds paint over the lines around them.
constexpr int kMostCombiningMarks = 4;

}  // namespace

std::string shownDescription(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  const std::string readable = readableText(text);
  std::string shown;
  shown.reserve(std::min(readable.size(), maximumShownLength * 4) + 3);
  std::size_t characters = 0;
  int marks = 0;
  for (std::size_t at = 0; at < readable.size();) {
    // readableText gives well-formed UTF-8.
    const auto [c, length] = InstallerCore::decodeUTF8(readable, at).value();
    const std::string_view encoded(readable.data() + at, length);
    at += length;

    if (isCombiningMark(c)) {
      if (++marks > kMostCombiningMarks) continue;
    } else {
      marks = 0;
    }
    if (characters++ == maximumShownLength) {
      shown += "\xE2\x80\xA6";  // …
      break;
    }
    if (c == '\t' || c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029) {
      shown += ' ';  // one line
    } else if (c < 0x20 || c == 0x7F || isFormatControl(c)) {
      shown += kReplacement;
    } else {
      shown += encoded;
    }
  }
  return shown;
}

}  // namespace KavexInstallerMain
