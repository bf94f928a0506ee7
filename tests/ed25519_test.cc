// Ed25519 verification against the published vectors: Wycheproof's edge cases and
// the examples of RFC 8032 section 7.1.
#include <cstddef>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.h"
#include "trust/crypto.h"

namespace Kavex {

namespace {

using testing_support::Bytes;
using testing_support::fromHex;

// Each group carries one public key shared by its tests, and each test pairs a signature and
// message with a result. Any result other than "valid" or "invalid" stops the test at the ASSERT
// instead of being counted, so the verifier's boolean always maps onto exactly one expectation.
TEST(Ed25519, EveryWycheproofVectorGetsItsExpectedResult) {
  std::ifstream file(std::string(KAVEX_TEST_DATA_DIR) + "/wycheproof-ed25519_test.json");
  // Stops the test when the file cannot be opened, so parse never runs on an absent stream.
  ASSERT_TRUE(file) << "the Wycheproof vectors are missing";
  const auto vectors = nlohmann::json::parse(file);
  int seen = 0;
  int valid = 0;
  for (const auto& group : vectors.at("testGroups")) {
    const Bytes publicKey = fromHex(group.at("publicKey").at("pk").get<std::string>());
    for (const auto& test : group.at("tests")) {
      ++seen;
      const std::string result = test.at("result").get<std::string>();
      // Labels every failure raised in this iteration with the case's tcId and comment, so a
      // failing vector can be found in the file.
      SCOPED_TRACE("tcId " + test.at("tcId").dump() + ": " + test.at("comment").get<std::string>());
      ASSERT_TRUE(result == "valid" || result == "invalid") << result;
      const Bytes signature = fromHex(test.at("sig").get<std::string>());
      const Bytes message = fromHex(test.at("msg").get<std::string>());
      const bool verified = InstallerCore::verifyEd25519(publicKey, signature, message);
      EXPECT_EQ(verified, result == "valid");
      if (result == "valid") ++valid;
    }
  }
  // Pinning the count at 151 and matching it against the file's own numberOfTests catches a
  // truncated or replaced file. Requiring at least one valid case stops a verifier that refuses
  // everything from passing on the invalid cases alone.
  EXPECT_EQ(seen, 151);
  EXPECT_EQ(seen, vectors.at("numberOfTests").get<int>());
  EXPECT_GT(valid, 0);
}

// All five fields after the name are hex text; secretKey is the 32-byte seed that keyPairFromSeed
// expands, and an empty message decodes to zero bytes.
struct RFCVector {
  std::string name;
  std::string secretKey;
  std::string publicKey;
  std::string message;
  std::string signature;
};

// Hex text of the TEST 1024 message, split over adjacent literals; the check at the end of the
// signing test requires it to decode to 1023 bytes.
const char kTest1024Message[] =
    "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f54e9f77b1"
    "e355f6c50544e23fb1433ddf73be84d879de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d"
    "658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc1a858efcb8550ee3a5e1998bd177e93a"
    "7363c344fe6b199ee5d02e82d522c4feba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e"
    "06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbefefd75499da96bd68a8a97b928a8bbc10"
    "3b6621fcde2beca1231d206be6cd9ec7aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed1"
    "85ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2d17ba70eb6248e594e1a2297acbbb39d"
    "502f1a8c6eb6f1ce22b3de1a1f40cc24554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f270"
    "88d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc2732e69485bbc9c90bfbd62481d9089b"
    "eccf80cfe2df16a2cf65bd92dd597b0707e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128ba"
    "b27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51addd3b75a2b1ae0784504df543af8969b"
    "e3ea7082ff7fc9888c144da2af58429ec96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb7"
    "51fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c42f58c30c04aafdb038dda0847dd988d"
    "cda6f3bfd15c4b4c4525004aa06eeff8ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34df"
    "f7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08d78ff4ef5d63653a65040cf9bfd4aca7"
    "984a74d37145986780fc0b16ac451649de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e4"
    "88acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a32ef5b52a1ecc820e308aa342721aac09"
    "43bf6686b64b2579376504ccc493d97e6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5f"
    "b93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b50d334ba77c225bc307ba537152f3f161"
    "0e4eafe595f6d9d90d11faa933a15ef1369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380d"
    "b2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c0618983f8741c5ef68d3a101e8a3b8ca"
    "c60c905c15fc910840b94c00a0b9d0";

// Built fresh on each call; TEST 1's empty message exercises a zero-length input, and the indexes
// used below are 2 for TEST 3 and 3 for TEST 1024.
std::vector<RFCVector> rfcVectors() {
  return {
      {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
      {"TEST 1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
       "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e", kTest1024Message,
       "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350"
       "aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30a6ac00a9704a188a03"},
  };
}

// Covers both directions: the published signature must verify, and signing the same message with
// the key pair rebuilt from the seed must give the identical 64 bytes, which holds because Ed25519
// signing is deterministic.
TEST(Ed25519, RFC8032ExamplesVerifyAndAreReproducedBySigning) {
  for (const auto& vector : rfcVectors()) {
    SCOPED_TRACE(vector.name);
    const Bytes publicKey = fromHex(vector.publicKey);
    const Bytes message = fromHex(vector.message);
    const Bytes signature = fromHex(vector.signature);
    EXPECT_TRUE(InstallerCore::verifyEd25519(publicKey, signature, message));

    const auto pair = testing_support::keyPairFromSeed(fromHex(vector.secretKey));
    // The raw 32-byte public key follows the first 12 bytes of the SubjectPublicKeyInfo encoding,
    // so dropping those 12 leaves the key to compare.
    EXPECT_EQ(Bytes(pair.spki.begin() + 12, pair.spki.end()), publicKey);
    // The signing helper takes text, so the message bytes are copied into a string unchanged.
    const std::string text(message.begin(), message.end());
    EXPECT_EQ(testing_support::sign(pair, text), signature);
  }
  // 2046 hex characters give 1023 bytes; a dropped or added character in the constant makes this
  // fail.
  EXPECT_EQ(fromHex(rfcVectors()[3].message).size(), 1023u);
}

// Starts from TEST 3, whose two-byte message leaves room to both lengthen and shorten it.
TEST(Ed25519, AnyChangeToKeySignatureOrMessageIsRefused) {
  const RFCVector vector = rfcVectors()[2];
  const Bytes publicKey = fromHex(vector.publicKey);
  const Bytes message = fromHex(vector.message);
  const Bytes signature = fromHex(vector.signature);
  // Must pass first, or every refusal below would prove nothing.
  ASSERT_TRUE(InstallerCore::verifyEd25519(publicKey, signature, message));
  // Flips the low bit of each of the 64 signature bytes in turn, one verification per byte.
  for (std::size_t i = 0; i < signature.size(); ++i) {
    Bytes changed = signature;
    changed[i] ^= 0x01;
    SCOPED_TRACE("signature byte " + std::to_string(i));
    EXPECT_FALSE(InstallerCore::verifyEd25519(publicKey, changed, message));
  }
  // Same single-bit flip over each of the 32 key bytes.
  for (std::size_t i = 0; i < publicKey.size(); ++i) {
    Bytes changed = publicKey;
    changed[i] ^= 0x01;
    SCOPED_TRACE("key byte " + std::to_string(i));
    EXPECT_FALSE(InstallerCore::verifyEd25519(changed, signature, message));
  }
  // The two-byte message grows to three bytes here and shrinks to one on the next line; both must
  // be refused.
  Bytes longerMessage = message;
  longerMessage.push_back(0);
  EXPECT_FALSE(InstallerCore::verifyEd25519(publicKey, signature, longerMessage));
  EXPECT_FALSE(InstallerCore::verifyEd25519(publicKey, signature, Bytes(message.begin(), message.end() - 1)));
  // Lengths other than 32 and 64 are refused, not cut or padded.
  EXPECT_FALSE(InstallerCore::verifyEd25519(Bytes(publicKey.begin(), publicKey.end() - 1), signature, message));
  // A 33-byte key.
  Bytes longKey = publicKey;
  longKey.push_back(0);
  EXPECT_FALSE(InstallerCore::verifyEd25519(longKey, signature, message));
  // 65-byte and then 63-byte signatures with the correct key and message.
  Bytes longSignature = signature;
  longSignature.push_back(0);
  EXPECT_FALSE(InstallerCore::verifyEd25519(publicKey, longSignature, message));
  EXPECT_FALSE(InstallerCore::verifyEd25519(publicKey, Bytes(signature.begin(), signature.end() - 1), message));
  // All-empty input must give false.
  EXPECT_FALSE(InstallerCore::verifyEd25519(Bytes{}, Bytes{}, Bytes{}));
}

}  // namespace

}  // namespace Kavex
