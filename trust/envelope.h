// The signed envelope of the release manifest and the bundle seal: the JSON text
// {"payload": "<Base64URL of the payload>", "signature": "<Base64URL of the Ed25519
// signature over that Base64URL text>"}, verified under a key given as its DER
// SubjectPublicKeyInfo. Signing the text rather than the decoded bytes means that
// what is verified is exactly what was read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "trust/bytes.h"

namespace Kavex::InstallerCore {

// The 12 bytes that begin the DER SubjectPublicKeyInfo of every Ed25519 key; the
// 32-byte raw key follows them.
inline constexpr std::array<std::uint8_t, 12> ed25519SPKIHeader = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03,
                                                                   0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
inline constexpr std::size_t ed25519SPKISize = 44;

// True when `key` is the SubjectPublicKeyInfo of an Ed25519 key: 44 bytes that begin
// with ed25519SPKIHeader.
bool isEd25519SPKI(std::span<const std::uint8_t> key);

// The 64-byte Ed25519 signature of `message` with the signer's private key.
using EnvelopeSigner = std::function<Bytes(std::string_view message)>;

// The envelope text of `payload` (any bytes): the two members in the order payload,
// signature, without white space.
std::string signEnvelope(std::string_view payload, const EnvelopeSigner& signer);
// The same, letting `payload` go once it is encoded: a seal of many entries is then
// never held three times over.
std::string signEnvelope(std::string&& payload, const EnvelopeSigner& signer);

// The first check that an envelope failed, in the order openEnvelope makes them.
enum class EnvelopeProblem {
  none,
  key,                // the key is not an Ed25519 SubjectPublicKeyInfo
  duplicateMember,    // an object of the text names a member twice
  members,            // the text is not an object of exactly the text members "payload" and "signature"
  payloadEncoding,    // the payload is empty or not canonical unpadded Base64URL
  signatureEncoding,  // the signature is not 64 bytes in canonical unpadded Base64URL
  signature,          // the signature does not verify under the key
};

struct OpenedEnvelope {
  EnvelopeProblem problem = EnvelopeProblem::none;
  Bytes payload;  // decoded; empty unless problem is none
};

// Checks `text` under `publicKeySPKI` and gives the decoded payload, or the first
// problem found: the key's form is checked before the text is read. Text that is not
// well-formed JSON, or whose top level is neither an object nor an array, throws the
// JSON library's own error (parseJSON). Pure: no state, any thread.
OpenedEnvelope openEnvelope(std::string_view text, std::span<const std::uint8_t> publicKeySPKI);

}  // namespace Kavex::InstallerCore
