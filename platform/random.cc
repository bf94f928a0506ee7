/*
 * Builds random version 4 UUID text and checks text against that 36-character layout.
 */
#include "platform/random.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace Kavex::Platform {

std::string randomUUID() {
  std::array<unsigned char, 16> bytes{};
  fillRandom(bytes);
  // Keeps the low four bits and sets the high four to 4, so text character 14 is always 4; 0xA7
  // becomes 0x47.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, landing at text positions 8, 13, 18 and 23, the ones
    // isUUIDText expects.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

bool isUUIDText(std::string_view text, bool upperCase) noexcept {
  if (text.size() != 36) return false;
  const char firstLetter = upperCase ? 'A' : 'a';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= firstLetter && c <= firstLetter + 5))) return false;
  }
  return true;
}

}  // namespace Kavex::Platform
