// The two Base64 alphabets of RFC 4648, each in its one canonical form: what signed
// documents and key texts are written in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "trust/bytes.h"

namespace Kavex::InstallerCore {

// Strict, canonical, unpadded Base64URL: no padding, no white space, no "+" or "/",
// no non-zero unused bits. Anything else gives nothing.
std::optional<Bytes> decodeBase64URL(std::string_view text);
std::string encodeBase64URL(const std::uint8_t* data, std::size_t size);
inline std::string encodeBase64URL(const Bytes& bytes) { return encodeBase64URL(bytes.data(), bytes.size()); }
inline std::string encodeBase64URL(std::string_view bytes) {
  return encodeBase64URL(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Strict standard Base64 (RFC 4648 section 4) with canonical "=" padding.
std::optional<Bytes> decodeBase64(std::string_view text);
std::string encodeBase64(const std::uint8_t* data, std::size_t size);

}  // namespace Kavex::InstallerCore
