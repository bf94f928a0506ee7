// Signed manifests, end to end: signature first, then every payload field.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/failure.h"
#include "base/records.h"
#include "support/test_support.h"
#include "trust/base64.h"
#include "trust/bytes.h"
#include "trust/manifest.h"
#include "trust/strict_json.h"
#include "trust/trust_key.h"

namespace Kavex {

namespace {

using InstallerCore::Bytes;
using InstallerCore::encodeBase64URL;
using testing_support::at;
using testing_support::envelope;
using testing_support::generateKeyPair;
using testing_support::KeyPair;
using testing_support::kNow;
using testing_support::sign;
using testing_support::signedManifest;
using testing_support::validPayload;

const std::string kVerified = "verified";
const std::string kSignature = "Подпись обновления Kavex не прошла проверку.";
const std::string kInvalid = "Сервер вернул недопустимое обновление Kavex.";

// Generated once per process and shared by every test, so a manifest signed in one helper verifies
// against the same key elsewhere.
const KeyPair& testKey() {
  static const KeyPair key = generateKeyPair();
  return key;
}

// A view over the caller's characters, not a copy, so the text must outlive the span handed to
// verification.
std::span<const std::uint8_t> asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// What verification made of a manifest, as one comparable text. Anything else that
// is thrown escapes and fails the test.
std::string outcome(std::string_view manifest, const Bytes& spki = testKey().spki,
                    std::chrono::system_clock::time_point now = at(kNow)) {
  // A manifest that passes gives kVerified; a refusal gives the installer's message, and a parse
  // failure gives the parser's description.
  try {
    InstallerCore::verifyManifest(asBytes(manifest), spki, now);
    return kVerified;
  } catch (const InstallerFailure& failure) {
    return failure.message();
  } catch (const InstallerCore::JSONError& error) {
    return error.what();
  }
}

// The valid payload's JSON text with members replaced by raw JSON text, or removed
// where the replacement is absent, and `extra` raw text added before the "}".
std::string payloadWith(const std::map<std::string, std::optional<std::string>>& changes = {},
                        const std::string& extra = "") {
  // Members are copied in the order validPayload() yields them, each re-serialized with dump()
  // unless a change names it.
  std::string text = "{";
  bool first = true;
  const auto payload = validPayload();
  for (const auto& [name, value] : payload.items()) {
    std::string raw = value.dump();
    if (const auto change = changes.find(name); change != changes.end()) {
      // A change holding nullopt drops the member entirely, which is how the rows build payloads
      // with a member missing.
      if (!change->second) continue;
      raw = *change->second;
    }
    text += (first ? "\"" : ",\"") + name + "\":" + raw;
    first = false;
  }
  // The extra text lands right after the last member, so it must start with a comma:
  // payloadWith({}, ",\"channel\":\"stable\"") gives a fourteenth member.
  return text + extra + "}";
}

// Quotes and escapes the text as a JSON string, so a raw line feed becomes \n inside the quotes.
std::string jsonString(const std::string& text) { return nlohmann::json(text).dump(); }

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// Gives 2 × depth bytes of nesting: a depth of 3 gives "[[[]]]".
std::string nestedArrays(std::size_t depth) { return repeat("[", depth) + repeat("]", depth); }

struct Row {
  std::string name;
  std::string manifest;
  std::string expected;
};

// Every row is verified against the same key unless a test passes another.
void expectOutcomes(const std::vector<Row>& rows, const Bytes& spki = testKey().spki) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(outcome(row.manifest, spki), row.expected);
  }
}

// The happy path: each Release field must equal the payload member of the same name.
TEST(Manifest, VerifiedManifestGivesThePayloadsRelease) {
  const auto payload = validPayload();
  const Release release =
      InstallerCore::verifyManifest(asBytes(signedManifest(testKey(), payload.dump())), testKey().spki, at(kNow));
  EXPECT_EQ(release.version, payload["version"].get<std::string>());
  EXPECT_EQ(release.build, payload["build"].get<std::int64_t>());
  EXPECT_EQ(release.url, payload["url"].get<std::string>());
  EXPECT_EQ(release.sha256, payload["sha256"].get<std::string>());
  EXPECT_EQ(release.size, payload["size"].get<std::int64_t>());
}

// Integers written as 7.0 or 2048e0 are accepted and stored as whole numbers. The rows further
// down refuse fractions like 42.5, so only the written form differs here.
TEST(Manifest, WholeNumbersWrittenAsFractionsGiveIntegers) {
  const std::string text = payloadWith({{"build", "7.0"}, {"size", "2048e0"}, {"schemaVersion", "1.0"}});
  const Release release =
      InstallerCore::verifyManifest(asBytes(signedManifest(testKey(), text)), testKey().spki, at(kNow));
  EXPECT_EQ(release.build, 7);
  EXPECT_EQ(release.size, 2048);
}

// The ceiling is 65536 bytes inclusive. Text past it is refused with the signature message before
// any JSON is read.
TEST(Manifest, SizeCeilingIsCheckedBeforeParsing) {
  const std::string manifest = signedManifest(testKey(), validPayload().dump());
  // The real manifest must be shorter than the ceiling to leave room for padding.
  ASSERT_LT(manifest.size(), 65'536u);
  // JSON white space after "{" keeps the document valid at any length.
  const auto padded = [&manifest](std::size_t length) {
    // Swaps the opening brace for a brace plus spaces: a 500-byte manifest padded to 65536 gains
    // 65036 spaces.
    return "{" + std::string(length - manifest.size(), ' ') + manifest.substr(1);
  };
  ASSERT_EQ(padded(65'536).size(), 65'536u);
  // The 65537-byte non-JSON rows give kSignature, while 65536 bytes of 'x' reach the parser and
  // report a position. This shows the length check runs first.
  expectOutcomes({
      {"valid manifest of exactly 65536 bytes", padded(65'536), kVerified},
      {"valid manifest of 65537 bytes", padded(65'537), kSignature},
      // Were the text parsed, these would give the parser's error instead.
      {"65537 bytes that are not JSON", std::string(65'537, 'x'), kSignature},
      {"10 MB that are not JSON", std::string(10'000'000, '['), kSignature},
      {"65536 bytes that are not JSON", std::string(65'536, 'x'),
       "the data is not valid JSON (line 1, column 1): unexpected text"},
  });
}

// Only the exact encoded key is accepted. Any altered, truncated, extended or foreign key is
// refused with the same message as a bad signature.
TEST(Manifest, KeyMustBeAnEd25519SubjectPublicKeyInfo) {
  const std::string manifest = signedManifest(testKey(), validPayload().dump());
  const Bytes& good = testKey().spki;
  ASSERT_EQ(outcome(manifest, good), kVerified);
  struct KeyRow {
    std::string name;
    Bytes key;
  };
  std::vector<KeyRow> rows = {
      {"43 bytes", Bytes(good.begin(), good.end() - 1)},
      {"45 bytes",
       [&] {
         Bytes k = good;
         k.push_back(0);
         return k;
       }()},
      {"45 bytes, extra byte in front",
       [&] {
         Bytes k = good;
         k.insert(k.begin(), 0x30);
         return k;
       }()},
      {"empty", Bytes{}},
      {"raw 32-byte key without header", Bytes(good.begin() + 12, good.end())},
      {"last key byte changed",
       [&] {
         Bytes k = good;
         k.back() ^= 0x01;
         return k;
       }()},
      {"another key", generateKeyPair().spki},
      {"all-zero key",
       [&] {
         Bytes k(good.begin(), good.begin() + 12);
         k.resize(44, 0);
         return k;
       }()},
  };
  // Each of the 12 header bytes is flipped once in its lowest bit and once in its highest, adding
  // 24 rows.
  for (std::size_t i = 0; i < 12; ++i) {
    for (const std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
      Bytes k = good;
      k[i] ^= flip;
      rows.push_back({"header byte " + std::to_string(i) + " xor " + std::to_string(flip), k});
    }
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A wrong key yields the same text as a wrong signature, so the two cannot be told apart from
    // the message.
    EXPECT_EQ(outcome(manifest, row.key), kSignature);
  }
}

// The envelope must be an object with exactly "payload" and "signature", both strings. Order,
// white space and escapes do not matter; anything else is refused with the signature message.
TEST(Manifest, EnvelopeMustHoldExactlyAPayloadTextAndItsSignature) {
  const std::string payload = encodeBase64URL(validPayload().dump());
  const std::string signature = encodeBase64URL(sign(testKey(), payload));
  const std::string p = jsonString(payload);
  const std::string s = jsonString(signature);
  // A JSON escape for the first character: the signature covers the unescaped text.
  char escapedFirst[7];
  std::snprintf(escapedFirst, sizeof escapedFirst, "\\u%04x", static_cast<unsigned>(payload[0]));
  expectOutcomes({
      {"valid", envelope(payload, signature), kVerified},
      {"members in the other order", "{\"signature\":" + s + ",\"payload\":" + p + "}", kVerified},
      {"white space around everything", " \n\t{ \"payload\" : " + p + " ,\r\n \"signature\" : " + s + " } \n",
       kVerified},
      {"payload written with an escape",
       "{\"payload\":\"" + std::string(escapedFirst) + payload.substr(1) + "\",\"signature\":" + s + "}", kVerified},
      {"third member", "{\"payload\":" + p + ",\"signature\":" + s + ",\"x\":1}", kSignature},
      {"third member named like the first in capitals",
       "{\"payload\":" + p + ",\"signature\":" + s + ",\"Payload\":" + p + "}", kSignature},
      {"signature missing", "{\"payload\":" + p + "}", kSignature},
      {"payload missing", "{\"signature\":" + s + "}", kSignature},
      {"member names in capitals", "{\"Payload\":" + p + ",\"Signature\":" + s + "}", kSignature},
      {"empty object", "{}", kSignature},
      {"array of the two texts", "[" + p + "," + s + "]", kSignature},
      {"empty array", "[]", kSignature},
      {"payload a number", "{\"payload\":1,\"signature\":" + s + "}", kSignature},
      {"payload null", "{\"payload\":null,\"signature\":" + s + "}", kSignature},
      {"payload an object", "{\"payload\":" + validPayload().dump() + ",\"signature\":" + s + "}", kSignature},
      {"payload an array", "{\"payload\":[" + p + "],\"signature\":" + s + "}", kSignature},
      {"signature an array of its bytes",
       "{\"payload\":" + p + ",\"signature\":" + nlohmann::json(sign(testKey(), payload)).dump() + "}", kSignature},
      {"signature true", "{\"payload\":" + p + ",\"signature\":true}", kSignature},
      {"payload named twice, same text", "{\"payload\":" + p + ",\"signature\":" + s + ",\"payload\":" + p + "}",
       kSignature},
      {"payload named twice, the valid one last", "{\"payload\":\"e30\",\"signature\":" + s + ",\"payload\":" + p + "}",
       kSignature},
      {"signature named twice, the valid one last",
       "{\"payload\":" + p + ",\"signature\":\"AAAA\",\"signature\":" + s + "}", kSignature},
      {"duplicate member in a nested third member",
       "{\"payload\":" + p + ",\"signature\":" + s + ",\"x\":{\"a\":1,\"a\":2}}", kSignature},
  });
}

// The signature covers the payload exactly as the canonical unpadded Base64URL text. Re-spelling
// the text, even when signed as written, or signing the decoded JSON is refused.
TEST(Manifest, SignatureMustCoverTheCanonicalPayloadText) {
  const KeyPair& key = testKey();
  std::string json = validPayload().dump();
  // A payload text whose length leaves room for "=" padding, and whose standard
  // spelling differs from the Base64URL one.
  while (encodeBase64URL(json).size() % 4 == 0) json += ' ';
  const std::string payload = encodeBase64URL(json);
  std::string standardPayload =
      InstallerCore::encodeBase64(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
  // At least one + or / is needed so the standard-alphabet rows really differ from the Base64URL
  // text.
  ASSERT_NE(standardPayload.find_first_of("+/"), std::string::npos);
  // The canonical text with the standard spelling's '=' run appended, so it differs only by
  // padding.
  const std::string padded = payload + standardPayload.substr(standardPayload.find('='));
  const std::string standardUnpadded = standardPayload.substr(0, standardPayload.find('='));
  // Signs the text exactly as it sits in the envelope. A refusal in the rows below is therefore
  // about the spelling, not a signature over different text.
  const auto signedBy = [](const KeyPair& signer, const std::string& text) {
    return envelope(text, encodeBase64URL(sign(signer, text)));
  };
  // Signed over the encoded payload text, which is what the valid row and the altered-signature
  // rows start from.
  const Bytes signature = sign(key, payload);
  // The last character of 86 carries four unused bits; setting one spells the same
  // 64 bytes non-canonically.
  std::string nonCanonicalSameBytes = encodeBase64URL(signature);
  // 64 bytes are 512 bits and 86 characters carry 516, so the last character has four bits no byte
  // uses.
  ASSERT_EQ(nonCanonicalSameBytes.size(), 86u);
  {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const std::size_t value = alphabet.find(nonCanonicalSameBytes.back());
    // A canonical last character has its four unused bits clear, so setting the lowest always
    // changes the character while decoding to the same 64 bytes.
    nonCanonicalSameBytes.back() = alphabet[value | 1];
  }
  Bytes flipped = signature;
  // Flips one bit in byte 10, leaving the length and spelling well formed.
  flipped[10] ^= 0x04;
  std::string alteredPayload = payload;
  // Always changes character 5: an 'A' becomes 'B' and anything else becomes 'A'.
  alteredPayload[5] = alteredPayload[5] == 'A' ? 'B' : 'A';
  const Bytes longSignature = [&] {
    Bytes s = signature;
    s.push_back(0);
    return s;
  }();

  expectOutcomes({
      {"valid", signedBy(key, payload), kVerified},
      {"signed over the decoded payload bytes", envelope(payload, encodeBase64URL(sign(key, json))), kSignature},
      {"signed by another key", signedBy(generateKeyPair(), payload), kSignature},
      {"payload with = padding, signed as written", signedBy(key, padded), kSignature},
      {"payload in the standard alphabet, signed as written", signedBy(key, standardUnpadded), kSignature},
      {"payload in padded standard Base64, signed as written", signedBy(key, standardPayload), kSignature},
      {"payload with a line feed, signed as written", signedBy(key, payload + "\n"), kSignature},
      {"payload with a NUL, signed as written", signedBy(key, payload + std::string(1, '\0')), kSignature},
      {"empty payload, signed", signedBy(key, ""), kSignature},
      {"payload text altered after signing", envelope(alteredPayload, encodeBase64URL(signature)), kSignature},
      {"signature of 63 bytes", envelope(payload, encodeBase64URL(Bytes(signature.begin(), signature.end() - 1))),
       kSignature},
      {"signature of 65 bytes", envelope(payload, encodeBase64URL(longSignature)), kSignature},
      {"signature twice", envelope(payload, encodeBase64URL(signature) + encodeBase64URL(signature)), kSignature},
      {"empty signature", envelope(payload, ""), kSignature},
      {"signature with = padding", envelope(payload, encodeBase64URL(signature) + "=="), kSignature},
      {"signature with non-zero unused bits", envelope(payload, nonCanonicalSameBytes), kSignature},
      {"signature with a flipped bit", envelope(payload, encodeBase64URL(flipped)), kSignature},
      {"signature in standard Base64",
       envelope(payload, InstallerCore::encodeBase64(signature.data(), signature.size())), kSignature},
      // The signature fails before the payload is looked at, so text that is not
      // JSON never reaches the parser.
      {"unsigned payload that is not JSON",
       envelope(encodeBase64URL(std::string_view("not json")), encodeBase64URL(signature)), kSignature},
  });
}

// The signed payload must be an object of exactly thirteen members. An extra, missing, renamed or
// repeated member, even one with the same value, is refused with kInvalid.
TEST(Manifest, PayloadMustHoldExactlyTheThirteenMembers) {
  const KeyPair& key = testKey();
  expectOutcomes({
      {"14th member", signedManifest(key, payloadWith({}, ",\"channel\":\"stable\"")), kInvalid},
      {"14th member that is empty", signedManifest(key, payloadWith({}, ",\"\":null")), kInvalid},
      {"notes missing", signedManifest(key, payloadWith({{"notes", std::nullopt}})), kInvalid},
      {"url missing", signedManifest(key, payloadWith({{"url", std::nullopt}})), kInvalid},
      {"notes missing, another member instead",
       signedManifest(key, payloadWith({{"notes", std::nullopt}}, ",\"Notes\":\"\"")), kInvalid},
      {"build named twice with the same value", signedManifest(key, payloadWith({}, ",\"build\":42")), kInvalid},
      {"url named twice, the valid one last",
       signedManifest(key, "{\"url\":\"https://evil.test/downloads/Kavex-1.dmg\"," + payloadWith().substr(1)),
       kInvalid},
      {"duplicate member inside nested notes", signedManifest(key, payloadWith({{"notes", "{\"a\":1,\"a\":1}"}})),
       kInvalid},
      {"empty object", signedManifest(key, "{}"), kInvalid},
      {"array", signedManifest(key, "[]"), kInvalid},
      {"array holding the payload", signedManifest(key, "[" + payloadWith() + "]"), kInvalid},
  });
}

struct MemberRow {
  std::string member;
  std::string raw;
  std::string expected;
};

// Each row replaces one member of the valid payload with raw JSON text and signs the result, so
// only that member can cause a refusal.
void expectMemberOutcomes(const std::vector<MemberRow>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.member + " = " + row.raw);
    EXPECT_EQ(outcome(signedManifest(testKey(), payloadWith({{row.member, row.raw}}))), row.expected);
  }
}

TEST(Manifest, FixedMembers) {
  expectMemberOutcomes({
      {"schemaVersion", "1", kVerified},
      {"schemaVersion", "1.0", kVerified},
      {"schemaVersion", "1e0", kVerified},
      {"schemaVersion", "2", kInvalid},
      {"schemaVersion", "0", kInvalid},
      {"schemaVersion", "-1", kInvalid},
      {"schemaVersion", "1.5", kInvalid},
      {"schemaVersion", "\"1\"", kInvalid},
      {"schemaVersion", "true", kInvalid},
      {"kind", "\"kavex-update\"", kVerified},
      {"kind", "\"kavex\\u002dupdate\"", kVerified},
      {"kind", "\"Kavex-update\"", kInvalid},
      {"kind", "\"kavex-update \"", kInvalid},
      {"kind", "\"kavex-update\\u0000\"", kInvalid},
      {"kind", "\"\"", kInvalid},
      {"aud", "\"kavex-desktop-update\"", kVerified},
      {"aud", "\"kavex-desktop\"", kInvalid},
      {"aud", "\"KAVEX-DESKTOP-UPDATE\"", kInvalid},
      {"platform", "\"darwin\"", kVerified},
      {"platform", "\"Darwin\"", kInvalid},
      {"platform", "\"darwin\\n\"", kInvalid},
      {"platform", "\"linux\"", kInvalid},
      {"architecture", "\"arm64\"", kVerified},
      {"architecture", "\"ARM64\"", kInvalid},
      {"architecture", "\"arm64e\"", kInvalid},
      {"architecture", "\"x86_64\"", kInvalid},
  });
}

// Versions need three dot-separated parts without leading zeros, each at most 999999. Build must
// be 1 to 999999999, size 1 to 2147483648, and sha256 exactly 64 lowercase hex digits.
TEST(Manifest, VersionBuildSizeAndDigest) {
  const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string upper = digest;
  // The same digest in capitals must be refused, showing the hex check is case sensitive.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // 9007199254740993 is 2^53 + 1, the first integer a double cannot hold exactly, and it is
  // refused for expiresAt.
  expectMemberOutcomes(std::vector<MemberRow>{
      {"version", "\"1.2.3\"", kVerified},
      {"version", "\"0.0.0\"", kVerified},
      {"version", "\"999999.0.1\"", kVerified},
      {"version", "\"999999.999999.999999\"", kVerified},
      {"version", "\"01.2.3\"", kInvalid},
      {"version", "\"1.2\"", kInvalid},
      {"version", "\"1.2.3.4\"", kInvalid},
      {"version", "\"1.2.3-beta\"", kInvalid},
      {"version", "\"1000000.0.0\"", kInvalid},
      {"version", "\"1.2.3\\n\"", kInvalid},
      {"version", "\"1.2.3\\u0000\"", kInvalid},
      {"version", "\" 1.2.3\"", kInvalid},
      {"build", "0", kInvalid},
      {"build", "1", kVerified},
      {"build", "999999999", kVerified},
      {"build", "1000000000", kInvalid},
      {"build", "42.5", kInvalid},
      {"build", "-1", kInvalid},
      {"build", "\"42\"", kInvalid},
      {"build", "1e300", kInvalid},
      {"build", "123456789012345678901234567890", kInvalid},
      {"size", "0", kInvalid},
      {"size", "1", kVerified},
      {"size", "2147483648", kVerified},
      {"size", "2147483649", kInvalid},
      {"size", "-0.0", kInvalid},
      {"size", "1024.5", kInvalid},
      {"size", "18446744073709551615", kInvalid},
      {"sha256", jsonString(digest), kVerified},
      {"sha256", jsonString(upper), kInvalid},
      {"sha256", jsonString(digest.substr(0, 63) + "A"), kInvalid},
      {"sha256", jsonString(digest.substr(0, 63)), kInvalid},
      {"sha256", jsonString(digest + "0"), kInvalid},
      {"sha256", jsonString(digest + "\n"), kInvalid},
      {"sha256", jsonString(digest.substr(0, 63) + "g"), kInvalid},
      {"publishedAt", "-1", kInvalid},
      {"publishedAt", "1799990000.5", kInvalid},
      {"expiresAt", "9007199254740993", kInvalid},
      {"expiresAt", "1e300", kInvalid},
  });
}

// The rows take this as the accepted update host. Only lowercase https with that exact host and
// the path /downloads/Kavex-<name>.dmg passes, where name is non-empty letters, digits, '.', '_'
// or '-'; ports, user info, queries, fragments, percent escapes, dot segments and trailing bytes
// are refused.
TEST(Manifest, ImageAddress) {
  const std::string host = "updates.kavex.test";
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"https://" + host + "/downloads/Kavex-1.2.3.dmg", kVerified},
      {"https://" + host + "/downloads/Kavex-a_B-9..dmg", kVerified},
      {"https://" + host + "/downloads/Kavex-1.2.3.dmg", kVerified},
      {"HTTPS://" + host + "/downloads/Kavex-1.2.3.dmg", kInvalid},
      {"Https://" + host + "/downloads/Kavex-1.2.3.dmg", kInvalid},
      {"http://" + host + "/downloads/Kavex-1.2.3.dmg", kInvalid},
      {"ftp://" + host + "/downloads/Kavex-1.2.3.dmg", kInvalid},
      {"https://" + host + ":443/downloads/Kavex-1.2.3.dmg", kInvalid},
      {"https://" + host + ":8443/downloads/Kavex-1.2.3.dmg", kInvalid},
      {"https://" + host + ":/downloads/Kavex-1.2.3.dmg", kInvalid},
      {"https://user@" + host + "/downloads/Kavex-1.2.3.dmg", kInvalid},
      {"https://user:password@" + host + "/downloads/Kavex-1.2.3.dmg", kInvalid},
      {"https://:password@" + host + "/downloads/Kavex-1.2.3.dmg", kInvalid},
      {"https://@" + host + "/downloads/Kavex-1.2.3.dmg", kInvalid},
      {"https://" + host + "/downloads/Kavex-1.2.3.dmg?", kInvalid},
      {"https://" + host + "/downloads/Kavex-1.2.3.dmg#", kInvalid},
      {"https://" + host + "/downloads/Kavex-1.2.3.dmg?a=b", kInvalid},
      {"https://" + host + "/downloads/Kavex-1.2.3.dmg#top", kInvalid},
      {"https://" + host + "/downloads/Kavex-1%2E2.dmg", kInvalid},
      {"https://" + host + "/downloads/Kavex-1%202.dmg", kInvalid},
      {"https://" + host + "/downloads/Kavex-1 2.dmg", kInvalid},
      {"https://" + host + "/downloads/Kavex-.dmg", kInvalid},
      {"https://" + host + "/downloads/kavex-1.dmg", kInvalid},
      {"https://" + host + "/downloads/Kavex-1.dmg/x", kInvalid},
      {"https://" + host + "/downloads/Kavex-1.DMG", kInvalid},
      {"https://" + host + "/downloads/../downloads/Kavex-1.dmg", kInvalid},
      {"https://" + host + "/downloads/./Kavex-1.dmg", kInvalid},
      {"https://" + host + "//downloads/Kavex-1.dmg", kInvalid},
      {"https://" + host + "/downloads/Kavex-\xC3\xA9.dmg", kInvalid},
      {"https://" + host + "/downloads/Kavex-1.dmg\n", kInvalid},
      {"https://" + host + "/downloads/Kavex-1.dmg ", kInvalid},
      {"https://evil.test/downloads/Kavex-1.2.3.dmg", kInvalid},
      {"https://" + host + ".evil.test/downloads/Kavex-1.2.3.dmg", kInvalid},
      {"https://" + host + "./downloads/Kavex-1.2.3.dmg", kInvalid},
      {"https://UPDATES.KAVEX.TEST/downloads/Kavex-1.2.3.dmg", kInvalid},
      {"https://Updates.kavex.test/downloads/Kavex-1.2.3.dmg", kInvalid},
      {"https://upd%61tes.kavex.test/downloads/Kavex-1.2.3.dmg", kInvalid},
      {"https://evil.test@" + host + "/downloads/Kavex-1.2.3.dmg", kInvalid},
      {"https://" + host + "@evil.test/downloads/Kavex-1.2.3.dmg", kInvalid},
      {"https://" + host + "\\@evil.test/downloads/Kavex-1.2.3.dmg", kInvalid},
      {"https:///downloads/Kavex-1.2.3.dmg", kInvalid},
      {"https:/downloads/Kavex-1.2.3.dmg", kInvalid},
      {"https:" + host + "/downloads/Kavex-1.2.3.dmg", kInvalid},
      {"//" + host + "/downloads/Kavex-1.2.3.dmg", kInvalid},
      {"/downloads/Kavex-1.2.3.dmg", kInvalid},
      {"", kInvalid},
  };
  // Each address is JSON-escaped into the url member of an otherwise valid, correctly signed
  // payload.
  for (const auto& [url, expected] : rows) {
    SCOPED_TRACE(url);
    EXPECT_EQ(outcome(signedManifest(testKey(), payloadWith({{"url", jsonString(url)}}))), expected);
  }
}

struct WindowRow {
  std::string name;
  std::int64_t publishedAt;
  std::int64_t expiresAt;
  std::chrono::system_clock::time_point now;
  std::string expected;
};

// The rows pin the window rules. publishedAt may be at most 300 s past now, and expiresAt must be
// later than now and later than publishedAt. The span may be at most 31622400 s, 366 days, and now
// counts in whole seconds.
TEST(Manifest, TimeWindow) {
  const auto t = at(1'000'000);
  // 999 ms past t. The rows that use it give the same outcome as at t, so the fraction is dropped
  // rather than rounded up.
  const auto late = at(1'000'000) + std::chrono::milliseconds(999);
  const std::vector<WindowRow> rows = {
      {"published 300 s ahead", 1'000'300, 1'100'000, t, kVerified},
      {"published 301 s ahead", 1'000'301, 1'100'000, t, kInvalid},
      {"expires now", 900'000, 1'000'000, t, kInvalid},
      {"expires one second from now", 900'000, 1'000'001, t, kVerified},
      {"expired long ago", 0, 1, t, kInvalid},
      {"window of 366 days", 999'000, 999'000 + 31'622'400, t, kVerified},
      {"window of 366 days and a second", 999'000, 999'000 + 31'622'401, t, kInvalid},
      {"published at its expiry", 1'000'100, 1'000'100, t, kInvalid},
      {"published after its expiry", 1'000'200, 1'000'100, t, kInvalid},
      {"published at zero", 0, 1'000'001, t, kVerified},
      {"fraction of a second is dropped: expires one second on", 900'000, 1'000'001, late, kVerified},
      {"fraction of a second is dropped: published 300 s ahead", 1'000'300, 1'100'000, late, kVerified},
      {"fraction of a second is dropped: published 301 s ahead", 1'000'301, 1'100'000, late, kInvalid},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string manifest = signedManifest(
        testKey(),
        payloadWith({{"publishedAt", std::to_string(row.publishedAt)}, {"expiresAt", std::to_string(row.expiresAt)}}));
    // Each row passes its own clock, so the window is judged at row.now and not at kNow.
    EXPECT_EQ(outcome(manifest, testKey().spki, row.now), row.expected);
  }
}

// Notes may hold at most 8000 UTF-16 code units, counted after unescaping and regardless of bytes.
// 7999 two-byte characters plus one emoji make 8001 units and fail; 3999 emoji plus two two-byte
// characters make 8000 and pass.
TEST(Manifest, NotesCountUTF16CodeUnits) {
  const std::string grinning = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
  const std::string eAcute = "\xC3\xA9";            // U+00E9: one unit, two bytes
  const std::string euro = "\xE2\x82\xAC";          // U+20AC: one unit, three bytes
  const std::vector<MemberRow> rows = {
      {"8000 ASCII characters", jsonString(std::string(8'000, 'n')), kVerified},
      {"8001 ASCII characters", jsonString(std::string(8'001, 'n')), kInvalid},
      {"4000 characters outside the BMP", jsonString(repeat(grinning, 4'000)), kVerified},
      {"4000 characters outside the BMP and one more", jsonString(repeat(grinning, 4'000) + "n"), kInvalid},
      {"7999 two-byte characters and one outside the BMP", jsonString(repeat(eAcute, 7'999) + grinning), kInvalid},
      {"3999 outside the BMP and two two-byte characters", jsonString(repeat(grinning, 3'999) + eAcute + eAcute),
       kVerified},
      {"8000 three-byte characters", jsonString(repeat(euro, 8'000)), kVerified},
      {"4000 escaped surrogate pairs", "\"" + repeat("\\ud83d\\ude00", 4'000) + "\"", kVerified},
      {"a NUL", "\"a\\u0000b\"", kVerified},
      {"empty", "\"\"", kVerified},
      {"null", "null", kInvalid},
      {"a number", "0", kInvalid},
      {"an array of text", "[\"notes\"]", kInvalid},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.member);
    EXPECT_EQ(outcome(signedManifest(testKey(), payloadWith({{"notes", row.raw}}))), row.expected);
  }
}

// Each integer member refuses its own value quoted, booleans, null, an array and an object. Each
// text member refuses a number, true, null, an array and an object.
TEST(Manifest, EveryMemberRefusesTheWrongJSONType) {
  const std::vector<std::string> integers = {"schemaVersion", "build", "size", "publishedAt", "expiresAt"};
  const std::vector<std::string> texts = {"kind",         "aud", "version", "platform",
                                          "architecture", "url", "sha256",  "notes"};
  for (const auto& name : integers) {
    // The valid value's own JSON text, so the quoted and wrapped forms differ from a good value
    // only in their type.
    const std::string good = validPayload()[name].dump();
    for (const std::string& raw : {"\"" + good + "\"", std::string("true"), std::string("false"), std::string("null"),
                                   "[" + good + "]", "{\"value\":" + good + "}"}) {
      SCOPED_TRACE(name + " = " + raw);
      EXPECT_EQ(outcome(signedManifest(testKey(), payloadWith({{name, raw}}))), kInvalid);
    }
  }
  for (const auto& name : texts) {
    const std::string good = validPayload()[name].dump();
    for (const std::string& raw :
         {std::string("1"), std::string("true"), std::string("null"), "[" + good + "]", "{\"value\":" + good + "}"}) {
      SCOPED_TRACE(name + " = " + raw);
      EXPECT_EQ(outcome(signedManifest(testKey(), payloadWith({{name, raw}}))), kInvalid);
    }
  }
}

// A text that is not JSON is described by what went wrong and where, in the
// installer's words, never by quoting it: the text may be a server's.
TEST(Manifest, TextThatIsNotJSONIsDescribedWithoutQuotingIt) {
  const KeyPair& key = testKey();
  const std::string payload = encodeBase64URL(validPayload().dump());
  const std::string s = jsonString(encodeBase64URL(sign(key, payload)));
  const std::string p = jsonString(payload);
  const std::string whole = envelope(payload, encodeBase64URL(sign(key, payload)));
  const std::string members = "{\"payload\":" + p + ",\"signature\":" + s;
  const std::string badUTF8 = members + ",\"x\":\"\xC3\x28\"}";
  const std::string highSurrogate = members + ",\"x\":\"\\ud800\"}";
  const std::string farNumber = members + ",\"x\":1e400}";
  // Thirty thousand opening brackets that are never closed.
  const std::string deep = "{\"payload\":" + repeat("[", 30'000) + "}";
  // The payload, as the envelope's signature check hands it on.
  const std::string truncated = payloadWith().substr(0, 40);
  const std::string payloadUTF8 = payloadWith({{"notes", "\"\xFF\""}});
  const std::string payloadSurrogate = payloadWith({{"notes", "\"\\ud800\""}});
  const std::string payloadNumber = payloadWith({{"size", "1e400"}});
  const std::string ends = "the text ends too early";
  const std::string unexpected = "unexpected text";
  const std::string topLevel = "neither an object nor an array at the top level";
  // The library's column: the byte it stopped at, counted from 1.
  const auto at = [](std::size_t column, const std::string& problem) {
    return "the data is not valid JSON (line 1, column " + std::to_string(column) + "): " + problem;
  };
  // Envelope errors count from the envelope's first byte. Errors in a correctly signed payload
  // count from the payload's own first byte, so "not json" signed as a payload also reports column
  // 2.
  expectOutcomes({
      {"empty", "", at(1, ends)},
      {"words", "not json", at(2, unexpected)},
      {"bare string", "\"payload\"", at(1, topLevel)},
      {"bare number", "1", at(1, topLevel)},
      {"bare true", "true", at(1, topLevel)},
      {"bare null", "null", at(1, topLevel)},
      {"several lines", "{\n  \"payload\": 1,\n  oops\n}",
       "the data is not valid JSON (line 3, column 3): " + unexpected},
      {"truncated", members, at(members.size() + 1, ends)},
      {"two documents", whole + "{}", at(whole.size() + 1, unexpected)},
      {"a NUL byte and more after the envelope", whole + std::string(1, '\0') + "unsigned bytes",
       at(whole.size() + 1, "a NUL byte")},
      {"trailing comma", members + ",}", at(members.size() + 2, unexpected)},
      {"single quotes", "{'payload':" + p + ",'signature':" + s + "}", at(2, unexpected)},
      {"ill-formed UTF-8 in a member", badUTF8, at(badUTF8.find('\xC3') + 2, "text that is not UTF-8")},
      {"lone high surrogate", highSurrogate, at(highSurrogate.find("\\ud800") + 7, "a malformed string")},
      {"lone low surrogate", "{\"payload\":\"\\udc00\",\"signature\":" + s + "}", at(18, "a malformed string")},
      {"number beyond the double range", farNumber, at(farNumber.find("1e400") + 1, "a number out of range")},
      {"the same digits in a string first", "{\"a\":\"1e400\",\"b\":1e400}", at(18, "a number out of range")},
      {"negative number beyond the double range", "{\"payload\":-1e400,\"signature\":" + s + "}",
       at(12, "a number out of range")},
      {"unclosed deep nesting", deep, at(deep.size(), unexpected)},
      {"payload not JSON, correctly signed", signedManifest(key, "not json"), at(2, unexpected)},
      {"payload a bare string, correctly signed", signedManifest(key, "\"text\""), at(1, topLevel)},
      {"payload a bare number, correctly signed", signedManifest(key, "1"), at(1, topLevel)},
      {"payload null, correctly signed", signedManifest(key, "null"), at(1, topLevel)},
      {"payload white space only, correctly signed", signedManifest(key, " "), at(2, ends)},
      {"payload with ill-formed UTF-8, correctly signed", signedManifest(key, payloadUTF8),
       at(payloadUTF8.find('\xFF') + 1, "text that is not UTF-8")},
      {"payload with a lone surrogate, correctly signed", signedManifest(key, payloadSurrogate),
       at(payloadSurrogate.find("\\ud800") + 7, "a malformed string")},
      {"payload with a number beyond the double range, correctly signed", signedManifest(key, payloadNumber),
       at(payloadNumber.find("1e400") + 1, "a number out of range")},
      {"payload truncated, correctly signed", signedManifest(key, truncated), at(truncated.size() + 1, ends)},
      {"payload with a NUL byte and more after it, correctly signed",
       signedManifest(key, payloadWith() + std::string(1, '\0') + "{}"), at(payloadWith().size() + 1, "a NUL byte")},
  });
}

// Well-formed but extreme JSON is refused with an ordinary message rather than a crash. Anything
// outside the two envelope members fails as a signature; the signed payloads reach the schema and
// fail as kInvalid.
TEST(Manifest, HostileButWellFormedJSONIsRefusedCleanly) {
  const KeyPair& key = testKey();
  const std::string payload = encodeBase64URL(validPayload().dump());
  const std::string s = jsonString(encodeBase64URL(sign(key, payload)));
  const std::string p = jsonString(payload);
  // Ten thousand objects nested one inside the next, with 1 at the centre.
  const std::string deepObjects = repeat("{\"a\":", 10'000) + "1" + repeat("}", 10'000);
  const std::vector<Row> rows = {
      {"NUL inside the payload text", "{\"payload\":\"" + payload + "\\u0000\",\"signature\":" + s + "}", kSignature},
      {"NUL inside the signature text", "{\"payload\":" + p + ",\"signature\":\"\\u0000\"}", kSignature},
      {"huge integer as third member",
       "{\"payload\":" + p + ",\"signature\":" + s + ",\"x\":123456789012345678901234567890}", kSignature},
      {"huge integer as the payload", "{\"payload\":123456789012345678901234567890,\"signature\":" + s + "}",
       kSignature},
      {"30000 nested arrays as third member",
       "{\"payload\":" + p + ",\"signature\":" + s + ",\"x\":" + nestedArrays(30'000) + "}", kSignature},
      {"30000 nested arrays as the payload", "{\"payload\":" + nestedArrays(30'000) + ",\"signature\":" + s + "}",
       kSignature},
      {"30000 nested arrays as the whole manifest", nestedArrays(30'000), kSignature},
      {"10000 nested objects as third member",
       "{\"payload\":" + p + ",\"signature\":" + s + ",\"x\":" + deepObjects + "}", kSignature},
      {"20000 nested arrays as notes, correctly signed",
       signedManifest(key, payloadWith({{"notes", nestedArrays(20'000)}})), kInvalid},
      {"20000 nested arrays as the payload, correctly signed", signedManifest(key, nestedArrays(20'000)), kInvalid},
      {"5000 nested objects as a 14th member, correctly signed",
       signedManifest(key, payloadWith({}, ",\"x\":" + repeat("{\"a\":", 5'000) + "1" + repeat("}", 5'000))), kInvalid},
      {"huge integer as size, correctly signed",
       signedManifest(key, payloadWith({{"size", "123456789012345678901234567890"}})), kInvalid},
  };
  // Every row stays under the ceiling, so each refusal comes from parsing or checks and not from
  // the length limit.
  for (const auto& row : rows) {
    ASSERT_LE(row.manifest.size(), 65'536u) << row.name;
  }
  expectOutcomes(rows);
}

// A signature made by the OpenSSL command-line tool with the demo key must verify against the key
// built into the installer.
TEST(Manifest, ManifestSignedWithTheDemoKeyByOpenSSLVerifiesWithTheCompiledInKey) {
  testing_support::TemporaryFolder folder;
  // The demo key's private half is read from the source tree, so the test needs KAVEX_SOURCE_DIR
  // to point at it.
  const std::string keyFile = std::string(KAVEX_SOURCE_DIR) + "/demo/keys/manifest-demo-only.pem";
  const auto opensslSign = [&](const std::string& message) {
    testing_support::writeFile(folder / "message", message);
    // -rawin signs the message bytes as they are. 2>&1 folds OpenSSL's errors into the output that
    // the status check prints.
    const auto result = testing_support::runShell("openssl pkeyutl -sign -rawin -inkey '" + keyFile + "' -in '" +
                                                  (folder / "message").string() + "' -out '" +
                                                  (folder / "signature").string() + "' 2>&1");
    EXPECT_EQ(result.status, 0) << result.output;
    return testing_support::readFile(folder / "signature");
  };
  // The compiled-in key must decode before it can be used for verification below.
  const auto compiledIn = InstallerTrust::decodePublicKey(InstallerTrust::publicKeySPKI);
  ASSERT_TRUE(compiledIn.has_value());

  const std::string json = validPayload().dump();
  const std::string payload = encodeBase64URL(json);
  const std::string signature = opensslSign(payload);
  // An Ed25519 signature is always 64 bytes, so any other length means OpenSSL did not sign as
  // expected.
  ASSERT_EQ(signature.size(), 64u);
  const std::string manifest = envelope(payload, encodeBase64URL(signature));
  const Release release = InstallerCore::verifyManifest(asBytes(manifest), *compiledIn, at(kNow));
  // The url and build come from validPayload(), so the compiled-in key verified that exact
  // payload.
  EXPECT_EQ(release.url, "https://updates.kavex.test/downloads/Kavex-1.2.3.dmg");
  EXPECT_EQ(release.build, 42);

  // Signing the decoded JSON instead of the Base64URL text must fail, even with the correct key.
  const std::string overDecoded = envelope(payload, encodeBase64URL(opensslSign(json)));
  EXPECT_EQ(outcome(overDecoded, *compiledIn), kSignature);
  // The test key is not the compiled-in one.
  EXPECT_EQ(outcome(manifest, testKey().spki), kSignature);
}

}  // namespace

}  // namespace Kavex
