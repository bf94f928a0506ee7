// A path from outside that names an item inside a folder, as a bundle's seal and a
// patch write them.
#pragma once

#include <string_view>

namespace Kavex::Text {

// True for a path relative to its folder that stays inside it: not empty, no NUL,
// and no empty, "." or ".." part (so not absolute either).
bool isCleanRelativePath(std::string_view path);

}  // namespace Kavex::Text
