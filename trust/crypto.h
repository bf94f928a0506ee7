// Ed25519 verification and SHA-256 over OpenSSL 3.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <string>

#include <openssl/evp.h>

#include "platform/messages.h"

namespace Kavex::InstallerCore {

// Pure Ed25519 (RFC 8032) verification with a 32-byte raw public key. False for a
// key the library refuses, a signature that is not 64 bytes, or one that fails.
bool verifyEd25519(std::span<const std::uint8_t> rawPublicKey, std::span<const std::uint8_t> signature,
                   std::span<const std::uint8_t> message);

// Incremental SHA-256; throws std::runtime_error only when OpenSSL cannot start one.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  // 64 lower-case hexadecimal digits; the object is spent afterwards.
  std::string finishHex();

 private:
  EVP_MD_CTX* context_;
};

std::string toHex(std::span<const std::uint8_t> bytes);

// How many bytes a file held and their SHA-256 (64 lower-case hexadecimal digits).
struct FileDigest {
  std::int64_t size = 0;
  std::string sha256;
};

// Reads the open file `fd` from its position to its end through `buffer` and hashes
// what comes. Once more than `limit` bytes have come it stops, so that a file that
// grows while it is read is not followed without end: `size` is then beyond `limit`
// and `sha256` empty. Throws std::system_error "<readWords> <shown>" when a read
// fails.
FileDigest digestFile(int fd, std::span<char> buffer, const std::filesystem::path& shown,
                      std::int64_t limit = std::numeric_limits<std::int64_t>::max(),
                      const std::string& readWords = Platform::translated("cannot read"));

}  // namespace Kavex::InstallerCore
