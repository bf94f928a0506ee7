#include "workflow/delta.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "base/product.h"
#include "download/download.h"
#include "install/bundle_check.h"
#include "install/identity.h"
#include "install/patch_apply.h"
#include "install/patch_format.h"
#include "platform/descriptors.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/identity.h"
#include "platform/items.h"
#include "platform/mapping.h"
#include "platform/messages.h"
#include "platform/system_error.h"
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
  const InstallerCore::DeltaRelease delta = InstallerCore::verifyDeltaManifest(
      InstallerCore::readManifestFile(manifest), context.manifestKey, release, installed, context.now());
  // The installed application is read through one descriptor from here on: what its
  // name leads to later does not matter. Only a folder of the user's own that no one
  // else may write is read, and only once its seal and claims were checked under the
  // same name. A patch made for the signed base makes the release only from that
  // very base.
  const Platform::FileDescriptor parent = Platform::openFolder(target.parent_path());
  std::error_code error;
  const Platform::FileDescriptor base = Platform::openFolderAt(parent.get(), target.filename().string(), error);
  if (base.get() < 0) Platform::throwSystemError(Platform::translated("cannot open"), target, error);
  const struct stat baseStatus = Platform::statusOf(base.get(), target);
  if (baseStatus.st_uid != Platform::effectiveUser() || (baseStatus.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw std::runtime_error("someone else may change the installed application");
  }
  if (InstallerCore::version(target) != installed) throw std::runtime_error("the installed application changed");
  InstallerCore::verifyCodeSignature(target, context.execute);
  if (!Platform::nameLeadsTo(target, base.get())) throw std::runtime_error("the installed application moved");

  context.downloading(0.0);
  const std::filesystem::path patchFile = work / patchName;
  InstallerDownload(patchFile, delta.patchSize, context.downloading).start(delta.patchURL);
  context.verifying();
  const Platform::OpenedFile opened =
      InstallerCore::openVerifiedDownload(patchFile, delta.patchSize, delta.patchSHA256);
  const std::filesystem::path bundle = work / patchedName;
  {
    const Platform::MappedFile bytes(opened.fd.get(), static_cast<std::size_t>(delta.patchSize), patchFile);
    const auto room = context.freeSpace(manifest) - installReserve;
    InstallerCore::applyPatch(InstallerCore::readPatch(bytes.bytes()), base.get(), target, bundle,
                              static_cast<std::uint64_t>(std::max<std::int64_t>(room, 0)));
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
