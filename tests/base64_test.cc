// Base64URL for the manifest and standard Base64 for the key text: only the one
// canonical spelling of each byte string may decode.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "trust/base64.h"
#include "trust/bytes.h"
#include "trust/trust_key.h"

namespace Kavex {

namespace {

using InstallerCore::Bytes;
using InstallerCore::decodeBase64;
using InstallerCore::decodeBase64URL;
using InstallerCore::encodeBase64URL;
using testing_support::toBytes;

// Padded standard-alphabet Base64 from our encoder, the only spelling that decodeBase64 accepts.
std::string standard(const Bytes& bytes) { return InstallerCore::encodeBase64(bytes.data(), bytes.size()); }

// OpenSSL's encoder, written independently of ours: standard alphabet, "=" padding.
std::string opensslBase64(const Bytes& bytes) {
  // EVP_EncodeBlock writes four characters for each started three-byte group, then a NUL. For 5
  // bytes that is 4*((5+2)/3)+1 = 9 bytes of room.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so resizing drops it.
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// Turns standard padded text into the expected Base64URL spelling: '+' becomes '-', '/' becomes
// '_', and trailing '=' is removed.
std::string toURLAlphabetUnpadded(std::string text) {
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

TEST(Base64URL, EncodesTheKnownValues) {
  EXPECT_EQ(encodeBase64URL(std::string_view("abc")), "YWJj");
  // 0xFB 0xFF is 111110 111111 1111 plus two zero bits. Those are the values 62, 63 and 60,
  // spelled '-', '_' and '8', with no padding after two bytes.
  EXPECT_EQ(encodeBase64URL(Bytes{0xFB, 0xFF}), "-_8");
  EXPECT_EQ(encodeBase64URL(Bytes{}), "");
  EXPECT_EQ(encodeBase64URL(Bytes{0xFB, 0xEF, 0xBE}), "----");
  EXPECT_EQ(encodeBase64URL(Bytes{0xFF, 0xFF, 0xFF}), "____");
}

struct DecodeRow {
  std::string name;
  std::string text;
  std::optional<Bytes> expected;
};

TEST(Base64URL, DecodesOnlyCanonicalUnpaddedText) {
  // Each row must give exactly its expected result. std::nullopt marks every refusal, including
  // the empty text and any padding, whitespace, standard-alphabet character or bad length.
  const std::vector<DecodeRow> rows = {
      {"abc", "YWJj", toBytes("abc")},
      {"minus underscore eight", "-_8", Bytes{0xFB, 0xFF}},
      {"non-zero unused bits after two bytes", "-_9", std::nullopt},
      {"non-zero unused bits after one byte", "YR", std::nullopt},
      {"one byte", "YQ", toBytes("a")},
      {"two bytes", "YWI", toBytes("ab")},
      {"empty", "", std::nullopt},
      {"padding after a full group", "YWJj=", std::nullopt},
      {"padding after two bytes", "YWI=", std::nullopt},
      {"double padding", "YQ==", std::nullopt},
      {"only padding", "=", std::nullopt},
      {"space inside", "YW Jj", std::nullopt},
      {"leading space", " YWJj", std::nullopt},
      {"trailing space", "YWJj ", std::nullopt},
      {"trailing line feed", "YWJj\n", std::nullopt},
      {"trailing carriage return", "YWJj\r", std::nullopt},
      {"tab inside", "YW\tJj", std::nullopt},
      {"plus", "+_8", std::nullopt},
      {"slash", "-/8", std::nullopt},
      {"standard spelling of 0xFB 0xFF", "+/8", std::nullopt},
      {"NUL inside", std::string("YW\0Jj", 5), std::nullopt},
      {"non-ASCII letter", "YWJ\xC3\xA9", std::nullopt},
      {"dot", "YW.j", std::nullopt},
      {"length 1", "Y", std::nullopt},
      {"length 5", "YWJjZ", std::nullopt},
      {"length 5 of letters only", "AAAAA", std::nullopt},
      {"length 9", "YWJjYWJjZ", std::nullopt},
      {"length 13", "YWJjYWJjYWJjZ", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // SCOPED_TRACE names the row, so a failing expectation shows which spelling broke.
    EXPECT_EQ(decodeBase64URL(row.text), row.expected);
  }
}

// A length of 4k+1 ends with one character of six bits, which cannot complete a byte, so no choice
// of letters may decode.
TEST(Base64URL, RefusesEveryTextOfLengthOneMoreThanAMultipleOfFour) {
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> pick(0, 63);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Lengths 1, 5, …, 401 are 101 lengths, each tried with eight random texts: 808 texts in all.
  for (std::size_t length = 1; length <= 401; length += 4) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::string text;
      for (std::size_t i = 0; i < length; ++i) text += alphabet[static_cast<std::size_t>(pick(random))];
      SCOPED_TRACE(text);
      EXPECT_EQ(decodeBase64URL(text), std::nullopt);
    }
  }
}

TEST(Base64URL, RefusesEveryNonCanonicalLastCharacter) {
  // After one byte the last character carries 4 unused bits, after two bytes 2.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // After one byte the last character keeps only its top 2 bits, so only values divisible by 16
  // decode (A, Q, g, w). After two bytes it keeps 4 bits, so only multiples of 4 decode.
  for (std::size_t value = 0; value < 64; ++value) {
    const std::string afterOne = std::string("Y") + alphabet[value];
    const std::string afterTwo = std::string("YW") + alphabet[value];
    SCOPED_TRACE(afterOne + " / " + afterTwo);
    EXPECT_EQ(decodeBase64URL(afterOne).has_value(), value % 16 == 0);
    EXPECT_EQ(decodeBase64URL(afterTwo).has_value(), value % 4 == 0);
  }
}

struct VectorRow {
  std::string text;
  std::string base64;
};

TEST(Base64, MatchesTheVectorsOfRFC4648) {
  // Each vector is checked four ways: standard encoding, standard decoding, URL encoding against
  // the converted spelling, and URL decoding.
  const std::vector<VectorRow> rows = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("\"" + row.text + "\"");
    const Bytes bytes = toBytes(row.text);
    EXPECT_EQ(standard(bytes), row.base64);
    EXPECT_EQ(decodeBase64(row.base64), bytes);
    const std::string url = toURLAlphabetUnpadded(row.base64);
    EXPECT_EQ(encodeBase64URL(bytes), url);
    // The empty text is the one vector that Base64URL refuses: a payload or a
    // signature is never empty.
    EXPECT_EQ(decodeBase64URL(url), row.text.empty() ? std::nullopt : std::optional<Bytes>(bytes));
  }
}

TEST(Base64, RoundTripsRandomBytesAndAgreesWithOpenSSL) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<std::size_t> lengths;
  // Lengths 0 through 260 cover each remainder mod 3 many times. The larger lengths sit one below,
  // at and one above 1024 and 49,152 to reach multi-group inputs.
  for (std::size_t n = 0; n <= 260; ++n) lengths.push_back(n);
  for (const std::size_t n : {1023u, 1024u, 1025u, 49'151u, 49'152u, 49'153u}) lengths.push_back(n);
  for (const std::size_t length : lengths) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      Bytes bytes(length);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(byte(random));
      SCOPED_TRACE("length " + std::to_string(length));
      const std::string expected = opensslBase64(bytes);
      // ASSERT rather than EXPECT stops at the first mismatch, since 800-odd cases would otherwise
      // flood the log.
      ASSERT_EQ(standard(bytes), expected);
      ASSERT_EQ(decodeBase64(expected), bytes);
      const std::string url = encodeBase64URL(bytes);
      ASSERT_EQ(url, toURLAlphabetUnpadded(expected));
      // The unpadded length is ceil(4n/3). For n = 5, (20+2)/3 = 7 characters.
      ASSERT_EQ(url.size(), (4 * length + 2) / 3);
      // Length 0 is skipped because the URL decoder refuses empty text.
      if (length > 0) {
        ASSERT_EQ(decodeBase64URL(url), bytes);
      }
    }
  }
}

TEST(Base64, DecodesOnlyCanonicallyPaddedStandardText) {
  // Unlike the URL decoder, the standard decoder accepts the empty text and demands '=' padding to
  // a whole group. Padding anywhere but at the end is refused.
  const std::vector<DecodeRow> rows = {
      {"full group", "YWJj", toBytes("abc")},
      {"one pad", "YWI=", toBytes("ab")},
      {"two pads", "YQ==", toBytes("a")},
      {"empty", "", Bytes{}},
      {"plus and slash", "+/8=", Bytes{0xFB, 0xFF}},
      {"padding missing after two bytes", "YWI", std::nullopt},
      {"padding missing after one byte", "YQ", std::nullopt},
      {"one pad short", "YQ=", std::nullopt},
      {"three pads", "Y===", std::nullopt},
      {"padding after a full group", "YWJj====", std::nullopt},
      {"padding alone", "====", std::nullopt},
      {"two pads alone", "==", std::nullopt},
      {"padding in the middle", "YQ==YQ==", std::nullopt},
      {"pad inside a group", "YW=j", std::nullopt},
      {"non-zero unused bits, one pad", "YWJ=", std::nullopt},
      {"non-zero unused bits, two pads", "YR==", std::nullopt},
      {"URL alphabet", "-_8=", std::nullopt},
      {"line feed at the end", "YWJj\n", std::nullopt},
      {"line break inside", "YW\nJj", std::nullopt},
      {"space inside", "YW Jj", std::nullopt},
      {"carriage return and line feed", "YWJj\r\n", std::nullopt},
      {"NUL", std::string("YWJj\0\0\0\0", 8), std::nullopt},
      {"length 5", "YWJjY", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(decodeBase64(row.text), row.expected);
  }
}

TEST(TrustKey, CompiledInKeyIsAnEd25519SubjectPublicKeyInfo) {
  // The compiled-in key text must decode to 44 bytes whose first 12 equal the fixed prefix below.
  // The other 32 bytes are not checked here.
  const auto key = InstallerTrust::decodePublicKey(InstallerTrust::publicKeySPKI);
  ASSERT_TRUE(key.has_value());
  ASSERT_EQ(key->size(), 44u);
  const Bytes header = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
  EXPECT_EQ(Bytes(key->begin(), key->begin() + 12), header);
}

TEST(TrustKey, DamagedKeyTextGivesNothing) {
  const std::string good(InstallerTrust::publicKeySPKI);
  // 44 bytes are 14 full groups plus two bytes, so 15 groups of four characters, 60 in all, with
  // one '=' at the end.
  ASSERT_EQ(good.size(), 60u);
  struct Row {
    std::string name;
    std::string text;
  };
  std::string outsideAlphabet = good;
  // Indexes 10 and 20 fall inside full groups, far from the padding, so each edit damages text
  // that otherwise decodes.
  outsideAlphabet[10] = '*';
  std::string urlAlphabet = good;
  urlAlphabet[10] = '-';
  std::string padInside = good;
  padInside[20] = '=';
  const std::vector<Row> rows = {
      {"character outside the alphabet", outsideAlphabet},
      {"URL alphabet character", urlAlphabet},
      {"padding inside", padInside},
      {"one character short", good.substr(0, 59)},
      {"one character more", good + "A"},
      {"a whole group more", good + "AAAA"},
      {"line feed at the end", good + "\n"},
      {"space at the start", " " + good},
      {"line break inside", good.substr(0, 30) + "\n" + good.substr(30)},
      {"empty padding group", good + "===="},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(InstallerTrust::decodePublicKey(row.text), std::nullopt);
  }
}

}  // namespace

}  // namespace Kavex
