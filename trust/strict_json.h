// JSON parsing for signed documents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

namespace Kavex::InstallerCore {

// A text that is not the JSON document expected. The description says what went wrong
// and where, in the user's language, and never quotes the text: a server's words must
// not reach the window as the installer's own (the JSON library's errors echo them).
class JSONError : public std::runtime_error {
 public:
  enum class Problem {
    notJSON,
    endsEarly,
    unexpectedText,
    badString,
    notUTF8,
    badNumber,
    numberOutOfRange,
    nulByte,
    topLevel
  };
  JSONError(Problem problem, std::size_t line, std::size_t column);
  Problem problem() const noexcept { return problem_; }
  // Counted from 1; the column in bytes, as the JSON library counts it.
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }

 private:
  Problem problem_;
  std::size_t line_;
  std::size_t column_;
};

struct ParsedJSON {
  nlohmann::json value;
  // Some object named a member twice. nlohmann keeps only the last one, so a signed
  // document could otherwise say one thing to this parser and another to the next.
  bool duplicateMember = false;
};

// Parses `text` as one JSON document whose top level is an object or an array.
// Malformed text, ill-formed UTF-8, a lone surrogate escape, a number out of the
// double range, a NUL byte anywhere (the library would stop reading at one), and any
// other top level throw JSONError. Nesting depth is bounded only by the text's length:
// parsing and destruction never recurse.
ParsedJSON parseJSON(std::string_view text);

// The same, handing every event of the parse to `inspect` as the library's parser
// callback gets it (depth, event, value) once duplicates have been looked for; a false
// answer discards the value, so that a caller can take the elements of a long array
// one at a time without keeping them.
using JSONInspector = std::function<bool(int depth, nlohmann::json::parse_event_t event, nlohmann::json& value)>;
ParsedJSON parseJSON(std::string_view text, const JSONInspector& inspect);

// True when `value` is an object whose member names are exactly `names`.
bool hasExactlyMembers(const nlohmann::json& value, std::span<const std::string_view> names);
bool hasExactlyMembers(const nlohmann::json& value, std::initializer_list<std::string_view> names);

inline constexpr std::int64_t maximumJSONInteger = 9'007'199'254'740'991;  // 2^53 - 1

// A non-negative JSON integer no greater than `max`; booleans, strings, fractions,
// negatives and non-finite values give nothing. 5.0 and 5e0 count as 5.
std::optional<std::int64_t> integer(const nlohmann::json* value, std::int64_t max = maximumJSONInteger);

}  // namespace Kavex::InstallerCore
