#include "trust/strict_json.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace InstallerCore {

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
  parsed.value = nlohmann::json::parse(text.begin(), text.end(), callback);
  // The library takes a NUL byte for the end of the text and would leave whatever
  // follows it unread: a signed text could then carry bytes that nobody checked.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    throw nlohmann::json::parse_error::create(101, nul + 1, "JSON text must not hold a NUL byte", nullptr);
  }
  if (!parsed.value.is_object() && !parsed.value.is_array()) {
    throw nlohmann::json::parse_error::create(
        101, text.size(),
        "JSON text must have an object or an array at its top level, not " + std::string(parsed.value.type_name()),
        nullptr);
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

}  // namespace InstallerCore
