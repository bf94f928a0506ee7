/*
 * Wraps OpenSSL's EVP interface for Ed25519 verification and SHA-256. verifyEd25519 builds a key
 * from 32 raw bytes and verifies in one call. Sha256 owns one digest context from construction to
 * destruction. digestFile feeds the chunks from Platform::readEach into a Sha256 while counting
 * bytes, and throws a private exception type out of the read loop once the count passes the limit.
 */
#include "trust/crypto.h"

#include <array>
#include <memory>
#include <stdexcept>

#include <openssl/err.h>

#include "platform/descriptors.h"

namespace Kavex::InstallerCore {
namespace {

struct PKeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MDContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

bool verifyEd25519(std::span<const std::uint8_t> rawPublicKey, std::span<const std::uint8_t> signature,
                   std::span<const std::uint8_t> message) {
  // Lengths are checked before OpenSSL is reached, so a key or signature of the wrong length gives
  // false without building a key object.
  if (rawPublicKey.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, PKeyDeleter> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, rawPublicKey.data(), rawPublicKey.size()));
  std::unique_ptr<EVP_MD_CTX, MDContextDeleter> context(EVP_MD_CTX_new());
  // The && chain stops at the first failure: a null key or context, or an init that fails, gives
  // false without calling EVP_DigestVerify.
  bool valid = key && context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
               EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  // A refusal leaves entries on this thread's error queue; they belong to nobody.
  ERR_clear_error();
  return valid;
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
    // No destructor runs when a constructor throws, so the context is freed here; EVP_MD_CTX_free
    // accepts null.
    EVP_MD_CTX_free(context_);
    throw std::runtime_error("OpenSSL could not start a SHA-256 computation");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(const void* data, std::size_t size) {
  if (EVP_DigestUpdate(context_, data, size) != 1) throw std::runtime_error("SHA-256 update failed");
}

std::string Sha256::finishHex() {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_, digest.data(), &length) != 1 || length != 32) {
    throw std::runtime_error("SHA-256 finish failed");
  }
  return toHex(std::span(digest.data(), length));
}

std::string toHex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // Each byte gives two digits, high nibble first: 0xA7 gives "a7".
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

namespace {
struct PastLimit {};
}  // namespace

FileDigest digestFile(int fd, std::span<char> buffer, const std::filesystem::path& shown, std::int64_t limit,
                      const std::string& readWords) {
  Sha256 hash;
  FileDigest digest;
  try {
    Platform::readEach(
        fd, buffer, shown,
        [&](const char* data, std::size_t size) {
          digest.size += static_cast<std::int64_t>(size);
          // Throwing out of the callback stops the reading; the catch below returns the count, now
          // past `limit`, with no digest.
          if (digest.size > limit) throw PastLimit{};
          hash.update(data, size);
        },
        readWords);
  } catch (const PastLimit&) {
    return digest;
  }
  digest.sha256 = hash.finishHex();
  return digest;
}

}  // namespace Kavex::InstallerCore
