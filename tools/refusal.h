// The failure of the project's tools whose one line is complete as it stands: no
// system error and no usage follow it.
#pragma once

#include <stdexcept>

namespace Kavex::Tools {

class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace Kavex::Tools
