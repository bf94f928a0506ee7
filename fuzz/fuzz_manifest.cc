// Manifest verification under a fixed key and time, as a release manifest and as a
// delta manifest for a fixed release and installed build. An input that begins with
// "P" is a payload document: it is encoded and signed here with the fixed key, so
// that the content checks behind the signature get fuzzed too. Any other input is a
// whole manifest. The only outcomes are a release, or a delta for exactly the fixed
// release and build, within its rules, an InstallerFailure with one of the two
// sentences, or a JSONError in the installer's own words; no input passes as both.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "base/product.h"
#include "base/records.h"
#include "fuzz/fixed_key.h"
#include "fuzz/fuzz_check.h"
#include "kavex/build_settings.h"
#include "trust/manifest.h"
#include "trust/patterns.h"
#include "trust/strict_json.h"
#include "trust/url.h"

namespace Kavex {

using fuzzing::require;

namespace {

const std::chrono::system_clock::time_point kNow{std::chrono::seconds{1'800'000'000}};

void requireWithinRules(const Release& release) {
  using InstallerCore::matches;
  namespace Pattern = InstallerCore::Pattern;
  require(matches(release.version, Pattern::version), "a release version matches its pattern");
  require(release.build >= 1 && release.build <= 999'999'999, "a release build lies in 1...999999999");
  require(release.size >= 1 && release.size <= InstallerCore::maximumInstallerSize, "a release size lies in 1...2^31");
  require(matches(release.sha256, Pattern::sha256), "a release digest is 64 lower-case hexadecimal digits");
  const auto url = InstallerCore::splitURL(release.url);
  require(url && url->scheme == "https" && url->host == BuildSettings::updateHost && !url->port && !url->user &&
              !url->password && !url->query && !url->fragment && matches(url->path, Pattern::imagePath),
          "a release address is an image on the update host");
}

// The release and the installed build that a delta manifest must name; make_seeds.py
// writes delta payloads for them.
const Release kRelease{"1.2.3", 42, "https://updates.kavex.test/downloads/Kavex-1.2.3.dmg",
                       "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", 104'857'600};
const ApplicationVersion kInstalled{std::string(InstallerCore::bundleIdentifier), "1.2.2", 41};

void requireWithinRules(const InstallerCore::DeltaRelease& delta) {
  using InstallerCore::matches;
  namespace Pattern = InstallerCore::Pattern;
  require(delta.patchSize >= 1 && delta.patchSize <= kRelease.size, "a patch is no larger than the image");
  require(matches(delta.patchSHA256, Pattern::sha256), "a patch digest is 64 lower-case hexadecimal digits");
  const auto url = InstallerCore::splitURL(delta.patchURL);
  require(url && url->scheme == "https" && url->host == BuildSettings::updateHost && !url->port && !url->user &&
              !url->password && !url->query && !url->fragment && matches(url->path, Pattern::patchPath),
          "a patch address is a patch on the update host");
}

// Runs one verification and gives whether it accepted; any other outcome must be
// one of the refusals.
bool accepted(const std::function<void()>& verify) {
  try {
    verify();
    return true;
  } catch (const InstallerFailure& failure) {
    require(failure.message() == InstallerCore::signatureFailure ||
                failure.message() == InstallerCore::invalidUpdateFailure,
            "a refusal says one of the two sentences");
  } catch (const InstallerCore::JSONError& error) {
    // Only words of the installer's: a description never quotes the text.
    require(std::string_view(error.what()).starts_with("the data is not valid JSON (line "),
            "a parse error is described in the installer's own words");
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzzing::FixedKey& key = fuzzing::fixedKey();
  const std::string manifest = fuzzing::signedEnvelopeOrText(data, size);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size());

  const bool asRelease = accepted([&] { requireWithinRules(InstallerCore::verifyManifest(bytes, key.spki(), kNow)); });
  const bool asDelta = accepted(
      [&] { requireWithinRules(InstallerCore::verifyDeltaManifest(bytes, key.spki(), kRelease, kInstalled, kNow)); });
  require(!(asRelease && asDelta), "no manifest passes both as a release's and as a delta's");
  return 0;
}

}  // namespace Kavex
