// Constants and small pure helpers shared by every subsystem. All are safe on any
// thread; none keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "trust/failure.h"

namespace InstallerCore {

using Bytes = std::vector<std::uint8_t>;

// The address of the signed manifest on the update host.
const std::string& feed();
inline constexpr std::string_view bundleIdentifier = "local.veilstride.mac";
// 2^31 bytes: the largest installer image that is ever accepted.
inline constexpr std::int64_t maximumInstallerSize = 2'147'483'648;

// Throws InstallerFailure(message).
[[noreturn]] void fail(std::string message);

// The five fixed patterns that the installer matches values against.
namespace Pattern {
inline constexpr std::string_view base64URL = "^[A-Za-z0-9_-]+$";
inline constexpr std::string_view version = "^(0|[1-9][0-9]{0,5})\\.(0|[1-9][0-9]{0,5})\\.(0|[1-9][0-9]{0,5})$";
inline constexpr std::string_view sha256 = "^[a-f0-9]{64}$";
inline constexpr std::string_view imagePath = "^/downloads/Kavex-[A-Za-z0-9._-]+\\.dmg$";
inline constexpr std::string_view build = "^[1-9][0-9]{0,8}$";
}  // namespace Pattern

// True when `value` as a whole matches `pattern`, one of the five in Pattern. A
// trailing line break never passes. Throws std::invalid_argument for any other
// pattern: the installer has no general expression engine on purpose.
bool matches(std::string_view value, std::string_view pattern);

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

inline constexpr std::int64_t maximumJSONInteger = 9'007'199'254'740'991;  // 2^53 - 1

// A non-negative JSON integer no greater than `max`; booleans, strings, fractions,
// negatives and non-finite values give nothing. 5.0 and 5e0 count as 5.
std::optional<std::int64_t> integer(const nlohmann::json* value, std::int64_t max = maximumJSONInteger);

}  // namespace InstallerCore
