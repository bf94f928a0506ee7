// The payload schema from both sides: the text the publisher writes, and what the
// installer's verification makes of it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/records.h"
#include "kavex/build_settings.h"
#include "support/test_support.h"
#include "trust/manifest.h"
#include "trust/manifest_schema.h"

namespace Kavex {

namespace {

using InstallerCore::PayloadFields;
using testing_support::kNow;

// Read from the build's settings, so the expected texts below follow whichever update host the
// build is configured with.
const std::string kHost(BuildSettings::updateHost);

std::string imageAddress(const std::string& name) { return "https://" + kHost + "/downloads/Kavex-" + name + ".dmg"; }

// The writer's output is compared byte for byte. Eight values come from PayloadFields, while
// schemaVersion, kind, aud, platform and architecture carry the same values in both rows, so the
// writer supplies those five itself.
TEST(PayloadSchema, WritesTheMembersInTheirOrderWithoutWhiteSpace) {
  struct Row {
    std::string name;
    PayloadFields fields;
    std::string expected;
  };
  // In the first row publishedAt is written as 1799996400 for kNow - 3600, so kNow is 1800000000.
  // The notes' quotes and line feed come out as JSON escapes rather than raw bytes.
  const std::vector<Row> rows = {
      {"a release",
       {"1.2.3", 42, imageAddress("1.2.3"), std::string(64, 'b'), 1024, kNow - 3600, kNow + 86400,
        "Исправления \"ошибок\"\n"},
       R"({"schemaVersion":1,"kind":"kavex-update","aud":"kavex-desktop-update","version":"1.2.3","build":42,)"
       R"("platform":"darwin","architecture":"arm64","url":"https://)" +
           kHost + R"(/downloads/Kavex-1.2.3.dmg","sha256":")" + std::string(64, 'b') +
           R"(","size":1024,"publishedAt":1799996400,"expiresAt":1800086400,"notes":"Исправления \"ошибок\"\n"})"},
      // What a bundle's Info.plist can claim reaches the payload as it is, for the
      // rules to name; ill-formed UTF-8 becomes U+FFFD.
      {"claims that are no release",
       {nullptr, "12a", "\xFF", "", 0, 0, 0, "a\xC0\x80z"},
       R"({"schemaVersion":1,"kind":"kavex-update","aud":"kavex-desktop-update","version":null,"build":"12a",)"
       R"("platform":"darwin","architecture":"arm64","url":")"
       "\xEF\xBF\xBD"
       R"(","sha256":"","size":0,"publishedAt":0,"expiresAt":0,"notes":"a)"
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       R"(z"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(InstallerCore::writePayload(row.fields), row.expected);
  }
}

// Each row goes through the writer, then the signer, then the verifier, and the Release must carry
// back exactly what went in.
TEST(PayloadSchema, WhatThePublisherWritesVerifiesToTheSameRelease) {
  const testing_support::KeyPair key = testing_support::generateKeyPair();
  std::string longestNotes;
  // 4000 such characters make 8000 UTF-16 code units, the most that notes may hold.
  for (int i = 0; i < 4000; ++i) longestNotes += "😀";  // two UTF-16 code units each
  // The third row sits on every upper bound at once: the largest version parts, build 999999999,
  // size 2147483648, publication 300 s ahead and a window of 31622400 s, which is 366 days.
  const std::vector<PayloadFields> rows = {
      {"1.2.3", 42, imageAddress("1.2.3"), std::string(64, 'a'), 1024, kNow - 3600, kNow + 86400, "Исправления"},
      {"0.0.0", 1, imageAddress("0.0.0"), std::string(64, '0'), 1, kNow - 1, kNow + 1, ""},
      {"999999.999999.999999", 999'999'999, imageAddress("A.z_9-"), std::string(64, 'f'), 2'147'483'648, kNow + 300,
       kNow + 300 + 31'622'400, longestNotes},
      {"10.0.1", 7, imageAddress("10.0.1"), std::string(32, 'c') + std::string(32, '9'), 65'536, kNow - 86400,
       kNow + 3600, "\"quoted\" \\ / \n\t\x01\x7F \u2028 \u00A0"},
  };
  for (const auto& fields : rows) {
    SCOPED_TRACE(fields.version.dump());
    const std::string payload = InstallerCore::writePayload(fields);
    const std::string manifest = testing_support::signedManifest(key, payload);
    const Release release =
        InstallerCore::verifyManifest(testing_support::toBytes(manifest), key.spki, testing_support::at(kNow));
    EXPECT_EQ(release.version, fields.version.get<std::string>());
    EXPECT_EQ(release.build, fields.build.get<std::int64_t>());
    EXPECT_EQ(release.url, fields.url);
    EXPECT_EQ(release.sha256, fields.sha256);
    EXPECT_EQ(release.size, fields.size);
    // Release has no notes member, so the notes are read back from the signed manifest's own
    // payload.
    EXPECT_EQ(testing_support::payloadOf(manifest)["notes"], fields.notes);
  }
}

}  // namespace

}  // namespace Kavex
