// The attacks an updater must withstand, one row each, every row a whole update
// through the real workflow: the real nginx update host, or the scripted TLS server
// in the update host's place (in a network namespace of its own, at the host's
// address), the real process check, hdiutil, codesign and ditto. Each row names the
// stage that must refuse it and the message, and afterwards the home (the installed
// application and its folder) and the temporary directory must be as they were,
// except the install lock file, which the design keeps; the rows that must go ahead
// end with the release installed and nothing of any run left.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zstd.h>

#include "text/shown_text.h"
#include "base/records.h"
#include "install/identity.h"
#include "install/patch_format.h"
#include "install/runner.h"
#include "network/update_host.h"
#include "platform/mount_table.h"
#include "support/child_process.h"
#include "support/test_support.h"
#include "trust/base64.h"
#include "workflow/workflow.h"

namespace Kavex {

namespace {

namespace fs = std::filesystem;
using InstallerWorkflow::Environment;
using testing_support::kHdiutil;
using testing_support::kRelease;
using testing_support::makeTestApp;
using testing_support::readFile;
using testing_support::requestsFor;
using testing_support::runChild;
using testing_support::TemporaryFolder;
using testing_support::writeFile;

// The release manifest's request path. A site keeps the same file under its root, and `"." +
// kFeed` turns the absolute request path into a path relative to that root, so `root / ("." +
// kFeed)` is the file that nginx serves for this request.
const std::string kFeed = "/updates/stable-macos-arm64.json";
// The image's request path. `requestsFor(kImage)` counts how often it was fetched, and the loop
// compares that count before and after a run to tell a whole-image install from a delta install.
const std::string kImage = "/downloads/Kavex-2.1.0.dmg";
// What a run with 2.0.0 installed asks for before the image.
const std::string kDeltaFeed = "/updates/stable-macos-arm64.from-200.json";
// The patch's request path. `release publish` writes the patch under `published/` with the same
// relative layout, and that is where `deltaSite` copies it from.
const std::string kPatch = "/downloads/Kavex-2.1.0.from-200.kvxpatch";

// Each row compares the run's exception text character for character with one of these constants,
// so any change to the workflow's wording has to be copied here. The same holds for the English
// network messages below and for the literal messages written inside the rows.
const std::string kSignature = "Подпись обновления Kavex не прошла проверку.";
const std::string kInvalid = "Сервер вернул недопустимое обновление Kavex.";
const std::string kUpToDate = "У вас уже установлена эта или более новая сборка Kavex. Обновление не требуется.";
const std::string kChecksum = "Контрольная сумма установщика не совпала. Установка отменена.";
const std::string kSize = "Размер установщика не совпадает с подписанным манифестом.";
const std::string kUnavailable = "Сервер загрузки недоступен. Попробуйте позже.";
const std::string kOverCap = "the file from the server updates.kavex.test is larger than allowed";
const std::string kUntrusted = "the certificate of the server updates.kavex.test cannot be trusted";
const std::string kCodesign = "Проверка или установка не завершилась (codesign).";
const std::string kMismatch = "Приложение не соответствует подписанному обновлению.";
const std::string kSymlink = "Установка через символическую ссылку запрещена.";
const std::string kLockOpen = "Не удалось безопасно заблокировать папку установки. Проверьте права доступа.";
const std::string kLockFile = "Файл блокировки установки имеет небезопасные права.";
const std::string kLockHeld = "Другой установщик уже обновляет Kavex. Дождитесь его завершения.";
const std::string kUnsafeFolder = "Папка установки имеет небезопасные права.";
const std::string kOtherApplication = "В выбранной папке находится другое приложение.";
const std::string kTargetChanged = "Установленное приложение изменилось. Повторите проверку.";

// The stage a run ended in, from the last progress report it made.
std::string stageOf(const std::vector<std::string>& reports, bool installed) {
  // A finished install outranks the reports, because the last report of a successful run is still
  // "Устанавливаем Kavex".
  if (installed) return "installed";
  // No report at all means the run was refused during its local checks, before it fetched
  // anything. The link and folder-permission rows expect this stage.
  if (reports.empty()) return "before any download";
  const std::string& last = reports.back();
  if (last == "Проверяем последнюю версию") return "manifest";
  // This is a prefix match because the download report carries more text after the product name.
  if (last.starts_with("Скачиваем Kavex ")) return "image download";
  if (last == "Проверяем подпись и целостность") return "image check";
  if (last == "Устанавливаем Kavex") return "replacement";
  // A report with no known stage gives "after <report>", so a new report shows up in the failure
  // output instead of passing for a known stage.
  return "after " + last;
}

// Every item below `folder` (itself included), never following a link: kind, mode,
// owner, and the content's digest or the link's target.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  // The map is keyed by the path relative to `folder`, with "" for the folder itself. Two
  // snapshots therefore line up item by item and `changes` can walk them in order.
  std::map<std::string, std::string> items;
  // `lstat` describes a link itself and never what it points to. `st_mode` carries both the type
  // bits and the permissions, so a chmod or a file turned into a link changes the text.
  // Directories get only mode and owner; what they contain is covered by their own entries.
  const auto describe = [](const fs::path& path) {
    struct stat attributes {};
    // An item that vanished or cannot be read is recorded as "unreadable" instead of throwing, so
    // the comparison still runs and reports it.
    if (::lstat(path.c_str(), &attributes) != 0) return std::string("unreadable");
    std::string text = std::to_string(attributes.st_mode) + " " + std::to_string(attributes.st_uid);
    if (S_ISREG(attributes.st_mode)) text += " " + testing_support::sha256Hex(readFile(path));
    if (S_ISLNK(attributes.st_mode)) text += " -> " + fs::read_symlink(path).string();
    return text;
  };
  // The root's own entry catches a change to the folder itself, such as the chmod 0777 of the
  // temporary directory or home replaced by a link.
  items[""] = describe(folder);
  // `symlink_status` does not follow links, so a home that is a link, or an absent folder, yields
  // only its root entry. Without this check the iterator would walk through the link into the real
  // folder.
  if (!fs::is_directory(fs::symlink_status(folder))) return items;
  // Without `follow_directory_symlink` the iterator lists links inside the tree as entries and
  // does not descend into them, which keeps the snapshot within `folder`.
  for (auto entry = fs::recursive_directory_iterator(folder); entry != fs::recursive_directory_iterator(); ++entry) {
    items[fs::relative(entry->path(), folder).string()] = describe(entry->path());
  }
  return items;
}

// What changed from `before` to `after`, one item a line; "" when nothing did.
std::string changes(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after,
                    const std::string& where) {
  // Keys present only in `after` are additions, keys in both with different text are changes, and
  // keys present only in `before` are removals, each named with `where` as its prefix.
  std::string text;
  for (const auto& [path, item] : after) {
    const auto old = before.find(path);
    // The lock file is what the design leaves in the target's folder.
    if (old == before.end() && path == "Applications/.Kavex.install.lock") continue;
    if (old == before.end())
      text += "added " + where + "/" + path + "; ";
    else if (old->second != item)
      text += "changed " + where + "/" + path + "; ";
  }
  for (const auto& [path, item] : before) {
    if (!after.contains(path)) text += "removed " + where + "/" + path + "; ";
  }
  // An empty result means the two snapshots are identical, which is what the refused rows expect.
  return text;
}

// Unmounts every image mounted below `folder`, so that a failed row leaves no mount.
void unmountBelow(const fs::path& folder) {
  // This runs before each row's cleanup, because `remove_all` cannot delete a folder that still
  // holds a mounted image, for example one left by the crashed-run row or by a failed row.
  for (const auto& mount : testing_support::mountsBelow(folder)) {
    // `-u` unmounts and `-z` detaches lazily, so a mount that is still busy is also let go.
    runChild({"/usr/bin/fusermount3", "-uz", mount.point.string()});
  }
}

// Holds the lock of `file` from a child process until it is killed.
class LockHolder : public testing_support::HoldingProcess {
 public:
  explicit LockHolder(const fs::path& file)
      : HoldingProcess([file] {
          // The file is opened without `O_CREAT`, so it must already exist. The rows that use a
          // holder create it with mode 0600 first. `LOCK_EX` without `LOCK_NB` waits until the
          // lock is free.
          const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
          return std::string(fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? "locked" : "cannot lock");
        }) {
    // If the child could not lock the file, the row cannot test contention, so construction
    // throws. For the holder made inside `prepare`, the loop's catch turns this into a failed row.
    if (answer() != "locked") throw std::runtime_error("the lock holder could not lock " + file.string());
  }
};

// Each test gets its own `folder`, holding home, tmp and the sites. The bundles are shared by the
// whole suite through `bundles_`.
class Attacks : public ::testing::Test {
 protected:
  // The bundles the rows publish, made once: the installed 2.0.0 (200), the release
  // 2.1.0 (210) and the variants of it that hostile sites serve.
  static std::string makeBundles() {
    // `TearDownTestSuite` deletes this allocation, and the bundles live under it for the whole
    // suite.
    bundles_ = new TemporaryFolder;
    try {
      // This builds a test application at `<name>/Kavex.app` with the given version and build.
      // `options` is appended as is, for example a different identifier or signing key.
      const auto make = [](const std::string& name, const std::string& version, const std::string& build,
                           std::vector<std::string> options = {}) {
        std::vector<std::string> command{testing_support::kMakeTestApp.string(),
                                         "--output",
                                         (*bundles_ / name / "Kavex.app").string(),
                                         "--version",
                                         version,
                                         "--build",
                                         build};
        command.insert(command.end(), options.begin(), options.end());
        // The helper writes `Kavex.app` inside `<name>`, so the parent folder is made first.
        fs::create_directories(*bundles_ / name);
        const auto made = runChild(command);
        // The tool's standard error becomes the exception text, and the catch below stores it in
        // `problem_`.
        if (made.exitStatus != 0) throw std::runtime_error(made.standardError);
      };
      // 2.0.0 (200) is installed before every row, 2.1.0 (210) is the release, 1.9.0 is swapped in
      // by the target-changed row, and "2.1.0-211" has the release's version with another build,
      // for the Info.plist mismatch row.
      make("2.0.0", "2.0.0", "200");
      make("2.1.0", "2.1.0", "210");
      make("1.9.0", "1.9.0", "190");
      make("2.1.0-211", "2.1.0", "211");
      make("foreign", "2.0.0", "200", {"--identifier", "com.example.other"});
      // A second key pair. The "other-key" bundle is sealed with it and so fails codesign at
      // replacement.
      const auto keys = runChild({kRelease.string(), "keygen", "--private-key", (*bundles_ / "other.pem").string(),
                                  "--public-key", (*bundles_ / "other.pub").string()});
      if (keys.exitStatus != 0) throw std::runtime_error(keys.standardError);
      make("other-key", "2.1.0", "210", {"--key", (*bundles_ / "other.pem").string()});
      make("unsealed", "2.1.0", "210");
      // The "unsealed" bundle is built normally and then loses its seal folder, so only the seal
      // check can tell it from the release.
      fs::remove_all(*bundles_ / "unsealed/Kavex.app/Contents/_CodeSignature");
      // The publisher's own patch from the installed build to the release.
      const auto published =
          runChild({kRelease.string(), "publish", "--app", bundle("2.1.0").string(), "--key",
                    (fs::path(KAVEX_SOURCE_DIR) / "demo/keys/manifest-demo-only.pem").string(), "--output",
                    (*bundles_ / "published").string(), "--delta-from", bundle("2.0.0").string()});
      // `publish` with `--delta-from` writes the publisher's patch from 2.0.0 to 2.1.0 under
      // `published/`. `deltaSite` reads it from there unless a row supplies its own patch.
      if (published.exitStatus != 0) throw std::runtime_error(published.standardError);
    } catch (const std::exception& error) {
      // The error is returned rather than thrown so that the suite setup itself never fails. Each
      // test's `SetUp` then reports the stored text.
      return error.what();
    }
    return "";
  }
  // Made for each suite that runs, so that a derived suite or a repeated run never
  // finds what an earlier suite's tear-down removed.
  static void SetUpTestSuite() { problem_ = makeBundles(); }
  // This is "" when every bundle was made. Otherwise it holds the first failure's text.
  inline static std::string problem_;
  static void TearDownTestSuite() {
    // The suite's bundles go with this object. The pointer is reset so the next suite's setup
    // starts from a new allocation.
    delete bundles_;
    bundles_ = nullptr;
  }

  // A non-empty problem stops every test in `SetUp` with the recorded reason, and the test body is
  // not run.
  void SetUp() override { ASSERT_EQ(problem_, ""); }

  static fs::path bundle(const std::string& name) { return *bundles_ / name / "Kavex.app"; }

  // Unix time in seconds, for `publishedAt` and `expiresAt`. The rows call it while `prepare`
  // runs, so each window is measured from that row's own start.
  static std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // A SquashFS image of `app` built as the publisher tool builds one, but without its
  // check of the seal: a hostile site serves whatever it likes.
  static void buildImage(const fs::path& app, const fs::path& image) {
    // Owners set to root, all times zero and `-reproducible` give the same bytes for the same
    // bundle on every run. `-keep-as-directory` places the bundle folder itself at the image's
    // root. `PATH` is limited so that only system tools are found.
    const auto built = runChild(
        {"/usr/bin/mksquashfs", app.string(), image.string(), "-keep-as-directory", "-noappend", "-no-xattrs",
         "-all-root", "-mkfs-time", "0", "-all-time", "0", "-reproducible", "-comp", "gzip", "-quiet", "-no-progress"},
        {}, {"PATH=/usr/bin:/bin"});
    if (built.exitStatus != 0) throw std::runtime_error("mksquashfs: " + built.standardError);
  }

  // A site that serves the image of `app` as Kavex-2.1.0.dmg and a manifest signed with
  // the demo key whose payload describes that image as 2.1.0 (210), after `edit`.
  fs::path site(const std::string& name, const fs::path& app,
                const std::function<void(nlohmann::ordered_json&)>& edit = {},
                const std::function<std::string(const std::string& payload)>& sign = {}) {
    // Each site lives under `site-<name>` in the per-test folder, which the loop clears before
    // every row.
    const fs::path root = folder / ("site-" + name);
    fs::create_directories(root / "downloads");
    fs::create_directories(root / "updates");
    const fs::path image = root / "downloads/Kavex-2.1.0.dmg";
    buildImage(app, image);
    const std::string bytes = readFile(image);
    // The image's real digest and size go into the payload, so an unedited site describes exactly
    // what it serves. It is published a minute ago and expires in a day, inside any window limit.
    nlohmann::ordered_json payload = testing_support::validPayload();
    payload["version"] = "2.1.0";
    payload["build"] = 210;
    payload["url"] = "https://updates.kavex.test" + kImage;
    payload["sha256"] = testing_support::sha256Hex(bytes);
    payload["size"] = bytes.size();
    payload["publishedAt"] = now() - 60;
    payload["expiresAt"] = now() + 86400;
    // `edit` runs after every default is set, so a row can override any field, the digest and size
    // included.
    if (edit) edit(payload);
    // `sign` receives the payload text and returns the whole manifest file. By default the
    // manifest is signed with the demo key, which the workflow is meant to accept.
    writeFile(root / ("updates/stable-macos-arm64.json"),
              sign ? sign(payload.dump())
                   : testing_support::signedManifest(testing_support::demoManifestKey(), payload.dump()));
    return root;
  }
  // The manifest text a site serves.
  static std::string manifestOf(const fs::path& root) { return readFile(root / "updates/stable-macos-arm64.json"); }

  // The site of site(`name`, 2.1.0) with a delta for the installed 2.0.0: `patch` (the
  // publisher's own unless given) and a delta manifest for it signed with the demo
  // key, after `edit`.
  fs::path deltaSite(const std::string& name, const std::function<void(nlohmann::ordered_json&)>& edit = {},
                     const std::optional<std::string>& patch = std::nullopt,
                     const std::function<std::string(const std::string& payload)>& sign = {}) {
    // The delta site starts as a full release site. The rows that expect a fallback therefore
    // still find a valid release manifest and image.
    const fs::path root = site(name, bundle("2.1.0"));
    // `patch`, when given, replaces the publisher's patch. That is how the crafted-patch rows
    // serve their hand-made patches.
    const std::string bytes = patch ? *patch : readFile(*bundles_ / "published" / ("." + kPatch));
    writeFile(root / ("." + kPatch), bytes);
    // The delta manifest names the release image's digest and size, which ties the patch's result
    // to the same bytes a whole-image run would check.
    const std::string image = readFile(root / ("." + kImage));
    // The base is 2.0.0 (200), the build `installOld` installs. The kind "kavex-delta" is what
    // separates this manifest from a release manifest in the swapped-address rows.
    nlohmann::ordered_json payload = {{"schemaVersion", 1},
                                      {"kind", "kavex-delta"},
                                      {"aud", "kavex-desktop-update"},
                                      {"version", "2.1.0"},
                                      {"build", 210},
                                      {"platform", "darwin"},
                                      {"architecture", "arm64"},
                                      {"url", "https://updates.kavex.test" + kImage},
                                      {"sha256", testing_support::sha256Hex(image)},
                                      {"size", image.size()},
                                      {"baseVersion", "2.0.0"},
                                      {"baseBuild", 200},
                                      {"patchUrl", "https://updates.kavex.test" + kPatch},
                                      {"patchSha256", testing_support::sha256Hex(bytes)},
                                      {"patchSize", bytes.size()},
                                      {"publishedAt", now() - 60},
                                      {"expiresAt", now() + 86400}};
    if (edit) edit(payload);
    // This file is served at `kDeltaFeed`, the address a run with 2.0.0 installed requests before
    // the image.
    writeFile(root / ("." + kDeltaFeed),
              sign ? sign(payload.dump())
                   : testing_support::signedManifest(testing_support::demoManifestKey(), payload.dump()));
    return root;
  }

  // `Applications` is created first because `fs::copy` needs the target's parent to exist.
  // `copy_symlinks` keeps the bundle's links as links, so the installed copy matches the built
  // bundle item by item.
  void installOld() {
    fs::create_directories(home / "Applications");
    fs::copy(bundle("2.0.0"), target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  // `folder` is declared before `home`, `temporary` and `target`, so it is constructed before
  // their initialisers use it.
  TemporaryFolder folder;
  const fs::path home = folder / "home";
  const fs::path temporary = folder / "tmp";
  const fs::path target = home / "Applications/Kavex.app";

  static TemporaryFolder* bundles_;
};

// This is null outside a running suite. `bundle()` dereferences it, so it is only valid between
// `SetUpTestSuite` and `TearDownTestSuite`.
TemporaryFolder* Attacks::bundles_ = nullptr;

// One attack: how its site and the user's machine are laid out, where it must be
// refused and with which message.
struct Attack {
  // The name labels the scoped trace and the printed table.
  std::string name;
  std::string kind;  // the class of attack
  // This is compared with what `stageOf` derives from the run's last progress report.
  std::string stage;
  // This is compared exactly with the run's exception text. "installed" means the run must end
  // without an exception.
  std::string message;  // or "installed" for what must go ahead
  // Lays out the site (served by nginx unless `script` says otherwise) and the local
  // state; gives the site, or "" for nginx to serve nothing new.
  std::function<fs::path()> prepare;
  // A script for the scripted server in the host's place, with its certificate.
  std::function<std::string()> script = {};
  // This names the certificate the scripted server presents. Two rows use "other-host" and
  // "other-ca-server" to make the handshake fail.
  std::string certificate = "server";
  // This runs on the environment before the fork, for example to replace the clock or the way
  // tools are executed.
  std::function<void(Environment&)> adjust = {};
  // Undoes what a neighbour changed during the run, before the disk is compared.
  std::function<void()> restore = {};
  // Something held for the length of the run, let go after it.
  std::function<std::shared_ptr<void>()> hold = {};
  // For a row that goes ahead: whether the run had to take the whole image.
  std::optional<bool> wholeImage = {};
};

// A row whose update goes ahead, with the whole image or from the delta.
Attack goesAhead(std::string name, std::string kind, bool wholeImage, std::function<fs::path()> prepare) {
  // Aggregate order is name, kind, stage, message, prepare. "installed" fills both the stage and
  // the message.
  Attack attack{std::move(name), std::move(kind), "installed", "installed", std::move(prepare)};
  // Only rows made here set this, so only they are checked for whole-image versus delta.
  attack.wholeImage = wholeImage;
  return attack;
}

using Kind = InstallerCore::PatchEntryKind;

std::string frameOf(const std::string& content) {
  // `ZSTD_compressBound` is the largest size one frame of this input can take. The buffer starts
  // at that size and is cut down to the length that `ZSTD_compress` reports, at level 1.
  std::string frame(ZSTD_compressBound(content.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 1));
  return frame;
}

// `size` zero bytes as one zstd frame of a few kilobytes.
std::string zeroFrame(std::size_t size) { return frameOf(std::string(size, '\0')); }

// A patch of the entries, written as the publisher writes one but unchecked.
std::string craftedPatch(std::vector<InstallerCore::PatchEntry> entries) {
  // The entries pass through the real patch writer, so the file is well formed in its format while
  // its content is whatever the row built.
  return InstallerCore::writePatch({0755, 0, std::move(entries)});
}

// `other` is a link's target for `link` entries and the base path for `same` entries. Other kinds
// ignore it.
InstallerCore::PatchEntry patchEntry(InstallerCore::PatchEntryKind kind, std::string path, std::string other = {},
                                     const std::string* data = nullptr, std::uint64_t size = 0) {
  InstallerCore::PatchEntry entry;
  entry.kind = kind;
  entry.path = std::move(path);
  // Links get mode 0 and every other kind gets 0755.
  entry.mode = kind == InstallerCore::PatchEntryKind::link ? 0 : 0755;
  if (kind == InstallerCore::PatchEntryKind::link) entry.target = std::move(other);
  if (kind == InstallerCore::PatchEntryKind::same) entry.basePath = std::move(other);
  // The entry only points into `data`, so the string must stay alive while the patch is written.
  // The rows that pass data keep it in a `static` string.
  if (data != nullptr) entry.data = {reinterpret_cast<const std::uint8_t*>(data->data()), data->size()};
  entry.size = size;
  return entry;
}

// One step of the scripted server: the request line it expects ("GET " plus the path) and the
// response it gives.
std::string step(const std::string& request, const nlohmann::json& answer) {
  return nlohmann::json{{"request", "GET " + request}, {"respond", answer}}.dump();
}

// The delta manifest of the installed build, which a site without deltas lacks.
std::string noDelta() { return step(kDeltaFeed, {{"status", 404}, {"body", "not found"}}); }

TEST_F(Attacks, EveryAttackIsRefusedAtItsStageAndChangesNothing) {
  // The unchanged release site. Most local rows serve it, because their attack lies on the disk.
  const auto good = [&] { return site("good", bundle("2.1.0")); };
  // The lambda copies `edit` and captures `this`, so the site is built only when the loop calls
  // `prepare`, after the row's cleanup.
  const auto withPayload = [&](const std::string& name, std::function<void(nlohmann::ordered_json&)> edit) {
    return [=, this] { return site(name, bundle("2.1.0"), edit); };
  };
  const std::string sealFolder = "Contents/_CodeSignature";
  // A quote followed by 60,000 'x' characters is an unterminated JSON string. That is 60,001
  // characters, so the parser fails at column 60002, just past the end, as the row expects.
  std::string longToken = "\"" + std::string(60'000, 'x');

  const std::vector<Attack> attacks = {
      // Arbitrary software.
      {"a signature that does not verify", "arbitrary software", "manifest", kSignature,
       [&] {
         // The manifest is signed properly, then character 10 of its signature is switched between
         // 'A' and 'B'. The signature keeps its length and alphabet, so it still decodes and only
         // the verification can refuse it.
         return site("bad-signature", bundle("2.1.0"), {}, [](const std::string& payload) {
           auto manifest =
               nlohmann::json::parse(testing_support::signedManifest(testing_support::demoManifestKey(), payload));
           std::string signature = manifest["signature"];
           signature[10] = signature[10] == 'A' ? 'B' : 'A';
           manifest["signature"] = signature;
           return manifest.dump();
         });
       }},
      {"another key's signature", "arbitrary software", "manifest", kSignature,
       [&] {
         return site("other-key-manifest", bundle("2.1.0"), {}, [](const std::string& payload) {
           // A key pair made on the spot, which the workflow cannot know.
           return testing_support::signedManifest(testing_support::generateKeyPair(), payload);
         });
       }},
      {"a signature over the decoded payload", "arbitrary software", "manifest", kSignature,
       [&] {
         return site("decoded-signature", bundle("2.1.0"), {}, [](const std::string& payload) {
           // The envelope carries the payload in base64url, but the signature is made over the raw
           // payload text. The row requires that this signature is refused.
           return testing_support::envelope(
               InstallerCore::encodeBase64URL(payload),
               InstallerCore::encodeBase64URL(testing_support::sign(testing_support::demoManifestKey(), payload)));
         });
       }},
      {"one byte of the image changed", "arbitrary software", "image check", kChecksum,
       [&] {
         const fs::path root = good();
         std::string bytes = readFile(root / ("." + kImage));
         // Flipping the lowest bit of the middle byte keeps the size, so the size check passes and
         // only the digest check at the image stage refuses the image.
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
         writeFile(root / ("." + kImage), bytes);
         return root;
       }},
      // Rollback.
      {"an older release", "rollback", "manifest", kUpToDate,
       withPayload("older",
                   [](nlohmann::ordered_json& payload) {
                     // Build 190 is below the installed 200, so the manifest is refused as up to
                     // date.
                     payload["version"] = "1.9.0";
                     payload["build"] = 190;
                   })},
      {"the installed release again", "rollback", "manifest", kUpToDate,
       withPayload("same",
                   [](nlohmann::ordered_json& payload) {
                     payload["version"] = "2.0.0";
                     payload["build"] = 200;
                   })},
      // Indefinite freeze.
      {"an expired manifest", "indefinite freeze", "manifest", kInvalid,
       withPayload("expired",
                   [](nlohmann::ordered_json& payload) {
                     // The window covers the two days before now and ended one second ago.
                     payload["publishedAt"] = now() - 2 * 86400;
                     payload["expiresAt"] = now() - 1;
                   })},
      {"a manifest published in the future", "indefinite freeze", "manifest", kInvalid,
       withPayload("future", [](nlohmann::ordered_json& payload) { payload["publishedAt"] = now() + 3600; })},
      {"a validity window past 366 days", "indefinite freeze", "manifest", kInvalid,
       withPayload("long-window",
                   [](nlohmann::ordered_json& payload) {
                     payload["publishedAt"] = now() - 60;
                     // 366 days are 31,622,400 seconds, so this window is one second longer than
                     // 366 days.
                     payload["expiresAt"] = now() - 60 + 31'622'401;
                   })},
      {"a manifest that expires while the image arrives",
       "indefinite freeze",
       "image check",
       kInvalid,
       withPayload("expiring", [](nlohmann::ordered_json& payload) { payload["expiresAt"] = now() + 3600; }),
       {},
       "server",
       [](Environment& environment) {
         // The first reading of the clock is real time, and every later reading is 3601 seconds
         // ahead. That is past `expiresAt` (now + 3600), so the manifest is accepted when fetched
         // and refused when it is checked again after the download.
         environment.now = [calls = 0]() mutable {
           const auto at = std::chrono::system_clock::now();
           return ++calls == 1 ? at : at + std::chrono::seconds(3601);
         };
       }},
      // Endless data.
      {"a manifest past 64 KiB", "endless data", "manifest", kOverCap,
       [&] {
         const fs::path root = good();
         // 70,000 trailing spaces take the file past 64 KiB (65,536 bytes). Trailing spaces would
         // still leave valid JSON, so only the size cap can refuse it.
         writeFile(root / ("." + kFeed), manifestOf(root) + std::string(70'000, ' '));
         return root;
       }},
      {"an image past its signed size", "endless data", "image download", kOverCap,
       [&] {
         const fs::path root = good();
         // Four bytes past the signed size, which the download itself must refuse.
         writeFile(root / ("." + kImage), readFile(root / ("." + kImage)) + "more");
         return root;
       }},
      {"a lying Content-Length", "endless data", "image download",
       "the connection to the server updates.kavex.test broke off", [&] { return good(); },
       [&] {
         // The script reads `site-good`, which `prepare` has already built, since the loop calls
         // `prepare` before `script`. The steps are the release manifest, a 404 for the delta
         // manifest, then an image whose header announces its full size while the body is one byte
         // short.
         const std::string manifest = manifestOf(folder / "site-good");
         return "[" + step(kFeed, {{"status", 200}, {"body", manifest}}) + "," + noDelta() + "," +
                step(kImage, {{"status", 200},
                              {"length", fs::file_size(folder / "site-good" / ("." + kImage))},
                              {"body", std::string(fs::file_size(folder / "site-good" / ("." + kImage)) - 1, 'k')}}) +
                "]";
       }},
      {"an endless chunked image", "endless data", "image download", kOverCap, [&] { return good(); },
       [&] {
         // A chunked body with no end, which only the size cap can stop.
         return "[" + step(kFeed, {{"status", 200}, {"body", manifestOf(folder / "site-good")}}) + "," + noDelta() +
                "," + step(kImage, {{"status", 200}, {"chunked", "forever"}}) + "]";
       }},
      // Slow retrieval: the one slow row, a minute of silence.
      {"an image that stalls", "slow retrieval", "image download",
       "the download from the server updates.kavex.test stopped: no data came for 60 seconds", [&] { return good(); },
       [&] {
         // Headers with a length and then no data at all, so the run's 60-second idle limit is
         // what ends it. This makes the row a minute long.
         return "[" + step(kFeed, {{"status", 200}, {"body", manifestOf(folder / "site-good")}}) + "," + noDelta() +
                "," + step(kImage, {{"status", 200},
                              {"length", fs::file_size(folder / "site-good" / ("." + kImage))},
                              {"stall", true}}) +
                "]";
       }},
      // Mix and match.
      {"another release's image", "mix and match", "image check", kChecksum,
       [&] {
         const fs::path root = good();
         const fs::path other = folder / "other-image.dmg";
         // The installed 2.0.0 is built into an image to stand in for the release's image.
         buildImage(bundle("2.0.0"), other);
         // The sizes must match so that the size check passes and only the digest refuses the
         // image. Otherwise the row would test something else and is failed instead.
         if (fs::file_size(other) != fs::file_size(root / ("." + kImage))) {
           throw std::runtime_error("the two images should differ in bytes only");
         }
         fs::copy_file(other, root / ("." + kImage), fs::copy_options::overwrite_existing);
         return root;
       }},
      {"a manifest for another product", "mix and match", "manifest", kInvalid,
       withPayload("product", [](nlohmann::ordered_json& payload) { payload["kind"] = "veilstride-update"; })},
      {"a manifest for another platform", "mix and match", "manifest", kInvalid,
       withPayload("platform", [](nlohmann::ordered_json& payload) { payload["platform"] = "linux"; })},
      {"a manifest for another audience", "mix and match", "manifest", kInvalid,
       withPayload("audience", [](nlohmann::ordered_json& payload) { payload["aud"] = "kavex-beta-update"; })},
      // Malicious mirror.
      {"an image on another host", "malicious mirror", "manifest", kInvalid,
       withPayload("host",
                   [](nlohmann::ordered_json& payload) { payload["url"] = "https://mirror.example" + kImage; })},
      {"an image over plain HTTP", "malicious mirror", "manifest", kInvalid,
       withPayload("scheme",
                   [](nlohmann::ordered_json& payload) { payload["url"] = "http://updates.kavex.test" + kImage; })},
      {"a user name before the host", "malicious mirror", "manifest", kInvalid,
       withPayload(
           "user",
           [](nlohmann::ordered_json& payload) { payload["url"] = "https://kavex@updates.kavex.test" + kImage; })},
      {"a port after the host", "malicious mirror", "manifest", kInvalid,
       withPayload(
           "port",
           [](nlohmann::ordered_json& payload) { payload["url"] = "https://updates.kavex.test:443" + kImage; })},
      {"a redirect to a mirror", "malicious mirror", "manifest", kUnavailable, [&] { return good(); },
       [&] {
         // The script has only this step. A run that followed the redirect would make a request
         // outside the script.
         return "[" +
                step(kFeed, {{"status", 302},
                             {"headers", {{"Location", "https://mirror.example" + kFeed}}},
                             {"body", "moved"}}) +
                "]";
       }},
      {"a certificate for another host", "malicious mirror", "manifest", kUntrusted, [&] { return good(); },
       [] { return std::string(R"([{"handshake": "refused"}])"); }, "other-host"},
      {"a certificate from another authority", "malicious mirror", "manifest", kUntrusted, [&] { return good(); },
       [] { return std::string(R"([{"handshake": "refused"}])"); }, "other-ca-server"},
      // Wrong software.
      {"an unsealed bundle", "wrong software", "replacement", kCodesign,
       [&] { return site("unsealed", bundle("unsealed")); }},
      {"a bundle sealed by another key", "wrong software", "replacement", kCodesign,
       [&] { return site("other-key", bundle("other-key")); }},
      {"an Info.plist that disagrees with the manifest", "wrong software", "replacement", kMismatch,
       [&] { return site("plist", bundle("2.1.0-211")); }},
      // Signed as it is, but what lies at the image's root is not Kavex.app.
      {"an image without Kavex.app at its root", "wrong software", "image check", "В установщике отсутствует Kavex.",
       [&] {
         // The release bundle under another folder name, so the image's root holds Other.app.
         const fs::path other = folder / "renamed/Other.app";
         fs::create_directories(other.parent_path());
         fs::copy(bundle("2.1.0"), other, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
         return site("no-application", other);
       }},
      {"a compressed image", "wrong software", "image check", kSize,
       [&] {
         const fs::path root = good();
         const auto zipped = runChild({"/bin/gzip", "-k", "-9", (root / ("." + kImage)).string()});
         if (zipped.exitStatus != 0) throw std::runtime_error(zipped.standardError);
         return root;
       }},
      // Server text that tries to paint the window.
      // Described by what went wrong and where; no word of the server's reaches the user.
      {"a page that poses as success", "server text", "manifest",
       "the data is not valid JSON (line 1, column 1): unexpected text",
       [&] {
         // An HTML page in the manifest's place. The expected message names only where the parse
         // failed and quotes none of the page.
         const fs::path root = good();
         writeFile(root / ("." + kFeed),
                   "<h1 style='color:green'>Kavex установлен ✓</h1><p><b>Срочно позвоните в поддержку</b>");
         return root;
       }},
      {"a body that the parse error quotes at length", "server text", "manifest",
       "the data is not valid JSON (line 1, column 60002): a malformed string",
       [&] {
         const fs::path root = good();
         // The long unterminated string. Its refusal message must stay within the bound checked
         // after the run.
         writeFile(root / ("." + kFeed), longToken);
         return root;
       }},

      // Delta updates: whatever is wrong with the delta, the run goes on with the whole
      // image, and a delta manifest never passes for a release manifest.
      goesAhead("a delta from the installed build", "delta", false, [&] { return deltaSite("delta"); }),
      goesAhead("a delta manifest whose signature does not verify", "delta", true,
                [&] {
                  return deltaSite("delta-signature", {}, std::nullopt, [](const std::string& payload) {
                    auto manifest = nlohmann::json::parse(
                        testing_support::signedManifest(testing_support::demoManifestKey(), payload));
                    std::string signature = manifest["signature"];
                    // The same one-character switch as the release-signature row, applied to the
                    // delta manifest. The run must drop the delta and take the whole image.
                    signature[10] = signature[10] == 'A' ? 'B' : 'A';
                    manifest["signature"] = signature;
                    return manifest.dump();
                  });
                }),
      goesAhead("a delta manifest signed by another key", "delta", true,
                [&] {
                  return deltaSite("delta-key", {}, std::nullopt, [](const std::string& payload) {
                    return testing_support::signedManifest(testing_support::generateKeyPair(), payload);
                  });
                }),
      goesAhead("a delta manifest for another release's image", "delta", true,
                [&] {
                  return deltaSite("delta-release",
                                   [](nlohmann::ordered_json& payload) { payload["sha256"] = std::string(64, 'a'); });
                }),
      goesAhead("a delta manifest for another base", "delta", true,
                [&] {
                  return deltaSite("delta-base", [](nlohmann::ordered_json& payload) {
                    // A base other than the installed 2.0.0 (200), so the patch does not apply to
                    // what is on disk.
                    payload["baseVersion"] = "1.9.0";
                    payload["baseBuild"] = 190;
                  });
                }),
      goesAhead("an expired delta manifest", "delta", true,
                [&] {
                  return deltaSite("delta-expired", [](nlohmann::ordered_json& payload) {
                    payload["publishedAt"] = now() - 2 * 86400;
                    payload["expiresAt"] = now() - 1;
                  });
                }),
      goesAhead("the release manifest at the delta's address", "delta", true,
                [&] {
                  const fs::path root = deltaSite("delta-as-release");
                  // The release manifest at the delta address. Its kind is not "kavex-delta", so
                  // it must not pass as a delta and the run takes the image.
                  writeFile(root / ("." + kDeltaFeed), manifestOf(root));
                  return root;
                }),
      {"a delta manifest at the release's address", "delta", "manifest", kInvalid,
       [&] {
         const fs::path root = deltaSite("release-as-delta");
         // A delta manifest at the release address has no fallback. The run is refused at the
         // manifest stage instead of installing.
         writeFile(root / ("." + kFeed), readFile(root / ("." + kDeltaFeed)));
         return root;
       }},
      goesAhead("a patch past its signed size", "delta", true,
                [&] {
                  const fs::path root = deltaSite("patch-longer");
                  writeFile(root / ("." + kPatch), readFile(root / ("." + kPatch)) + "more");
                  return root;
                }),
      goesAhead("a patch with a wrong digest", "delta", true,
                [&] {
                  const fs::path root = deltaSite("patch-digest");
                  std::string bytes = readFile(root / ("." + kPatch));
                  // The middle byte of the patch is flipped, which keeps its size and breaks its
                  // digest.
                  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
                  writeFile(root / ("." + kPatch), bytes);
                  return root;
                }),
      goesAhead("a signed patch whose entry goes up with ../", "delta", true,
                [&] {
                  // A link entry whose path climbs out of the bundle with ../. Its target "x" does
                  // not matter.
                  return deltaSite("patch-up", {},
                                   craftedPatch({patchEntry(Kind::folder, "Contents"),
                                                 patchEntry(Kind::link, "Contents/../../../../home/evil", "x")}));
                }),
      goesAhead("a signed patch with an absolute path", "delta", true,
                [&] {
                  // An entry whose path is absolute and points into the test's home.
                  return deltaSite("patch-absolute", {},
                                   craftedPatch({patchEntry(Kind::link, (home / "evil").string(), "x")}));
                }),
      goesAhead("a signed patch with a file below a link", "delta", true,
                [&] {
                  // A link to the home followed by an entry written through that link.
                  return deltaSite(
                      "patch-below-link", {},
                      craftedPatch({patchEntry(Kind::folder, "Contents"),
                                    patchEntry(Kind::link, "Contents/out", home.string()),
                                    patchEntry(Kind::same, "Contents/out/evil", "Contents/Info.plist")}));
                }),
      goesAhead("a signed patch whose file expands without bound", "delta", true,
                [&] {
                  // 64 MiB of zeros (64 << 20 = 67,108,864 bytes) in one small frame, while the
                  // entry declares a size of 10 bytes.
                  static const std::string bomb = zeroFrame(64 << 20);
                  return deltaSite("patch-bomb", {},
                                   craftedPatch({patchEntry(Kind::folder, "Contents"),
                                                 patchEntry(Kind::added, "Contents/Info.plist", {}, &bomb, 10)}));
                }),
      goesAhead("a signed patch whose difference reads past its base file", "delta", true,
                [&] {
                  constexpr std::size_t kMade = 1 << 20;
                  std::string record(24, '\0');
                  // The first 8 bytes of the 24-byte record hold `kMade` little-endian, so
                  // 1,048,576 (0x100000) gives the bytes 00 00 10 00 00 00 00 00, and the other 16
                  // stay zero. The record is followed by a 1 MiB frame of zeros and an empty
                  // frame, and the entry declares `kMade` bytes.
                  for (std::size_t i = 0; i < 8; ++i) record[i] = static_cast<char>((kMade >> (8 * i)) & 0xFF);
                  static const std::string difference = frameOf(record) +
                                                        zeroFrame(kMade) + zeroFrame(0);
                  auto entry = patchEntry(Kind::patched, "Contents/Info.plist", {}, &difference, kMade);
                  entry.basePath = "Contents/Info.plist";
                  entry.method = InstallerCore::PatchMethod::difference;
                  return deltaSite("patch-past-base", {}, craftedPatch({patchEntry(Kind::folder, "Contents"), entry}));
                }),
      goesAhead("a signed patch that names a base file that is absent", "delta", true,
                [&] {
                  return deltaSite("patch-absent", {},
                                   craftedPatch({patchEntry(Kind::folder, "Contents"),
                                                 patchEntry(Kind::same, "Contents/Info.plist", "Contents/absent")}));
                }),
      goesAhead("a signed patch that names a base file that is a link", "delta", true,
                [&] {
                  return deltaSite("patch-base-link", {},
                                   craftedPatch({patchEntry(Kind::folder, "Contents"),
                                                 patchEntry(Kind::same, "Contents/Info.plist",
                                                            "Contents/Resources/Info.plist")}));
                }),
      goesAhead("the installed application changed since its seal: a byte", "delta", true,
                [&] {
                  // The last byte of the installed Info.plist is switched between a newline and a
                  // space. The file then differs from its seal, so the patch must not be applied
                  // to it.
                  std::string plist = readFile(target / "Contents/Info.plist");
                  plist.back() = plist.back() == '\n' ? ' ' : '\n';
                  writeFile(target / "Contents/Info.plist", plist);
                  return deltaSite("changed-byte");
                }),
      goesAhead("the installed application changed since its seal: a file more", "delta", true,
                [&] {
                  // One file that the seal does not list.
                  writeFile(target / "Contents/Resources/extra", "extra");
                  return deltaSite("changed-extra");
                }),
      goesAhead("the installed application changed since its seal: a link swapped in", "delta", true,
                [&] {
                  // version.txt is replaced by a link to a copy with the same content, so only the
                  // item's kind differs from the seal.
                  writeFile(folder / "elsewhere-version", readFile(target / "Contents/Resources/version.txt"));
                  fs::remove(target / "Contents/Resources/version.txt");
                  fs::create_symlink(folder / "elsewhere-version", target / "Contents/Resources/version.txt");
                  return deltaSite("changed-link");
                }),

      // Local: a link on the way to the target or at the lock file.
      {"the home folder is a link", "local", "before any download", kSymlink,
       [&] {
         // The real home moves aside and a link takes its place. Its snapshot then holds only the
         // link's own entry.
         fs::rename(home, folder / "real-home");
         fs::create_directory_symlink(folder / "real-home", home);
         return good();
       }},
      {"the Applications folder is a link", "local", "before any download", kSymlink,
       [&] {
         fs::rename(home / "Applications", folder / "elsewhere");
         fs::create_directory_symlink(folder / "elsewhere", home / "Applications");
         return good();
       }},
      {"the application is a link", "local", "before any download", kSymlink,
       [&] {
         fs::rename(target, folder / "Kavex.app");
         fs::create_directory_symlink(folder / "Kavex.app", target);
         return good();
       }},
      {"the lock file is a link", "local", "replacement", kLockOpen,
       [&] {
         // The lock file is a link to a decoy. This is refused at the replacement stage, where the
         // run takes the lock.
         writeFile(folder / "decoy", "");
         fs::create_symlink(folder / "decoy", home / "Applications/.Kavex.install.lock");
         return good();
       }},
      {"the lock file is another user's", "local", "replacement", kLockFile,
       [&] {
         writeFile(home / "Applications/.Kavex.install.lock", "");
         // Giving the file to the unprivileged user needs privilege. If that fails, the row is
         // failed through the `prepare` catch.
         if (::chmod((home / "Applications/.Kavex.install.lock").c_str(), 0600) != 0 ||
             ::chown((home / "Applications/.Kavex.install.lock").c_str(), testing_support::kNobody,
                     testing_support::kNobody) != 0) {
           throw std::runtime_error("cannot give the lock file away");
         }
         return good();
       }},
      {"the lock file has a second name", "local", "replacement", kLockFile,
       [&] {
         writeFile(home / "Applications/.Kavex.install.lock", "");
         ::chmod((home / "Applications/.Kavex.install.lock").c_str(), 0600);
         // The second name raises the lock file's link count to 2 while leaving its mode and owner
         // as the run expects.
         fs::create_hard_link(home / "Applications/.Kavex.install.lock", folder / "second-name");
         return good();
       }},
      {"the lock file is readable by others", "local", "replacement", kLockFile,
       [&] {
         // A lock file readable by others.
         writeFile(home / "Applications/.Kavex.install.lock", "");
         ::chmod((home / "Applications/.Kavex.install.lock").c_str(), 0644);
         return good();
       }},
      {"the Applications folder is writable by all", "local", "before any download", kUnsafeFolder,
       [&] {
         ::chmod((home / "Applications").c_str(), 0777);
         return good();
       }},
      {"another application at the target", "local", "before any download", kOtherApplication,
       [&] {
         fs::remove_all(target);
         // A bundle with the installed version but another identifier.
         fs::copy(bundle("foreign"), target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
         return good();
       }},
      {"the installed application changes between the copy and the swap",
       "local",
       "replacement",
       kTargetChanged,
       [&] { return good(); },
       {},
       "server",
       [&](Environment& environment) {
         // Every tool still runs for real. After the second codesign call, the installed 2.0.0 is
         // moved aside and a 1.9.0 bundle takes its place, so the target changes between the
         // copy's check and the swap.
         environment.execute = [&, codesigns = 0](const std::string& executable,
                                                  const std::vector<std::string>& arguments) mutable {
           InstallerCore::run(executable, arguments);
           // After the copy's seal check: another build appears at the target.
           if (fs::path(executable).filename() == "codesign" && ++codesigns == 2) {
             fs::rename(target, folder / "installed.app");
             fs::copy(bundle("1.9.0"), target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
           }
         };
       },
       [&] {
         // The 1.9.0 bundle is removed and the moved 2.0.0 is put back before the disk is
         // compared. Without this the home would show the swap as a change.
         fs::remove_all(target);
         fs::rename(folder / "installed.app", target);
       }},
      {"a second installer holds the folder",
       "local",
       "replacement",
       kLockHeld,
       [&] {
         // The lock file is made, with mode 0600, so that the holder, which opens it without
         // creating it, can lock it. The holder itself comes from `hold`, just before the run.
         writeFile(home / "Applications/.Kavex.install.lock", "");
         ::chmod((home / "Applications/.Kavex.install.lock").c_str(), 0600);
         return good();
       },
       {},
       "server",
       {},
       {},
       [&] { return std::make_shared<LockHolder>(home / "Applications/.Kavex.install.lock"); }},
      {"an installer that held the folder was killed", "local", "installed", "installed",
       [&] {
         writeFile(home / "Applications/.Kavex.install.lock", "");
         ::chmod((home / "Applications/.Kavex.install.lock").c_str(), 0600);
         // The holder locks the file and is then killed. Its lock goes with its process, so the
         // run must be able to take the lock and install.
         LockHolder holder(home / "Applications/.Kavex.install.lock");
         holder.kill();
         return good();
       }},
      {"what a crashed run left", "local", "installed", "installed",
       [&] {
         const fs::path root = good();
         // A working folder with its image still mounted, and a copy beside the target.
         const fs::path dead = temporary / "kavex-installer-0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3";
         fs::create_directories(dead / "volume");
         fs::copy_file(root / ("." + kImage), dead / "Kavex.dmg");
         writeFile(dead / "run.lock", "");
         const auto attached = runChild({kHdiutil.string(), "attach", (dead / "Kavex.dmg").string(), "-readonly",
                                         "-nobrowse", "-noautoopen", "-mountpoint", (dead / "volume").string()});
         if (attached.exitStatus != 0) throw std::runtime_error(attached.standardError);
         // The row expects the install to go ahead. Afterwards at most the fresh backup may
         // remain, so the stale copy and the stale backup must both be gone, or the count of
         // backups would be 2.
         fs::copy(bundle("2.1.0"), home / "Applications/.Kavex.install-0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3.app",
                  fs::copy_options::recursive | fs::copy_options::copy_symlinks);
         fs::copy(bundle("1.9.0"), home / "Applications/.Kavex.previous-1a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3.app",
                  fs::copy_options::recursive | fs::copy_options::copy_symlinks);
         return root;
       }},
      {"the working folder swapped by another user", "local", "before any download",
       "unsafe temporary directory " + temporary.string() +
           " (another user could rename what it holds; set TMPDIR to a private folder): Operation not permitted",
       [&] {
         ::chmod(temporary.c_str(), 0777);
         return good();
       }},
  };

  // One Markdown row per attack, printed after the loop.
  std::string table;
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.name);
    // Mounts go first, because a mounted image could not be removed by the cleanup below.
    unmountBelow(folder.path());
    fs::remove_all(home);
    fs::remove_all(temporary);
    // Every other entry of the per-test folder goes as well: earlier sites, moved homes, decoys
    // and leftover images. Each row then starts from the same layout.
    for (const auto& entry : fs::directory_iterator(folder.path())) fs::remove_all(entry.path());
    fs::create_directories(home);
    fs::create_directories(temporary);
    installOld();
    fs::path root;
    try {
      // A failing `prepare` fails only this row, and the loop goes on with the next one.
      root = attack.prepare();
    } catch (const std::exception& error) {
      ADD_FAILURE() << "cannot prepare: " << error.what();
      continue;
    }
    testing_support::serve(root);
    // The snapshots are taken after `prepare`, so the row's own local changes are the baseline and
    // only what the run does is compared.
    const auto homeBefore = snapshot(home);
    const auto temporaryBefore = snapshot(temporary);
    // The image request count before the run. A larger count afterwards means the run fetched the
    // whole image.
    const std::size_t images = requestsFor(kImage);

    Environment environment;
    environment.home = home;
    environment.temporaryDirectory = temporary;
    if (attack.adjust) attack.adjust(environment);
    // Anything held, such as a lock holder, is made before the fork and let go only after the run.
    const std::shared_ptr<void> held = attack.hold ? attack.hold() : nullptr;
    std::string script;
    try {
      // The script is made after `prepare` because scripts read the site it built.
      if (attack.script) script = attack.script();
    } catch (const std::exception& error) {
      ADD_FAILURE() << "cannot script the server: " << error.what();
      continue;
    }
    // The run happens in a forked child. Entering the private network and starting the scripted
    // server never affect the test process, and only the returned text comes back.
    const std::string outcome = testing_support::runForked([&] {
      std::optional<testing_support::ScriptedServer> server;
      if (!script.empty()) {
        testing_support::enterPrivateNetwork();
        server.emplace(attack.certificate, script, testing_support::kHostPort);
      }
      std::vector<std::string> reports;
      std::string message = "installed";
      try {
        // Every exception from the run becomes the row's message. A run without one is
        // "installed".
        InstallerWorkflow::perform(
            target, [&](const std::string& text, std::optional<double>) { reports.push_back(text); }, environment);
      } catch (const std::exception& error) {
        message = error.what();
      }
      std::string text = message + "\n" + stageOf(reports, message == "installed");
      if (server) {
        // A non-empty verdict from the scripted server is appended, so the exact comparison fails
        // when the server's script was not followed as written.
        const std::string verdict = server->finish();
        if (!verdict.empty()) text += "\nthe scripted server: " + verdict;
      }
      return text;
    });
    // A row's `restore` runs before the disk is compared.
    if (attack.restore) attack.restore();
    // `hold` returns a `LockHolder` behind `shared_ptr<void>`, so the cast gets back the `kill`
    // call. The holder is killed even when the run failed.
    if (held) std::static_pointer_cast<LockHolder>(held)->kill();

    // Message and stage are checked together, as the two lines that the child returned.
    EXPECT_EQ(outcome, attack.message + "\n" + attack.stage);
    const std::string message = outcome.substr(0, outcome.find('\n'));
    // What the window or standard error shows of it is bounded, whatever came.
    EXPECT_LE(Text::shownDescription(message).size(), 4 * Text::maximumShownLength + 3);
    std::string disk;
    if (attack.message == "installed") {
      // Rows that go ahead must leave exactly the release build 210 at the target.
      const auto version = InstallerCore::version(target);
      disk = version.version == "2.1.0" && version.build == 210 ? "2.1.0 installed" : "not installed";
      // Beyond the application, the lock file and the backups, nothing may be left in
      // Applications.
      std::vector<std::string> left = testing_support::entries(home / "Applications");
      std::erase_if(left, [](const std::string& name) {
        return name == "Kavex.app" || name == ".Kavex.install.lock" || name.starts_with(".Kavex.previous-");
      });
      const auto backups = std::count_if(fs::directory_iterator(home / "Applications"), fs::directory_iterator(),
                                         [](const fs::directory_entry& entry) {
                                           return entry.path().filename().string().starts_with(".Kavex.previous-");
                                         });
      // Exactly one backup must remain. A stale backup left by a crash would make the count 2.
      if (!left.empty() || backups != 1) {
        disk +=
            ", left beside it: " + std::to_string(left.size()) + " items and " + std::to_string(backups) + " backups";
      }
      if (!testing_support::entries(temporary).empty()) disk += ", left in the temporary directory";
      if (testing_support::imageMountsBelow(folder.path()) != 0) disk += ", an image still mounted";
      // Nothing of a patch lands outside the run's folder.
      if (testing_support::entries(home) != std::vector<std::string>{"Applications"}) disk += ", more in the home";
      EXPECT_EQ(disk, "2.1.0 installed");
      if (attack.wholeImage) {
        // Whether the image was fetched is added to `disk` only after the comparison, so it shows
        // in the table and does not affect the check above.
        const bool whole = requestsFor(kImage) > images;
        EXPECT_EQ(whole, *attack.wholeImage);
        disk += whole ? " from the image" : " from the delta";
      }
    } else {
      // For a refused row, home and tmp must match their snapshots item by item, except a new lock
      // file.
      disk = changes(homeBefore, snapshot(home), "home") + changes(temporaryBefore, snapshot(temporary), "tmp");
      EXPECT_EQ(disk, "");
      if (disk.empty()) disk = "unchanged";
      // A refused run must also leave no image mounted anywhere below the test folder.
      EXPECT_EQ(testing_support::imageMountsBelow(folder.path()), 0u);
    }
    // The table shows the message in its shown form, as the window would.
    table += "| " + attack.name + " | " + attack.kind + " | " + attack.stage + " | " + Text::shownDescription(message) +
             " | " + disk + " |\n";
  }
  // Printed once, after every row has run.
  std::cout << "| Attack | Class | Stage refused | Message | Disk afterwards |\n|---|---|---|---|---|\n" << table;
}

}  // namespace

}  // namespace Kavex
