// Manifest verification under a fixed key and time. An input that begins with "P" is
// a payload document: it is encoded and signed here with the fixed key, so that the
// content checks behind the signature get fuzzed too. Any other input is a whole
// manifest. The only outcomes are a release within its rules, an InstallerFailure
// with one of the two sentences, or the JSON library's own error.
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "kavex/build_settings.h"
#include "trust/core.h"
#include "trust/manifest.h"
#include "trust/url.h"

using fuzzing::require;

namespace {

// RFC 8032 section 7.1, test 1: a published key; make_seeds.py signs the seeds with it.
constexpr std::array<std::uint8_t, 32> kSeed = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                                0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                                0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
constexpr std::array<std::uint8_t, 12> kSPKIHeader = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03,
                                                      0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
const std::chrono::system_clock::time_point kNow{std::chrono::seconds{1'800'000'000}};

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

class FixedKey {
 public:
  FixedKey() : key_(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kSeed.data(), kSeed.size())) {
    require(key_ != nullptr, "OpenSSL takes the fixed Ed25519 seed");
    std::copy(kSPKIHeader.begin(), kSPKIHeader.end(), spki_.begin());
    std::size_t length = 32;
    require(EVP_PKEY_get_raw_public_key(key_.get(), spki_.data() + 12, &length) == 1 && length == 32,
            "OpenSSL gives the fixed public key");
  }

  const std::array<std::uint8_t, 44>& spki() const { return spki_; }

  InstallerCore::Bytes sign(std::string_view message) const {
    const std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
    InstallerCore::Bytes signature(64);
    std::size_t length = signature.size();
    require(context && EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) == 1 &&
                EVP_DigestSign(context.get(), signature.data(), &length,
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1 &&
                length == 64,
            "OpenSSL signs with the fixed key");
    return signature;
  }

 private:
  std::unique_ptr<EVP_PKEY, KeyDeleter> key_;
  std::array<std::uint8_t, 44> spki_{};
};

const FixedKey& fixedKey() {
  static const FixedKey key;
  return key;
}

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
  const FixedKey& key = fixedKey();
  std::string manifest;
  if (size > 0 && data[0] == 'P') {
    const std::string payloadText = InstallerCore::encodeBase64URL(data + 1, size - 1);
    manifest = R"({"payload":")" + payloadText + R"(","signature":")" +
               InstallerCore::encodeBase64URL(key.sign(payloadText)) + R"("})";
  } else {
    manifest.assign(fuzzing::asText(data, size));
  }

  try {
    const Release release = InstallerCore::verifyManifest(
        {reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size()}, key.spki(), kNow);
    requireWithinRules(release);
  } catch (const InstallerFailure& failure) {
    require(failure.message() == InstallerCore::signatureFailure ||
                failure.message() == InstallerCore::invalidUpdateFailure,
            "a refusal says one of the two sentences");
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
