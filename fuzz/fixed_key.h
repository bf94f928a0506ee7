// A published Ed25519 key (RFC 8032 section 7.1, test 1) for the fuzz targets that
// sign what they fuzz, so that the checks behind a signature get fuzzed too;
// make_seeds.py signs the seeds with it. Nobody mistakes it for a real key.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "trust/bytes.h"
#include "trust/envelope.h"

namespace Kavex::fuzzing {

inline constexpr std::array<std::uint8_t, 32> kSeed = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                                       0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                                       0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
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
    const auto& header = InstallerCore::ed25519SPKIHeader;
    std::copy(header.begin(), header.end(), spki_.begin());
    std::size_t length = 32;
    require(EVP_PKEY_get_raw_public_key(key_.get(), spki_.data() + header.size(), &length) == 1 && length == 32,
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

inline const FixedKey& fixedKey() {
  static const FixedKey key;
  return key;
}

// The text a target verifies: an input that begins with "P" is a payload, which goes
// into an envelope signed with the fixed key; any other input is taken as it stands.
inline std::string signedEnvelopeOrText(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || data[0] != 'P') return std::string(asText(data, size));
  return InstallerCore::signEnvelope(asText(data + 1, size - 1),
                                     [](std::string_view message) { return fixedKey().sign(message); });
}

}  // namespace Kavex::fuzzing
