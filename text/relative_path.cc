/*
 * Checks a path from outside part by part, split on '/'.
 */
#include "text/relative_path.h"

#include <cstddef>
#include <string_view>

namespace Kavex::Text {

bool isCleanRelativePath(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    const std::string_view part = path.substr(start, end == std::string_view::npos ? path.size() - start : end - start);
    // A leading, trailing or doubled slash leaves an empty part, so "/a", "a/" and "a//b" are all
    // refused.
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace Kavex::Text
