#include "workflow/workflow.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/failure.h"
#include "install/identity.h"
#include "install/leftovers.h"
#include "install/replacement.h"
#include "install/target.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "trust/bytes.h"
#include "trust/image.h"
#include "trust/manifest.h"
#include "workflow/delta.h"
#include "workflow/fetch.h"
#include "workflow/working_folder.h"

namespace Kavex::InstallerWorkflow {

InstallationResult perform(const std::filesystem::path& target, const Progress& progress,
                           const Environment& environment) {
  if (!environment.idle()) InstallerCore::fail(std::string(quitKavexFailure));
  const std::filesystem::path home = environment.home ? *environment.home : Platform::homeDirectory();
  InstallerCore::validateTarget(target, home, true);

  // Where another user could rename the working folder away and put their own in its
  // place, nothing of the run may go.
  const std::filesystem::path temporary =
      environment.temporaryDirectory ? *environment.temporaryDirectory : Platform::temporaryDirectory();
  Platform::requirePrivateOrSticky(temporary);
  reclaimDeadRuns(temporary, environment.execute);
  WorkingFolder work(newWorkingFolderPath(temporary), environment.execute);

  progress(std::string(checkingText), std::nullopt);
  const std::filesystem::path manifest = fetchManifest(work);
  // Decoded only once the manifest is in.
  const InstallerCore::Bytes key = manifestKey(environment.manifestKeyText);
  const Release release =
      InstallerCore::verifyManifest(InstallerCore::readManifestFile(manifest), key, environment.now());

  const auto installed = InstallerCore::validateTarget(target, home, false);
  if (installed && !InstallerCore::isNewer(release, *installed)) {
    // No replacement follows to reclaim a copy that a dead installer left there.
    InstallerCore::reclaimStagingCopiesOnTheirOwn(target, home, *environment.files);
    InstallerCore::fail(std::string(upToDateFailure));
  }
  const std::filesystem::path folder = target.parent_path();
  if (environment.freeSpace(folder) < release.size + downloadReserve) {
    InstallerCore::fail(std::string(downloadSpaceFailure));
  }

  const std::string downloading = std::string(downloadingText) + release.version;
  const auto reportDownload = [&](double fraction) { progress(downloading, fraction); };
  const auto reportVerifying = [&] { progress(std::string(verifyingText), std::nullopt); };
  std::optional<std::filesystem::path> source;
  if (installed) {
    source = patchedApplication(
        work, release, *installed, target,
        {key, environment.execute, environment.now, reportDownload, reportVerifying, environment.freeSpace});
  }
  if (source) {
    // Once more, as for an image: the manifest may have expired while the patch arrived.
    InstallerCore::verifyManifest(InstallerCore::readManifestFile(manifest), key, environment.now());
  } else {
    reportDownload(0.0);
    const std::filesystem::path image = fetchImage(work, release, reportDownload);
    reportVerifying();
    InstallerCore::verifyDMG(image, release);
    // Once more, right before anything is mounted: the manifest may have expired
    // while the image arrived.
    InstallerCore::verifyManifest(InstallerCore::readManifestFile(manifest), key, environment.now());
    source = mountImage(work, image);
  }

  const auto applicationBytes = Platform::regularFileBytes(*source);
  if (!applicationBytes) InstallerCore::fail(std::string(missingApplicationFailure));
  if (environment.freeSpace(folder) <= *applicationBytes + installReserve) {
    InstallerCore::fail(std::string(installSpaceFailure));
  }

  progress(std::string(installingText), std::nullopt);
  InstallationResult result = InstallerCore::install(*source, target, release, home, environment);
  if (!work.detach()) progress(std::string(notDetachedText), std::nullopt);
  return result;
}

}  // namespace Kavex::InstallerWorkflow
