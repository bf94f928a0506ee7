// The process listing as the process check reads what /bin/ps printed. Kavex counts as
// running only when a marker path is in the listing; without one the answer is idle;
// the only refusal is the undecided sentence, for output that is not UTF-8.
#include <cstdint>
#include <string>

#include "base/failure.h"
#include "fuzz/fuzz_check.h"
#include "safety/process_safety.h"
#include "text/utf8.h"

namespace Kavex {

using fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ProcessSafety::Listing listing{0, std::string(fuzzing::asText(data, size))};
  const bool marker = ProcessSafety::isKavexExecutable(listing.output);
  try {
    const bool idle = ProcessSafety::idleFromListing(listing);
    require(idle || marker, "a running Kavex is seen only where a marker path is");
    if (!marker) require(idle, "a listing without a marker path is idle");
  } catch (const InstallerFailure& failure) {
    require(failure.message() == ProcessSafety::undecidedFailure, "the refusal is the undecided sentence");
    require(!InstallerCore::utf16Length(listing.output), "only output that is not UTF-8 is undecided");
  }
  return 0;
}

}  // namespace Kavex
