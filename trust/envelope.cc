#include "trust/envelope.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "trust/base64.h"
#include "trust/crypto.h"
#include "trust/strict_json.h"

namespace Kavex::InstallerCore {
namespace {

constexpr std::string_view kPayload = "payload";
constexpr std::string_view kSignature = "signature";

OpenedEnvelope refused(EnvelopeProblem problem) { return {problem, {}}; }

// The envelope of an encoded payload. Written out rather than through the JSON
// library, which would hold the payload twice more; Base64URL needs no escape, so the
// text is the library's own compact form.
std::string envelopeText(std::string_view payloadText, std::string_view signatureText) {
  std::string text;
  text.reserve(payloadText.size() + signatureText.size() + 32);
  text.append("{\"").append(kPayload).append("\":\"").append(payloadText);
  text.append("\",\"").append(kSignature).append("\":\"").append(signatureText).append("\"}");
  return text;
}

bool isBase64URLCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Takes `text` from its start when it begins with `part`.
bool take(std::string_view& text, std::string_view part) {
  if (!text.starts_with(part)) return false;
  text.remove_prefix(part.size());
  return true;
}

// The run of Base64URL characters at the start of `text`, taken from it.
std::string_view takeBase64URL(std::string_view& text) {
  const auto end = std::find_if_not(text.begin(), text.end(), isBase64URLCharacter);
  const std::string_view run = text.substr(0, static_cast<std::size_t>(end - text.begin()));
  text.remove_prefix(run.size());
  return run;
}

struct Members {
  std::string_view payload;
  std::string_view signature;
};

// The two members of an envelope in exactly the form signEnvelope writes, read in
// place: a text of this form is JSON whose parse gives these very members and
// nothing else, so the general parser, which would hold a long payload three times
// over, is spared. Nothing for any other form.
std::optional<Members> writtenForm(std::string_view text) {
  Members members;
  if (!take(text, "{\"payload\":\"")) return std::nullopt;
  members.payload = takeBase64URL(text);
  if (!take(text, "\",\"signature\":\"")) return std::nullopt;
  members.signature = takeBase64URL(text);
  if (!take(text, "\"}") || !text.empty()) return std::nullopt;
  return members;
}

OpenedEnvelope openMembers(std::string_view payloadText, std::string_view signatureText,
                           std::span<const std::uint8_t> publicKeySPKI) {
  auto payload = decodeBase64URL(payloadText);
  if (!payload) return refused(EnvelopeProblem::payloadEncoding);
  const auto signature = decodeBase64URL(signatureText);
  if (!signature || signature->size() != 64) return refused(EnvelopeProblem::signatureEncoding);
  const std::span<const std::uint8_t> signedText(reinterpret_cast<const std::uint8_t*>(payloadText.data()),
                                                 payloadText.size());
  if (!verifyEd25519(publicKeySPKI.subspan(ed25519SPKIHeader.size()), *signature, signedText)) {
    return refused(EnvelopeProblem::signature);
  }
  return {EnvelopeProblem::none, std::move(*payload)};
}

OpenedEnvelope openParsed(std::string_view text, std::span<const std::uint8_t> publicKeySPKI) {
  if (const auto members = writtenForm(text)) return openMembers(members->payload, members->signature, publicKeySPKI);
  const ParsedJSON envelope = parseJSON(text);
  if (envelope.duplicateMember) return refused(EnvelopeProblem::duplicateMember);
  if (!hasExactlyMembers(envelope.value, {kPayload, kSignature})) return refused(EnvelopeProblem::members);
  const auto* payloadText = envelope.value.at(kPayload).get_ptr<const nlohmann::json::string_t*>();
  const auto* signatureText = envelope.value.at(kSignature).get_ptr<const nlohmann::json::string_t*>();
  if (payloadText == nullptr || signatureText == nullptr) return refused(EnvelopeProblem::members);
  return openMembers(*payloadText, *signatureText, publicKeySPKI);
}

}  // namespace

bool isEd25519SPKI(std::span<const std::uint8_t> key) {
  return key.size() == ed25519SPKISize && std::equal(ed25519SPKIHeader.begin(), ed25519SPKIHeader.end(), key.begin());
}

std::string signEnvelope(std::string_view payload, const EnvelopeSigner& signer) {
  const std::string payloadText = encodeBase64URL(payload);
  return envelopeText(payloadText, encodeBase64URL(signer(payloadText)));
}

std::string signEnvelope(std::string&& payload, const EnvelopeSigner& signer) {
  std::string payloadText = encodeBase64URL(payload);
  std::string().swap(payload);
  return envelopeText(payloadText, encodeBase64URL(signer(payloadText)));
}

OpenedEnvelope openEnvelope(std::string_view text, std::span<const std::uint8_t> publicKeySPKI) {
  if (!isEd25519SPKI(publicKeySPKI)) return refused(EnvelopeProblem::key);
  return openParsed(text, publicKeySPKI);
}

}  // namespace Kavex::InstallerCore
