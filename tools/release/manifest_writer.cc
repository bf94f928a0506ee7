/*
 * Turns manifest fields into signed manifest text and checks the result the way this build's
 * installers would. Fields become installer payload JSON through payloadFields and payloadText,
 * and checkPayloadText judges that JSON at the validity's `now` before anything is signed. Delta
 * manifests are signed as an envelope here, then held to the installer's size limit, reopened
 * under the key's own public half and checked against their base. requireBuildsManifestKey
 * compares a key with the build's trusted one. writeManifest loads the key, measures an image when
 * one is given, and replaces the output file.
 */
#include "tools/release/manifest_writer.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "base/records.h"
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

// Version and build pass through as JSON values of whatever type they hold, so the installer's
// check can name a wrong type.
InstallerCore::PayloadFields payloadFields(const ManifestFields& fields) {
  return {.version = fields.version,
          .build = fields.build,
          .url = fields.url,
          .sha256 = fields.facts.sha256,
          .size = fields.facts.size,
          .publishedAt = fields.validity.publishedAt,
          .expiresAt = fields.validity.expiresAt,
          .notes = fields.notes};
}

std::string payloadText(const ManifestFields& fields) { return InstallerCore::writePayload(payloadFields(fields)); }

// Parses the text back and runs the installer's own payload check at `now`, so a refusal carries
// the checker's own words.
void checkPayloadText(const std::string& payloadJSON, std::int64_t now) {
  std::string problem;
  if (!InstallerCore::checkPayload(InstallerCore::parseJSON(payloadJSON), now, problem)) throw Refusal(problem);
}

}  // namespace

void checkFields(const ManifestFields& fields) { checkPayloadText(payloadText(fields), fields.validity.now); }

std::string signedManifest(const SigningKey& key, const ManifestFields& fields) {
  const std::string payloadJSON = payloadText(fields);
  const std::int64_t now = fields.validity.now;
  // Checked before signing, so nothing the installer would refuse ever gets a signature.
  checkPayloadText(payloadJSON, now);
  // The signing time is the validity's `now`, not the clock, so a run with a given `now` signs at
  // that time.
  return signManifest(
      payloadJSON, [&key](std::string_view message) { return key.sign(message); }, key.publicKeySPKI(),
      std::chrono::system_clock::time_point(std::chrono::seconds(now)));
}

std::string signedDeltaManifest(const SigningKey& key, const ManifestFields& fields, const DeltaFields& delta) {
  const std::string payloadJSON = InstallerCore::writeDeltaPayload({.release = payloadFields(fields),
                                                                    .baseVersion = delta.base.version,
                                                                    .baseBuild = delta.base.build,
                                                                    .patchURL = delta.patchURL,
                                                                    .patchSHA256 = delta.patch.sha256,
                                                                    .patchSize = delta.patch.size});
  // Signed as a bare envelope, so the size limit and the verification below are done here.
  std::string envelope =
      InstallerCore::signEnvelope(payloadJSON, [&key](std::string_view message) { return key.sign(message); });
  if (envelope.size() > InstallerCore::maximumManifestSize) {
    throw Refusal("the delta manifest would be " + std::to_string(envelope.size()) + " bytes, more than the " +
                  std::to_string(InstallerCore::maximumManifestSize) + " that the installer reads");
  }
  // A version that is not a string becomes empty and a build that is not an integer becomes 0, so
  // `get` never throws and checkDeltaPayload judges the odd value instead.
  const Release release{fields.version.is_string() ? fields.version.get<std::string>() : std::string(),
                        fields.build.is_number_integer() ? fields.build.get<std::int64_t>() : 0, fields.url,
                        fields.facts.sha256, fields.facts.size};
  std::string problem;
  const auto payload = InstallerCore::openEnvelope(envelope, key.publicKeySPKI());
  // When the envelope itself does not open, `problem` stays empty and the message blames the
  // signature.
  if (payload.problem != InstallerCore::EnvelopeProblem::none ||
      !InstallerCore::checkDeltaPayload(
          InstallerCore::parseJSON({reinterpret_cast<const char*>(payload.payload.data()), payload.payload.size()}),
          fields.validity.now, release, delta.base, problem)) {
    throw Refusal("the delta manifest from " + describe(delta.base) +
                  " would not verify: " + (problem.empty() ? "its signature" : problem));
  }
  return envelope;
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
  // The key is loaded first, so a bad key file is refused before the image is read or the output
  // is touched.
  const SigningKey key = SigningKey::fromPEMFile(keyFile);
  // Measured without an expected size, so the whole file is read, and its size and digest replace
  // any given ones.
  if (image) fields.facts = measureImage(*image);
  Platform::replaceFile(output, signedManifest(key, fields), 0644);
}

}  // namespace Kavex::Tools
