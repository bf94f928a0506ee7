// The one UTF-8 decoder: exactly the well-formed sequences of Unicode's table 3-7
// decode, each to its code point and length.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/utf8.h"

namespace Kavex {

namespace {

TEST(UTF8, DecodesExactlyTheWellFormedSequences) {
  struct Row {
    std::string name;
    std::string text;
    std::size_t at;
    std::optional<char32_t> codePoint;  // nothing: ill-formed
    std::size_t length;
  };
  const std::vector<Row> rows = {
      {"NUL", std::string(1, '\0'), 0, U'\0', 1},
      {"DEL", "\x7F", 0, U'\x7F', 1},
      {"smallest two-byte", "\xC2\x80", 0, U'\x80', 2},
      {"largest two-byte", "\xDF\xBF", 0, U'\x7FF', 2},
      {"smallest three-byte", "\xE0\xA0\x80", 0, U'\x800', 3},
      {"last before the surrogates", "\xED\x9F\xBF", 0, U'\xD7FF', 3},
      {"first after the surrogates", "\xEE\x80\x80", 0, U'\xE000', 3},
      {"largest three-byte", "\xEF\xBF\xBF", 0, U'\xFFFF', 3},
      {"smallest four-byte", "\xF0\x90\x80\x80", 0, U'\x10000', 4},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", 0, U'\x10FFFF', 4},
      {"inside a text, only the character there", "a\xD0\xAF\x80z", 1, U'\x42F', 2},
      {"a character followed by more", "\xE2\x82\xAC\xE2\x82\xAC", 0, U'\x20AC', 3},
      {"continuation byte alone", "\x80", 0, std::nullopt, 0},
      {"continuation byte after a character", "\xD0\xAF\x80", 2, std::nullopt, 0},
      {"overlong two-byte C0", "\xC0\x80", 0, std::nullopt, 0},
      {"overlong two-byte C1", "\xC1\xBF", 0, std::nullopt, 0},
      {"overlong three-byte", "\xE0\x9F\xBF", 0, std::nullopt, 0},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", 0, std::nullopt, 0},
      {"first surrogate", "\xED\xA0\x80", 0, std::nullopt, 0},
      {"last surrogate", "\xED\xBF\xBF", 0, std::nullopt, 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, std::nullopt, 0},
      {"lead F5", "\xF5\x80\x80\x80", 0, std::nullopt, 0},
      {"lead F8", "\xF8\x88\x80\x80\x80", 0, std::nullopt, 0},
      {"lead FF", "\xFF", 0, std::nullopt, 0},
      {"two-byte cut by the end", "\xD0", 0, std::nullopt, 0},
      {"three-byte cut by the end", "\xE2\x82", 0, std::nullopt, 0},
      {"four-byte cut by the end", "\xF0\x9F\x98", 0, std::nullopt, 0},
      {"four-byte cut by the end of a longer text", "ab\xF0\x9F\x98", 2, std::nullopt, 0},
      {"three-byte cut by ASCII", "\xE2\x82z", 0, std::nullopt, 0},
      {"four-byte cut by a lead byte", "\xF0\x9F\xD0\xAF", 0, std::nullopt, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto decoded = InstallerCore::decodeUTF8(row.text, row.at);
    ASSERT_EQ(decoded.has_value(), row.codePoint.has_value());
    if (decoded) {
      EXPECT_EQ(decoded->codePoint, *row.codePoint);
      EXPECT_EQ(decoded->length, row.length);
    }
  }
}

}  // namespace

}  // namespace Kavex
