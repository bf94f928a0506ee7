// The publisher's tool kavex-release, run as a process: its keys and manifests are
// checked with the installer's own key decoding and manifest verification.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/records.h"
#include "kavex/build_settings.h"
#include "support/child_process.h"
#include "support/test_support.h"
#include "tools/seal/signing_key.h"
#include "trust/bytes.h"
#include "trust/crypto.h"
#include "trust/manifest.h"
#include "trust/trust_key.h"

namespace Kavex {

namespace {

namespace fs = std::filesystem;
using testing_support::kRelease;
using testing_support::payloadOf;
using testing_support::readFile;
using testing_support::runChild;
using testing_support::secondsNow;
using testing_support::TemporaryFolder;

constexpr std::int64_t kThirtyDays = 2'592'000;

std::string imageAddress(std::string_view name = "Kavex-1.2.3.dmg") {
  return "https://" + std::string(BuildSettings::updateHost) + "/downloads/" + std::string(name);
}

testing_support::ChildResult release(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), kRelease.string());
  return runChild(arguments);
}

// A folder with a key pair made by the tool and an image of odd size.
class ReleaseTool : public testing::Test {
 protected:
  void SetUp() override {
    const auto made = release({"keygen", "--private-key", key.string(), "--public-key", publicKeyFile.string()});
    ASSERT_EQ(made.exitStatus, 0) << made.standardError;
    const auto decoded = InstallerTrust::decodePublicKey(readFile(publicKeyFile).substr(0, 60));
    ASSERT_TRUE(decoded);
    spki = *decoded;
    std::mt19937 random(7);
    std::string content(100'001, '\0');
    for (auto& byte : content) byte = static_cast<char>(random());
    testing_support::writeFile(image, content);
    InstallerCore::Sha256 digest;
    digest.update(content.data(), content.size());
    imageDigest = digest.finishHex();
  }

  // A manifest command whose every field passes; `changes` replace or add options,
  // an empty value drops one.
  std::vector<std::string> manifestCommand(const std::vector<std::pair<std::string, std::string>>& changes) const {
    std::vector<std::pair<std::string, std::string>> options = {
        {"--key", key.string()},   {"--version", "1.2.3"},      {"--build", "42"},
        {"--url", imageAddress()}, {"--image", image.string()}, {"--output", output.string()},
    };
    for (const auto& [name, value] : changes) {
      const auto found =
          std::find_if(options.begin(), options.end(), [&name = name](const auto& o) { return o.first == name; });
      if (found == options.end()) {
        options.emplace_back(name, value);
      } else if (value.empty()) {
        options.erase(found);
      } else {
        found->second = value;
      }
    }
    std::vector<std::string> command{"manifest"};
    for (const auto& [name, value] : options) {
      command.push_back(name);
      command.push_back(value);
    }
    return command;
  }

  TemporaryFolder folder;
  const fs::path key = folder / "publisher.pem";
  const fs::path publicKeyFile = folder / "publisher.pub";
  const fs::path image = folder / "Kavex-1.2.3.dmg";
  const fs::path output = folder / "stable-macos-arm64.json";
  InstallerCore::Bytes spki;
  std::string imageDigest;
};

TEST_F(ReleaseTool, KeygenMakesAPairTheInstallerDecodes) {
  const std::string publicText = readFile(publicKeyFile);
  ASSERT_EQ(publicText.size(), 61u);
  EXPECT_EQ(publicText.back(), '\n');
  ASSERT_EQ(spki.size(), 44u);
  EXPECT_EQ(InstallerCore::toHex(std::span(spki).first(12)), "302a300506032b6570032100");

  struct stat status {};
  ASSERT_EQ(::stat(key.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_TRUE(readFile(key).starts_with("-----BEGIN PRIVATE KEY-----\n"));

  const auto shown = release({"public-key", "--key", key.string()});
  EXPECT_EQ(shown.exitStatus, 0);
  EXPECT_EQ(shown.standardOutput, publicText);

  const auto other = release(
      {"keygen", "--private-key", (folder / "other.pem").string(), "--public-key", (folder / "other.pub").string()});
  ASSERT_EQ(other.exitStatus, 0) << other.standardError;
  EXPECT_EQ(other.standardOutput, readFile(folder / "other.pub"));
  EXPECT_NE(other.standardOutput, publicText);
}

TEST_F(ReleaseTool, KeygenNeverReplacesAFile) {
  const std::string privateBefore = readFile(key);
  const std::string publicBefore = readFile(publicKeyFile);
  struct Row {
    std::string name;
    fs::path privateFile;
    fs::path publicFile;
    fs::path existing;
    fs::path mustNotAppear;
  };
  const std::vector<Row> rows = {
      {"private key exists", key, folder / "new.pub", key, folder / "new.pub"},
      {"public key exists", folder / "new.pem", publicKeyFile, publicKeyFile, folder / "new.pem"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result =
        release({"keygen", "--private-key", row.privateFile.string(), "--public-key", row.publicFile.string()});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, "kavex-release: cannot create " + row.existing.string() + ": File exists\n");
    EXPECT_FALSE(fs::exists(row.mustNotAppear));
  }
  EXPECT_EQ(readFile(key), privateBefore);
  EXPECT_EQ(readFile(publicKeyFile), publicBefore);
}

// Two names for one file would leave a private key that the public one overwrote,
// or none at all: refused before anything is made, however the names are spelt.
TEST_F(ReleaseTool, KeygenRefusesOneFileForBothKeys) {
  const fs::path keys = folder / "keys";
  fs::create_directories(keys / "inner");
  fs::create_directory_symlink(keys / "inner", keys / "link");
  const std::vector<std::pair<fs::path, fs::path>> rows = {
      {keys / "k", keys / "k"},
      {keys / "k", keys / "./k"},
      {keys / "k", keys / "inner/../k"},
      {keys / "inner/k", keys / "link/k"},
  };
  for (const auto& [privateFile, publicFile] : rows) {
    SCOPED_TRACE(privateFile.string() + " and " + publicFile.string());
    const auto result = release({"keygen", "--private-key", privateFile.string(), "--public-key", publicFile.string()});
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_TRUE(result.standardError.starts_with(
        "kavex-release: --private-key and --public-key name the same file\nusage: kavex-release keygen"))
        << result.standardError;
    EXPECT_EQ(testing_support::entries(keys), (std::vector<std::string>{"inner", "link"}));
    EXPECT_EQ(testing_support::entries(keys / "inner"), std::vector<std::string>{});
  }
}

// A keygen that fails leaves no key: trying again would otherwise meet its own files.
// That includes a public half that cannot reach standard output, and names that the
// system cannot make, which it names in its own words.
TEST_F(ReleaseTool, KeygenThatFailsLeavesNoKey) {
  const fs::path keys = folder / "failing";
  fs::create_directories(keys);
  fs::create_symlink("loop", keys / "loop");
  struct Row {
    std::string name;
    std::string setUp;
    std::string privateFile;
    std::string redirection;
    std::string standardError;
  };
  // A pipe whose reader has gone before the tool starts: `| true` would race the
  // reader's exit against the write.
  const std::string readerGone = R"(f=$(mktemp -u); mkfifo "$f"; exec 4<>"$f" 5>"$f" 4<&-; rm "$f"; )";
  const std::vector<Row> rows = {
      {"standard output is full", "", "private.pem", " >/dev/full", "kavex-release: cannot write to standard output\n"},
      // The reader chose to stop reading: no word, but the status says it failed.
      {"the reader of standard output has left", readerGone, "private.pem", " >&5", ""},
      {"a name through a loop of links", "", "loop/private.pem", "",
       "kavex-release: cannot create loop/private.pem: Too many levels of symbolic links\n"},
      {"an empty name", "", "", "", "kavex-release: cannot create : No such file or directory\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = runChild({"/bin/bash", "-c",
                                  row.setUp + "'" + kRelease.string() + "' keygen --private-key '" + row.privateFile +
                                      "' --public-key public.pub" + row.redirection},
                                 keys);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, row.standardError);
    EXPECT_EQ(testing_support::entries(keys), std::vector<std::string>{"loop"});
  }
}

// The manifest never takes the place of the key that signs it or of the image it
// describes, however the names are spelt.
TEST_F(ReleaseTool, ManifestNeverReplacesItsKeyOrItsImage) {
  fs::create_hard_link(image, folder / "image-link.dmg");
  const std::string keyBefore = readFile(key);
  const std::string imageBefore = readFile(image);
  struct Row {
    std::vector<std::string> facts;
    fs::path output;
    std::string problem;
  };
  const std::vector<Row> rows = {
      {{"--size", "10", "--sha256", std::string(64, '0')},
       key.parent_path() / "." / key.filename(),
       "--output names the --key file"},
      {{"--image", image.string()}, folder / "image-link.dmg", "--output names the --image file"},
      {{"--image", image.string()},
       image.parent_path() / "../" / image.parent_path().filename() / image.filename(),
       "--output names the --image file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.output.string());
    std::vector<std::string> arguments{"manifest",         "--key", key.string(), "--version",    "1.2.3",
                                       "--build",          "42",    "--url",      imageAddress(), "--output",
                                       row.output.string()};
    arguments.insert(arguments.end(), row.facts.begin(), row.facts.end());
    const auto result = release(arguments);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_TRUE(result.standardError.starts_with("kavex-release: " + row.problem + "\nusage:")) << result.standardError;
    EXPECT_EQ(readFile(key), keyBefore);
    EXPECT_EQ(readFile(image), imageBefore);
  }
}

// A signer that does not match the public half the tool checks with (a fault in the
// signing, which no key file can bring about) gives no manifest at all.
TEST_F(ReleaseTool, AManifestThatDoesNotVerifyUnderTheKeysPublicHalfIsRefused) {
  const auto signing = Tools::SigningKey::generate();
  const auto other = Tools::SigningKey::generate();
  const std::string payload = testing_support::validPayload().dump();
  const auto now = testing_support::at(testing_support::kNow);
  const auto signer = [&](std::string_view message) { return signing.sign(message); };
  const std::string good = Tools::signManifest(payload, signer, signing.publicKeySPKI(), now);
  EXPECT_EQ(InstallerCore::verifyManifest({reinterpret_cast<const std::uint8_t*>(good.data()), good.size()},
                                          signing.publicKeySPKI(), now)
                .version,
            testing_support::validPayload()["version"].get<std::string>());
  try {
    Tools::signManifest(payload, signer, other.publicKeySPKI(), now);
    FAIL() << "a manifest that does not verify was handed out";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "the manifest does not verify under the key's public half: Подпись обновления Kavex не прошла проверку.");
  }
}

TEST_F(ReleaseTool, ManifestVerifiesAndCarriesExactlyTheFieldsGiven) {
  const std::int64_t now = secondsNow();
  const std::string notes = "Исправления ошибок 😀";
  const std::string digest(64, 'c');
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> changes;
    std::int64_t size;
    std::string sha256;
  };
  const std::vector<Row> rows = {
      {"measured image", {}, 100'001, imageDigest},
      {"size and digest given",
       {{"--image", ""}, {"--size", "2147483648"}, {"--sha256", digest}},
       2'147'483'648,
       digest},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto changes = row.changes;
    changes.insert(changes.end(), {{"--version", "999999.0.1"},
                                   {"--build", "999999999"},
                                   {"--published-at", std::to_string(now - 60)},
                                   {"--expires-at", std::to_string(now + 3600)},
                                   {"--notes", notes}});
    const auto result = release(manifestCommand(changes));
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, "");

    const std::string manifest = readFile(output);
    const Release verified = InstallerCore::verifyManifest(testing_support::toBytes(manifest), spki);
    EXPECT_EQ(verified.version, "999999.0.1");
    EXPECT_EQ(verified.build, 999'999'999);
    EXPECT_EQ(verified.url, imageAddress());
    EXPECT_EQ(verified.size, row.size);
    EXPECT_EQ(verified.sha256, row.sha256);
    const nlohmann::json expected = {
        {"schemaVersion", 1},   {"kind", "kavex-update"}, {"aud", "kavex-desktop-update"}, {"version", "999999.0.1"},
        {"build", 999'999'999}, {"platform", "darwin"},   {"architecture", "arm64"},       {"url", imageAddress()},
        {"sha256", row.sha256}, {"size", row.size},       {"publishedAt", now - 60},       {"expiresAt", now + 3600},
        {"notes", notes},
    };
    EXPECT_EQ(payloadOf(manifest), expected);

    struct stat status {};
    ASSERT_EQ(::stat(output.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    // The temporary file went into the rename: nothing else is left beside it.
    EXPECT_EQ(
        testing_support::entries(folder.path()),
        (std::vector<std::string>{"Kavex-1.2.3.dmg", "publisher.pem", "publisher.pub", "stable-macos-arm64.json"}));
  }
}

TEST_F(ReleaseTool, ManifestTimesDefaultToNowAndThirtyDays) {
  const std::int64_t before = secondsNow();
  const auto result = release(manifestCommand({}));
  const std::int64_t after = secondsNow();
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  const auto payload = payloadOf(readFile(output));
  const auto publishedAt = payload.at("publishedAt").get<std::int64_t>();
  EXPECT_GE(publishedAt, before);
  EXPECT_LE(publishedAt, after);
  EXPECT_EQ(payload.at("expiresAt").get<std::int64_t>(), publishedAt + kThirtyDays);
  EXPECT_EQ(payload.at("notes"), "");
}

// Times as seconds or as UTC dates; the expiry counts from the publication time when
// only a length, or nothing, is given.
TEST_F(ReleaseTool, ManifestTimesTakeDatesAndLengths) {
  const std::int64_t now = secondsNow();
  const std::int64_t day = 86'400;
  const std::int64_t today = now - now % day;  // 00:00 UTC
  const auto date = [](std::int64_t seconds, const char* format) {
    const auto point = static_cast<time_t>(seconds);
    struct tm parts {};
    gmtime_r(&point, &parts);
    char text[32];
    std::strftime(text, sizeof text, format, &parts);
    return std::string(text);
  };
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> options;
    std::int64_t publishedAt;
    std::int64_t expiresAt;
  };
  const std::vector<Row> rows = {
      {"a day", {{"--published-at", date(today, "%Y-%m-%d")}}, today, today + 30 * day},
      {"a minute and a length",
       {{"--published-at", date(now - now % 60 - 60, "%Y-%m-%dT%H:%MZ")}, {"--expires-in", "12h"}},
       now - now % 60 - 60,
       now - now % 60 - 60 + 12 * 3600},
      {"seconds of a date",
       {{"--published-at", std::to_string(now - 60)},
        {"--expires-at", date(today + 5 * day + 59, "%Y-%m-%dT%H:%M:%SZ")}},
       now - 60,
       today + 5 * day + 59},
      {"days", {{"--published-at", std::to_string(now - 60)}, {"--expires-in", "7d"}}, now - 60, now - 60 + 7 * day},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = release(manifestCommand(row.options));
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    const auto payload = payloadOf(readFile(output));
    EXPECT_EQ(payload.at("publishedAt").get<std::int64_t>(), row.publishedAt);
    EXPECT_EQ(payload.at("expiresAt").get<std::int64_t>(), row.expiresAt);
  }
}

TEST_F(ReleaseTool, ManifestRefusalsNameTheFieldAndWriteNothing) {
  const std::int64_t now = secondsNow();
  const std::string urlProblem = "url must be https://" + std::string(BuildSettings::updateHost) +
                                 "/downloads/Kavex-NAME.dmg (NAME of A-Z a-z 0-9 . _ -), with no port, user, "
                                 "query or fragment";
  const std::string host(BuildSettings::updateHost);
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> changes;
    std::string problem;
  };
  const std::vector<Row> rows = {
      {"leading zero in version",
       {{"--version", "01.2.3"}},
       "version must be three dot-separated numbers of 1 to 6 digits without leading zeros"},
      {"build 0", {{"--build", "0"}}, "build must be an integer from 1 to 999999999"},
      {"build 1000000000", {{"--build", "1000000000"}}, "build must be an integer from 1 to 999999999"},
      {"size 0",
       {{"--image", ""}, {"--size", "0"}, {"--sha256", std::string(64, 'a')}},
       "size must be an integer from 1 to 2147483648"},
      {"size over 2 GiB",
       {{"--image", ""}, {"--size", "2147483649"}, {"--sha256", std::string(64, 'a')}},
       "size must be an integer from 1 to 2147483648"},
      {"upper-case digest",
       {{"--image", ""}, {"--size", "1"}, {"--sha256", std::string(64, 'A')}},
       "sha256 must be 64 lower-case hexadecimal digits"},
      {"url with a port", {{"--url", "https://" + host + ":443/downloads/Kavex-1.2.3.dmg"}}, urlProblem},
      {"url on another host", {{"--url", "https://downloads.example.test/downloads/Kavex-1.2.3.dmg"}}, urlProblem},
      {"scheme in capitals", {{"--url", "HTTPS://" + host + "/downloads/Kavex-1.2.3.dmg"}}, urlProblem},
      {"notes of 8001 UTF-16 units",
       {{"--notes", std::string(7'999, 'a') + "😀"}},
       "notes may hold at most 8000 UTF-16 code units"},
      {"published too far ahead",
       {{"--published-at", std::to_string(now + 3600)}, {"--expires-at", std::to_string(now + 7200)}},
       "publishedAt lies more than 300 seconds in the future"},
      {"already expired",
       {{"--published-at", std::to_string(now - 7200)}, {"--expires-at", std::to_string(now - 3600)}},
       "expiresAt has passed"},
      {"expires before published",
       {{"--published-at", std::to_string(now + 200)}, {"--expires-at", std::to_string(now + 100)}},
       "publishedAt must be earlier than expiresAt"},
      {"valid for more than 366 days",
       {{"--published-at", std::to_string(now)}, {"--expires-at", std::to_string(now + 31'622'401)}},
       "expiresAt may be at most 366 days (31622400 seconds) after publishedAt"},
      {"missing image",
       {{"--image", (folder / "Kavex-9.9.9.dmg").string()}},
       "cannot open the image " + (folder / "Kavex-9.9.9.dmg").string() + ": No such file or directory"},
      {"key that is not a key",
       {{"--key", image.string()}},
       image.string() + " is not an Ed25519 private key in unencrypted PKCS#8 PEM"},
  };
  const auto before = testing_support::entries(folder.path());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = release(manifestCommand(row.changes));
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, "kavex-release: " + row.problem + "\n");
    EXPECT_EQ(testing_support::entries(folder.path()), before);
  }
}

TEST_F(ReleaseTool, AManifestTooLongForTheInstallerIsRefused) {
  // Each control character is written as six bytes, and the image name has no limit.
  const auto result = release(manifestCommand(
      {{"--notes", std::string(8'000, '\x01')}, {"--url", imageAddress("Kavex-" + std::string(2'000, 'x') + ".dmg")}}));
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_TRUE(result.standardError.starts_with("kavex-release: the manifest would be ")) << result.standardError;
  EXPECT_TRUE(result.standardError.ends_with(" bytes, more than the 65536 that the installer reads\n"))
      << result.standardError;
  EXPECT_FALSE(fs::exists(output));
}

TEST_F(ReleaseTool, ARefusedManifestLeavesTheOlderOneAlone) {
  ASSERT_EQ(release(manifestCommand({})).exitStatus, 0);
  const std::string older = readFile(output);
  EXPECT_EQ(release(manifestCommand({{"--build", "0"}})).exitStatus, 1);
  EXPECT_EQ(readFile(output), older);
  ASSERT_EQ(release(manifestCommand({{"--build", "43"}})).exitStatus, 0);
  EXPECT_EQ(InstallerCore::verifyManifest(testing_support::toBytes(readFile(output)), spki).build, 43);
}

TEST_F(ReleaseTool, UsageErrorsExitTwoNamingTheOption) {
  struct Row {
    std::string name;
    std::vector<std::string> command;
    std::string firstLine;
  };
  const std::vector<Row> rows = {
      {"letters in a number", manifestCommand({{"--build", "4x2"}}),
       "--build takes a plain decimal number of at most 18 digits, not \"4x2\""},
      {"signed number", manifestCommand({{"--build", "+42"}}),
       "--build takes a plain decimal number of at most 18 digits, not \"+42\""},
      {"negative time", manifestCommand({{"--expires-at", "-1"}}),
       "--expires-at takes seconds since 1970 or a UTC date such as 2027-01-31 or 2027-01-31T12:00Z, not \"-1\""},
      {"a date that does not exist", manifestCommand({{"--expires-at", "2027-02-30"}}),
       "--expires-at takes seconds since 1970 or a UTC date such as 2027-01-31 or 2027-01-31T12:00Z, not "
       "\"2027-02-30\""},
      {"a time without its zone", manifestCommand({{"--expires-at", "2027-01-31T12:00"}}),
       "--expires-at takes seconds since 1970 or a UTC date such as 2027-01-31 or 2027-01-31T12:00Z, not "
       "\"2027-01-31T12:00\""},
      {"a lifetime without its unit", manifestCommand({{"--expires-in", "30"}}),
       "--expires-in takes whole days or hours such as 30d or 12h, not \"30\""},
      {"both ends of a lifetime", manifestCommand({{"--expires-in", "30d"}, {"--expires-at", "2027-01-31"}}),
       "give --expires-at or --expires-in, not both"},
      {"number with a space", manifestCommand({{"--image", ""}, {"--size", " 5"}, {"--sha256", std::string(64, 'a')}}),
       "--size takes a plain decimal number of at most 18 digits, not \" 5\""},
      {"number too long", manifestCommand({{"--published-at", "1234567890123456789"}}),
       "--published-at takes a plain decimal number of at most 18 digits, not \"1234567890123456789\""},
      {"image and size", manifestCommand({{"--size", "5"}}),
       "--image computes the size and SHA-256: give it without --size and --sha256"},
      {"size without digest", manifestCommand({{"--image", ""}, {"--size", "5"}}),
       "give either --image FILE or both --size N and --sha256 HEX"},
      {"no output", manifestCommand({{"--output", ""}}), "--output is missing"},
      {"no version", manifestCommand({{"--version", ""}}), "--version is missing"},
      {"notes that are not UTF-8", manifestCommand({{"--notes", "caf\xe9"}}), "--notes is not UTF-8 text"},
      {"unknown option", manifestCommand({{"--channel", "beta"}}), "unknown option --channel for manifest"},
      {"option twice", {"public-key", "--key", "a.pem", "--key", "b.pem"}, "--key is given twice"},
      {"option without value", {"public-key", "--key"}, "--key needs a value"},
      {"seal without bundle", {"seal", "--key", "a.pem"}, "expected exactly one BUNDLE"},
      {"unknown command", {"sign"}, "unknown command \"sign\""},
      {"no command", {}, "no command given"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = release(row.command);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_TRUE(result.standardError.starts_with("kavex-release: " + row.firstLine + "\nusage: kavex-release "))
        << result.standardError;
    EXPECT_FALSE(fs::exists(output));
  }
}

}  // namespace

}  // namespace Kavex
