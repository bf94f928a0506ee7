// JSON parsing for signed documents.
#pragma once

#include <functional>
#include <initializer_list>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

namespace InstallerCore {

struct ParsedJSON {
  nlohmann::json value;
  // Some object named a member twice. nlohmann keeps only the last one, so a signed
  // document could otherwise say one thing to this parser and another to the next.
  bool duplicateMember = false;
};

// Parses `text` as one JSON document whose top level is an object or an array.
// Malformed text, ill-formed UTF-8, a lone surrogate escape, a number out of the
// double range, a NUL byte anywhere (the library would stop reading at one), and any
// other top level throw the library's own error
// (nlohmann::json::exception). Nesting depth is bounded only by the text's length:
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

}  // namespace InstallerCore
