#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "trust/base64.h"
#include "trust/bytes.h"
#include "trust/patterns.h"

namespace Kavex::InstallerCore {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> reverseTable(char c62, char c63) {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 62; ++i) table[static_cast<unsigned char>(kStandard[i])] = static_cast<std::int8_t>(i);
  table[static_cast<unsigned char>(c62)] = 62;
  table[static_cast<unsigned char>(c63)] = 63;
  return table;
}

constexpr auto kStandardReverse = reverseTable('+', '/');
constexpr auto kURLReverse = reverseTable('-', '_');

std::string encode(const std::uint8_t* data, std::size_t size, char c62, char c63, bool pad) {
  std::string alphabet(kStandard, 64);
  alphabet[62] = c62;
  alphabet[63] = c63;
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (size - i == 1) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (size - i == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes `text` (no padding) with `table`. Refuses a length of 1 mod 4, any
// character outside the alphabet and non-zero unused bits in the last character, so
// that only the canonical text of each byte string decodes.
std::optional<Bytes> decodeUnpadded(std::string_view text, const std::array<std::int8_t, 256>& table) {
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(accumulator >> bits));
      accumulator &= (1u << bits) - 1;
    }
  }
  if (accumulator != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string encodeBase64URL(const std::uint8_t* data, std::size_t size) { return encode(data, size, '-', '_', false); }

std::string encodeBase64(const std::uint8_t* data, std::size_t size) { return encode(data, size, '+', '/', true); }

std::optional<Bytes> decodeBase64URL(std::string_view text) {
  if (!matches(text, Pattern::base64URL)) return std::nullopt;
  return decodeUnpadded(text, kURLReverse);
}

std::optional<Bytes> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // "=" left inside the body is outside the alphabet and refused there.
  return decodeUnpadded(text.substr(0, text.size() - padding), kStandardReverse);
}

}  // namespace Kavex::InstallerCore
