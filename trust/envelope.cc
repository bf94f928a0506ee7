#include "trust/envelope.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "trust/base64.h"
#include "trust/crypto.h"
#include "trust/strict_json.h"

namespace InstallerCore {
namespace {

constexpr std::string_view kPayload = "payload";
constexpr std::string_view kSignature = "signature";

OpenedEnvelope refused(EnvelopeProblem problem) { return {problem, {}}; }

}  // namespace

bool isEd25519SPKI(std::span<const std::uint8_t> key) {
  return key.size() == ed25519SPKISize && std::equal(ed25519SPKIHeader.begin(), ed25519SPKIHeader.end(), key.begin());
}

std::string signEnvelope(std::string_view payload, const EnvelopeSigner& signer) {
  const std::string payloadText = encodeBase64URL(payload);
  return nlohmann::ordered_json{{kPayload, payloadText}, {kSignature, encodeBase64URL(signer(payloadText))}}.dump();
}

OpenedEnvelope openEnvelope(std::string_view text, std::span<const std::uint8_t> publicKeySPKI) {
  if (!isEd25519SPKI(publicKeySPKI)) return refused(EnvelopeProblem::key);
  const ParsedJSON envelope = parseJSON(text);
  if (envelope.duplicateMember) return refused(EnvelopeProblem::duplicateMember);
  if (!hasExactlyMembers(envelope.value, {kPayload, kSignature})) return refused(EnvelopeProblem::members);
  const auto* payloadText = envelope.value.at(kPayload).get_ptr<const nlohmann::json::string_t*>();
  const auto* signatureText = envelope.value.at(kSignature).get_ptr<const nlohmann::json::string_t*>();
  if (payloadText == nullptr || signatureText == nullptr) return refused(EnvelopeProblem::members);
  auto payload = decodeBase64URL(*payloadText);
  if (!payload) return refused(EnvelopeProblem::payloadEncoding);
  const auto signature = decodeBase64URL(*signatureText);
  if (!signature || signature->size() != 64) return refused(EnvelopeProblem::signatureEncoding);
  const std::span<const std::uint8_t> signedText(reinterpret_cast<const std::uint8_t*>(payloadText->data()),
                                                 payloadText->size());
  if (!verifyEd25519(publicKeySPKI.subspan(ed25519SPKIHeader.size()), *signature, signedText)) {
    return refused(EnvelopeProblem::signature);
  }
  return {EnvelopeProblem::none, std::move(*payload)};
}

}  // namespace InstallerCore
