// The release image: the bundle as the installer mounts it (a SquashFS image holding
// Kavex.app at its root), and the checks made before one is built.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/records.h"
#include "platform/files.h"
#include "trust/bytes.h"

namespace Kavex::Tools {

// The installer looks for the application under this name at the image's root.
inline constexpr std::string_view bundleName = "Kavex.app";

struct ImageFacts {
  std::int64_t size = 0;
  std::string sha256;
};

// The size and SHA-256 of the regular file `image`. With `expected`, a file of
// another size is measured no further (its size and an empty digest): a huge or
// growing file put in an image's place is never read to its end. Throws Refusal for
// a file that is not regular, std::system_error when it cannot be read.
ImageFacts measureImage(const std::filesystem::path& image, std::optional<std::int64_t> expected = std::nullopt);

// Throws Refusal unless `bundle` (without trailing separators) is named Kavex.app.
void checkBundleName(const std::filesystem::path& bundle);


// Why the seal of `bundle` does not hold under `key`, or nothing when it holds.
std::optional<std::string> sealProblem(const std::filesystem::path& bundle, std::span<const std::uint8_t> key);

// Throws Refusal, naming the key's fingerprint and the problem, unless the seal holds.
void checkSeal(const std::filesystem::path& bundle, std::span<const std::uint8_t> key);

// The one time that every item of an image takes, from SOURCE_DATE_EPOCH; nothing
// when it is not set. Throws Refusal when it is not a time.
std::optional<std::uint32_t> oneImageTime();

// Builds the SquashFS image of `bundle` into `image`.
// - Every item keeps its own modification time (whole seconds), or takes the one time
//   of SOURCE_DATE_EPOCH; every item is owned by root, without extended attributes.
// - Reproducible: the same bundle gives the same bytes.
// - Throws Refusal when mksquashfs fails or SOURCE_DATE_EPOCH is not a time.
void buildImage(const std::filesystem::path& bundle, const Platform::TemporaryFile& image);

// Extracts the image `image` into the new folder `folder`/image and gives where its
// Kavex.app lies there (which may be missing). Throws Refusal, naming the image as
// `shown`, when unsquashfs fails.
std::filesystem::path extractImage(const std::filesystem::path& image, const std::filesystem::path& folder,
                                   const std::string& shown);

// Throws Refusal unless `image` holds `bundle` as it was checked (its Kavex.app's seal
// holds under `key` and it claims `identity`), as when the bundle changed while it was
// read. Extracts into a scratch folder, removed on every exit.
void checkImageHolds(const Platform::TemporaryFile& image, const std::filesystem::path& bundle,
                     const ApplicationVersion& identity, std::span<const std::uint8_t> key);

// The image of `bundle` over `output`, in one step.
// - Refuses a bundle of another name, or whose seal does not hold under the build's
//   code-signing key, before anything is written.
// - A failure leaves no file behind.
void makeImage(const std::filesystem::path& bundle, const std::filesystem::path& output);

}  // namespace Kavex::Tools
