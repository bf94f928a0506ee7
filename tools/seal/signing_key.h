// The publisher's Ed25519 private keys, kept in PKCS#8 PEM files.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "trust/bytes.h"
#include "trust/envelope.h"

namespace Kavex::Tools {

class SigningKey {
 public:
  // A fresh key from the system's random source. Throws std::runtime_error when
  // OpenSSL cannot make one.
  static SigningKey generate();
  // Reads an unencrypted PKCS#8 PEM file of at most 64 KiB. Throws std::system_error
  // when the file cannot be read and std::runtime_error ("FILE is not an Ed25519
  // private key in unencrypted PKCS#8 PEM") when it holds anything else.
  static SigningKey fromPEMFile(const std::filesystem::path& file);

  ~SigningKey();
  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&&) = delete;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // The private key as PKCS#8 PEM text ("-----BEGIN PRIVATE KEY-----").
  std::string privateKeyPEM() const;
  // The 44-byte DER SubjectPublicKeyInfo of the public half.
  InstallerCore::Bytes publicKeySPKI() const;
  // Its standard Base64, the 60 characters that a build setting takes.
  std::string publicKeyText() const;
  // The 64-byte pure Ed25519 signature of `message`.
  InstallerCore::Bytes sign(std::string_view message) const;

 private:
  explicit SigningKey(EVP_PKEY* key) noexcept : key_(key) {}
  EVP_PKEY* key_;
};

// The signed manifest envelope of `payloadJSON`, signed by `sign` and then verified as
// the installer verifies it, under `publicKeySPKI` at `now`: nothing that the
// installer would refuse is ever handed out. Throws std::runtime_error for an
// envelope longer than the installer reads and for one that does not verify ("the
// manifest does not verify under the key's public half: " and the installer's
// sentence).
std::string signManifest(std::string_view payloadJSON, const InstallerCore::EnvelopeSigner& sign,
                         const InstallerCore::Bytes& publicKeySPKI, std::chrono::system_clock::time_point now);

}  // namespace Kavex::Tools
