// A text from outside shown inside a message of the tools: in double quotes and
// always readable.
#pragma once

#include <string>
#include <string_view>

namespace Kavex::Text {

// `text` in double quotes, with backslash, double quote, control characters and
// bytes that are not part of well-formed UTF-8 escaped, so that any name fits on
// one line.
std::string quote(std::string_view text);

}  // namespace Kavex::Text
