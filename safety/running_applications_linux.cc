#include <string>
#include <vector>

#include "safety/process_safety.h"

namespace ProcessSafety {

std::vector<std::string> runningApplicationIdentifiers() { return {}; }

}  // namespace ProcessSafety
