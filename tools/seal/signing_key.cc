#include "tools/seal/signing_key.h"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <stdexcept>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "base/failure.h"
#include "platform/descriptors.h"
#include "platform/files.h"
#include "trust/base64.h"
#include "trust/envelope.h"
#include "trust/manifest.h"

namespace Kavex::Tools {
namespace {

constexpr std::size_t kMaximumKeyFile = 64 * 1024;

struct BIODeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BIOPointer = std::unique_ptr<BIO, BIODeleter>;

// An encrypted key asks for a passphrase; the publisher's tools never prompt.
int refusePassphrase(char*, int, int, void*) { return -1; }

std::string readKeyFile(const std::filesystem::path& file) {
  const Platform::OpenedFile key =
      Platform::openForReading(file, false, "cannot open the key", "cannot examine the key");
  if (!S_ISREG(key.status.st_mode) || static_cast<std::uintmax_t>(key.status.st_size) > kMaximumKeyFile) {
    throw std::runtime_error(file.string() + " is not an Ed25519 private key in unencrypted PKCS#8 PEM");
  }
  return Platform::readAtMost(key.fd.get(), static_cast<std::size_t>(key.status.st_size), file, "cannot read the key");
}

}  // namespace

SigningKey SigningKey::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ERR_clear_error();
  if (key == nullptr) throw std::runtime_error("OpenSSL could not generate an Ed25519 key");
  return SigningKey(key);
}

SigningKey SigningKey::fromPEMFile(const std::filesystem::path& file) {
  const std::string text = readKeyFile(file);
  BIOPointer bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, nullptr) : nullptr;
  ERR_clear_error();
  if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    throw std::runtime_error(file.string() + " is not an Ed25519 private key in unencrypted PKCS#8 PEM");
  }
  return SigningKey(key);
}

SigningKey::~SigningKey() { EVP_PKEY_free(key_); }

SigningKey::SigningKey(SigningKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }

std::string SigningKey::privateKeyPEM() const {
  BIOPointer bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key_, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    throw std::runtime_error("OpenSSL could not write the private key");
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

InstallerCore::Bytes SigningKey::publicKeySPKI() const {
  const auto& header = InstallerCore::ed25519SPKIHeader;
  InstallerCore::Bytes spki(header.begin(), header.end());
  spki.resize(InstallerCore::ed25519SPKISize);
  std::size_t length = spki.size() - header.size();
  if (EVP_PKEY_get_raw_public_key(key_, spki.data() + header.size(), &length) != 1 ||
      length != spki.size() - header.size()) {
    ERR_clear_error();
    throw std::runtime_error("OpenSSL gave no 44-byte SubjectPublicKeyInfo for the key");
  }
  return spki;
}

std::string SigningKey::publicKeyText() const {
  const auto spki = publicKeySPKI();
  return InstallerCore::encodeBase64(spki.data(), spki.size());
}

InstallerCore::Bytes SigningKey::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  InstallerCore::Bytes signature(64);
  std::size_t length = signature.size();
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      length != 64) {
    ERR_clear_error();
    throw std::runtime_error("OpenSSL could not sign with the Ed25519 key");
  }
  return signature;
}

std::string signManifest(std::string_view payloadJSON, const InstallerCore::EnvelopeSigner& sign,
                         const InstallerCore::Bytes& publicKeySPKI, std::chrono::system_clock::time_point now) {
  std::string envelope = InstallerCore::signEnvelope(payloadJSON, sign);
  if (envelope.size() > InstallerCore::maximumManifestSize) {
    throw std::runtime_error("the manifest would be " + std::to_string(envelope.size()) + " bytes, more than the " +
                             std::to_string(InstallerCore::maximumManifestSize) + " that the installer reads");
  }
  try {
    InstallerCore::verifyManifest({reinterpret_cast<const std::uint8_t*>(envelope.data()), envelope.size()},
                                  publicKeySPKI, now);
  } catch (const InstallerFailure& failure) {
    throw std::runtime_error("the manifest does not verify under the key's public half: " + failure.message());
  }
  return envelope;
}

}  // namespace Kavex::Tools
