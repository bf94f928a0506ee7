/*
 * Keeps no list of running applications here, so idle() decides from the process listing alone.
 */
#include <string>
#include <vector>

#include "safety/process_safety.h"

namespace Kavex::ProcessSafety {

std::vector<std::string> runningApplicationIdentifiers() { return {}; }

}  // namespace Kavex::ProcessSafety
