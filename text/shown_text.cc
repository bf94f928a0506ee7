#include "text/shown_text.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>

#include "text/utf8.h"

namespace Kavex::Text {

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

struct CodePointRange {
  char32_t first;
  char32_t last;
};

#include "text/unicode_categories.inc"

template <std::size_t Count>
bool within(const CodePointRange (&ranges)[Count], char32_t c) {
  const auto* after = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                                       [](char32_t point, const CodePointRange& range) { return point < range.first; });
  return after != std::begin(ranges) && c <= (after - 1)->last;
}

// Characters that change how the text around them is laid out or read without being
// seen: bidirectional controls that reverse "verified", invisible separators, joiners
// and tags, the byte-order mark, the soft hyphen, prepended marks.
bool isFormatControl(char32_t c) { return within(kFormatCharacters, c); }

// Marks drawn on the character before them, in every script, the variation selectors
// among them.
bool isCombiningMark(char32_t c) { return within(kCombiningMarks, c); }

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

}  // namespace Kavex::Text
