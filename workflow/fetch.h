// The steps of a run that fetch a release and open its image, shared with the
// publisher's check of the live site, so that the check sees what an installer sees.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/product.h"
#include "base/records.h"
#include "download/download.h"
#include "trust/bytes.h"
#include "trust/manifest.h"
#include "trust/trust_key.h"
#include "workflow/working_folder.h"

namespace Kavex::InstallerWorkflow {

inline constexpr std::string_view damagedKeyFailure = "Повреждён ключ проверки установщика.";

// The manifest download is capped at the longest manifest that verification accepts.
inline constexpr std::int64_t manifestCap = static_cast<std::int64_t>(InstallerCore::maximumManifestSize);

// The names of a run's items in its working folder, and of the application at the
// image's root.
inline constexpr std::string_view manifestName = "manifest.json";
inline constexpr std::string_view imageName = "Kavex.dmg";
inline constexpr std::string_view applicationName = "Kavex.app";

// Fetches the signed manifest from the feed (or from `from`, for a publisher's check
// of a staging host) into `work`/manifest.json, capped at manifestCap, and gives that
// file. Throws what InstallerDownload::start throws; nothing is at the file's name
// then. `answer`, when given, receives what the server answered, also when the
// download fails.
std::filesystem::path fetchManifest(const WorkingFolder& work, InstallerCore::DownloadAnswer* answer = nullptr,
                                    const std::string& from = InstallerCore::feed());

// The manifest key as DER bytes, from its text (the compiled-in key's unless a test
// hands in another). Throws InstallerFailure(damagedKeyFailure) when the text does
// not decode.
InstallerCore::Bytes manifestKey(std::string_view text = InstallerTrust::publicKeySPKI);

// Fetches the image of `release` from its address (or from `from`) into
// `work`/Kavex.dmg with the signed size as the cap, handing each fraction of the
// download to `progress`, and gives that file. Throws and fills `answer` as
// fetchManifest does. The image is not checked here: verifyDMG does that.
std::filesystem::path fetchImage(const WorkingFolder& work, const Release& release,
                                 const std::function<void(double)>& progress,
                                 InstallerCore::DownloadAnswer* answer = nullptr, const std::string& from = {});

// Makes the mount point (0700) and mounts `image` read-only there (WorkingFolder::
// attach), and gives where the application lies inside. Throws std::system_error
// when the mount point cannot be made, and what the runner throws when the image
// does not mount; the folder's clean-up removes the mount point.
std::filesystem::path mountImage(WorkingFolder& work, const std::filesystem::path& image);

}  // namespace Kavex::InstallerWorkflow
