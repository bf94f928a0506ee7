// Strict Base64URL and standard Base64: whatever decodes must be the one canonical
// text of its bytes, and every byte string must survive encoding and decoding.
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "trust/base64.h"
#include "trust/bytes.h"

namespace Kavex {

using fuzzing::require;

namespace {

// Rewrites Base64URL text in the standard alphabet and pads it to whole quads. For "QQ" the pad
// count is (4 - 2) % 4 = 2, giving "QQ==". The outer % 4 keeps a text whose length already divides
// by four, such as 8, from gaining four "=".
std::string urlToStandard(std::string_view text) {
  std::string standard(text);
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');
  standard.append((4 - standard.size() % 4) % 4, '=');
  return standard;
}

// Cuts the text at its first "=", so any padding is dropped; with no "=" the find gives npos and
// substr keeps the whole text.
std::string standardToURL(std::string_view text) {
  std::string url(text.substr(0, text.find('=')));
  std::replace(url.begin(), url.end(), '+', '-');
  std::replace(url.begin(), url.end(), '/', '_');
  return url;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzzing::asText(data, size);
  const InstallerCore::Bytes bytes(data, data + size);

  if (const auto decoded = InstallerCore::decodeBase64URL(text)) {
    require(!text.empty(), "the empty text never decodes as Base64URL");
    require(InstallerCore::encodeBase64URL(*decoded) == text, "Base64URL decodes only canonical text");
    require(InstallerCore::decodeBase64(urlToStandard(text)) == decoded,
            "Base64URL text decodes as its standard spelling does");
  }
  if (const auto decoded = InstallerCore::decodeBase64(text)) {
    require(InstallerCore::encodeBase64(decoded->data(), decoded->size()) == text,
            "standard Base64 decodes only canonical text");
    // Base64URL never decodes the empty text, so the check against the other spelling skips it.
    if (!text.empty()) {
      require(InstallerCore::decodeBase64URL(standardToURL(text)) == decoded,
              "standard Base64 text decodes as its Base64URL spelling does");
    }
  }

  const std::string url = InstallerCore::encodeBase64URL(bytes);
  require(
      url.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos,
      "Base64URL output holds only its alphabet");
  // Skipped for zero bytes: their Base64URL text is empty, which never decodes.
  if (size > 0) require(InstallerCore::decodeBase64URL(url) == bytes, "Base64URL round-trips every byte string");
  const std::string standard = InstallerCore::encodeBase64(data, size);
  // Three bytes make four characters, so one byte gives two characters and "==".
  require(standard.size() % 4 == 0, "standard Base64 output is padded to whole quads");
  require(InstallerCore::decodeBase64(standard) == bytes, "standard Base64 round-trips every byte string");
  return 0;
}

}  // namespace Kavex
