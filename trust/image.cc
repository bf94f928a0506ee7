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

void verifyDMG(const std::filesystem::path& image, const Release& release) {
  std::error_code error;
  const auto attributes = Platform::itemStatus(image, error);
  if (!attributes) Platform::throwSystemError(Platform::translated("cannot examine"), image, error);
  if (!S_ISREG(attributes->st_mode) || attributes->st_size != release.size) fail(std::string(sizeMismatchFailure));

  // Never through a link, never waiting: should the item be swapped for a link or a
  // FIFO after the look above, the open fails or returns at once instead of hanging.
  const Platform::OpenedFile file = Platform::openForReading(image, true);
  if (!Platform::sameItem(file.status, *attributes) || !S_ISREG(file.status.st_mode) ||
      file.status.st_size != release.size) {
    fail(std::string(sizeMismatchFailure));
  }
  Platform::adviseSequential(file.fd.get());
  const auto buffer = std::make_unique_for_overwrite<char[]>(imageReadChunk);
  // A file that grows while it is read cannot hash to the signed digest of
  // `release.size` bytes: reading stops past it.
  const FileDigest digest =
      digestFile(file.fd.get(), std::span<char>(buffer.get(), imageReadChunk), image, release.size);
  if (digest.size != release.size || digest.sha256 != release.sha256) fail(std::string(checksumFailure));
}

}  // namespace Kavex::InstallerCore
