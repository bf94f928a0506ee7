// The six fixed patterns and the strict JSON integer rule.
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "trust/patterns.h"
#include "trust/strict_json.h"

namespace Kavex {

namespace {

namespace Pattern = InstallerCore::Pattern;
using InstallerCore::matches;

// One row of a pattern table: a value, and whether matches should accept it.
struct MatchRow {
  std::string value;
  bool expected;
};

// Quotes the value and writes control bytes, DEL and every byte from 0x80 up as lowercase \xHH.
// This keeps a trace line printable and unambiguous; a newline, for example, shows as \x0a.
std::string printable(const std::string& value) {
  std::string out;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F) {
      static constexpr char digits[] = "0123456789abcdef";
      out += "\\x";
      // High nibble first, then the low one: byte 0xC3 gives "c" and then "3".
      out += digits[byte >> 4];
      out += digits[byte & 15];
    } else {
      out += c;
    }
  }
  return "\"" + out + "\"";
}

// Runs every row against one pattern. Each row is traced by its printable form, so a failure names
// the value.
void expectTable(std::string_view pattern, const std::vector<MatchRow>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(printable(row.value));
    EXPECT_EQ(matches(row.value, pattern), row.expected);
  }
}

// A one-byte string holding NUL. Joined with + it puts a NUL inside or at the end of a value,
// which a literal read as a const char* would cut off.
const std::string nul(1, '\0');

// Accepts one or more characters from the URL-safe alphabet, with no padding. The rows with a
// newline or NUL at either end show that the whole value must match, not a prefix or a single
// line.
TEST(Patterns, Base64URL) {
  expectTable(Pattern::base64URL, {
                                      {"A", true},
                                      {"azAZ09-_", true},
                                      {"----", true},
                                      {"", false},
                                      {"YWJj=", false},
                                      {"+", false},
                                      {"/", false},
                                      {"YW Jj", false},
                                      {"YWJj\n", false},
                                      {"\nYWJj", false},
                                      {"YWJj\r\n", false},
                                      {"YW" + nul + "Jj", false},
                                      {"YWJj" + nul, false},
                                      {"\xC3\xA9", false},
                                      {".", false},
                                      {"~", false},
                                  });
}

// Accepts three dot-separated numbers of one to six ASCII digits, with no leading zero except a
// lone 0. So 999999 is the largest part and 1000000 is refused.
TEST(Patterns, Version) {
  expectTable(Pattern::version, {
                                    {"1.2.3", true},
                                    {"0.0.0", true},
                                    {"999999.999999.999999", true},
                                    {"100000.0.1", true},
                                    {"10.20.30", true},
                                    {"1000000.0.0", false},
                                    {"0.1000000.0", false},
                                    {"0.0.1000000", false},
                                    {"01.2.3", false},
                                    {"1.02.3", false},
                                    {"1.2.03", false},
                                    {"00.0.0", false},
                                    {"1.2", false},
                                    {"1.2.3.4", false},
                                    {"1.2.3.", false},
                                    {".1.2.3", false},
                                    {"1..2.3", false},
                                    {"1.2.", false},
                                    {"", false},
                                    {"...", false},
                                    {"1.2.3-beta", false},
                                    {"v1.2.3", false},
                                    {"+1.2.3", false},
                                    {"-1.2.3", false},
                                    {" 1.2.3", false},
                                    {"1.2.3 ", false},
                                    {"1.2.3\n", false},
                                    {"1.2.3\r", false},
                                    {"1.2\n.3", false},
                                    {"1.2.3" + nul, false},
                                    {"1.2" + nul + ".3", false},
                                    {"1,2,3", false},
                                    {"1.2.a", false},
                                    {"1.2.\xD9\xA3", false},  // an Arabic-Indic digit three
                                });
}

// Accepts exactly 64 lowercase hex digits. Upper case, a 63- or 65-character value, and any
// trailing byte are all refused.
TEST(Patterns, Sha256) {
  const std::string good = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  expectTable(Pattern::sha256, {
                                   {good, true},
                                   {std::string(64, 'f'), true},
                                   {std::string(64, '0'), true},
                                   {std::string(63, 'a'), false},
                                   {std::string(65, 'a'), false},
                                   {"", false},
                                   {std::string(64, 'A'), false},
                                   {good.substr(0, 63) + "F", false},
                                   {good.substr(0, 63) + "g", false},
                                   {good + "\n", false},
                                   {good.substr(0, 63) + "\n", false},
                                   {good.substr(0, 63) + nul, false},
                                   {" " + good.substr(1), false},
                               });
}

// The value is the fixed prefix "/downloads/Kavex-", then at least one letter, digit, dot,
// underscore or hyphen, then a lowercase ".dmg". "Kavex-.dmg" is refused because the middle is
// empty, while "Kavex-..dmg" passes with "." as the middle. A slash, space, percent or tilde in
// the middle is refused, so a value names one file directly in /downloads.
TEST(Patterns, ImagePath) {
  expectTable(Pattern::imagePath, {
                                      {"/downloads/Kavex-1.2.3.dmg", true},
                                      {"/downloads/Kavex-a.dmg", true},
                                      {"/downloads/Kavex-AZaz09._-.dmg", true},
                                      {"/downloads/Kavex-..dmg", true},
                                      {"/downloads/Kavex-.dmg.dmg", true},
                                      {"/downloads/Kavex-.dmg", false},
                                      {"/downloads/kavex-1.dmg", false},
                                      {"/downloads/KAVEX-1.dmg", false},
                                      {"/downloads/Kavex-1.DMG", false},
                                      {"/downloads/Kavex-1.dmg/x", false},
                                      {"/downloads/Kavex-1.dmg/", false},
                                      {"/downloads/Kavex-1.dmgx", false},
                                      {"/downloads/Kavex-1dmg", false},
                                      {"/downloads/Kavex-1%20.dmg", false},
                                      {"/downloads/Kavex-1 .dmg", false},
                                      {"/downloads/Kavex-a/b.dmg", false},
                                      {"/downloads/Kavex-~.dmg", false},
                                      {"/downloads/Kavex-\xC3\xA9.dmg", false},
                                      {"/downloads/Kavex-1.dmg\n", false},
                                      {"/downloads/Kavex-1" + nul + ".dmg", false},
                                      {"/downloads/Kavex-1.dmg" + nul, false},
                                      {"downloads/Kavex-1.dmg", false},
                                      {"//downloads/Kavex-1.dmg", false},
                                      {"/x/downloads/Kavex-1.dmg", false},
                                      {"/downloads/../downloads/Kavex-1.dmg", false},
                                      {"/Downloads/Kavex-1.dmg", false},
                                      {"/downloads/Kavex1.dmg", false},
                                      {"/downloads/Kavex-", false},
                                      {"", false},
                                  });
}

// The patch's path shares the image's rules; only its suffix differs, and neither
// passes for the other.
TEST(Patterns, PatchPath) {
  // Uses the same middle rules as imagePath, with ".kvxpatch" as the suffix.
  expectTable(Pattern::patchPath, {
                                      {"/downloads/Kavex-2.1.0.from-200.kvxpatch", true},
                                      {"/downloads/Kavex-a.kvxpatch", true},
                                      {"/downloads/Kavex-.kvxpatch", false},
                                      {"/downloads/Kavex-1.dmg", false},
                                      {"/downloads/Kavex-1.kvxpatch.dmg", false},
                                      {"/downloads/Kavex-1.KVXPATCH", false},
                                      {"/downloads/Kavex-a/b.kvxpatch", false},
                                      {"/downloads/Kavex-1.kvxpatch\n", false},
                                      {"/downloads/Kavex-1.kvxpatch" + nul, false},
                                      {"/downloads/../downloads/Kavex-1.kvxpatch", false},
                                  });
  // The other direction: a patch path never passes as an image path.
  EXPECT_FALSE(matches("/downloads/Kavex-1.kvxpatch", Pattern::imagePath));
}

TEST(Patterns, Build) {
  // Accepts 1 through 999999999: one to nine ASCII digits with no leading zero. So "0" and every
  // ten-digit value are refused.
  expectTable(Pattern::build,
              {
                  {"1", true},         {"9", true},        {"10", true},   {"999999999", true},   {"100000000", true},
                  {"0", false},        {"00", false},      {"01", false},  {"1000000000", false}, {"9999999999", false},
                  {"+5", false},       {"-5", false},      {"", false},    {" 1", false},         {"1 ", false},
                  {"1\n", false},      {"1" + nul, false}, {"1.0", false}, {"1e3", false},        {"0x1", false},
                  {"\xD9\xA1", false},  // an Arabic-Indic digit one
              });
}

// Values a million bytes long, far past any real field. The refused cases that add "=" or "/.dmg"
// are valid until near their end, so refusing them needs the value examined to its end.
TEST(Patterns, MillionCharacterValuesAreMatchedWithoutCrashing) {
  const std::string letters(1'000'000, 'a');
  const std::string digits(1'000'000, '1');
  EXPECT_TRUE(matches(letters, Pattern::base64URL));
  EXPECT_FALSE(matches(letters + "=", Pattern::base64URL));
  // A million digits is far beyond the six-digit limit of a version part, as it is beyond the
  // nine-digit build limit below.
  EXPECT_FALSE(matches(digits, Pattern::version));
  EXPECT_FALSE(matches(digits + "." + digits + "." + digits, Pattern::version));
  EXPECT_FALSE(matches(letters, Pattern::sha256));
  EXPECT_TRUE(matches("/downloads/Kavex-" + letters + ".dmg", Pattern::imagePath));
  EXPECT_FALSE(matches("/downloads/Kavex-" + letters + "/.dmg", Pattern::imagePath));
  EXPECT_FALSE(matches(digits, Pattern::build));
}

TEST(Patterns, PatternsAreComparedByTheirText) {
  // Callers may hold a pattern in a string of their own; only the text counts.
  const std::string copy(Pattern::sha256);
  EXPECT_TRUE(matches(std::string(64, 'a'), copy));
}

// Any text other than the six, including an empty one or one a single character off, throws
// std::invalid_argument rather than returning false. A misspelt pattern therefore fails at once
// instead of reading as a mismatch.
TEST(Patterns, AnyOtherPatternIsRefusedLoudly) {
  for (const std::string pattern :
       {"^[a-z]+$", "", ".*", "^[A-Za-z0-9_-]+", "^[a-f0-9]{64}$ ", "^[A-F0-9]{64}$", "^[1-9][0-9]{0,9}$"}) {
    SCOPED_TRACE(pattern);
    EXPECT_THROW(matches("abc", pattern), std::invalid_argument);
  }
}

// One integer case: the JSON text, the inclusive upper bound, and the result integer should give.
struct IntegerRow {
  std::string json;
  std::int64_t max;
  std::optional<std::int64_t> expected;
};

// A whole value is accepted however it is spelled: 1.0, 5e0 and 0.5e1 give 1, 5 and 5, and -0 or
// -0.0 gives 0. Fractions, negatives, booleans, strings, null, arrays and objects give nullopt.
// The bound is inclusive, so with max 0 only 0 passes.
TEST(JSONInteger, AcceptsOnlyNonNegativeWholeNumbersWithinTheBound) {
  constexpr std::int64_t kDefault = InstallerCore::maximumJSONInteger;
  // "9007199254740993.0" parses as a double, which rounds to 9007199254740992. That is still above
  // the default bound, so the row is refused whether the text arrives as an integer or as a
  // double.
  const std::vector<IntegerRow> rows = {
      {"true", kDefault, std::nullopt},
      {"false", kDefault, std::nullopt},
      {"0", kDefault, 0},
      {"1", kDefault, 1},
      {"1.0", kDefault, 1},
      {"5e0", kDefault, 5},
      {"0.5e1", kDefault, 5},
      {"1E3", kDefault, 1000},
      {"1.5", kDefault, std::nullopt},
      {"0.1", kDefault, std::nullopt},
      {"1e-1", kDefault, std::nullopt},
      {"-1", kDefault, std::nullopt},
      {"-1.0", kDefault, std::nullopt},
      {"-0.0", kDefault, 0},
      {"-0", kDefault, 0},
      {"9007199254740991", kDefault, 9'007'199'254'740'991},
      {"9007199254740991.0", kDefault, 9'007'199'254'740'991},
      {"9007199254740992", kDefault, std::nullopt},
      {"9007199254740993", kDefault, std::nullopt},
      {"9007199254740993.0", kDefault, std::nullopt},
      {"9223372036854775807", kDefault, std::nullopt},
      {"18446744073709551615", kDefault, std::nullopt},
      {"18446744073709551616", kDefault, std::nullopt},
      {"123456789012345678901234567890", kDefault, std::nullopt},
      {"-9223372036854775808", kDefault, std::nullopt},
      {"1e300", kDefault, std::nullopt},
      {"-1e300", kDefault, std::nullopt},
      {"999999999", 999'999'999, 999'999'999},
      {"999999999.0", 999'999'999, 999'999'999},
      {"1000000000", 999'999'999, std::nullopt},
      {"1e9", 999'999'999, std::nullopt},
      {"999999999.5", 999'999'999, std::nullopt},
      {"2147483648", 2'147'483'648, 2'147'483'648},
      {"2147483649", 2'147'483'648, std::nullopt},
      {"0", 0, 0},
      {"1", 0, std::nullopt},
      {"\"5\"", kDefault, std::nullopt},
      {"\"0\"", kDefault, std::nullopt},
      {"null", kDefault, std::nullopt},
      {"[1]", kDefault, std::nullopt},
      {"{\"a\":1}", kDefault, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json + " with bound " + std::to_string(row.max));
    // nlohmann::json::parse throws on malformed text, so every row must hold valid JSON.
    const auto value = nlohmann::json::parse(row.json);
    // integer takes a pointer to the value, so an absent value can be passed as nullptr, as the
    // next test does.
    EXPECT_EQ(InstallerCore::integer(&value, row.max), row.expected);
  }
}

// Called without a bound, integer uses maximumJSONInteger. These rows show that value is 2^53 − 1,
// the largest n for which every integer up to n is an exact double.
TEST(JSONInteger, DefaultBoundIsTwoToTheFiftyThreeMinusOne) {
  const auto largest = nlohmann::json::parse("9007199254740991");
  const auto beyond = nlohmann::json::parse("9007199254740993");
  EXPECT_EQ(InstallerCore::integer(&largest), 9'007'199'254'740'991);
  EXPECT_EQ(InstallerCore::integer(&beyond), std::nullopt);
  // A null pointer gives nullopt rather than being dereferenced.
  EXPECT_EQ(InstallerCore::integer(nullptr), std::nullopt);
}

TEST(JSONInteger, NonFiniteNumbersAreRefused) {
  // JSON text cannot spell them, but a value built in code can hold them.
  for (const double number : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    // A json built from a double holds infinity or NaN as a number. Neither is a whole value, so
    // integer must return nullopt for both.
    const nlohmann::json value = number;
    EXPECT_EQ(InstallerCore::integer(&value), std::nullopt);
  }
}

}  // namespace

}  // namespace Kavex
