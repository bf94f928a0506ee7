// Manifest verification under a fixed key and time. An input that begins with "P" is
// a payload document: it is encoded and signed here with the fixed key, so that the
// content checks behind the signature get fuzzed too. Any other input is a whole
// manifest. The only outcomes are a release within its rules, an InstallerFailure
// with one of the two sentences, or a JSONError in the installer's own words.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzzing::FixedKey& key = fuzzing::fixedKey();
  const std::string manifest = fuzzing::signedEnvelopeOrText(data, size);

  try {
    const Release release = InstallerCore::verifyManifest(
        {reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size()}, key.spki(), kNow);
    requireWithinRules(release);
  } catch (const InstallerFailure& failure) {
    require(failure.message() == InstallerCore::signatureFailure ||
                failure.message() == InstallerCore::invalidUpdateFailure,
            "a refusal says one of the two sentences");
  } catch (const InstallerCore::JSONError& error) {
    // Only words of the installer's: a description never quotes the text.
    require(std::string_view(error.what()).starts_with("the data is not valid JSON (line "),
            "a parse error is described in the installer's own words");
  }
  return 0;
}

}  // namespace Kavex
