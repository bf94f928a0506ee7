// The signed envelope on its own: what signing writes, and which check opening
// reports first for each kind of damage.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "trust/base64.h"
#include "trust/bytes.h"
#include "trust/envelope.h"
#include "trust/strict_json.h"

namespace Kavex {

namespace {

using InstallerCore::Bytes;
using InstallerCore::encodeBase64URL;
using InstallerCore::EnvelopeProblem;
using testing_support::KeyPair;

// One key pair is made once per process and shared by every test, so signatures computed in
// expectations match those the envelope code makes.
const KeyPair& testKey() {
  static const KeyPair key = testing_support::generateKeyPair();
  return key;
}

// The lambda holds the key by reference; that is sound here because testKey returns a static that
// outlives every signer.
InstallerCore::EnvelopeSigner signer(const KeyPair& key) {
  return [&key](std::string_view message) { return testing_support::sign(key, message); };
}

// The expected text fixes member order and spacing, and shows the signature covers the Base64URL
// payload text rather than the raw payload bytes.
TEST(Envelope, SigningWritesBothMembersAndOpeningGivesThePayloadBack) {
  // The explicit length of 11 keeps the embedded zero byte, which the plain C-string constructor
  // would stop at, so bytes that are not text also round-trip.
  const std::vector<std::string> payloads = {"{}", R"({"notes":"Исправления ошибок"})",
                                             std::string("\xFF\x00\x80 not text", 11)};
  for (const auto& payload : payloads) {
    SCOPED_TRACE(testing::PrintToString(payload));
    const std::string text = InstallerCore::signEnvelope(payload, signer(testKey()));
    const std::string payloadText = encodeBase64URL(payload);
    EXPECT_EQ(text, R"({"payload":")" + payloadText + R"(","signature":")" +
                        encodeBase64URL(testing_support::sign(testKey(), payloadText)) + R"("})");
    const auto opened = InstallerCore::openEnvelope(text, testKey().spki);
    EXPECT_EQ(opened.problem, EnvelopeProblem::none);
    EXPECT_EQ(opened.payload, Bytes(payload.begin(), payload.end()));
  }
}

TEST(Envelope, OpeningReportsTheFirstCheckThatFails) {
  // The payload is kept in its encoded form because that text is what gets signed and placed in
  // the envelope.
  const std::string payload = encodeBase64URL(std::string_view(R"({"a":1})"));
  const std::string signature = encodeBase64URL(testing_support::sign(testKey(), payload));
  const auto envelope = testing_support::envelope;
  const Bytes& key = testKey().spki;
  // An Ed25519 SPKI key is 44 bytes, a 12-byte header and then the 32-byte key: flipping byte 5
  // damages the header, while flipping the last byte gives a well-formed but different key.
  Bytes otherHeader = key;
  otherHeader[5] ^= 0x01;
  Bytes otherKey = key;
  otherKey.back() ^= 0x01;
  struct Row {
    std::string name;
    std::string text;
    Bytes key;
    EnvelopeProblem expected;
  };
  // Rows with several faults pin the order of checks: the key first, then duplicate members,
  // member shape, payload encoding, signature encoding and finally the signature itself. A 63-byte
  // signature encodes to 84 characters (63 × 4 / 3), hence substr(0, 84).
  const std::vector<Row> rows = {
      {"valid", envelope(payload, signature), key, EnvelopeProblem::none},
      {"43-byte key, before the text is read", "not JSON", Bytes(key.begin(), key.end() - 1), EnvelopeProblem::key},
      {"raw 32-byte key", envelope(payload, signature), Bytes(key.begin() + 12, key.end()), EnvelopeProblem::key},
      {"header of another kind of key", envelope(payload, signature), otherHeader, EnvelopeProblem::key},
      {"another Ed25519 key", envelope(payload, signature), otherKey, EnvelopeProblem::signature},
      {"member named twice, signature missing", R"({"payload":")" + payload + R"(","payload":")" + payload + R"("})",
       key, EnvelopeProblem::duplicateMember},
      {"member named twice inside a third member",
       R"({"payload":")" + payload + R"(","signature":")" + signature + R"(","x":{"a":1,"a":1}})", key,
       EnvelopeProblem::duplicateMember},
      {"array of the two texts", R"([")" + payload + R"(",")" + signature + R"("])", key, EnvelopeProblem::members},
      {"third member", R"({"payload":")" + payload + R"(","signature":")" + signature + R"(","x":1})", key,
       EnvelopeProblem::members},
      {"payload a number", R"({"payload":1,"signature":")" + signature + R"("})", key, EnvelopeProblem::members},
      {"signature an array", R"({"payload":")" + payload + R"(","signature":[]})", key, EnvelopeProblem::members},
      {"payload padded", envelope(payload + "=", signature), key, EnvelopeProblem::payloadEncoding},
      {"payload empty", envelope("", encodeBase64URL(testing_support::sign(testKey(), ""))), key,
       EnvelopeProblem::payloadEncoding},
      {"payload and signature both damaged", envelope("e31", "!"), key, EnvelopeProblem::payloadEncoding},
      {"signature of 63 bytes", envelope(payload, signature.substr(0, 84)), key, EnvelopeProblem::signatureEncoding},
      {"signature of 65 bytes", envelope(payload, encodeBase64URL(Bytes(65, 1))), key,
       EnvelopeProblem::signatureEncoding},
      {"signature in standard Base64", envelope(payload, "+" + signature.substr(1)), key,
       EnvelopeProblem::signatureEncoding},
      {"signature over the decoded payload",
       envelope(payload, encodeBase64URL(testing_support::sign(testKey(), R"({"a":1})"))), key,
       EnvelopeProblem::signature},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto opened = InstallerCore::openEnvelope(row.text, row.key);
    EXPECT_EQ(opened.problem, row.expected);
    // Every failure leaves the payload empty, and every valid row here has a non-empty payload, so
    // emptiness matches exactly the rows that expect a problem.
    EXPECT_EQ(opened.payload.empty(), row.expected != EnvelopeProblem::none);
  }
}

// Text that does not parse as a JSON value throws JSONError instead of returning a problem; "{}
// {}" fails because of the content after the first value.
TEST(Envelope, TextThatIsNotJSONIsAJSONError) {
  for (const std::string text : {"", "{", "7", "\"text\"", "{} {}"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(InstallerCore::openEnvelope(text, testKey().spki), InstallerCore::JSONError);
  }
}

}  // namespace

}  // namespace Kavex
