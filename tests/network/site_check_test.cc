// kavex-release check-site, run as a process against the local nginx update host:
// the site a publisher has just laid out passes, and each way a live site goes wrong
// fails with its own line. Each run must leave its temporary directory empty and
// nothing mounted.
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavex/build_settings.h"
#include "network/update_host.h"
#include "platform/folders.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace Kavex {

namespace {

namespace fs = std::filesystem;
using testing_support::ChildResult;
using testing_support::entries;
using testing_support::kRelease;
using testing_support::readFile;
using testing_support::runChild;
using testing_support::secondsNow;
using testing_support::sha256Hex;
using testing_support::TemporaryFolder;
using testing_support::writeFile;

// Seconds in a day. Validity times are built from it: the default expiry, now + 30 * kDay - 1800,
// lies 2,590,200 seconds ahead, which the good site's report shows as "in 29 days 23 hours".
constexpr std::int64_t kDay = 86'400;
// The demo manifest key from the source tree, passed as --key to publish and manifest. The
// expected reports say that manifests it signs hold "under the build's manifest key".
const fs::path kManifestKey = fs::path(KAVEX_SOURCE_DIR) / "demo/keys/manifest-demo-only.pem";
// Every expected address derives from the build's host, so the expected lines follow whatever host
// the build names.
const std::string kHost(BuildSettings::updateHost);
// The live manifest address. kManifestPath is the same path relative to a site folder's root, with
// no leading slash. It can therefore be joined to a folder, appended to kStaging, and matched in
// the access log after "/" or "/staging/".
const std::string kFeed = "https://" + kHost + "/updates/stable-macos-arm64.json";
const std::string kManifestPath = "updates/stable-macos-arm64.json";

std::string imageAddress(const std::string& version) {
  return "https://" + kHost + "/downloads/Kavex-" + version + ".dmg";
}

// UTC in ISO 8601, as the report writes times.
std::string utc(std::int64_t seconds) {
  // gmtime_r fills a caller's struct instead of shared storage. The 32-byte buffer holds the 20
  // characters of "1970-01-01T00:00:00Z", which 0 gives, plus its terminator.
  const time_t point = static_cast<time_t>(seconds);
  struct tm parts {};
  gmtime_r(&point, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// Splits on newlines with getline. A final newline adds no empty line, and empty text gives no
// lines at all; the request count in site mode relies on that.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The status word of each line ("ok", "warn", "FAIL", "skip"), space-separated.
std::string shapeOf(const std::vector<std::string>& lines) {
  // Each word is the text before a line's first space, so "ok   manifest: …" gives "ok". A line
  // with no space is taken whole, because find returns npos and substr then runs to the end.
  std::string shape;
  for (const auto& line : lines) {
    if (!shape.empty()) shape += ' ';
    shape += line.substr(0, line.find(' '));
  }
  return shape;
}

// Where check-site looks: the build's host, a folder laid out by publish (--site), or
// a staging host serving that folder below a path of its own (--base-url).
enum class Mode { live, site, staging };

std::string nameOf(Mode mode) {
  // Names the mode only for SCOPED_TRACE. The switch has no default, so the return after it covers
  // a value outside the three enumerators.
  switch (mode) {
    case Mode::live:
      return "the live host";
    case Mode::site:
      return "the site folder";
    case Mode::staging:
      return "a staging host";
  }
  return "";
}

// The --base-url for staging mode, ending in a slash. check() links the site folder as "staging"
// inside a served folder, so this address reaches the site's own files.
const std::string kStaging = "https://" + kHost + "/staging/";

// A shape without the lines that only a host's headers give (freshness and clock after
// the manifest, caching after the image), as --site reports it, with those lines
// added for a host: checked after a line that passed, else skipped.
std::string shapeFor(Mode mode, const std::string& shape, bool previous) {
  // A site folder's report has none of the host lines, so the row's shape stands as given.
  if (mode == Mode::site) return shape;
  std::vector<std::string> words;
  std::istringstream stream(shape);
  for (std::string word; stream >> word;) words.push_back(word);
  // A host line is "ok" when the line it follows passed or only warned, else "skip". at() throws
  // on a shape too short rather than reading past its end.
  const auto then = [&](std::size_t at) { return words.at(at) == "ok" || words.at(at) == "warn" ? "ok" : "skip"; };
  // The site order is manifest, signature, fields, validity, then previous (only under
  // --previous), then image. The image word therefore sits at index 4 or 5.
  const std::size_t image = previous ? 5 : 4;
  // Caching goes in first, right after the image, while the image index is still correct;
  // inserting freshness and clock first would shift the image by two. For example, "ok ok ok ok
  // FAIL skip skip skip skip skip" (a missing image, no previous) gets "skip" at index 5. Adding
  // "ok ok" after the manifest then gives "ok ok ok ok ok ok FAIL" followed by six skips, 13 words
  // in all.
  words.insert(words.begin() + static_cast<std::ptrdiff_t>(image) + 1, then(image));
  // Freshness and clock both follow the manifest line, each "ok" or "skip" according to the
  // manifest's word.
  words.insert(words.begin() + 1, {then(0), then(0)});
  std::string joined;
  for (const auto& word : words) joined += (joined.empty() ? "" : " ") + word;
  return joined;
}

// Runs check-site as a child process and compares its report line by line, using bundles from the
// base suite's release(). Each child gets scratch as TMPDIR, so expectNothingLeft sees any working
// folder a run leaves behind.
class SiteCheck : public testing_support::TestReleasesSuite {
 protected:
  void SetUp() override {
    TestReleasesSuite::SetUp();
    // After a fatal failure in the base SetUp, googletest skips the test body, so scratch is not
    // made.
    if (HasFatalFailure()) return;
    fs::create_directory(scratch);
  }

  // `version` published into a site folder of its own, valid from a minute ago for half an
  // hour less than 30 days unless `options` say otherwise: the times a report shows are
  // then the same whether the check starts this second or a few minutes later.
  fs::path publish(const std::string& name, const std::string& version, std::vector<std::string> options = {}) {
    // Each site gets a folder of its own, named by `name`, which callers keep distinct.
    const fs::path site = folder / name;
    const std::int64_t now = secondsNow();
    // Options from a caller replace both defaults. A row that passes only --expires-at leaves the
    // publication time to publish itself.
    if (options.empty()) {
      options = {"--published-at", std::to_string(now - 60), "--expires-at", std::to_string(now + 30 * kDay - 1800)};
    }
    std::vector<std::string> command{
        kRelease.string(),     "publish",  "--app",      release(version).string(), "--key",
        kManifestKey.string(), "--output", site.string()};
    command.insert(command.end(), options.begin(), options.end());
    const auto published = runChild(command);
    // A failed publish throws with the tool's own error text. The test then fails at this point
    // rather than at a mismatch later.
    if (published.exitStatus != 0) throw std::runtime_error("publish: " + published.standardError);
    return site;
  }

  // A site of 2.1.0 whose manifest is the envelope `wrap` makes of its payload and
  // signature texts.
  fs::path rewrapped(const std::string& name,
                     const std::function<std::string(const std::string&, const std::string&)>& wrap) {
    const fs::path site = publish(name, "2.1.0");
    // Only the original envelope is parsed. wrap's result is written as raw text, so envelopes a
    // JSON writer would not produce, such as one naming a member twice, reach the check unchanged.
    const nlohmann::json envelope = nlohmann::json::parse(readFile(site / kManifestPath));
    writeFile(site / kManifestPath,
              wrap(envelope.at("payload").get<std::string>(), envelope.at("signature").get<std::string>()));
    return site;
  }

  // The manifest at `file` signed anew with `key` after `change` has had its payload: how a
  // manifest the publisher's tool would refuse to write (expired, not yet valid) is made.
  static void resign(const fs::path& file, const std::function<void(nlohmann::json&)>& change,
                     const testing_support::KeyPair& key = testing_support::demoManifestKey()) {
    // The payload is decoded from the manifest, changed, and signed again whole. With the default
    // demo key the signature still holds, so only the changed fields can fail. With
    // generateKeyPair() it no longer verifies under the build's manifest key, as the rows that use
    // it expect.
    nlohmann::json payload = testing_support::payloadOf(readFile(file));
    change(payload);
    writeFile(file, testing_support::signedManifest(key, payload.dump()));
  }
  // The manifest of `site` signed anew for whatever image lies under the name of 2.1.0.
  static void signImageAs210(const fs::path& site) {
    // The tool's manifest command hashes whatever image now lies under the 2.1.0 name and signs
    // version 2.1.0, build 210 and the production address. Size and digest then agree, so a
    // swapped image passes the digest check and only its content can fail: mount, application,
    // identity or seal.
    const auto made =
        runChild({kRelease.string(), "manifest", "--key", kManifestKey.string(), "--version", "2.1.0", "--build", "210",
                  "--url", imageAddress("2.1.0"), "--image", (site / "downloads/Kavex-2.1.0.dmg").string(), "--output",
                  (site / kManifestPath).string()});
    if (made.exitStatus != 0) throw std::runtime_error("manifest: " + made.standardError);
  }
  // Captures both times by value, so the function stays usable after the caller's values are gone.
  // It sets publishedAt and expiresAt and nothing else in the payload.
  static std::function<void(nlohmann::json&)> times(std::int64_t publishedAt, std::int64_t expiresAt) {
    return [=](nlohmann::json& payload) {
      payload["publishedAt"] = publishedAt;
      payload["expiresAt"] = expiresAt;
    };
  }

  // Runs one check of `site` in `mode`, with PATH and TMPDIR given for the child. The tool's
  // temporary folders therefore land in scratch, where expectNothingLeft looks.
  ChildResult check(const fs::path& site, const std::vector<std::string>& options = {}, Mode mode = Mode::live) {
    std::vector<std::string> command{kRelease.string(), "check-site"};
    command.insert(command.end(), options.begin(), options.end());
    // serve() is called for every live check, so the host serves this site from its root; the
    // access log's "GET /updates/…" lines show this.
    if (mode == Mode::live) testing_support::serve(site);
    if (mode == Mode::site) command.insert(command.end(), {"--site", site.string()});
    if (mode == Mode::staging) {
      // Each staging run gets a new numbered stage folder. create_directory_symlink throws when
      // the link already exists, and the same site is checked more than once.
      const fs::path stage = folder / ("stage-" + std::to_string(++stages_));
      fs::create_directory(stage);
      fs::create_directory_symlink(site, stage / "staging");
      testing_support::serve(stage);
      // The site is served under /staging/. The image line therefore reads the staging address,
      // with the production one in parentheses.
      command.insert(command.end(), {"--base-url", kStaging});
    }
    return runChild(command, {}, {"PATH=/usr/bin:/bin", "TMPDIR=" + scratch.string()});
  }

  // Nothing of a run may stay: no working folder, no mounted image.
  void expectNothingLeft() {
    // An empty scratch means no working folder survived the run. imageMountsBelow counts mounts
    // under the test's folder, which must be zero after every run, whether it passed or failed.
    EXPECT_EQ(entries(scratch), std::vector<std::string>{});
    EXPECT_EQ(testing_support::imageMountsBelow(folder.path()), 0u);
  }

  // Holds the sites, previous manifests, stage folders and scratch. stages_ numbers the stage
  // folders that check() makes.
  TemporaryFolder folder;
  const fs::path scratch = folder / "tmp";
  int stages_ = 0;
};

TEST_F(SiteCheck, AGoodSitePassesEveryCheckAndIsOnlyRead) {
  // The 2.0.0 site is published only for its manifest, copied outside any served folder to act as
  // --previous. The previous line then compares 2.1.0 (210) with 2.0.0 (200).
  const fs::path before = publish("before", "2.0.0");
  const fs::path site = publish("site", "2.1.0");
  const fs::path previous = folder / "previous.json";
  fs::copy_file(before / kManifestPath, previous);
  // The signed times are read back from the manifest because publish chose them from its own
  // clock; the validity line shows them through utc().
  const nlohmann::json payload = testing_support::payloadOf(readFile(site / kManifestPath));
  const std::string image = readFile(site / "downloads/Kavex-2.1.0.dmg");
  const std::string manifest = readFile(site / kManifestPath);
  const std::string size = std::to_string(image.size());
  for (const Mode mode : {Mode::live, Mode::site, Mode::staging}) {
    SCOPED_TRACE(nameOf(mode));
    // The access log is read before the run, so its tail past this length is exactly what the run
    // requested.
    const std::string log = testing_support::accessLog();
    const auto result = check(site, {"--previous", previous.string()}, mode);
    EXPECT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
    EXPECT_EQ(result.standardError, "");
    std::vector<std::string> expected;
    switch (mode) {
      case Mode::live:
        expected.push_back("ok   manifest: " + kFeed + ": status 200, " + std::to_string(manifest.size()) + " bytes");
        break;
      case Mode::site:
        expected.push_back("ok   manifest: " + (site / kManifestPath).string() + ": " +
                           std::to_string(manifest.size()) + " bytes");
        break;
      case Mode::staging:
        expected.push_back("ok   manifest: " + kStaging + kManifestPath + ": status 200, " +
                           std::to_string(manifest.size()) + " bytes");
        break;
    }
    // Freshness and clock come from the host's response headers. The site folder has neither line;
    // a host has both, right after the manifest line.
    if (mode != Mode::site) {
      expected.push_back(
          "ok   freshness: caches keep the manifest for at most 1 minute (Cache-Control \"public, max-age=60\")");
      expected.push_back("ok   clock: the host's clock and this machine's agree within 1 minute");
    }
    // The expiry was 30 days less half an hour after publish read the clock. The check runs a
    // little later and still reports "in 29 days 23 hours".
    expected.insert(expected.end(),
                    {"ok   signature: holds under the build's manifest key",
                     "ok   fields: Kavex 2.1.0 (210), image " + imageAddress("2.1.0") + " on the build's host, " +
                         size + " bytes, SHA-256 " + sha256Hex(image),
                     "ok   validity: published " + utc(payload.at("publishedAt")) + ", expires " +
                         utc(payload.at("expiresAt")) + ", in 29 days 23 hours",
                     "ok   previous: 2.1.0 (210) is newer than 2.0.0 (200) of \"" + previous.string() + "\""});
    switch (mode) {
      case Mode::live:
        expected.push_back("ok   image: " + imageAddress("2.1.0") + ": status 200, " + size + " bytes");
        break;
      case Mode::site:
        expected.push_back("ok   image: " + (site / "downloads/Kavex-2.1.0.dmg").string() + ": " + size + " bytes");
        break;
      case Mode::staging:
        expected.push_back("ok   image: " + kStaging + "downloads/Kavex-2.1.0.dmg (in production " +
                           imageAddress("2.1.0") + "): status 200, " + size + " bytes");
        break;
    }
    // Caching likewise needs the image's headers, so it follows the image line on a host only.
    if (mode != Mode::site) expected.push_back("ok   caching: caches may keep the image for 365 days");
    // The application line's byte count is the sum of the regular files in the 2.1.0 bundle that
    // the suite provides.
    expected.insert(expected.end(), {"ok   digest: size and SHA-256 are the signed ones",
                                     "ok   mount: hdiutil mounted the image read-only",
                                     "ok   application: Kavex.app at the image's root, " +
                                         std::to_string(*Platform::regularFileBytes(release("2.1.0"))) +
                                         " bytes in its files, every item readable by users",
                                     "ok   identity: local.veilstride.mac 2.1.0 (210), as the manifest signs",
                                     "ok   seal: codesign finds it intact under the build's code-signing key"});
    EXPECT_EQ(linesOf(result.standardOutput), expected);
    expectNothingLeft();

    // Two GETs from a host, each answered 200: the manifest, then the image; none
    // from the site folder.
    const auto requests = linesOf(testing_support::accessLog().substr(log.size()));
    // Requests under staging carry the stage's prefix. The site folder makes no requests, so its
    // pass ends after the count.
    const std::string prefix = mode == Mode::staging ? "/staging/" : "/";
    ASSERT_EQ(requests.size(), mode == Mode::site ? 0u : 2u) << testing_support::accessLog().substr(log.size());
    if (mode == Mode::site) continue;
    // Each request must be a GET of the exact path over HTTP/1.1, answered 200, with the manifest
    // first and the image second.
    EXPECT_NE(requests[0].find("\"GET " + prefix + kManifestPath + " HTTP/1.1\" 200 "), std::string::npos)
        << requests[0];
    EXPECT_NE(requests[1].find("\"GET " + prefix + "downloads/Kavex-2.1.0.dmg HTTP/1.1\" 200 "), std::string::npos)
        << requests[1];
  }
}

// Each broken site fails on its own line (or warns and passes), with the checks it
// leaves nothing to check skipped.
TEST_F(SiteCheck, EachBrokenSiteFailsWithItsOwnLine) {
  // One clock reading serves all rows. Every row's times and every expected time text are computed
  // from it, so a site and its expected line agree even when the rows run minutes apart.
  const std::int64_t now = secondsNow();
  // The 2.0.0 site supplies the older image and one row's previous manifest. The newer site
  // supplies only its image, whose digest the 2.1.0 manifests sign.
  const fs::path older = publish("older", "2.0.0");
  const std::string olderImage = readFile(older / "downloads/Kavex-2.0.0.dmg");
  const std::string newerImage = readFile(publish("newer", "2.1.0") / "downloads/Kavex-2.1.0.dmg");
  // Images of one size, so that only the digest tells them apart.
  ASSERT_EQ(olderImage.size(), newerImage.size());
  const std::string checked = "; checked ";
  // The six checks of a downloaded image, in site order: image, digest, mount, application,
  // identity and seal.
  const std::string allImageChecksPass = "ok ok ok ok ok ok";

  struct Row {
    // Each row builds its site once. The lambdas capture by reference, so they read now, older and
    // olderImage when the loop calls them.
    std::string name;
    std::function<fs::path()> site;
    std::vector<std::string> options;
    int exitStatus;
    std::string shape;  // as --site reports it: without the lines that a host's headers give
    std::string line;   // the line of the row's check; "…" at its end: only its start is known
    // Where the site folder or a staging host reads otherwise (SITE: the site folder).
    std::string siteLine = {};
    std::string stagingLine = {};
  };
  const std::vector<Row> rows = {
      {"expired",
       [&] {
         const fs::path site = publish("expired", "2.1.0");
         // Published 40 days ago and expired 2 days ago gives "2 days ago". The text after ";
         // checked " holds the check's own time, so the line ends in "…" and only its start is
         // compared.
         resign(site / kManifestPath, times(now - 40 * kDay, now - 2 * kDay));
         return site;
       },
       {},
       1,
       "ok ok ok FAIL " + allImageChecksPass,
       "FAIL validity: expiresAt has passed: expired " + utc(now - 2 * kDay) + ", 2 days ago; published " +
           utc(now - 40 * kDay) + checked + "…"},
      {"expiring soon",
       [&] {
         // Two days and half an hour ahead reads "in 2 days", inside the default 7-day window. The
         // check warns and exits 0.
         return publish("soon", "2.1.0", {"--expires-at", std::to_string(now + 2 * kDay + 1800)});
       },
       {},
       0,
       "ok ok ok warn " + allImageChecksPass,
       "warn validity: expires " + utc(now + 2 * kDay + 1800) +
           ", in 2 days: within the 7 days of --warn-within; sign a new manifest before then"},
      {"expiring within a window of one's own",
       [&] {
         // Twenty days less half an hour reads "in 19 days 23 hours". That is outside a 7-day
         // window but inside the 21 days given by --warn-within.
         return publish("window", "2.1.0", {"--expires-at", std::to_string(now + 20 * kDay - 1800)});
       },
       {"--warn-within", "21"},
       0,
       "ok ok ok warn " + allImageChecksPass,
       "warn validity: expires " + utc(now + 20 * kDay - 1800) +
           ", in 19 days 23 hours: within the 21 days of "
           "--warn-within; sign a new manifest before then"},
      {"not yet valid",
       [&] {
         const fs::path site = publish("early", "2.1.0");
         // publishedAt lies 2 days less half an hour ahead ("in 1 day 23 hours"), far past the 300
         // seconds allowed. Validity fails while the image checks all still pass.
         resign(site / kManifestPath, times(now + 2 * kDay - 1800, now + 30 * kDay));
         return site;
       },
       {},
       1,
       "ok ok ok FAIL " + allImageChecksPass,
       "FAIL validity: publishedAt lies more than 300 seconds in the future: published " + utc(now + 2 * kDay - 1800) +
           ", in 1 day 23 hours; expires " + utc(now + 30 * kDay) + checked + "…"},
      {"the image of another release under the signed name",
       [&] {
         const fs::path site = publish("swapped", "2.1.0");
         // The 2.0.0 image sits under the 2.1.0 name. Fetching and size pass, the digest fails,
         // and the four checks after it are skipped.
         writeFile(site / "downloads/Kavex-2.1.0.dmg", olderImage);
         return site;
       },
       {},
       1,
       "ok ok ok ok ok FAIL skip skip skip skip",
       "FAIL digest: the image's SHA-256 is " + sha256Hex(olderImage) + ", the manifest signs " +
           sha256Hex(newerImage) + ": Контрольная сумма установщика не совпала. Установка отменена."},
      {"a missing image",
       [&] {
         const fs::path site = publish("missing", "2.1.0");
         // Without the image, the manifest checks pass and the image line fails. Each mode words
         // the failure its own way, with SITE standing for the site folder's path.
         fs::remove(site / "downloads/Kavex-2.1.0.dmg");
         return site;
       },
       {},
       1,
       "ok ok ok ok FAIL skip skip skip skip skip",
       "FAIL image: " + imageAddress("2.1.0") +
           ": status 404, where the installer takes only 200: Сервер загрузки недоступен. Попробуйте позже.",
       "FAIL image: cannot open SITE/downloads/Kavex-2.1.0.dmg: No such file or directory",
       "FAIL image: " + kStaging +
           "downloads/Kavex-2.1.0.dmg: status 404, where the installer takes only 200: Сервер загрузки недоступен. "
           "Попробуйте позже."},
      {"a rollback against the previous release, whose own expiry does not matter",
       [&] {
         const fs::path previous = folder / "rollback-previous.json";
         // The previous manifest is 2.1.0, re-signed to have expired 200 days ago. The rollback is
         // still refused, so the previous manifest's expiry does not decide the outcome.
         fs::copy_file(publish("rollback-before", "2.1.0") / kManifestPath, previous);
         resign(previous, times(now - 300 * kDay, now - 200 * kDay));
         return publish("rollback", "2.0.0");
       },
       {"--previous", (folder / "rollback-previous.json").string()},
       1,
       "ok ok ok ok FAIL " + allImageChecksPass,
       "FAIL previous: 2.0.0 (200) is not newer than 2.1.0 (210) of \"" + (folder / "rollback-previous.json").string() +
           "\" (version first, then build): installers that have it would refuse it"},
      {"a previous manifest under another key",
       [&] {
         const fs::path previous = folder / "foreign-previous.json";
         fs::copy_file(older / kManifestPath, previous);
         // The previous manifest keeps its 2.0.0 payload but is signed with a generated key. It
         // fails as a previous manifest although the site itself is good.
         resign(
             previous, [](nlohmann::json&) {}, testing_support::generateKeyPair());
         return publish("foreign", "2.1.0");
       },
       {"--previous", (folder / "foreign-previous.json").string()},
       1,
       "ok ok ok ok FAIL " + allImageChecksPass,
       "FAIL previous: \"" + (folder / "foreign-previous.json").string() +
           "\" is not a manifest that the build accepts: the signature does not verify under the build's manifest "
           "key: signed with another key, or changed after signing"},
      {"a manifest signed with another key",
       [&] {
         const fs::path site = publish("foreign-signed", "2.1.0");
         // The site's own manifest is signed with another key, so every check after the signature
         // line is skipped.
         resign(
             site / kManifestPath, [](nlohmann::json&) {}, testing_support::generateKeyPair());
         return site;
       },
       {},
       1,
       "ok FAIL skip skip skip skip skip skip skip skip",
       "FAIL signature: the signature does not verify under the build's manifest key: signed with another key, or "
       "changed after signing"},
      // The envelope's own faults, each in the words that the seal's check uses too.
      {"an envelope that names a member twice",
       [&] { return rewrapped("twice", [](const std::string& payload, const std::string& signature) {
         // Names the "payload" member twice, in a text no JSON writer would produce.
         return "{\"payload\":\"" + payload + "\",\"payload\":\"" + payload + "\",\"signature\":\"" + signature +
                "\"}";
       }); },
       {},
       1,
       "ok FAIL skip skip skip skip skip skip skip skip",
       "FAIL signature: the envelope names a member twice"},
      {"an envelope with a member more",
       [&] { return rewrapped("more", [](const std::string& payload, const std::string& signature) {
         // Adds a third member, "key", beside the two the envelope may hold.
         return "{\"payload\":\"" + payload + "\",\"signature\":\"" + signature + "\",\"key\":\"mine\"}";
       }); },
       {},
       1,
       "ok FAIL skip skip skip skip skip skip skip skip",
       "FAIL signature: the envelope is not an object of exactly the text members \"payload\" and \"signature\""},
      {"a padded payload",
       [&] { return rewrapped("padded", [](const std::string& payload, const std::string& signature) {
         // Appends "=" to the payload: padding, which canonical unpadded Base64URL does not allow.
         return "{\"payload\":\"" + payload + "=\",\"signature\":\"" + signature + "\"}";
       }); },
       {},
       1,
       "ok FAIL skip skip skip skip skip skip skip skip",
       "FAIL signature: the payload is not canonical unpadded Base64URL"},
      {"a signature of 63 bytes",
       [&] { return rewrapped("short", [](const std::string& payload, const std::string& signature) {
         // 84 Base64URL characters carry 84 × 6 / 8 = 63 bytes, one short of the required 64,
         // which would take 86 characters.
         return "{\"payload\":\"" + payload + "\",\"signature\":\"" + signature.substr(0, 84) + "\"}";
       }); },
       {},
       1,
       "ok FAIL skip skip skip skip skip skip skip skip",
       "FAIL signature: the signature is not 64 bytes in canonical unpadded Base64URL"},
      {"an image address on another host",
       [&] {
         const fs::path site = publish("mirror", "2.1.0");
         // Moves the image address to another host and signs it with the demo key. The signature
         // holds, and the fields check fails on the URL.
         resign(site / kManifestPath,
                [](nlohmann::json& payload) { payload["url"] = "https://mirror.example/downloads/Kavex-2.1.0.dmg"; });
         return site;
       },
       {},
       1,
       "ok ok FAIL skip skip skip skip skip skip skip",
       "FAIL fields: url must be https://" + kHost +
           "/downloads/Kavex-NAME.dmg (NAME of A-Z a-z 0-9 . _ -), with no port, user, query or fragment"},
      {"a redirect at the manifest address",
       [&] {
         // nginx answers a folder's name without its slash with a redirect.
         const fs::path site = publish("redirect", "2.1.0");
         // The host's 301 names its port, kHostPort, and the staging prefix where there is one.
         // Reading the same path from the site folder gives "Is a directory".
         fs::remove(site / kManifestPath);
         fs::create_directory(site / kManifestPath);
         return site;
       },
       {},
       1,
       "FAIL skip skip skip skip skip skip skip skip skip",
       "FAIL manifest: " + kFeed + ": status 301, a redirect to \"https://" + kHost + ":" +
           std::to_string(testing_support::kHostPort) + "/" + kManifestPath +
           "/\", which the installer never follows: Сервер загрузки недоступен. Попробуйте позже.",
       "FAIL manifest: cannot read SITE/" + kManifestPath + ": Is a directory",
       "FAIL manifest: " + kStaging + kManifestPath + ": status 301, a redirect to \"https://" + kHost + ":" +
           std::to_string(testing_support::kHostPort) + "/staging/" + kManifestPath +
           "/\", which the installer never follows: Сервер загрузки недоступен. Попробуйте позже."},
      {"a site served below a path of the host",
       [&] {
         const fs::path wrapper = folder / "prefixed";
         fs::create_directory(wrapper);
         // The published site moves to wrapper/kavex and the wrapper is served, so the manifest
         // lies at /kavex/updates/… and the feed address gets 404. Under staging the same 404 gets
         // the general wording.
         fs::rename(publish("prefixed-site", "2.1.0"), wrapper / "kavex");
         return wrapper;
       },
       {},
       1,
       "FAIL skip skip skip skip skip skip skip skip skip",
       "FAIL manifest: " + kFeed +
           ": status 404, nothing there: serve the site folder at the host's root (the installer's address is fixed "
           "when it is built, so a path prefix cannot serve)",
       "FAIL manifest: cannot read SITE/" + kManifestPath + ": No such file or directory",
       "FAIL manifest: " + kStaging + kManifestPath +
           ": status 404, where the installer takes only 200: Сервер загрузки недоступен. Попробуйте позже."},
      {"an image that holds another release than the manifest signs",
       [&] {
         const fs::path site = publish("identity", "2.1.0");
         // The older image is signed as 2.1.0, so digest, mount and application pass and identity
         // fails; the shape shows the seal line after it still passing.
         writeFile(site / "downloads/Kavex-2.1.0.dmg", olderImage);
         signImageAs210(site);
         return site;
       },
       {},
       1,
       "ok ok ok ok ok ok ok ok FAIL ok",
       "FAIL identity: Kavex.app is local.veilstride.mac 2.0.0 (200), the manifest signs local.veilstride.mac 2.1.0 "
       "(210): Приложение не соответствует подписанному обновлению."},
      {"a server's text: an identifier with control characters, longer than a line shows",
       [&] {
         const fs::path site = publish("hostile", "2.1.0");
         const fs::path hostile = folder / "hostile/Kavex.app";
         fs::create_directory(hostile.parent_path());
         // Builds a bundle whose identifier holds an escape, a newline, a forged report line and
         // 400 x's, written as a binary property list. The expected line shows the escape as
         // U+FFFD and the newline as a space. The checks at the loop's end keep every line
         // printable and bounded.
         const auto made = runChild({testing_support::kMakeTestApp.string(), "--output", hostile.string(), "--version",
                                     "2.1.0", "--build", "210", "--binary-plist", "--identifier",
                                     "\x1b[2J\nFAIL seal: forged " + std::string(400, 'x')});
         if (made.exitStatus != 0) throw std::runtime_error("make-test-app.sh: " + made.standardError);
         const fs::path image = site / "downloads/Kavex-2.1.0.dmg";
         fs::remove(image);
         // The tool's image command packs the hostile bundle into the site's image, and
         // signImageAs210 then signs it, so identity is the only check that fails.
         const auto packed =
             runChild({kRelease.string(), "image", "--app", hostile.string(), "--output", image.string()});
         if (packed.exitStatus != 0) throw std::runtime_error("image: " + packed.standardError);
         signImageAs210(site);
         return site;
       },
       {},
       1,
       "ok ok ok ok ok ok ok ok FAIL ok",
       "FAIL identity: Kavex.app is \uFFFD[2J FAIL seal: forged xxxx…"},
      {"a bundle changed after it was sealed",
       [&] {
         const fs::path site = publish("unsealed", "2.1.0");
         const fs::path changed = folder / "changed/Kavex.app";
         fs::create_directory(changed.parent_path());
         // cp -a copies the sealed bundle with its attributes, and PkgInfo is changed after
         // sealing. After re-signing, the digest passes and the seal alone fails on that file.
         if (runChild({"/bin/cp", "-a", release("2.1.0").string(), changed.string()}).exitStatus != 0) {
           throw std::runtime_error("cannot copy the bundle");
         }
         writeFile(changed / "Contents/PkgInfo", "APPLKVX!");
         const fs::path image = site / "downloads/Kavex-2.1.0.dmg";
         fs::remove(image);
         // -all-root gives every item in the image to root, so whether users can read an item
         // depends only on its bits for others.
         const auto packed = runChild({"/usr/bin/mksquashfs", changed.string(), image.string(), "-keep-as-directory",
                                       "-no-xattrs", "-all-root", "-quiet", "-no-progress"});
         if (packed.exitStatus != 0) throw std::runtime_error("mksquashfs: " + packed.standardError);
         signImageAs210(site);
         return site;
       },
       {},
       1,
       "ok ok ok ok ok ok ok ok ok FAIL",
       "FAIL seal: \"Contents/PkgInfo\" does not match its SHA-256 in the seal: Проверка или установка не "
       "завершилась (codesign)."},
      {"an item that users could not read, sealed so by a tool that did not look",
       [&] {
         const fs::path site = publish("unreadable", "2.1.0");
         const fs::path locked = folder / "locked/Kavex.app";
         fs::create_directory(locked.parent_path());
         if (runChild({"/bin/cp", "-a", release("2.1.0").string(), locked.string()}).exitStatus != 0) {
           throw std::runtime_error("cannot copy the bundle");
         }
         // PkgInfo gets mode 0600 and the bundle is sealed again with that mode, so the seal
         // holds. Root owns everything in the image, so users could not read the file; application
         // fails, and identity and seal are skipped.
         testing_support::resealWithModes(locked, {{"Contents/PkgInfo", 0600}});
         const fs::path image = site / "downloads/Kavex-2.1.0.dmg";
         fs::remove(image);
         const auto packed = runChild({"/usr/bin/mksquashfs", locked.string(), image.string(), "-keep-as-directory",
                                       "-no-xattrs", "-all-root", "-quiet", "-no-progress"});
         if (packed.exitStatus != 0) throw std::runtime_error("mksquashfs: " + packed.standardError);
         signImageAs210(site);
         return site;
       },
       {},
       1,
       "ok ok ok ok ok ok ok FAIL skip skip",
       "FAIL application: \"Contents/PkgInfo\" has mode 0600: users could not read it from the image, whose items "
       "belong to root; let others read it (chmod o+r)"},
      {"a refresh of the same release",
       [&] {
         const fs::path site = publish("refreshed", "2.1.0");
         fs::copy_file(site / kManifestPath, folder / "refreshed-previous.json");
         // The previous manifest has the same 2.1.0 (210) and image, re-signed with times already
         // past. That makes it a refresh, which passes; the line is compared only up to where the
         // live expiry begins.
         resign(folder / "refreshed-previous.json", times(now - 30 * kDay, now - kDay));
         return site;
       },
       {"--previous", (folder / "refreshed-previous.json").string()},
       0,
       "ok ok ok ok ok " + allImageChecksPass,
       "ok   previous: refresh of 2.1.0 (210) in \"" + (folder / "refreshed-previous.json").string() +
           "\"; the live manifest expires …"},
      {"another image under the same version and build",
       [&] {
         const fs::path site = publish("changed-image", "2.1.0");
         fs::copy_file(site / kManifestPath, folder / "changed-previous.json");
         // The previous manifest signs the same version and build with the older image's digest.
         // The live image therefore differs under an unchanged version and build, and the previous
         // check fails.
         resign(folder / "changed-previous.json",
                [&](nlohmann::json& payload) { payload["sha256"] = sha256Hex(olderImage); });
         return site;
       },
       {"--previous", (folder / "changed-previous.json").string()},
       1,
       "ok ok ok ok FAIL " + allImageChecksPass,
       "FAIL previous: the image of 2.1.0 (210) differs from the one that \"" +
           (folder / "changed-previous.json").string() + "\" signs (" + std::to_string(olderImage.size()) +
           " bytes, SHA-256 " + sha256Hex(olderImage) +
           "): an image never changes under a published version and build; give the new image a new version"},
  };
  for (const auto& row : rows) {
    // Each site is built once per row and checked in all three modes. The live and staging runs
    // each serve it anew.
    const fs::path site = row.site();
    for (const Mode mode : {Mode::live, Mode::site, Mode::staging}) {
      SCOPED_TRACE(row.name + ", " + nameOf(mode));
      const auto result = check(site, row.options, mode);
      EXPECT_EQ(result.exitStatus, row.exitStatus);
      EXPECT_EQ(result.standardError, "");
      const auto lines = linesOf(result.standardOutput);
      // Where the host lines go depends on whether the row passes --previous as its first option,
      // which every row with --previous does.
      EXPECT_EQ(shapeOf(lines), shapeFor(mode, row.shape, !row.options.empty() && row.options[0] == "--previous"))
          << result.standardOutput;
      std::string expectedLine = mode == Mode::site && !row.siteLine.empty()         ? row.siteLine
                                 : mode == Mode::staging && !row.stagingLine.empty() ? row.stagingLine
                                                                                     : row.line;
      // SITE in an expected line stands for this row's site folder path.
      if (const auto at = expectedLine.find("SITE"); at != std::string::npos)
        expectedLine.replace(at, 4, site.string());
      // Every status word is padded to five characters ("ok   ", "warn ", "FAIL "), so the check's
      // name runs from offset 5 to the first colon. For example, "FAIL digest: …" gives "digest".
      const std::string check = expectedLine.substr(5, expectedLine.find(':') - 5);
      std::string found;
      // The last line naming that check is kept. If none does, found stays empty and the
      // comparison below fails.
      for (const auto& line : lines) {
        if (line.substr(5, check.size() + 1) == check + ":") found = line;
      }
      if (expectedLine.ends_with("…")) {
        // "…" is three bytes in UTF-8, so its size is taken from a string rather than counted as
        // one.
        const std::string start = expectedLine.substr(0, expectedLine.size() - std::string("…").size());
        EXPECT_TRUE(found.starts_with(start)) << found << "\nexpected to start with\n" << start;
      } else {
        EXPECT_EQ(found, expectedLine);
      }
      // Whatever a server or an image says stays on its line, readable and bounded.
      for (const auto& line : lines) {
        // No byte below 0x20 and no DEL may appear, so text from a server or an image cannot split
        // a report line in two.
        EXPECT_EQ(std::count_if(line.begin(), line.end(),
                                [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }),
                  0)
            << line;
        // Counts characters as the bytes that start a UTF-8 sequence, that is, every byte except
        // continuation bytes of the form 10xxxxxx.
        const auto characters = std::count_if(line.begin(), line.end(),
                                              [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
        // The bound is the five-character status, the check's name, ": ", 300 characters of text
        // and one more. For identity that is 5 + 8 + 2 + 300 + 1 = 316.
        EXPECT_LE(characters, 5 + static_cast<std::ptrdiff_t>(check.size()) + 2 + 300 + 1) << line;
      }
      expectNothingLeft();
    }
  }
}

// A report that cannot be written in full is no pass: the run still ends as it would,
// its image detached and its folder removed, and exits 1, quietly when the reader left
// on purpose. A reader that leaves after the "mount" line must not end the run with
// the image still mounted.
TEST_F(SiteCheck, AReportThatCannotBeWrittenFailsAndLeavesNothing) {
  // Served at the host's root, because these runs give check-site no options and so read the live
  // host.
  const fs::path site = publish("unread", "2.1.0");
  testing_support::serve(site);
  struct Row {
    std::string name;
    std::string shell;  // how standard output goes; $0 is kavex-release
    std::string error;  // a reader that left on purpose needs no word
  };
  // With no options, the live report runs to ten lines by mount: manifest, freshness, clock,
  // signature, fields, validity, image, caching, digest, mount. head stops after the tenth.
  // PIPESTATUS[0] returns the tool's status, not head's. Writes to /dev/full fail with "No space
  // left on device".
  const std::vector<Row> rows = {
      {"a reader that leaves after the mount line",
       "env --default-signal=PIPE \"$0\" check-site | head -n 10 >/dev/null; exit \"${PIPESTATUS[0]}\"", ""},
      {"a full disk", "env --default-signal=PIPE \"$0\" check-site >/dev/full",
       "kavex-release: cannot write to standard output\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // bash -c takes the argument after the script as $0, so "$0" in the row's command is
    // kavex-release.
    const auto result = runChild({"/bin/bash", "-c", row.shell, kRelease.string()}, {},
                                 {"PATH=/usr/bin:/bin", "TMPDIR=" + scratch.string()});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, row.error);
    expectNothingLeft();
  }
}

// Stopped during its download by Ctrl-C, a closed terminal or kill, the check ends as
// the signal ends a program, and leaves no folder behind.
TEST_F(SiteCheck, AStoppedCheckEndsByItsSignalAndLeavesNothing) {
  // The host sends release 2.1.1 slowly: its download lasts seconds.
  fs::create_directory(folder / "slow");
  const fs::path app = folder / "slow/Kavex.app";
  // makeTestApp builds a separate 2.1.1 bundle, which is published to a site of its own and served
  // at the host's root.
  testing_support::makeTestApp(app, "2.1.1", "211");
  const fs::path site = folder / "slow-site";
  const auto published = runChild(
      {kRelease.string(), "publish", "--app", app.string(), "--key", kManifestKey.string(), "--output", site.string()});
  ASSERT_EQ(published.exitStatus, 0) << published.standardError;
  testing_support::serve(site);
  struct Row {
    std::string signal;
    int exitStatus;  // as the shell reports a program ended by the signal
  };
  // A shell reports a program ended by a signal as 128 plus the signal's number: INT 2 gives 130,
  // TERM 15 gives 143, HUP 1 gives 129, QUIT 3 gives 131, USR1 10 gives 138.
  const std::vector<Row> rows = {{"INT", 130}, {"TERM", 143}, {"HUP", 129}, {"QUIT", 131}, {"USR1", 138}};
  for (const auto& row : rows) {
    // The script waits up to 400 × 0.025 s (10 seconds) for manifest.json in a kavex-installer-*
    // folder under TMPDIR. It waits half a second more so the image download is under way, sends
    // the signal, and prints the status wait returns.
    SCOPED_TRACE(row.signal);
    // Started with the signal's default handling (a shell's background job ignores
    // SIGINT), stopped once the manifest is in and the image is coming.
    const auto result = runChild({"/bin/bash", "-c",
                                  "env --default-signal=\"$1\" \"$0\" check-site >/dev/null & pid=$!\n"
                                  "for _ in $(seq 400); do\n"
                                  "  compgen -G \"$TMPDIR/kavex-installer-*/manifest.json\" >/dev/null && break\n"
                                  "  sleep 0.025\n"
                                  "done\n"
                                  "sleep 0.5\n"
                                  "kill -s \"$1\" \"$pid\"\n"
                                  "wait \"$pid\"\n"
                                  "echo $?",
                                  kRelease.string(), row.signal},
                                 {}, {"PATH=/usr/bin:/bin", "TMPDIR=" + scratch.string()});
    // Standard output holds only that status, because the tool's own report went to /dev/null.
    EXPECT_EQ(result.standardOutput, std::to_string(row.exitStatus) + "\n") << result.standardError;
    expectNothingLeft();
  }
}

// What only a host's headers tell, against the scripted server at the host's place: a
// manifest that caches may keep for an hour, an image they may not keep, a host's
// clock five minutes apart. Each is a warning; the release itself passes.
TEST_F(SiteCheck, HeadersThatDelayOrMisleadAreWarnedAbout) {
  const fs::path site = publish("headers", "2.1.0");
  const std::int64_t now = secondsNow();
  // The Date header is set five minutes behind this machine's clock, so the clock line reports
  // this machine as 5 minutes ahead.
  const auto point = static_cast<time_t>(now - 300);
  struct tm parts {};
  gmtime_r(&point, &parts);
  char date[64];
  // The HTTP date form, as a Date header carries it.
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  // Two Cache-Control headers, as nginx's expires beside add_header sends them: the
  // second one, for shared caches, is the one that delays.
  const std::string manifest = readFile(site / kManifestPath);
  // Two exchanges, in order. The manifest goes out as a raw response so both Cache-Control headers
  // are sent as written. The image goes out from its file with no-cache.
  const nlohmann::json script = {
      {{"request", "GET /" + kManifestPath},
       {"respond",
        {{"raw", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(manifest.size()) +
                     "\r\nCache-Control: public, max-age=60\r\nCache-Control: s-maxage=3600\r\nDate: " + date +
                     "\r\n\r\n" + manifest}}}},
      {{"request", "GET /downloads/Kavex-2.1.0.dmg"},
       {"respond",
        {{"status", 200},
         {"headers", {{"Cache-Control", "no-cache"}}},
         {"body_file", (site / "downloads/Kavex-2.1.0.dmg").string()}}}},
  };
  // The check runs in a forked child that first enters a private network, where the scripted
  // server takes the host's port. The result comes back as text.
  const std::string outcome = testing_support::runForked([&] {
    testing_support::enterPrivateNetwork();
    testing_support::ScriptedServer server("server", script.dump(), testing_support::kHostPort);
    const auto result =
        runChild({kRelease.string(), "check-site"}, {}, {"PATH=/usr/bin:/bin", "TMPDIR=" + scratch.string()});
    // The report, then "exit N", then whatever server.finish() returns. Any such text would add
    // lines beyond the 14 asserted below.
    return result.standardOutput + "exit " + std::to_string(result.exitStatus) + "\n" + server.finish();
  });
  const auto lines = linesOf(outcome);
  // Thirteen report lines (freshness, clock and caching all present) plus "exit 0".
  ASSERT_EQ(lines.size(), 14u) << outcome;
  EXPECT_EQ(shapeOf(std::vector<std::string>(lines.begin(), lines.begin() + 13)),
            "ok warn warn ok ok ok ok warn ok ok ok ok ok");
  // The two headers are read as one. s-maxage=3600 lets shared caches keep the manifest for an
  // hour, reported as "1 hour".
  EXPECT_EQ(lines[1],
            "warn freshness: Cache-Control \"public, max-age=60, s-maxage=3600\" lets caches keep the manifest for 1 "
            "hour: a new "
            "release or a refresh would reach users late; send max-age=300 or less");
  EXPECT_TRUE(lines[2].starts_with("warn clock: this machine's clock is 5 minutes")) << lines[2];
  EXPECT_TRUE(
      lines[2].ends_with(" ahead of the host's: set both right; the installer refuses a manifest published "
                         "more than 300 seconds in its future"))
      << lines[2];
  EXPECT_EQ(lines[7],
            "warn caching: Cache-Control \"no-cache\": a cache or CDN would fetch it again and again; send "
            "max-age=31536000, immutable");
  EXPECT_EQ(lines[13], "exit 0");
  expectNothingLeft();
}

// Stopped while it reads the mounted bundle (codesign hashing a large file), by any
// signal that ends a program, the check ends its readers, detaches the image in use,
// removes its folder and ends by the signal.
TEST_F(SiteCheck, AStoppedCheckReadingTheBundleEndsItsReadersAndLeavesNothing) {
  fs::create_directory(folder / "large");
  const fs::path app = folder / "large/Kavex.app";
  testing_support::makeTestApp(app, "2.1.2", "212");
  {
    // Seeking to 256 MiB less one byte and writing a single byte makes a file of 268,435,456
    // bytes. The block closes the file before seal reads it.
    std::ofstream large(app / "Contents/Resources/large.bin", std::ios::binary);
    large.seekp((256 << 20) - 1);
    large.put('\0');
  }
  // The bundle is sealed again with the large file in it, so codesign must hash the whole 256 MiB;
  // that gives the test time to stop the check.
  ASSERT_EQ(
      runChild({kRelease.string(), "seal", "--key", testing_support::kSealingKey.string(), app.string()}).exitStatus,
      0);
  const fs::path site = folder / "large-site";
  const auto published = runChild(
      {kRelease.string(), "publish", "--app", app.string(), "--key", kManifestKey.string(), "--output", site.string()},
      {}, {"PATH=/usr/bin:/bin", "TMPDIR=" + scratch.string()});
  ASSERT_EQ(published.exitStatus, 0) << published.standardError;
  testing_support::serve(site);
  struct Row {
    std::string signal;
    int exitStatus;  // as the shell reports a program ended by the signal
  };
  // Adds ALRM 14 (giving 142), SEGV 11 (139) and ABRT 6 (134): further signals whose default
  // action ends a program.
  const std::vector<Row> rows = {{"INT", 130},  {"TERM", 143}, {"HUP", 129},  {"QUIT", 131},
                                 {"USR1", 138}, {"ALRM", 142}, {"SEGV", 139}, {"ABRT", 134}};
  for (const auto& row : rows) {
    // The subshell starts sleep 300, records its pid, then execs the tool in its place, so the
    // tool has a child it never started. The loop allows 2000 × 0.01 s (20 seconds) for a
    // squashfuse mount under TMPDIR. "finished" would mean the check ended before the kill, and
    // the comparison would fail.
    SCOPED_TRACE(row.signal);
    // Stopped once the image is mounted and the bundle is being read; "finished" when
    // the check ended before it could be stopped. The check becomes what a shell was,
    // which had started a process of its own first: that one is not the check's tool
    // and lives on.
    const auto result = runChild({"/bin/bash", "-c",
                                  "( sleep 300 & echo $! > \"$2/inherited.pid\"\n"
                                  "  exec env --default-signal=\"$1\" \"$0\" check-site >/dev/null ) & pid=$!\n"
                                  "for _ in $(seq 2000); do\n"
                                  "  findmnt -rn -t fuse.squashfuse -o TARGET | grep -q \"^$TMPDIR/\" && break\n"
                                  "  sleep 0.01\n"
                                  "done\n"
                                  "sleep 0.1\n"
                                  "kill -s \"$1\" \"$pid\" || echo finished\n"
                                  "wait \"$pid\"\n"
                                  "echo $?\n"
                                  "inherited=$(cat \"$2/inherited.pid\")\n"
                                  "kill -0 \"$inherited\" && echo the inherited process lives\n"
                                  "kill \"$inherited\"",
                                  kRelease.string(), row.signal, folder.path().string()},
                                 {}, {"PATH=/usr/bin:/bin", "TMPDIR=" + scratch.string()});
    EXPECT_EQ(result.standardOutput, std::to_string(row.exitStatus) + "\nthe inherited process lives\n")
        << result.standardError;
    expectNothingLeft();
  }
}

// A site folder holding what no publisher lays out never holds the check up: a FIFO
// for the manifest or the image, a sparse terabyte for the image.
TEST_F(SiteCheck, ASiteFolderCannotHoldTheCheckUp) {
  struct Row {
    std::string name;
    std::string item;  // what is replaced, below the site
    std::function<void(const fs::path&)> replace;
    std::string line;
  };
  // Opening a FIFO for reading waits for a writer, and none ever comes; a check that simply read
  // it would wait forever.
  const std::vector<Row> rows = {
      {"a FIFO for the manifest", kManifestPath, [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); },
       "FAIL manifest: cannot read "},
      {"a FIFO for the image", "downloads/Kavex-2.1.0.dmg",
       [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }, "FAIL image: "},
      {"a sparse terabyte for the image", "downloads/Kavex-2.1.0.dmg",
       [](const fs::path& at) {
         writeFile(at, "");
         // resize_file makes the file 2^40 bytes without writing any data; the row still expects
         // an image failure line.
         fs::resize_file(at, 1ull << 40);
       },
       "FAIL image: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The row's index, taken from its address in the vector, names a site folder of its own.
    const fs::path site = publish("held-" + std::to_string(&row - rows.data()), "2.1.0");
    fs::remove(site / row.item);
    row.replace(site / row.item);
    // Only --site mode runs, reading the items straight from the folder.
    const auto result = check(site, {}, Mode::site);
    EXPECT_EQ(result.exitStatus, 1);
    bool found = false;
    // Only the start of the failing line is fixed; any line beginning with it is enough.
    for (const auto& line : linesOf(result.standardOutput)) found = found || line.starts_with(row.line);
    EXPECT_TRUE(found) << result.standardOutput;
    expectNothingLeft();
  }
}

TEST_F(SiteCheck, UsageErrorsExitTwo) {
  struct Row {
    std::string name;
    std::vector<std::string> arguments;
    std::string firstLine;
  };
  // 367 is one past the 0 to 366 days the option takes, and "7d" is not a plain decimal number.
  // The other rows give an operand, both --site and --base-url, and --base-url addresses that are
  // not https or that carry a query.
  const std::vector<Row> rows = {
      {"a window longer than a manifest lives",
       {"--warn-within", "367"},
       "--warn-within takes a number of days from 0 to 366, not 367"},
      {"a window that is no number",
       {"--warn-within", "7d"},
       "--warn-within takes a plain decimal number of at most 18 digits, not \"7d\""},
      {"an operand", {"https://example.test/"}, "unexpected operand https://example.test/"},
      {"a folder and a host",
       {"--site", "site", "--base-url", "https://example.test/"},
       "give --site or --base-url, not both"},
      {"a staging host over plain HTTP",
       {"--base-url", "http://example.test/"},
       "--base-url takes an https address without query or fragment, such as https://staging.example.org/kavex/, "
       "not \"http://example.test/\""},
      {"a staging address with a query",
       {"--base-url", "https://example.test/?x=1"},
       "--base-url takes an https address without query or fragment, such as https://staging.example.org/kavex/, "
       "not \"https://example.test/?x=1\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> command{kRelease.string(), "check-site"};
    command.insert(command.end(), row.arguments.begin(), row.arguments.end());
    const auto result = runChild(command, {}, {"PATH=/usr/bin:/bin", "TMPDIR=" + scratch.string()});
    // Usage errors exit 2, not the 1 of a failed check. They print no report and write the
    // problem, then the usage text with the check-site synopsis, to standard error.
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_TRUE(result.standardError.starts_with("kavex-release: " + row.firstLine + "\nusage: kavex-release "))
        << result.standardError;
    EXPECT_NE(result.standardError.find("\n       kavex-release check-site [--warn-within DAYS] [--previous "
                                        "MANIFEST] [--site FOLDER | --base-url URL]\n"),
              std::string::npos);
    // A usage error leaves no working folder in scratch.
    EXPECT_EQ(entries(scratch), std::vector<std::string>{});
  }
}

}  // namespace

}  // namespace Kavex
