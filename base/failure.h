// The one error type of the installer: a complete Russian sentence for the user.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace Kavex {

class InstallerFailure : public std::exception {
 public:
  explicit InstallerFailure(std::string message) : message_(std::move(message)) {}

  const std::string& message() const noexcept { return message_; }
  // Exactly the message, with nothing added: whoever shows an error shows this.
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

namespace InstallerCore {

// Throws InstallerFailure(message).
[[noreturn]] inline void fail(std::string message) { throw InstallerFailure(std::move(message)); }

}  // namespace InstallerCore

}  // namespace Kavex
