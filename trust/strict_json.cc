#include "trust/strict_json.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/messages.h"

namespace Kavex::InstallerCore {
namespace {

std::string problemText(JSONError::Problem problem) {
  using Problem = JSONError::Problem;
  switch (problem) {
    case Problem::endsEarly:
      return Platform::translated("the text ends too early");
    case Problem::unexpectedText:
      return Platform::translated("unexpected text");
    case Problem::badString:
      return Platform::translated("a malformed string");
    case Problem::notUTF8:
      return Platform::translated("text that is not UTF-8");
    case Problem::badNumber:
      return Platform::translated("a malformed number");
    case Problem::numberOutOfRange:
      return Platform::translated("a number out of range");
    case Problem::nulByte:
      return Platform::translated("a NUL byte");
    case Problem::topLevel:
      return Platform::translated("neither an object nor an array at the top level");
    case Problem::notJSON:
      break;
  }
  return Platform::translated("text that is not JSON");
}

// Where the byte at `offset` (counted from 0; the text's size for its end) lies.
JSONError errorAt(JSONError::Problem problem, std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, std::min(offset, text.size()));
  const std::size_t newline = before.rfind('\n');
  const std::size_t lineStart = newline == std::string_view::npos ? 0 : newline + 1;
  const auto lines = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  return JSONError(problem, lines + 1, offset - lineStart + 1);
}

// What the library's message says went wrong, read from its fixed words (the part
// after " - " names the lexer's finding); never shown.
JSONError::Problem problemOf(std::string_view message) {
  using Problem = JSONError::Problem;
  const std::size_t dash = message.find(" - ");
  const std::string_view finding = dash == std::string_view::npos ? message : message.substr(dash + 3);
  if (finding.starts_with("invalid string: ill-formed UTF-8")) return Problem::notUTF8;
  if (finding.starts_with("invalid string")) return Problem::badString;
  if (finding.starts_with("invalid number")) return Problem::badNumber;
  if (finding.starts_with("unexpected end of input")) return Problem::endsEarly;
  if (finding.starts_with("invalid literal") || finding.starts_with("unexpected")) return Problem::unexpectedText;
  return Problem::notJSON;
}

// The offset of the first number outside a string that is exactly `token`: the
// library names the number that overflowed but not where it stands.
std::size_t numberAt(std::string_view text, std::string_view token) {
  const auto isNumberByte = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  bool inString = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (inString) {
      if (c == '\\') {
        ++at;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (isNumberByte(c) && (at == 0 || !isNumberByte(text[at - 1]))) {
      std::size_t end = at;
      while (end < text.size() && isNumberByte(text[end])) ++end;
      if (text.substr(at, end - at) == token) return at;
      at = end - 1;
    }
  }
  return text.size();
}

}  // namespace

JSONError::JSONError(Problem problem, std::size_t line, std::size_t column)
    : std::runtime_error(Platform::filledIn(Platform::translated("the data is not valid JSON (line %s, column %s): %s"),
                                            {std::to_string(line), std::to_string(column), problemText(problem)})),
      problem_(problem),
      line_(line),
      column_(column) {}

ParsedJSON parseJSON(std::string_view text) { return parseJSON(text, nullptr); }

ParsedJSON parseJSON(std::string_view text, const JSONInspector& inspect) {
  ParsedJSON parsed;
  std::vector<std::set<std::string, std::less<>>> openObjects;
  using Event = nlohmann::json::parse_event_t;
  auto callback = [&](int depth, Event event, nlohmann::json& value) {
    switch (event) {
      case Event::object_start:
        openObjects.emplace_back();
        break;
      case Event::object_end:
        openObjects.pop_back();
        break;
      case Event::key:
        if (!openObjects.back().insert(value.get<std::string>()).second) parsed.duplicateMember = true;
        break;
      default:
        break;
    }
    return !inspect || inspect(depth, event, value);
  };
  // The library takes a NUL byte for the end of the text and would leave whatever
  // follows it unread: a signed text could then carry bytes that nobody checked.
  const std::size_t nul = text.find('\0');
  try {
    parsed.value = nlohmann::json::parse(text.begin(), text.end(), callback);
  } catch (const nlohmann::json::parse_error& error) {
    // A NUL byte before the library's finding is what went wrong first.
    const std::size_t offset = error.byte == 0 ? 0 : error.byte - 1;
    if (nul <= offset) throw errorAt(JSONError::Problem::nulByte, text, nul);
    throw errorAt(problemOf(error.what()), text, offset);
  } catch (const nlohmann::json::out_of_range& error) {
    const std::string_view message = error.what();
    const std::size_t open = message.find('\'');
    const std::size_t close = message.rfind('\'');
    const std::string_view token = open < close ? message.substr(open + 1, close - open - 1) : std::string_view();
    const std::size_t offset = numberAt(text, token);
    if (nul <= offset) throw errorAt(JSONError::Problem::nulByte, text, nul);
    throw errorAt(JSONError::Problem::numberOutOfRange, text, offset);
  }
  if (nul != std::string_view::npos) throw errorAt(JSONError::Problem::nulByte, text, nul);
  if (!parsed.value.is_object() && !parsed.value.is_array()) {
    throw errorAt(JSONError::Problem::topLevel, text, 0);
  }
  return parsed;
}

bool hasExactlyMembers(const nlohmann::json& value, std::span<const std::string_view> names) {
  if (!value.is_object() || value.size() != names.size()) return false;
  for (const auto name : names) {
    if (!value.contains(name)) return false;
  }
  return true;
}

bool hasExactlyMembers(const nlohmann::json& value, std::initializer_list<std::string_view> names) {
  return hasExactlyMembers(value, std::span<const std::string_view>(names.begin(), names.size()));
}

std::optional<std::int64_t> integer(const nlohmann::json* value, std::int64_t max) {
  // nlohmann keeps booleans apart from numbers, so true and false never get here.
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const double number = value->get<double>();
  if (!std::isfinite(number) || number < 0 || number > static_cast<double>(max) || number != std::floor(number)) {
    return std::nullopt;
  }
  // Integers keep their exact value: the double above may have rounded one just past
  // 2^53 down into range, and the exact value must still be within the bound.
  if (value->is_number_unsigned()) {
    const auto exact = value->get<std::uint64_t>();
    if (exact > static_cast<std::uint64_t>(max)) return std::nullopt;
    return static_cast<std::int64_t>(exact);
  }
  if (value->is_number_integer()) {
    const auto exact = value->get<std::int64_t>();
    if (exact < 0 || exact > max) return std::nullopt;
    return exact;
  }
  return static_cast<std::int64_t>(number);
}

}  // namespace Kavex::InstallerCore
