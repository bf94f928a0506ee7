// kavex-release publish, run as a process: the folder it lays out is checked with the
// installer's own manifest and image verification.
#include <sched.h>
#include <sys/mount.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/product.h"
#include "base/failure.h"
#include "base/records.h"
#include "install/patch_apply.h"
#include "install/patch_format.h"
#include "kavex/build_settings.h"
#include "platform/file_lock.h"
#include "support/child_process.h"
#include "support/test_support.h"
#include "trust/crypto.h"
#include "trust/image.h"
#include "trust/manifest.h"
#include "trust/trust_key.h"

namespace Kavex {

namespace {

// `seconds` since 1970 as UTC in strftime's `format`.
std::string timeText(std::int64_t seconds, const char* format) {
  // gmtime_r fills a caller-owned struct, so no shared static result is involved; the time is
  // always read as UTC, and callers add any zone offset themselves, as the MSK text in the first
  // Publish test does with three hours.
  const auto point = static_cast<time_t>(seconds);
  struct tm parts {};
  gmtime_r(&point, &parts);
  // 64 bytes hold the longest text asked for here, a 23-character "%Y-%m-%d %H:%M:%S MSK" result,
  // with room for the terminator.
  char text[64];
  std::strftime(text, sizeof text, format, &parts);
  return text;
}

namespace fs = std::filesystem;
using testing_support::ChildResult;
using testing_support::entries;
using testing_support::kMakeTestApp;
using testing_support::kRelease;
using testing_support::payloadOf;
using testing_support::readFile;
using testing_support::runChild;
using testing_support::secondsNow;
using testing_support::sha256Hex;
using testing_support::TemporaryFolder;
using testing_support::writeFile;

// The manifest key that the default build trusts.
const fs::path kManifestKey = fs::path(KAVEX_SOURCE_DIR) / "demo/keys/manifest-demo-only.pem";
// The code-signing key's fingerprint appears inside the refusal for a broken seal, so expected
// texts are built from it rather than written out.
const std::string kSealFingerprint = testing_support::keyFingerprint(BuildSettings::codesignPublicKey);

std::string imageAddress(const std::string& version) {
  // The address a manifest must carry for an image: the https address on BuildSettings::updateHost
  // with the path /downloads/Kavex-<version>.dmg, so version "2.1.0" ends in
  // /downloads/Kavex-2.1.0.dmg, compared with Release::url.
  return "https://" + std::string(BuildSettings::updateHost) + "/downloads/Kavex-" + version + ".dmg";
}

// Where the installer's feed lies below the host's root.
fs::path manifestIn(const fs::path& site) {
  const std::string root = "https://" + std::string(BuildSettings::updateHost) + "/";
  // The feed's address is cut at the host's root and the rest is used as a path below `site`; a
  // feed on another host throws logic_error, since its manifest could not then lie in the site
  // folder. The first Publish test pins the result to updates/stable-macos-arm64.json.
  if (!InstallerCore::feed().starts_with(root)) throw std::logic_error("the feed is not on the update host");
  return site / InstallerCore::feed().substr(root.size());
}

// `root` and every item below it, hidden ones too, by relative path: kind,
// permission bits and a file's SHA-256. Empty when nothing is at `root`.
std::map<std::string, std::string> listing(const fs::path& root) {
  std::map<std::string, std::string> items;
  // A missing `root` gives an empty map, which tests compare with to prove an output folder was
  // never made, not even empty.
  if (!fs::exists(fs::symlink_status(root))) return items;
  std::vector<fs::path> paths{root};
  // The root itself comes first and is keyed "." by lexically_relative; the iterator does not
  // descend into linked folders, and lstat below describes a link itself, so a link is listed as
  // "other" rather than as its target.
  for (const auto& entry : fs::recursive_directory_iterator(root)) paths.push_back(entry.path());
  for (const auto& path : paths) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) throw std::runtime_error("cannot examine " + path.string());
    std::ostringstream description;
    // The file type is masked off and the rest printed in octal, so a folder with mode 0755 reads
    // "folder 755" and a file with 0644 reads "file 644 <sha256>"; comparing two listings checks
    // kinds, permissions and contents at once.
    description << (S_ISDIR(status.st_mode)   ? "folder"
                    : S_ISREG(status.st_mode) ? "file"
                                              : "other")
                << " " << std::oct << (status.st_mode & 07777);
    if (S_ISREG(status.st_mode)) description << " " << sha256Hex(readFile(path));
    items[path.lexically_relative(root).string()] = description.str();
  }
  return items;
}

Release verifiedRelease(const fs::path& site) {
  // The key compiled into the installer, not the PEM file handed to the tool, so a manifest only
  // passes when it was signed with the key installers trust; verifyManifest throws
  // InstallerFailure on any mismatch, as a later test relies on.
  const auto key = InstallerTrust::decodePublicKey(InstallerTrust::publicKeySPKI);
  if (!key) throw std::logic_error("the build's manifest key does not decode");
  return InstallerCore::verifyManifest(testing_support::toBytes(readFile(manifestIn(site))), *key);
}

// Flattens a result into one string so it can be compared whole and carried back out of the forked
// child in withPacker, whose work returns a string.
std::string outcome(const ChildResult& result) {
  return "exit " + std::to_string(result.exitStatus) + "\nstdout: " + result.standardOutput +
         "\nstderr: " + result.standardError;
}

// A folder for bundles and sites, and a temporary directory of the tool's own, which
// must be empty after every run.
class Publish : public testing::Test {
 protected:
  // A sealed bundle made by make-test-app.sh at `parent`/Kavex.app.
  fs::path makeBundle(const std::string& parent, const std::vector<std::string>& options) {
    // The bundle is always named Kavex.app below `parent`, so tests give distinct parents to keep
    // several bundles side by side; a failing make-test-app.sh throws with its standard error.
    fs::create_directories(folder / parent);
    const fs::path bundle = folder / parent / "Kavex.app";
    std::vector<std::string> command{kMakeTestApp.string(), "--output", bundle.string()};
    command.insert(command.end(), options.begin(), options.end());
    const auto made = runChild(command);
    if (made.exitStatus != 0) throw std::runtime_error("make-test-app.sh failed: " + made.standardError);
    return bundle;
  }

  ChildResult publish(const fs::path& bundle, const fs::path& output, const std::vector<std::string>& extra = {},
                      const std::vector<std::string>& environment = {}) {
    // The arguments every publication needs come first and `extra` after them; the child gets a
    // fixed PATH and a TMPDIR inside the fixture, then `environment`, so tests can check the tool
    // leaves nothing in its temporary folder.
    std::vector<std::string> command{kRelease.string(),     "publish",  "--app",        bundle.string(), "--key",
                                     kManifestKey.string(), "--output", output.string()};
    command.insert(command.end(), extra.begin(), extra.end());
    std::vector<std::string> variables{"PATH=/usr/bin:/bin", "TMPDIR=" + scratch.string()};
    variables.insert(variables.end(), environment.begin(), environment.end());
    return runChild(command, {}, variables);
  }

  // Each item of the image's Kavex.app, extracted, with its modification time.
  std::map<std::string, std::int64_t> timesIn(const fs::path& image) {
    const fs::path root = folder / "extracted";
    // The extraction folder is emptied first so the times returned come only from this image, not
    // from an earlier call's tree.
    fs::remove_all(root);
    const auto extracted =
        runChild({"/usr/bin/unsquashfs", "-quiet", "-no-progress", "-dest", root.string(), image.string()});
    if (extracted.exitStatus != 0) throw std::runtime_error("unsquashfs: " + extracted.standardError);
    return testing_support::modificationTimes(root / "Kavex.app");
  }

  // The tool's TMPDIR must exist before any publication; entries(scratch) being empty after a run
  // then shows the tool removed its temporary files, on success and refusal alike.
  void SetUp() override { fs::create_directory(scratch); }

  // Declared before scratch and site, and members are built in declaration order, so both paths
  // can be formed from it; declaring it below them would build them from an unconstructed folder.
  TemporaryFolder folder;
  const fs::path scratch = folder / "tmp";
  const fs::path site = folder / "site";
};

TEST_F(Publish, LaysOutTheReleaseAsTheHostServesIt) {
  const fs::path bundle = makeBundle("bundle", {"--version", "2.1.0", "--build", "210"});
  const std::int64_t now = secondsNow();
  // Times are shown in the publisher's zone and in UTC (Moscow keeps UTC+3 all year).
  const auto published = publish(bundle, site,
                                 {"--published-at", std::to_string(now - 60), "--expires-at",
                                  std::to_string(now + 86'400), "--notes", "Faster start"},
                                 {"TZ=Europe/Moscow"});
  ASSERT_EQ(published.exitStatus, 0) << published.standardError;
  EXPECT_EQ(published.standardError, "");

  // The image is named after the version given to make-test-app.sh and lies under downloads/.
  const fs::path image = site / "downloads/Kavex-2.1.0.dmg";
  const std::string imageBytes = readFile(image);
  const fs::path manifest = manifestIn(site);
  // The expected time text: `seconds` shifted by three hours and labelled MSK, then the same
  // moment in UTC in parentheses; for now - 60 both name one instant a minute ago.
  const auto when = [](std::int64_t seconds) {
    return timeText(seconds + 3 * 3600, "%Y-%m-%d %H:%M:%S MSK") + " (" + timeText(seconds, "%Y-%m-%dT%H:%M:%SZ") + ")";
  };
  EXPECT_EQ(published.standardOutput,
            "published Kavex 2.1.0 (210)\n  image:    " + image.string() + ", " + std::to_string(imageBytes.size()) +
                " bytes, SHA-256 " + sha256Hex(imageBytes) + "\n  manifest: " + manifest.string() +
                "\n  valid:    from " + when(now - 60) + "\n            until " + when(now + 86'400) + "\n");
  EXPECT_EQ(manifest, site / "updates/stable-macos-arm64.json");
  // Exactly two folders and two files with 755 and 644 modes: no lock file, no kept manifest and
  // no temporary files may appear inside the served folder.
  EXPECT_EQ(listing(site), (std::map<std::string, std::string>{
                               {".", "folder 755"},
                               {"downloads", "folder 755"},
                               {"downloads/Kavex-2.1.0.dmg", "file 644 " + sha256Hex(imageBytes)},
                               {"updates", "folder 755"},
                               {"updates/stable-macos-arm64.json", "file 644 " + sha256Hex(readFile(manifest))},
                           }));

  const Release release = verifiedRelease(site);
  EXPECT_EQ(release.version, "2.1.0");
  EXPECT_EQ(release.build, 210);
  EXPECT_EQ(release.url, imageAddress("2.1.0"));
  EXPECT_EQ(release.size, static_cast<std::int64_t>(imageBytes.size()));
  EXPECT_EQ(release.sha256, sha256Hex(imageBytes));
  // verifyDMG checks the image file against the size and hash the signed manifest gives, as an
  // installer would after a download.
  EXPECT_NO_THROW(InstallerCore::verifyDMG(image, release));
  const auto payload = payloadOf(readFile(manifest));
  // The signed payload carries the given window and notes unchanged, to the second.
  EXPECT_EQ(payload.at("publishedAt"), now - 60);
  EXPECT_EQ(payload.at("expiresAt"), now + 86'400);
  EXPECT_EQ(payload.at("notes"), "Faster start");

  // The very image that `image` builds.
  const fs::path alone = folder / "alone.dmg";
  // The image subcommand on its own must give byte-identical output, so publish adds nothing of
  // its own to the image.
  ASSERT_EQ(runChild({kRelease.string(), "image", "--app", bundle.string(), "--output", alone.string()}).exitStatus, 0);
  EXPECT_EQ(readFile(alone), imageBytes);
  EXPECT_EQ(entries(scratch), std::vector<std::string>{});
}

// Every item of the image keeps its own time, which the installed application shows;
// the same bundle published again gives the same bytes.
TEST_F(Publish, TheImageKeepsTheBundlesTimes) {
  const fs::path bundle = makeBundle("bundle", {"--version", "2.1.0", "--build", "210"});
  // Times of a build some while ago, different for each item.
  std::int64_t time = 1'700'000'000;
  // The iterator skips the root, so each item below it gets a time one hour after the previous
  // one, from 1,700,000,000 on, and the root gets its own time separately; AT_SYMLINK_NOFOLLOW
  // sets a link's own time, not its target's.
  for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
    const timespec times[2] = {{time, 0}, {time, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, entry.path().c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    time += 3'600;
  }
  const timespec bundleTimes[2] = {{1'650'000'000, 0}, {1'650'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, bundle.c_str(), bundleTimes, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_EQ(publish(bundle, site).exitStatus, 0);
  const fs::path image = site / "downloads/Kavex-2.1.0.dmg";
  const auto expected = testing_support::modificationTimes(bundle);
  // modificationTimes keys the root as ".", so this confirms the root's time took before the image
  // is compared item by item.
  EXPECT_EQ(expected.at("."), 1'650'000'000);
  EXPECT_EQ(timesIn(image), expected);

  const std::string bytes = readFile(image);
  // The site is removed so the second publication builds its image afresh into an empty folder;
  // equal bytes show the image depends only on the bundle, times included.
  fs::remove_all(site);
  ASSERT_EQ(publish(bundle, site).exitStatus, 0);
  EXPECT_EQ(readFile(image), bytes);
}

// A publisher who wants the same image from every build of a release gives one time
// for all its items (SOURCE_DATE_EPOCH, the reproducible-builds convention); one that
// is not a time is refused before anything is written.
TEST_F(Publish, SourceDateEpochGivesEveryItemOneTime) {
  const fs::path bundle = makeBundle("bundle", {"--version", "2.1.0", "--build", "210"});
  // Older and newer than that time alike.
  const timespec older[2] = {{1'500'000'000, 0}, {1'500'000'000, 0}};
  // Only PkgInfo is moved before the epoch; the other items keep the times they got when the
  // bundle was made, after it.
  ASSERT_EQ(::utimensat(AT_FDCWD, (bundle / "Contents/PkgInfo").c_str(), older, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_EQ(publish(bundle, site, {}, {"SOURCE_DATE_EPOCH=1600000000"}).exitStatus, 0);
  for (const auto& [item, seconds] : timesIn(site / "downloads/Kavex-2.1.0.dmg")) {
    EXPECT_EQ(seconds, 1'600'000'000) << item;
  }
  // Each value breaks a different rule: empty, negative, exponent notation, 4294967296 (one past
  // the largest allowed value), trailing words and hexadecimal.
  for (const std::string bad : {"", "-1", "1e9", "4294967296", "12 days", "0x10"}) {
    SCOPED_TRACE(bad);
    const fs::path other = folder / "other-site";
    const auto refused = publish(bundle, other, {}, {"SOURCE_DATE_EPOCH=" + bad});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.standardError,
              "kavex-release: SOURCE_DATE_EPOCH must be a whole number of seconds from 0 to "
              "4294967295, not \"" +
                  bad + "\"\n");
    // The refusal comes before the output folder is even created, not merely before files go into
    // it.
    EXPECT_FALSE(fs::exists(other));
  }
}

TEST_F(Publish, ARebuildIsTheSameImageAndANewerReleaseJoinsTheOlder) {
  // A reproducible build: one time for every item.
  const std::vector<std::string> epoch{"SOURCE_DATE_EPOCH=1700000000"};
  ASSERT_EQ(publish(makeBundle("first", {"--version", "2.1.0", "--build", "210"}), site, {}, epoch).exitStatus, 0);
  const std::string older = readFile(site / "downloads/Kavex-2.1.0.dmg");

  // The same release made again from scratch gives the same bytes, which may go out again.
  const auto again = publish(makeBundle("rebuilt", {"--version", "2.1.0", "--build", "210"}), site, {}, epoch);
  ASSERT_EQ(again.exitStatus, 0) << again.standardError;
  // The bytes on the site are still those of the first publication, and the signed hash names
  // them, so the rebuilt image was accepted under its existing name rather than refused as
  // different.
  EXPECT_EQ(readFile(site / "downloads/Kavex-2.1.0.dmg"), older);
  EXPECT_EQ(verifiedRelease(site).sha256, sha256Hex(older));

  // The newer release is published without an epoch; the older image stays untouched beside it,
  // and a single release manifest now names 2.2.0, since no deltas were asked for.
  const auto newer = publish(makeBundle("newer", {"--version", "2.2.0", "--build", "220"}), site);
  ASSERT_EQ(newer.exitStatus, 0) << newer.standardError;
  EXPECT_EQ(entries(site / "downloads"), (std::vector<std::string>{"Kavex-2.1.0.dmg", "Kavex-2.2.0.dmg"}));
  EXPECT_EQ(entries(site / "updates"), std::vector<std::string>{"stable-macos-arm64.json"});
  EXPECT_EQ(readFile(site / "downloads/Kavex-2.1.0.dmg"), older);
  const Release release = verifiedRelease(site);
  EXPECT_EQ(release.version, "2.2.0");
  EXPECT_EQ(release.build, 220);
  EXPECT_EQ(release.url, imageAddress("2.2.0"));
  EXPECT_NO_THROW(InstallerCore::verifyDMG(site / "downloads/Kavex-2.2.0.dmg", release));
  EXPECT_EQ(entries(scratch), std::vector<std::string>{});
}

TEST_F(Publish, RefusesWhatTheInstallerWouldRefuseAndChangesNothing) {
  // A published 2.1.0 build 210 is on the site first, so the row reusing version 2.1.0 with build
  // 211 meets an image of other bytes under the same name.
  ASSERT_EQ(publish(makeBundle("published", {"--version", "2.1.0", "--build", "210"}), site).exitStatus, 0);
  const fs::path good = makeBundle("good", {"--version", "2.2.0", "--build", "220"});
  const fs::path broken = makeBundle("broken", {"--version", "2.2.0", "--build", "220"});
  // Written after make-test-app.sh sealed the bundle, so the file no longer matches the SHA-256
  // its seal records.
  writeFile(broken / "Contents/PkgInfo", "APPLKVX!");
  const fs::path renamed = folder / "renamed/Other.app";
  fs::create_directory(folder / "renamed");
  // cp -a keeps contents, modes and times, so the renamed copy differs from a good bundle only by
  // its folder's name.
  ASSERT_EQ(runChild({"/bin/cp", "-a", good.string(), renamed.string()}).exitStatus, 0);
  const std::int64_t now = secondsNow();
  struct Row {
    std::string name;
    fs::path bundle;
    std::vector<std::string> extra;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"a broken seal",
       broken,
       {},
       "the seal of \"" + broken.string() + "\" does not hold under the build's code-signing key (fingerprint " +
           kSealFingerprint +
           "): \"Contents/PkgInfo\" does not match its SHA-256 "
           "in the seal"},
      {"another identifier",
       makeBundle("other", {"--version", "2.2.0", "--build", "220", "--identifier", "com.example.other"}),
       {},
       "the CFBundleIdentifier of \"" + (folder / "other/Kavex.app").string() +
           "\" is \"com.example.other\", not \"local.veilstride.mac\""},
      {"a version of two numbers",
       makeBundle("short", {"--version", "2.1", "--build", "210"}),
       {},
       "version must be three dot-separated numbers of 1 to 6 digits without leading zeros"},
      {"build 0",
       makeBundle("zero", {"--version", "2.2.0", "--build", "0"}),
       {},
       "build must be an integer from 1 to 999999999"},
      {"a build that is no number",
       makeBundle("word", {"--version", "2.2.0", "--build", "beta"}),
       {},
       "build must be an integer from 1 to 999999999"},
      {"expiry before publication",
       good,
       {"--published-at", std::to_string(now + 200), "--expires-at", std::to_string(now + 100)},
       "publishedAt must be earlier than expiresAt"},
      {"another image under a published name",
       makeBundle("same-version", {"--version", "2.1.0", "--build", "211"}),
       {},
       "\"" + (site / "downloads/Kavex-2.1.0.dmg").string() +
           "\" already exists with other bytes: a published image never changes under its name, since caches and "
           "installers may hold it; give this build a new version (CFBundleShortVersionString)"},
      {"a folder not named Kavex.app", renamed, {}, "the bundle must be a folder named Kavex.app, not \"Other.app\""},
  };
  // Taken after every bundle is made and before any refused run, so each row must leave the served
  // folder exactly as the 2.1.0 publication left it, and scratch empty.
  const auto before = listing(site);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = publish(row.bundle, site, row.extra);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, "kavex-release: " + row.line + "\n");
    EXPECT_EQ(listing(site), before);
    EXPECT_EQ(entries(scratch), std::vector<std::string>{});
  }
}

// The image is in place before the manifests are written (first the one replaced,
// kept beside the site, then the new one); when they cannot be, the image goes again.
TEST_F(Publish, AManifestThatCannotBeWrittenTakesItsImageAlong) {
  // With deltas: the one the site has is put back, and the new ones go with their
  // patches.
  const fs::path old = makeBundle("old", {"--version", "1.9.0", "--build", "190"});
  const fs::path first = makeBundle("first", {"--version", "2.0.0", "--build", "200"});
  ASSERT_EQ(publish(first, site, {"--delta-from", old.string()}).exitStatus, 0);
  // A folder with an item inside, at the path where the replaced manifest is kept, makes that
  // replacement fail with "Is a directory" once the new image and patches are already in place.
  const fs::path kept = folder / "site.previous.json";
  fs::create_directories(kept / "in-the-way");
  const auto before = listing(site);
  // The first publication made a delta manifest for build 190; the failed one must put it back and
  // take away its new image, patches and manifests, which the identical listing proves.
  ASSERT_TRUE(before.contains("updates/stable-macos-arm64.from-190.json"));
  const auto result = publish(makeBundle("bundle", {"--version", "2.1.0", "--build", "210"}), site,
                              {"--delta-from", old.string(), "--delta-from", first.string()});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.standardError, "kavex-release: cannot replace " + kept.string() + ": Is a directory\n");
  EXPECT_EQ(listing(site), before);
  EXPECT_EQ(entries(scratch), std::vector<std::string>{});
}

// Runs `work` in a child with a mount table of its own, where /usr/bin/mksquashfs
// is a shell script that runs the real one (bound at `folder`/real-mksquashfs) as
// `script` says, with the operands it was given after the first.
std::string withPacker(const fs::path& folder, const std::string& script, const std::function<std::string()>& work) {
  const fs::path real = folder / "real-mksquashfs";
  const fs::path packer = folder / "mksquashfs";
  // An empty file for the real mksquashfs to be bound onto, since a bind mount of a file needs an
  // existing file as its target.
  writeFile(real, "");
  // The script drops the first operand, the tree to pack, so it can pack another tree or none at
  // all; what remains starts with the image path, which rows write to as "$1".
  writeFile(packer, "#!/bin/sh\nreal='" + real.string() + "'\nshift\n" + script + "\n");
  fs::permissions(packer, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  return testing_support::runForked([&] {
    const auto check = [](bool done, const char* step) {
      if (!done) throw std::runtime_error(std::string(step) + ": " + std::strerror(errno));
    };
    // A mount namespace of the child's own, with / made recursively private, keeps these bind
    // mounts from reaching the rest of the system; the calls need the privilege to change mounts,
    // and each failure throws with errno's text.
    check(::unshare(CLONE_NEWNS) == 0, "unshare");
    check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private");
    // Order matters: the real program is bound to real-mksquashfs before the script covers
    // /usr/bin/mksquashfs; the other way round, the script would be bound to both paths and exec
    // itself.
    check(::mount("/usr/bin/mksquashfs", real.c_str(), nullptr, MS_BIND, nullptr) == 0, "bind mksquashfs");
    check(::mount(packer.c_str(), "/usr/bin/mksquashfs", nullptr, MS_BIND, nullptr) == 0, "bind the packer");
    return work();
  });
}

// An image that holds something else than the bundle, as when the bundle changes
// while mksquashfs reads it: mksquashfs is made to pack another tree.
TEST_F(Publish, RefusesAnImageThatCannotBeBuiltOrDoesNotHoldTheBundle) {
  ASSERT_EQ(publish(makeBundle("published", {"--version", "2.0.0", "--build", "200"}), site).exitStatus, 0);
  const fs::path bundle = makeBundle("bundle", {"--version", "2.1.0", "--build", "210"});
  const fs::path other = makeBundle("other", {"--version", "2.2.0", "--build", "220"});
  // Two copies of the 2.1.0 bundle: one edited after copying so its seal breaks, one renamed so an
  // image of it holds no Kavex.app at its root.
  const fs::path changed = folder / "changed/Kavex.app";
  const fs::path renamed = folder / "renamed/Other.app";
  for (const auto& copy : {changed, renamed}) {
    fs::create_directory(copy.parent_path());
    ASSERT_EQ(runChild({"/bin/cp", "-a", bundle.string(), copy.string()}).exitStatus, 0);
  }
  writeFile(changed / "Contents/PkgInfo", "APPLKVX!");
  const std::string mismatch = "kavex-release: the image built from \"" + bundle.string() + "\" does not hold it: ";
  const std::string brokenSeal =
      mismatch + "the seal of its Kavex.app does not hold under the build's code-signing key: ";
  struct Row {
    std::string name;
    std::string script;
    std::string line;
    // When unsquashfs fails it writes words of its own first, which are not fixed, so for such
    // rows only the start of the output and the tool's last line are compared.
    bool unsquashfsSpeaksFirst = false;
  };
  const std::vector<Row> rows = {
      {"another release", "exec \"$real\" '" + other.string() + "' \"$@\"",
       mismatch + "its Kavex.app is not local.veilstride.mac 2.1.0 (210)"},
      {"the bundle changed after its seal was checked", "exec \"$real\" '" + changed.string() + "' \"$@\"",
       brokenSeal + "\"Contents/PkgInfo\" does not match its SHA-256 in the seal"},
      {"no Kavex.app at the root", "exec \"$real\" '" + renamed.string() + "' \"$@\"",
       brokenSeal + "the bundle does not exist"},
      {"no image at all", "printf 'not an image' >\"$1\"",
       "kavex-release: unsquashfs could not extract the image of \"" + bundle.string() + "\" (exit status 1)", true},
      // Half an image written, then a failure: its own words, then the tool's.
      {"mksquashfs fails",
       "printf 'hsqs' >\"$1\"; echo 'FATAL ERROR: Failed to write to output filesystem' >&2; exit 1",
       "FATAL ERROR: Failed to write to output filesystem\nkavex-release: mksquashfs could not build the image of \"" +
           bundle.string() + "\" (exit status 1)"},
      {"mksquashfs is killed", "printf 'hsqs' >\"$1\"; kill -KILL $$",
       "kavex-release: mksquashfs could not build the image of \"" + bundle.string() + "\" (signal 9)"},
  };
  const auto before = listing(site);
  const fs::path fresh = folder / "fresh";
  for (const auto& row : rows) {
    // Each failure is tried against the existing site and against a folder not yet made; the first
    // must stay as it was, and the second must never appear.
    for (const auto& output : {site, fresh}) {
      SCOPED_TRACE(row.name + " into " + output.filename().string());
      const std::string answer =
          withPacker(folder.path(), row.script, [&] { return outcome(publish(bundle, output)); });
      const std::string expected = "exit 1\nstdout: \nstderr: " + row.line + "\n";
      if (row.unsquashfsSpeaksFirst) {
        EXPECT_TRUE(answer.starts_with("exit 1\nstdout: \nstderr: ")) << answer;
        EXPECT_TRUE(answer.ends_with("\n" + row.line + "\n")) << answer;
      } else {
        EXPECT_EQ(answer, expected);
      }
      EXPECT_EQ(listing(site), before);
      EXPECT_FALSE(fs::exists(fs::symlink_status(fresh)));
      EXPECT_EQ(entries(scratch), std::vector<std::string>{});
    }
  }
  // Without the stand-in the same bundle goes out.
  ASSERT_EQ(publish(bundle, site).exitStatus, 0);
  EXPECT_EQ(verifiedRelease(site).build, 210);
}

// Only the manifest key that the build's installers trust signs: another is refused,
// naming both fingerprints, before anything is written, by publish and refresh alike.
TEST_F(Publish, SignsOnlyWithTheKeyTheBuildTrusts) {
  const fs::path other = folder / "other.pem";
  ASSERT_EQ(runChild({kRelease.string(), "keygen", "--private-key", other.string(), "--public-key",
                      (folder / "other.pub").string()})
                .exitStatus,
            0);
  const std::string otherFingerprint = testing_support::keyFingerprint(readFile(folder / "other.pub").substr(0, 60));
  const std::string refusal = "kavex-release: \"" + other.string() +
                              "\" is not the manifest key that this build's installers trust: its fingerprint is " +
                              otherFingerprint + ", the build's is " +
                              testing_support::keyFingerprint(BuildSettings::manifestPublicKey) +
                              " (SHA-256 of the public key); sign with the key whose public half the build was "
                              "configured with (KAVEX_MANIFEST_PUBLIC_KEY), or use the kavex-release of a build "
                              "configured with this one\n";
  const fs::path bundle = makeBundle("bundle", {"--version", "2.1.0", "--build", "210"});
  // Run directly rather than through publish() so the other key is given in place of the trusted
  // one; the refusal comes before the output folder is made.
  const auto published = runChild(
      {kRelease.string(), "publish", "--app", bundle.string(), "--key", other.string(), "--output", site.string()});
  EXPECT_EQ(published.exitStatus, 1);
  EXPECT_EQ(published.standardError, refusal);
  EXPECT_FALSE(fs::exists(site));

  ASSERT_EQ(publish(bundle, site).exitStatus, 0);
  const auto before = listing(site);
  // refresh is refused with the same text and leaves the existing site's bytes and modes as they
  // were.
  const auto refreshed = runChild({kRelease.string(), "refresh", "--key", other.string(), "--output", site.string()});
  EXPECT_EQ(refreshed.exitStatus, 1);
  EXPECT_EQ(refreshed.standardError, refusal);
  EXPECT_EQ(listing(site), before);
}

// A release older than the one the site serves is refused, changing nothing, unless
// the publisher withdraws the newer one; the manifest a publication replaces is kept
// beside the site, outside what is served, for the next check-site --previous.
TEST_F(Publish, AnOlderReleaseGoesOutOnlyWhenTheNewerIsWithdrawn) {
  const fs::path older = makeBundle("older", {"--version", "2.0.0", "--build", "200"});
  const fs::path newer = makeBundle("newer", {"--version", "2.1.0", "--build", "210"});
  const fs::path kept = folder / "site.previous.json";
  ASSERT_EQ(publish(older, site).exitStatus, 0);
  // The first publication replaces no manifest, so nothing is kept beside the site.
  EXPECT_FALSE(fs::exists(kept));
  const std::string first = readFile(manifestIn(site));
  const auto upgraded = publish(newer, site);
  ASSERT_EQ(upgraded.exitStatus, 0) << upgraded.standardError;
  // The second publication keeps the first manifest, byte for byte, outside the served folder.
  EXPECT_EQ(readFile(kept), first);
  EXPECT_NE(upgraded.standardOutput.find("\n  replaced: Kavex 2.0.0 (200), kept as " + kept.string() +
                                         " for check-site --previous\n"),
            std::string::npos)
      << upgraded.standardOutput;
  const std::string second = readFile(manifestIn(site));

  const auto before = listing(site);
  const auto refused = publish(older, site);
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.standardError,
            "kavex-release: Kavex 2.0.0 (200) is older than Kavex 2.1.0 (210), which \"" + manifestIn(site).string() +
                "\" serves: installers that have that release would keep it, and others would get an older one; to "
                "withdraw it, give --allow-rollback\n");
  EXPECT_EQ(listing(site), before);
  EXPECT_EQ(readFile(kept), first);

  // With --allow-rollback the older release goes out, and the kept file becomes the withdrawn
  // 2.1.0 manifest.
  const auto withdrawn = publish(older, site, {"--allow-rollback"});
  ASSERT_EQ(withdrawn.exitStatus, 0) << withdrawn.standardError;
  EXPECT_NE(withdrawn.standardOutput.find("\n  withdrew: Kavex 2.1.0 (210), kept as " + kept.string() +
                                          "; check the site without --previous\n"),
            std::string::npos)
      << withdrawn.standardOutput;
  EXPECT_EQ(verifiedRelease(site).version, "2.0.0");
  EXPECT_EQ(readFile(kept), second);
}

// What someone who may write the site folder could try, and two publications at
// once: an older manifest put back is neither refreshed nor published over without
// --allow-rollback; a huge file under the image's name is refused by its size, never
// read (a read of a terabyte would outlast the test's time limit); a publication is
// refused while another holds the site.
TEST_F(Publish, TheSiteCannotBeTurnedBackOrRacedOrStalled) {
  const fs::path older = makeBundle("older", {"--version", "2.0.0", "--build", "200"});
  const fs::path newer = makeBundle("newer", {"--version", "2.1.0", "--build", "210"});
  ASSERT_EQ(publish(older, site).exitStatus, 0);
  ASSERT_EQ(publish(newer, site).exitStatus, 0);
  const fs::path kept = folder / "site.previous.json";
  const auto refresh = [&](const std::vector<std::string>& extra = {}) {
    std::vector<std::string> command{kRelease.string(),     "refresh",  "--key",
                                     kManifestKey.string(), "--output", site.string()};
    command.insert(command.end(), extra.begin(), extra.end());
    return runChild(command);
  };

  // The 2.0.0 manifest put back in place of the live one: the 2.1.0 image tells.
  const std::string live = readFile(manifestIn(site));
  // The kept 2.0.0 manifest is copied over the live one, so refresh and publish can only learn
  // that 2.1.0 was out from its image under downloads/, which both refusals name.
  fs::copy_file(kept, manifestIn(site), fs::copy_options::overwrite_existing);
  const std::string newerImage =
      "Kavex 2.1.0, whose image \"" + (site / "downloads/Kavex-2.1.0.dmg").string() + "\" the site holds";
  const auto turnedBack = refresh();
  EXPECT_EQ(turnedBack.exitStatus, 1);
  EXPECT_EQ(turnedBack.standardError, "kavex-release: the site serves Kavex 2.0.0 (200), older than " + newerImage +
                                          ": a refresh would keep an older release going; give --allow-rollback when "
                                          "the newer one was withdrawn\n");
  const auto republished = publish(older, site);
  EXPECT_EQ(republished.exitStatus, 1);
  EXPECT_EQ(republished.standardError,
            "kavex-release: Kavex 2.0.0 (200) is older than " + newerImage +
                ": installers that have that release would keep it, and others would get an older one; to withdraw "
                "it, give --allow-rollback\n");
  // With --allow-rollback the refresh is accepted; the live 2.1.0 manifest is then written back
  // for the next step.
  EXPECT_EQ(refresh({"--allow-rollback"}).exitStatus, 0);
  writeFile(manifestIn(site), live);

  // A terabyte, sparse, under the image's name.
  const fs::path image = site / "downloads/Kavex-2.1.0.dmg";
  const std::string bytes = readFile(image);
  // resize_file leaves a sparse file of 1 << 40 = 1099511627776 bytes, the count the refusal must
  // print, without writing any data.
  fs::resize_file(image, 1ull << 40);
  const auto huge = refresh();
  EXPECT_EQ(huge.exitStatus, 1);
  EXPECT_NE(huge.standardError.find("(1099511627776 bytes; signed: "), std::string::npos) << huge.standardError;
  // Publishing 2.1.0 again meets the same file under its image's name and is refused as well.
  EXPECT_EQ(publish(newer, site).exitStatus, 1);
  writeFile(image, bytes);

  // Another publication holds the site.
  using Platform::FileLock;
  // The lock lies beside the site, at site.lock in the same parent folder; `held` keeps it until
  // the test ends, so the publication below finds it taken.
  const auto held = FileLock::tryLock(std::nullopt, folder / "site.lock", FileLock::Creation::reuseOrCreate,
                                      FileLock::Requirement::ownRegularFile);
  ASSERT_TRUE(held.lock);
  const auto before = listing(site);
  const auto waiting = publish(makeBundle("newest", {"--version", "2.2.0", "--build", "220"}), site);
  EXPECT_EQ(waiting.exitStatus, 1);
  EXPECT_EQ(waiting.standardError, "kavex-release: another publish or refresh is working on \"" + site.string() +
                                       "\" (it holds \"" + (folder / "site.lock").string() +
                                       "\"): wait for it to end\n");
  EXPECT_EQ(listing(site), before);
}

// A refresh signs the live release again with a new time window and nothing else
// changed; it refuses a site with nothing to refresh and an image that is no longer
// the signed one.
TEST_F(Publish, ARefreshSignsTheLiveReleaseAgainWithANewWindow) {
  const std::int64_t now = secondsNow();
  // Published twenty days ago and expiring in two days, so a refreshed window differs from the old
  // one at both ends.
  ASSERT_EQ(publish(makeBundle("bundle", {"--version", "2.1.0", "--build", "210"}), site,
                    {"--published-at", std::to_string(now - 20 * 86'400), "--expires-at",
                     std::to_string(now + 2 * 86'400), "--notes", "Faster start"})
                .exitStatus,
            0);
  const std::string before = readFile(manifestIn(site));
  // TZ=UTC fixes the zone of the printed times; --expires-in 60d must make the new window exactly
  // 60 * 86,400 = 5,184,000 seconds long, starting no earlier than `now`.
  const auto refreshed = runChild(
      {kRelease.string(), "refresh", "--key", kManifestKey.string(), "--output", site.string(), "--expires-in", "60d"},
      {}, {"PATH=/usr/bin:/bin", "TZ=UTC"});
  ASSERT_EQ(refreshed.exitStatus, 0) << refreshed.standardError;
  EXPECT_TRUE(refreshed.standardOutput.starts_with("refreshed Kavex 2.1.0 (210)\n")) << refreshed.standardOutput;
  EXPECT_EQ(readFile(folder / "site.previous.json"), before);

  auto was = payloadOf(before);
  auto is = payloadOf(readFile(manifestIn(site)));
  EXPECT_GE(is.at("publishedAt").get<std::int64_t>(), now);
  EXPECT_EQ(is.at("expiresAt").get<std::int64_t>() - is.at("publishedAt").get<std::int64_t>(), 60 * 86'400);
  // With both window fields removed the payloads must be equal, so a refresh changes nothing but
  // the window.
  for (const char* window : {"publishedAt", "expiresAt"}) {
    was.erase(window);
    is.erase(window);
  }
  EXPECT_EQ(is, was);
  EXPECT_EQ(verifiedRelease(site).sha256, sha256Hex(readFile(site / "downloads/Kavex-2.1.0.dmg")));

  const auto refuse = [&](const fs::path& output) {
    return runChild({kRelease.string(), "refresh", "--key", kManifestKey.string(), "--output", output.string()});
  };
  // A folder with no release manifest gives the tool no release to refresh.
  const auto nothing = refuse(folder / "empty");
  EXPECT_EQ(nothing.exitStatus, 1);
  EXPECT_EQ(nothing.standardError, "kavex-release: \"" + manifestIn(folder / "empty").string() +
                                       "\" does not exist: there is no release to refresh; publish one first\n");
  const std::string image = readFile(site / "downloads/Kavex-2.1.0.dmg");
  // Dropping the first byte makes the image differ from the signed size and hash; the refresh must
  // refuse and leave the live manifest untouched.
  writeFile(site / "downloads/Kavex-2.1.0.dmg", image.substr(1));
  const std::string live = readFile(manifestIn(site));
  const auto changed = refuse(site);
  EXPECT_EQ(changed.exitStatus, 1);
  EXPECT_TRUE(
      changed.standardError.ends_with("): a refresh signs the same image again, so publish a new release instead\n"))
      << changed.standardError;
  EXPECT_EQ(readFile(manifestIn(site)), live);
}

// A bundle sealed, by a tool that did not look, with an item that users could not read
// from the image (whose items belong to root) is refused before anything is written.
TEST_F(Publish, AnItemUsersCouldNotReadIsRefused) {
  const fs::path bundle = makeBundle("bundle", {"--version", "2.1.0", "--build", "210"});
  // PkgInfo gets mode 0600 and the bundle is sealed again, so its seal holds and only the mode can
  // cause the refusal.
  testing_support::resealWithModes(bundle, {{"Contents/PkgInfo", 0600}});
  const auto result = publish(bundle, site);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.standardError,
            "kavex-release: \"Contents/PkgInfo\" has mode 0600: users could not read it from the image, whose items "
            "belong to root; let others read it (chmod o+r)\n");
  EXPECT_FALSE(fs::exists(site));
}

TEST_F(Publish, UsageErrorsExitTwo) {
  // The bundle is never made: usage errors are caught before any file is looked at, which the
  // site's absence afterwards confirms.
  const fs::path bundle = folder / "Kavex.app";
  struct Row {
    std::string name;
    std::vector<std::string> arguments;
    std::string firstLine;
  };
  const std::vector<Row> rows = {
      {"no key", {"publish", "--app", bundle.string(), "--output", site.string()}, "--key is missing"},
      {"no output", {"publish", "--app", bundle.string(), "--key", kManifestKey.string()}, "--output is missing"},
      {"an option of the manifest command",
       {"publish", "--app", bundle.string(), "--key", kManifestKey.string(), "--output", site.string(), "--build", "7"},
       "unknown option --build for publish"},
      {"a base without its value",
       {"publish", "--app", bundle.string(), "--key", kManifestKey.string(), "--output", site.string(), "--delta-from"},
       "--delta-from needs a value"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> command{kRelease.string()};
    command.insert(command.end(), row.arguments.begin(), row.arguments.end());
    const auto result = runChild(command);
    // Usage errors exit with 2, set apart from the 1 of refusals, and print the reason, then the
    // usage text, whose publish entry is checked in full.
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_TRUE(result.standardError.starts_with("kavex-release: " + row.firstLine + "\nusage: kavex-release "))
        << result.standardError;
    EXPECT_NE(result.standardError.find("\n       kavex-release publish --app Kavex.app --key PRIVATE.pem --output "
                                        "FOLDER\n                             [--published-at TIME] "
                                        "[--expires-at TIME | --expires-in LENGTH] [--notes TEXT]\n"
                                        "                             [--allow-rollback] [--delta-from BASE]...\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(site));
  }
}

// A withdrawal publishes an earlier release again; made again with other bytes, its
// image is refused, and the refusal says how to go back rather than to go forward.
TEST_F(Publish, AWithdrawalToARemadeImageSaysToPublishTheBundleThatMadeIt) {
  ASSERT_EQ(
      publish(makeBundle("first", {"--version", "2.0.0", "--build", "200"}), site, {}, {"SOURCE_DATE_EPOCH=1700000000"})
          .exitStatus,
      0);
  ASSERT_EQ(publish(makeBundle("bad", {"--version", "2.1.0", "--build", "210"}), site).exitStatus, 0);
  const auto before = listing(site);
  // The same version and build, remade with an epoch one second later, gives other image bytes;
  // even --allow-rollback does not let them replace the published 2.0.0 image.
  const auto result = publish(makeBundle("remade", {"--version", "2.0.0", "--build", "200"}), site,
                              {"--allow-rollback"}, {"SOURCE_DATE_EPOCH=1700000001"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.standardError,
            "kavex-release: \"" + (site / "downloads/Kavex-2.0.0.dmg").string() +
                "\" already exists with other bytes: a published image never changes under its name, since caches "
                "and installers may hold it; to withdraw to it, publish the very bundle that made it, untouched "
                "(sealing it again changes the image), or one built with the same SOURCE_DATE_EPOCH\n");
  EXPECT_EQ(listing(site), before);
}

// Deltas from a kept image and from a kept bundle: each patch lies under downloads/
// and its delta manifest beside the release manifest, signed for that release and
// that base, and the patch makes the release's bundle from the base.
TEST_F(Publish, DeltasFromAnImageAndABundleAreSignedBesideTheRelease) {
  const fs::path old = makeBundle("2.0.0", {"--version", "2.0.0", "--build", "200"});
  // Published into a separate site only to get a real 2.0.0 image to use as a base.
  ASSERT_EQ(publish(old, folder / "old-site").exitStatus, 0);
  const fs::path keptImage = folder / "old-site/downloads/Kavex-2.0.0.dmg";
  const fs::path keptBundle = makeBundle("2.0.1", {"--version", "2.0.1", "--build", "201"});
  const fs::path bundle = makeBundle("2.1.0", {"--version", "2.1.0", "--build", "210"});
  const auto published =
      publish(bundle, site, {"--delta-from", keptImage.string(), "--delta-from", keptBundle.string()});
  ASSERT_EQ(published.exitStatus, 0) << published.standardError;
  EXPECT_EQ(published.standardError, "");
  EXPECT_EQ(entries(scratch), std::vector<std::string>{});

  const Release release = verifiedRelease(site);
  const auto key = InstallerTrust::decodePublicKey(InstallerTrust::publicKeySPKI).value();
  const std::vector<std::pair<fs::path, ApplicationVersion>> bases = {
      {old, {"local.veilstride.mac", "2.0.0", 200}}, {keptBundle, {"local.veilstride.mac", "2.0.1", 201}}};
  for (const auto& [base, identity] : bases) {
    SCOPED_TRACE(identity.version);
    // Delta files are named by the base's build: build 200 gives
    // updates/stable-macos-arm64.from-200.json and downloads/Kavex-2.1.0.from-200.kvxpatch.
    const std::string from = ".from-" + std::to_string(identity.build);
    const fs::path manifest = site / ("updates/stable-macos-arm64" + from + ".json");
    const fs::path patch = site / ("downloads/Kavex-2.1.0" + from + ".kvxpatch");
    const std::string patchBytes = readFile(patch);
    // verifyDeltaManifest takes the verified full release and the base's identity, so each delta
    // must be signed for exactly this release and this base.
    const InstallerCore::DeltaRelease delta =
        InstallerCore::verifyDeltaManifest(testing_support::toBytes(readFile(manifest)), key, release, identity);
    EXPECT_EQ(delta.patchURL,
              "https://" + std::string(BuildSettings::updateHost) + "/downloads/" + patch.filename().string());
    EXPECT_EQ(delta.patchSize, static_cast<std::int64_t>(patchBytes.size()));
    EXPECT_EQ(delta.patchSHA256, sha256Hex(patchBytes));
    EXPECT_LT(delta.patchSize, release.size);
    EXPECT_NE(published.standardOutput.find("  delta:    from Kavex " + identity.version + " (" +
                                            std::to_string(identity.build) + "): " + patch.string() + ", " +
                                            std::to_string(patchBytes.size()) + " bytes"),
              std::string::npos)
        << published.standardOutput;
    // Made from its base, the release's bundle, seal and all.
    const fs::path made = folder / ("made" + from) / "Kavex.app";
    fs::create_directories(made.parent_path());
    // For the image base the patch is applied to the bundle that made the image; the result must
    // list the same as the 2.1.0 bundle, modes and hashes included.
    InstallerCore::applyPatch(InstallerCore::readPatch(testing_support::toBytes(patchBytes)), base, made);
    EXPECT_EQ(listing(made), listing(bundle));
  }
  // Neither manifest passes for the other.
  EXPECT_THROW(InstallerCore::verifyManifest(
                   testing_support::toBytes(readFile(site / "updates/stable-macos-arm64.from-200.json")), key),
               InstallerFailure);

  // The same publication again changes nothing.
  const auto before = listing(site);
  const auto again = publish(bundle, site, {"--delta-from", keptImage.string(), "--delta-from", keptBundle.string()});
  ASSERT_EQ(again.exitStatus, 0) << again.standardError;
  auto after = listing(site);
  // Only the manifests are signed anew.
  for (const auto& [path, item] : before) {
    // after[path] inserts an empty entry for a missing path, so an image or patch that vanished
    // shows as a mismatch rather than being skipped.
    if (!path.starts_with("updates/")) {
      EXPECT_EQ(after[path], item) << path;
    }
  }
}

// A base that is no earlier sealed release of Kavex is refused before the site
// changes.
TEST_F(Publish, RefusesABaseThatIsNotAnEarlierSealedRelease) {
  const fs::path bundle = makeBundle("2.1.0", {"--version", "2.1.0", "--build", "210"});
  const fs::path old = makeBundle("2.0.0", {"--version", "2.0.0", "--build", "200"});
  const fs::path unsealed = makeBundle("unsealed", {"--version", "2.0.0", "--build", "200"});
  // Written after sealing, so this 2.0.0 base has a broken seal.
  writeFile(unsealed / "Contents/PkgInfo", "APPLKVX!");
  writeFile(folder / "not-an-image.dmg", "plain text");
  struct Row {
    std::string name;
    std::vector<std::string> bases;
    std::string words;
  };
  const std::vector<Row> rows = {
      {"a newer release",
       {makeBundle("2.2.0", {"--version", "2.2.0", "--build", "220"}).string()},
       "not an earlier release of"},
      {"the same build",
       {makeBundle("again", {"--version", "2.1.0", "--build", "210"}).string()},
       "not an earlier release of"},
      {"another product",
       {makeBundle("other", {"--version", "2.0.0", "--build", "200", "--identifier", "com.example.other"}).string()},
       "not an earlier release of"},
      {"a broken seal", {unsealed.string()}, "(--delta-from) does not hold under the build's code-signing key"},
      {"a file that is no image", {(folder / "not-an-image.dmg").string()}, "unsquashfs could not extract the image"},
      {"a base that is not there", {(folder / "missing").string()}, "cannot examine"},
      {"one base twice", {old.string(), old.string()}, "two --delta-from are build 200"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> extra;
    // Each base goes with its own --delta-from; the last row gives the same one twice.
    for (const auto& base : row.bases) extra.insert(extra.end(), {"--delta-from", base});
    const auto result = publish(bundle, site, extra);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.standardError.find(row.words), std::string::npos) << result.standardError;
    // An empty map means the site folder was never created, so every refusal comes before anything
    // is written.
    EXPECT_EQ(listing(site), (std::map<std::string, std::string>{}));
    EXPECT_EQ(entries(scratch), std::vector<std::string>{});
  }
}

// A refresh signs the live release's deltas again with its new window, so that they do
// not run out before it; a delta of an earlier release stays as it was.
TEST_F(Publish, ARefreshSignsTheLiveReleasesDeltasAgain) {
  const fs::path old = makeBundle("2.0.0", {"--version", "2.0.0", "--build", "200"});
  const fs::path middle = makeBundle("2.0.1", {"--version", "2.0.1", "--build", "201"});
  ASSERT_EQ(publish(makeBundle("2.1.0", {"--version", "2.1.0", "--build", "210"}), site, {"--delta-from", old.string()})
                .exitStatus,
            0);
  const auto published =
      publish(makeBundle("2.2.0", {"--version", "2.2.0", "--build", "220"}), site, {"--delta-from", middle.string()});
  ASSERT_EQ(published.exitStatus, 0) << published.standardError;
  // The from-200 delta belongs to the earlier 2.1.0 release, and the from-201 delta to the live
  // 2.2.0 release.
  const fs::path earlier = site / "updates/stable-macos-arm64.from-200.json";
  const fs::path live = site / "updates/stable-macos-arm64.from-201.json";
  const std::string earlierBefore = readFile(earlier);
  // Ten days ahead: an explicit window end that both the release manifest and the live delta must
  // carry after the refresh.
  const std::int64_t expiresAt = secondsNow() + 10 * 86'400;
  const auto refreshed = runChild({kRelease.string(), "refresh", "--key", kManifestKey.string(), "--output",
                                   site.string(), "--expires-at", std::to_string(expiresAt)},
                                  {}, {"PATH=/usr/bin:/bin", "TMPDIR=" + scratch.string()});
  ASSERT_EQ(refreshed.exitStatus, 0) << refreshed.standardError;
  EXPECT_NE(refreshed.standardOutput.find("  delta:    " + live.string() + " signed again\n"), std::string::npos)
      << refreshed.standardOutput;
  EXPECT_EQ(payloadOf(readFile(live)).at("expiresAt"), expiresAt);
  EXPECT_EQ(payloadOf(readFile(manifestIn(site))).at("expiresAt"), expiresAt);
  const auto key = InstallerTrust::decodePublicKey(InstallerTrust::publicKeySPKI).value();
  EXPECT_NO_THROW(InstallerCore::verifyDeltaManifest(testing_support::toBytes(readFile(live)), key,
                                                     verifiedRelease(site), {"local.veilstride.mac", "2.0.1", 201}));
  // The earlier release's delta is left byte for byte as it was.
  EXPECT_EQ(readFile(earlier), earlierBefore);
}

}  // namespace

}  // namespace Kavex
