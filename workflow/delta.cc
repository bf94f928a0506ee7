#include "workflow/delta.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/product.h"
#include "download/download.h"
#include "install/bundle_check.h"
#include "install/identity.h"
#include "install/patch_apply.h"
#include "install/patch_format.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/mapping.h"
#include "trust/image.h"
#include "trust/manifest.h"
#include "workflow/fetch.h"
#include "workflow/workflow.h"

namespace Kavex::InstallerWorkflow {
namespace {

std::filesystem::path patched(const WorkingFolder& work, const Release& release, const ApplicationVersion& installed,
                              const std::filesystem::path& target, const DeltaContext& context) {
  const std::filesystem::path manifest = work / deltaManifestName;
  InstallerDownload(manifest, manifestCap, [](double) {}).start(InstallerCore::deltaFeed(installed.build));
  const InstallerCore::DeltaRelease delta = InstallerCore::verifyDeltaManifest(InstallerCore::readManifestFile(manifest),
                                                                context.manifestKey, release, installed, context.now());
  // A patch made for the signed base makes the release only from that very base.
  InstallerCore::verifyCodeSignature(target, context.execute);
  if (InstallerCore::version(target) != installed) throw std::runtime_error("the installed application changed");

  context.downloading(0.0);
  const std::filesystem::path patchFile = work / patchName;
  InstallerDownload(patchFile, delta.patchSize, context.downloading).start(delta.patchURL);
  context.verifying();
  const Platform::OpenedFile opened = InstallerCore::openVerifiedDownload(patchFile, delta.patchSize, delta.patchSHA256);
  const std::filesystem::path bundle = work / patchedName;
  {
    const Platform::MappedFile bytes(opened.fd.get(), static_cast<std::size_t>(delta.patchSize), patchFile);
    const InstallerCore::Patch patch = InstallerCore::readPatch(bytes.bytes());
    const auto room = static_cast<std::uint64_t>(std::max<std::int64_t>(context.freeSpace(manifest), 0));
    const auto taken = static_cast<std::uint64_t>(Platform::regularFileBytes(target).value_or(0));
    if (room < InstallerCore::newBytes(patch) + taken + static_cast<std::uint64_t>(installReserve)) {
      throw std::runtime_error("no room for the patched application");
    }
    InstallerCore::applyPatch(patch, target, bundle);
  }
  Platform::removeTree(patchFile);
  if (InstallerCore::version(bundle) != InstallerCore::releaseIdentity(release)) {
    throw std::runtime_error("the patched application is not the release");
  }
  InstallerCore::verifyCodeSignature(bundle, context.execute);
  return bundle;
}

}  // namespace

std::optional<std::filesystem::path> patchedApplication(WorkingFolder& work, const Release& release,
                                                        const ApplicationVersion& installed,
                                                        const std::filesystem::path& target,
                                                        const DeltaContext& context) noexcept {
  try {
    return patched(work, release, installed, target, context);
  } catch (const std::exception&) {
    // Whatever went wrong, the whole image is the way on; only its space is wanted.
    for (const std::string_view name : {deltaManifestName, patchName, patchedName}) {
      try {
        Platform::removeTree(work / name);
      } catch (const std::exception&) {
      }
    }
    return std::nullopt;
  }
}

}  // namespace Kavex::InstallerWorkflow
