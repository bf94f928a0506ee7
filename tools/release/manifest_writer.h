// Writing a release manifest: its fields, its time window, and the signed envelope,
// refused wherever this build's installers would refuse it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/records.h"
#include "tools/release/image.h"
#include "tools/seal/signing_key.h"
#include "trust/bytes.h"

namespace Kavex::Tools {

// A manifest is published for this long unless told otherwise.
inline constexpr std::int64_t defaultValidity = 30 * 24 * 60 * 60;

// The time window of a manifest, and the time it is judged at.
struct Validity {
  std::int64_t now = 0;
  std::int64_t publishedAt = 0;
  std::int64_t expiresAt = 0;
};

// What a manifest says (version and build as InstallerCore::PayloadFields takes them:
// a value of another type is kept, for the check to name it).
struct ManifestFields {
  nlohmann::ordered_json version;
  nlohmann::ordered_json build;
  std::string url;
  ImageFacts facts;
  Validity validity;
  std::string notes;
};

// Throws Refusal, naming the field, for what the installer would refuse at the time
// of `fields.validity`.
void checkFields(const ManifestFields& fields);

// The signed manifest of `fields`. Refuses what checkFields refuses, a manifest
// longer than the installer reads, and one that does not verify under the key's own
// public half.
std::string signedManifest(const SigningKey& key, const ManifestFields& fields);


// What a delta manifest adds to its release's fields: the base it is made from, and
// the patch.
struct DeltaFields {
  ApplicationVersion base;
  std::string patchURL;
  ImageFacts patch;
};

// The signed delta manifest of the release of `fields` (judged by signedManifest
// already) made from `delta.base`, verified as the installer of that base verifies
// it before it is handed out. Throws Refusal for what the installer would refuse.
std::string signedDeltaManifest(const SigningKey& key, const ManifestFields& fields, const DeltaFields& delta);

// Throws Refusal, with both fingerprints, unless `key` is the one this build's
// installers trust: every one of them would refuse what it signs.
void requireBuildsManifestKey(const SigningKey& key, const std::filesystem::path& keyFile);

// The signed manifest of `fields` over `output` (mode 0644), in one step; with
// `image`, its size and SHA-256 are measured into the fields first.
void writeManifest(const std::filesystem::path& keyFile, ManifestFields fields,
                   const std::optional<std::filesystem::path>& image, const std::filesystem::path& output);

}  // namespace Kavex::Tools
