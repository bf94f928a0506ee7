/*
 * Builds a release's squashfs image from a sealed bundle folder with mksquashfs, and checks images
 * and bundles for the publisher. makeImage refuses a bundle whose name, seal or readability does
 * not hold, has mksquashfs fill a temporary file made for the output, then renames that file over
 * the output. checkImageHolds works in the other direction: unsquashfs extracts the image into a
 * scratch folder, and the bundle found there must pass the same seal check and report the expected
 * version. SOURCE_DATE_EPOCH, read through sourceDateEpoch, sets the one time that buildImage and
 * oneImageTime give every item. A failed tool or bad input becomes a Refusal with a one-line
 * message.
 */
#include "tools/release/image.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "install/bundle_check.h"
#include "install/identity.h"
#include "kavex/build_settings.h"
#include "platform/descriptors.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/items.h"
#include "platform/moves.h"
#include "platform/paths.h"
#include "platform/spawn.h"
#include "platform/system_error.h"
#include "text/quote.h"
#include "tools/compiled_keys.h"
#include "tools/refusal.h"
#include "tools/release/site_check.h"
#include "tools/seal/bundle_seal.h"
#include "trust/bytes.h"
#include "trust/crypto.h"

namespace Kavex::Tools {

using Text::quote;

namespace {

// The squashfs tools get an environment of their own: mksquashfs refuses fixed
// times when SOURCE_DATE_EPOCH is set.
const std::vector<std::string> kToolEnvironment{"PATH=/usr/bin:/bin"};

// Takes a wait status and gives the exit code when the tool exited, else the signal that ended it,
// with a leading space so it can be appended directly, e.g. " (exit status 1)".
std::string describeExit(int status) {
  return WIFEXITED(status) ? " (exit status " + std::to_string(WEXITSTATUS(status)) + ")"
                           : " (signal " + std::to_string(WTERMSIG(status)) + ")";
}

// The one time that every item of an image gets when the publisher asks for one with
// SOURCE_DATE_EPOCH, the reproducible-builds convention; nothing when it is not set.
std::optional<std::string> sourceDateEpoch() {
  const char* value = std::getenv("SOURCE_DATE_EPOCH");
  if (value == nullptr) return std::nullopt;
  const std::string text = value;
  // At most ten digits keeps stoull from overflowing, and the bound is checked after that:
  // "4294967296" passes the digit test but is refused, while "", "-1" and "1e9" are refused by the
  // digit test.
  const bool digits = !text.empty() && text.size() <= 10 &&
                      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoull(text) > 0xFFFF'FFFFull) {
    throw Refusal("SOURCE_DATE_EPOCH must be a whole number of seconds from 0 to 4294967295, not " + quote(text));
  }
  // The digits are returned as text so that buildImage can pass them to mksquashfs unchanged.
  return text;
}

}  // namespace

std::optional<std::uint32_t> oneImageTime() {
  const auto epoch = sourceDateEpoch();
  if (!epoch) return std::nullopt;
  // stoull cannot throw here, because sourceDateEpoch has already checked the text, and the value
  // fits in 32 bits.
  return static_cast<std::uint32_t>(std::stoull(*epoch));
}

ImageFacts measureImage(const std::filesystem::path& image, std::optional<std::int64_t> expected) {
  const Platform::OpenedFile file =
      Platform::openForReading(image, false, "cannot open the image", "cannot examine the image");
  if (!S_ISREG(file.status.st_mode)) throw Refusal("the image " + quote(image.string()) + " is not a regular file");
  // A size that differs from the expected one is enough to tell the images apart, so the digest is
  // left empty and the file is not read.
  if (expected && file.status.st_size != *expected) return {file.status.st_size, ""};
  std::vector<char> buffer(1 << 20);
  // The expected size also limits the read; with no expected size, the limit is the largest
  // int64_t. The data is read through a 1 MiB buffer.
  const auto digest =
      InstallerCore::digestFile(file.fd.get(), buffer, image.string(),
                                expected.value_or(std::numeric_limits<std::int64_t>::max()), "cannot read the image");
  return {digest.size, digest.sha256};
}

void checkBundleName(const std::filesystem::path& bundle) {
  if (bundle.filename() != bundleName) {
    throw Refusal("the bundle must be a folder named " + std::string(bundleName) + ", not " +
                  quote(bundle.filename().string()));
  }
}

std::optional<std::string> sealProblem(const std::filesystem::path& bundle, std::span<const std::uint8_t> key) {
  // Only a SealFailure becomes a message; any other exception from verifyBundleSeal reaches the
  // caller.
  try {
    verifyBundleSeal(bundle, key);
    return std::nullopt;
  } catch (const SealFailure& failure) {
    return failure.what();
  }
}

void checkSeal(const std::filesystem::path& bundle, std::span<const std::uint8_t> key) {
  if (const auto problem = sealProblem(bundle, key)) {
    throw Refusal("the seal of " + quote(bundle.string()) +
                  " does not hold under the build's code-signing key (fingerprint " + keyFingerprint(key) +
                  "): " + *problem);
  }
}

void buildImage(const std::filesystem::path& bundle, const Platform::TemporaryFile& image) {
  const std::optional<std::string> epoch = sourceDateEpoch();
  // -keep-as-directory puts Kavex.app itself at the image's root; the compressor is
  // named so that another default never changes the bytes.
  std::vector<std::string> arguments{std::filesystem::absolute(bundle).string(),
                                     image.path().string(),
                                     "-keep-as-directory",
                                     "-noappend",
                                     "-no-xattrs",
                                     "-all-root",
                                     "-reproducible",
                                     "-comp",
                                     "gzip",
                                     "-exit-on-error",
                                     "-quiet",
                                     "-no-progress"};
  // mksquashfs's own reading of SOURCE_DATE_EPOCH only pulls newer times back to it;
  // the one time is given to every item, the root and the image itself. Without it
  // the image's own time is 0 and its root folder has the bundle folder's time.
  std::string time;
  if (epoch) {
    time = *epoch;
  } else {
    std::error_code error;
    const auto attributes = Platform::itemStatus(bundle, error);
    if (!attributes) Platform::throwSystemError("cannot examine", bundle, error);
    // A bundle time outside 0 to 4294967295 is clamped to that range, so a negative mtime gives 0.
    time = std::to_string(std::clamp<std::int64_t>(attributes->st_mtim.tv_sec, 0, 0xFFFF'FFFF));
  }
  // With SOURCE_DATE_EPOCH set, the image, the root and every item get the same time. Without it,
  // the image's time is 0 and the root gets the bundle's own time.
  arguments.insert(arguments.end(), {"-mkfs-time", epoch ? time : "0", "-root-time", time});
  if (epoch) arguments.insert(arguments.end(), {"-all-time", time});
  const pid_t pid = Platform::spawn(std::string(BuildSettings::mksquashfs), arguments, kToolEnvironment,
                                    {.input = -1, .output = -1, .error = std::nullopt});
  const int status = Platform::waitForExit(pid);
  if (!Platform::exitedSuccessfully(status)) {
    throw Refusal("mksquashfs could not build the image of " + quote(bundle.string()) + describeExit(status));
  }
  // mksquashfs truncates and fills the file it is given, so the descriptor holds the image.
  Platform::setMode(image.fd(), 0644, image.path());
  Platform::flush(image.fd(), image.path());
}

std::filesystem::path extractImage(const std::filesystem::path& image, const std::filesystem::path& folder,
                                   const std::string& shown) {
  // Mounting needs root or FUSE: unsquashfs extracts instead.
  const std::filesystem::path root = folder / "image";
  const pid_t pid = Platform::spawn(
      std::string(BuildSettings::unsquashfs),
      {"-quiet", "-no-progress", "-no-xattrs", "-strict-errors", "-dest", root.string(), image.string()},
      kToolEnvironment, {.input = -1, .output = -1, .error = std::nullopt});
  const int status = Platform::waitForExit(pid);
  if (!Platform::exitedSuccessfully(status)) {
    throw Refusal("unsquashfs could not extract " + shown + describeExit(status));
  }
  // Because of -keep-as-directory, the bundle is found one level below the extraction root.
  return root / bundleName;
}

void checkImageHolds(const Platform::TemporaryFile& image, const std::filesystem::path& bundle,
                     const ApplicationVersion& identity, std::span<const std::uint8_t> key) {
  const Platform::ScratchFolder scratch(Platform::temporaryDirectory(), "kavex-release.");
  const std::filesystem::path application =
      extractImage(image.path(), scratch.path(), "the image of " + quote(bundle.string()));
  const std::string mismatch = "the image built from " + quote(bundle.string()) + " does not hold it: ";
  if (const auto problem = sealProblem(application, key)) {
    throw Refusal(mismatch + "the seal of its " + std::string(bundleName) +
                  " does not hold under the build's code-signing key: " + *problem);
  }
  std::optional<ApplicationVersion> found;
  // A bundle whose version cannot be read leaves found empty, which never equals identity, so it
  // is refused with the same message as a wrong version.
  try {
    found = InstallerCore::version(application);
  } catch (const InstallerFailure&) {
  }
  if (found != identity) throw Refusal(mismatch + "its " + std::string(bundleName) + " is not " + describe(identity));
}

void makeImage(const std::filesystem::path& bundle, const std::filesystem::path& output) {
  // Every check runs before anything is written, so a refused bundle leaves the output as it was.
  checkBundleName(bundle);
  checkSeal(bundle, codesignKey());
  requireReadableByEveryone(bundle);
  Platform::TemporaryFile built(output);
  buildImage(bundle, built);
  // The output is replaced only after mksquashfs has succeeded, and built.keep() runs only once
  // the rename has gone through.
  Platform::renameOver(built.path(), output);
  built.keep();
}

}  // namespace Kavex::Tools
