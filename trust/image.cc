#include "trust/image.h"

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "base/failure.h"
#include "platform/descriptors.h"
#include "platform/files.h"
#include "platform/items.h"
#include "platform/messages.h"
#include "platform/system_error.h"
#include "trust/crypto.h"

namespace Kavex::InstallerCore {

Platform::OpenedFile openVerifiedDownload(const std::filesystem::path& image, std::int64_t size,
                                          const std::string& sha256) {
  std::error_code error;
  const auto attributes = Platform::itemStatus(image, error);
  if (!attributes) Platform::throwSystemError(Platform::translated("cannot examine"), image, error);
  if (!S_ISREG(attributes->st_mode) || attributes->st_size != size) fail(std::string(sizeMismatchFailure));

  // Never through a link, never waiting: should the item be swapped for a link or a
  // FIFO after the look above, the open fails or returns at once instead of hanging.
  Platform::OpenedFile file = Platform::openForReading(image, true);
  if (!Platform::sameItem(file.status, *attributes) || !S_ISREG(file.status.st_mode) || file.status.st_size != size) {
    fail(std::string(sizeMismatchFailure));
  }
  Platform::adviseSequential(file.fd.get());
  const auto buffer = std::make_unique_for_overwrite<char[]>(imageReadChunk);
  // A file that grows while it is read cannot hash to the signed digest of
  // `size` bytes: reading stops past it.
  const FileDigest digest = digestFile(file.fd.get(), std::span<char>(buffer.get(), imageReadChunk), image, size);
  if (digest.size != size || digest.sha256 != sha256) fail(std::string(checksumFailure));
  return file;
}

void verifyDMG(const std::filesystem::path& image, const Release& release) {
  (void)openVerifiedDownload(image, release.size, release.sha256);
}

}  // namespace Kavex::InstallerCore
