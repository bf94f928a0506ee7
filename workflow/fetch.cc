/*
 * Fetches the signed manifest and the release image into the run's working folder, decodes the
 * manifest key, and mounts the image. Both fetches go through one helper that copies the server's
 * answer to the caller on success and failure alike. mountImage takes an image already fetched and
 * makes its mount point before attaching.
 */
#include "workflow/fetch.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "platform/folders.h"

namespace Kavex::InstallerWorkflow {
namespace {

std::filesystem::path fetch(InstallerDownload& download, const std::string& url,
                            InstallerCore::DownloadAnswer* answer) {
  try {
    std::filesystem::path file = download.start(url);
    if (answer != nullptr) *answer = download.answer();
    return file;
  } catch (...) {
    // Filled before rethrowing, so a caller learns what the server answered even when the download
    // fails.
    if (answer != nullptr) *answer = download.answer();
    throw;
  }
}

}  // namespace

std::filesystem::path fetchManifest(const WorkingFolder& work, InstallerCore::DownloadAnswer* answer,
                                    const std::string& from) {
  // The manifest's progress is dropped; only the image or patch download reports fractions.
  InstallerDownload download(work / manifestName, manifestCap, [](double) {});
  return fetch(download, from, answer);
}

InstallerCore::Bytes manifestKey(std::string_view text) {
  auto key = InstallerTrust::decodePublicKey(text);
  if (!key) InstallerCore::fail(std::string(damagedKeyFailure));
  return std::move(*key);
}

std::filesystem::path fetchImage(const WorkingFolder& work, const Release& release,
                                 const std::function<void(double)>& progress, InstallerCore::DownloadAnswer* answer,
                                 const std::string& from) {
  InstallerDownload download(work / imageName, release.size, progress);
  // An empty `from` means the release's own signed address.
  return fetch(download, from.empty() ? release.url : from, answer);
}

std::filesystem::path mountImage(WorkingFolder& work, const std::filesystem::path& image) {
  // The mount point must exist before attach; mode 0700 keeps other users out of it.
  Platform::makeFolder(work.volume(), 0700);
  work.attach(image);
  return work.volume() / applicationName;
}

}  // namespace Kavex::InstallerWorkflow
