#include "tools/release/manifest_writer.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "text/quote.h"
#include "tools/compiled_keys.h"
#include "tools/refusal.h"
#include "tools/release/site_check.h"
#include "tools/seal/bundle_seal.h"
#include "trust/bytes.h"
#include "trust/envelope.h"
#include "trust/manifest.h"
#include "trust/manifest_schema.h"
#include "trust/strict_json.h"

namespace Kavex::Tools {

using Text::quote;

namespace {

std::string payloadText(const ManifestFields& fields) {
  return InstallerCore::writePayload({.version = fields.version,
                                      .build = fields.build,
                                      .url = fields.url,
                                      .sha256 = fields.facts.sha256,
                                      .size = fields.facts.size,
                                      .publishedAt = fields.validity.publishedAt,
                                      .expiresAt = fields.validity.expiresAt,
                                      .notes = fields.notes});
}

void checkPayloadText(const std::string& payloadJSON, std::int64_t now) {
  std::string problem;
  if (!InstallerCore::checkPayload(InstallerCore::parseJSON(payloadJSON), now, problem)) throw Refusal(problem);
}

}  // namespace

void checkFields(const ManifestFields& fields) { checkPayloadText(payloadText(fields), fields.validity.now); }

std::string signedManifest(const SigningKey& key, const ManifestFields& fields) {
  const std::string payloadJSON = payloadText(fields);
  const std::int64_t now = fields.validity.now;
  checkPayloadText(payloadJSON, now);
  return signManifest(
      payloadJSON, [&key](std::string_view message) { return key.sign(message); }, key.publicKeySPKI(),
      std::chrono::system_clock::time_point(std::chrono::seconds(now)));
}

void requireBuildsManifestKey(const SigningKey& key, const std::filesystem::path& keyFile) {
  const InstallerCore::Bytes own = key.publicKeySPKI();
  const InstallerCore::Bytes trusted = buildManifestKey();
  if (own != trusted) {
    throw Refusal(quote(keyFile.string()) + " is not the manifest key that this build's installers trust: its " +
                  "fingerprint is " + keyFingerprint(own) + ", the build's is " + keyFingerprint(trusted) +
                  " (SHA-256 of the public key); sign with the key whose public half the build was configured "
                  "with (KAVEX_MANIFEST_PUBLIC_KEY), or use the kavex-release of a build configured with this one");
  }
}

void writeManifest(const std::filesystem::path& keyFile, ManifestFields fields,
                   const std::optional<std::filesystem::path>& image, const std::filesystem::path& output) {
  const SigningKey key = SigningKey::fromPEMFile(keyFile);
  if (image) fields.facts = measureImage(*image);
  Platform::replaceFile(output, signedManifest(key, fields), 0644);
}

}  // namespace Kavex::Tools
