// The seal file of a bundle as codesign reads it, under a fixed key. An input that
// begins with "P" is a payload: it is encoded and signed here, so that the reading of
// the entries behind the signature gets fuzzed too. Any other input is a whole seal
// file. The only outcomes are a count of entries or a SealFailure: the JSON library's
// errors must never escape as they are.
#include <cstdint>
#include <string>

#include "fuzz/fixed_key.h"
#include "fuzz/fuzz_check.h"
#include "tools/seal/bundle_seal.h"

namespace Kavex {

using fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzzing::FixedKey& key = fuzzing::fixedKey();
  const std::string seal = fuzzing::signedEnvelopeOrText(data, size);
  try {
    const std::size_t entries = Tools::readSealText(seal, key.spki());
    // Each entry takes at least {"path":"x","type":"file"...}: far more than 8 bytes.
    require(entries <= size / 8, "a seal lists no more entries than its text can hold");
  } catch (const Tools::SealFailure& failure) {
    require(std::string_view(failure.what()).find('\n') == std::string_view::npos, "a refusal is one line");
  }
  return 0;
}

}  // namespace Kavex
