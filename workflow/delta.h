// The delta path of a run: the release's bundle made from the installed application
// and a signed patch, instead of the whole image.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "base/records.h"
#include "install/runner.h"
#include "workflow/working_folder.h"

namespace Kavex::InstallerWorkflow {

// The names of the delta path's items in a run's working folder.
inline constexpr std::string_view deltaManifestName = "delta.json";
inline constexpr std::string_view patchName = "Kavex.kvxpatch";
inline constexpr std::string_view patchedName = "Kavex.app";

// What the delta path takes from the run.
struct DeltaContext {
  std::span<const std::uint8_t> manifestKey;
  InstallerCore::ToolRunner execute;
  std::function<std::chrono::system_clock::time_point()> now;
  // Called with 0.0 before the patch comes and with each fraction of its download.
  std::function<void(double)> downloading;
  // Called once the patch is in, while it is checked and applied.
  std::function<void()> verifying;
  std::function<std::int64_t(const std::filesystem::path&)> freeSpace;
};

// Makes the bundle of `release` from the application at `target`, which claims to be
// `installed`, in `work`, and gives where it lies; gives nothing when the site has no
// delta for the installed build or any step fails, and then nothing of the path is
// left in `work`: the run takes the whole image instead, as it would without a delta.
// The steps, each a reason to give nothing:
// - the delta manifest of the installed build (deltaFeed), capped as the release
//   manifest is, verified under the manifest key for `release` and `installed`;
// - the installed application, opened once, a folder of the user's own that group and
//   others may not write, whose claims must still be the base's and whose seal must
//   hold while its name still leads to it; it is read through that descriptor only;
// - the patch, capped at its signed size, checked by size and SHA-256 and then read
//   from the very file checked, never by its name again;
// - applied to the installed application (applyPatch), with room in the working
//   folder's file system for everything the new bundle holds and installReserve;
// - the result, which must claim the release and whose seal must hold.
// The replacement then checks the result again, as it does an image's.
std::optional<std::filesystem::path> patchedApplication(WorkingFolder& work, const Release& release,
                                                        const ApplicationVersion& installed,
                                                        const std::filesystem::path& target,
                                                        const DeltaContext& context) noexcept;

}  // namespace Kavex::InstallerWorkflow
