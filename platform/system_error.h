// Platform errors with the system's own text, the operation and the path.
#pragma once

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/messages.h"

namespace Kavex::Platform {

// Throws std::system_error for `error` (errno by default, read before anything can
// change it), described as "<operation> <path>: <system text>".
[[noreturn]] inline void throwSystemError(const std::string& operation, const std::filesystem::path& path,
                                          int error = errno) {
  throw std::system_error(error, std::system_category(), operation + " " + path.string());
}

// The same for an error that a non-throwing form gave.
[[noreturn]] inline void throwSystemError(const std::string& operation, const std::filesystem::path& path,
                                          const std::error_code& error) {
  throw std::system_error(error, operation + " " + path.string());
}

// The same for an operation on two paths: `pattern` names them with "%s", as
// filledIn() fills them in.
[[noreturn]] inline void throwPairError(const std::string& pattern, const std::filesystem::path& first,
                                        const std::filesystem::path& second, int error = errno) {
  throw std::system_error(error, std::system_category(), filledIn(pattern, {first.native(), second.native()}));
}

}  // namespace Kavex::Platform
