// Reading an installed application's identity from Info.plist bytes (XML or binary).
// Whatever the bytes, the only outcomes are an identity within its patterns or one of
// the three documented errors.
#include <cstdint>
#include <string>
#include <system_error>

#include "base/failure.h"
#include "base/records.h"
#include "fuzz/fuzz_check.h"
#include "install/identity.h"
#include "install/property_list.h"
#include "trust/patterns.h"

namespace Kavex {

using fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const ApplicationVersion identity = InstallerCore::versionFromPropertyList(fuzzing::asText(data, size), "fuzz");
    require(InstallerCore::matches(identity.version, InstallerCore::Pattern::version),
            "an accepted version matches its pattern");
    require(identity.build >= 1 && identity.build <= 999'999'999, "an accepted build lies in 1...999999999");
    require(InstallerCore::matches(std::to_string(identity.build), InstallerCore::Pattern::build),
            "an accepted build is written as its pattern says");
  } catch (const InstallerFailure& failure) {
    require(failure.message() == InstallerCore::versionUnreadableFailure, "the one content failure");
  } catch (const InstallerCore::PropertyListError&) {
  } catch (const std::system_error&) {
  }
  return 0;
}

}  // namespace Kavex
