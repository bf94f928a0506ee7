// Random names.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace Kavex::Platform {

// Fills `bytes` from the system's random source. Throws std::system_error("cannot
// read the system's random source").
void fillRandom(std::span<unsigned char> bytes);

// A new random UUID (version 4) in lower-case text: 36 characters, hexadecimal digits
// in groups of 8, 4, 4, 4 and 12 joined by "-". Throws as fillRandom does.
std::string randomUUID();

// True for a text of that form, in lower case, or in upper case when `upperCase`.
bool isUUIDText(std::string_view text, bool upperCase) noexcept;

}  // namespace Kavex::Platform
