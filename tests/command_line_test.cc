// The real kavex-installer executable, run as a process.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_line.h"
#include "text/shown_text.h"
#include "support/child_process.h"
#include "support/test_support.h"
#include "trust/base64.h"
#include "trust/crypto.h"
#include "trust/trust_key.h"

namespace Kavex {

namespace {

namespace fs = std::filesystem;
using testing_support::kInstaller;
using testing_support::runChild;
using testing_support::TemporaryFolder;

// The whole standard-error text for any refused argument list. Refused lists also must print
// nothing on standard output and exit with status 1, and the damaged-key rows below expect the
// same text.
const std::string kRefusal = "Invalid read-only verification arguments\n";

TEST(CommandLine, RefusesEveryOtherArgumentList) {
  // Each list misses an accepted form by spelling, case, a single dash, an attached '=' value, an
  // empty word or the count of operands. All of them get the same refusal.
  const std::vector<std::vector<std::string>> rows = {
      {"--verify-only"},
      {"--check"},
      {"--CHECK-PROCESSES"},
      {"--check-processes="},
      {"--check-processes=1"},
      {"check-processes"},
      {""},
      {"--check-processes", ""},
      {"--check-processes", "--check-processes"},
      {"--verify-only", "m"},
      {"--verify-only", "m", "i"},
      {"--check-processes", "m", "i", "a"},
      {"--Verify-Only", "m", "i", "a"},
      {"--verify-only=m", "m", "i", "a"},
      {"-verify-only", "m", "i", "a"},
      {"--verify-only", "m", "i", "a", "x"},
      {"--verify-only", "m", "i", "a", "x", "y"},
      {"--check-processes", "a", "b", "c", "d", "e", "f", "g"},
  };
  for (const auto& arguments : rows) {
    // The first word is the installer's path, so each row becomes the arguments after it.
    std::vector<std::string> argv{kInstaller.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    SCOPED_TRACE(testing::PrintToString(arguments));
    // Each run is a separate child, so a crash or a wrong exit in one row does not affect the
    // others.
    const auto result = runChild(argv);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, kRefusal);
    EXPECT_EQ(result.exitStatus, 1);
  }
}

TEST(CommandLine, DescriptionsReachTheTerminalAsUTF8WithoutC1Controls) {
  // U+FFFD in UTF-8. Each refused sequence or C1 control is replaced by one of these.
  const std::string replacement = "\xEF\xBF\xBD";
  struct Row {
    std::string name;
    std::string text;
    std::string expected;
  };
  // Invalid input is replaced byte by byte, not as a whole sequence. E2 82 before 'z' gives two
  // replacements, and F4 90 80 80 gives four. C2 80 and C2 9B are whole C1 controls and each
  // becomes one replacement, while C2 A0 passes unchanged.
  const std::vector<Row> rows = {
      {"Russian and ASCII", "Подпись не прошла: ok\t!", "Подпись не прошла: ok\t!"},
      {"the highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"a stray byte",
       "a\xFF"
       "b",
       "a" + replacement + "b"},
      {"a cut sequence at the end", "a\xD0", "a" + replacement},
      {"a cut sequence before ASCII", "\xE2\x82z", replacement + replacement + "z"},
      {"an overlong encoding", "\xC0\x80", replacement + replacement},
      {"an overlong three-byte form", "\xE0\x80\xAF", replacement + replacement + replacement},
      {"a surrogate", "\xED\xA0\x80", replacement + replacement + replacement},
      {"past U+10FFFF", "\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},
      {"C1 controls", "\xC2\x80x\xC2\x9B[31m\xC2\xA0", replacement + "x" + replacement + "[31m\xC2\xA0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Text::readableText is called directly here. Its result is what the terminal receives.
    EXPECT_EQ(Text::readableText(row.text), row.expected);
  }
}

// What the window and standard error show of a description: one line, nothing that
// reorders or hides text, no tower of marks, at most 300 characters.
TEST(CommandLine, ADescriptionIsShownOnOneLineWithoutHiddenControlsAndBounded) {
  const std::string replacement = "\xEF\xBF\xBD";
  const std::string acute = "\xCC\x81";  // U+0301
  std::string tower = "a";
  // 'a' followed by 299 acutes is 300 code points, within the length limit. Only four acutes
  // survive, so the limit on stacked marks works on its own.
  for (int i = 0; i < 299; ++i) tower += acute;
  // Marks of scripts that no hand-made list of ranges thought of.
  const auto stacked = [](const std::string& base, const std::string& mark, int count) {
    std::string text = base;
    for (int i = 0; i < count; ++i) text += mark;
    return text;
  };
  const std::string tibetan = "\u0F7A";     // TIBETAN VOWEL SIGN E (Mn)
  const std::string devanagari = "\u0901";  // DEVANAGARI SIGN CANDRABINDU (Mn)
  const std::string enclosing = "\u20DD";   // COMBINING ENCLOSING CIRCLE (Me)
  const std::string kannada = "\u0CBF";     // KANNADA VOWEL SIGN I (Mn)
  struct Row {
    std::string name;
    std::string text;
    std::string shown;
  };
  // Line breaks and tabs become one space each, so "\r\n" gives two spaces. Format and invisible
  // characters become U+FFFD. A run of marks or variation selectors after a base keeps its first
  // four, counting marks of different scripts together, and the count restarts after the next
  // letter. Spacing marks are not limited. Past 300 characters the text is cut and U+2026 is
  // appended.
  const std::vector<Row> rows = {
      {"Russian", "Подпись обновления Kavex не прошла проверку.", "Подпись обновления Kavex не прошла проверку."},
      {"line breaks and tabs", "a\nb\r\nc\td", "a b  c d"},
      {"the line and paragraph separators", "a\u2028b\u2029c", "a b c"},
      {"a right-to-left override", "\u202Edeifirev", replacement + "deifirev"},
      {"an isolate", "\u2067x\u2069", replacement + "x" + replacement},
      {"invisible characters", "\u200Bx\uFEFFy\u2060", replacement + "x" + replacement + "y" + replacement},
      {"a soft hyphen, a prepended mark and an invisible tag", "\u00ADa\u0600b\U000E0041",
       replacement + "a" + replacement + "b" + replacement},
      {"a tower of variation selectors", "a\uFE0F\uFE0F\uFE0F\uFE0F\uFE0F\uFE0F", "a\uFE0F\uFE0F\uFE0F\uFE0F"},
      {"a terminal escape", "\x1B[2Jx\x7F", replacement + "[2Jx" + replacement},
      {"a tower of marks", tower, "a" + acute + acute + acute + acute},
      {"83 Tibetan marks", stacked("\u0F40", tibetan, 83), stacked("\u0F40", tibetan, 4)},
      {"Devanagari marks", stacked("\u0915", devanagari, 40) + "x", stacked("\u0915", devanagari, 4) + "x"},
      {"enclosing marks", stacked("1", enclosing, 9), stacked("1", enclosing, 4)},
      {"marks of two scripts in one stack", stacked(stacked("a", kannada, 3), acute, 3),
       stacked("a", kannada, 3) + acute},
      {"a spacing mark is a character of its own", "\u0915\u093E\u093E\u093E\u093E\u093E\u093E",
       "\u0915\u093E\u093E\u093E\u093E\u093E\u093E"},
      {"four marks, a letter, four more", stacked(stacked("a", acute, 4) + "b", acute, 4),
       stacked(stacked("a", acute, 4) + "b", acute, 4)},
      {"exactly 300 characters", std::string(300, 'x'), std::string(300, 'x')},
      {"301 characters", std::string(301, 'x'), std::string(300, 'x') + "\u2026"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Text::shownDescription(row.text), row.shown);
  }
  // Characters are counted, not bytes.
  std::string cyrillic;
  // 310 two-byte letters. A limit of 300 bytes would keep only 150 of them, so 300 letters plus an
  // ellipsis shows that characters are counted.
  for (int i = 0; i < 310; ++i) cyrillic += "ж";
  std::string cut;
  for (int i = 0; i < 300; ++i) cut += "ж";
  EXPECT_EQ(Text::shownDescription(cyrillic), cut + "\u2026");
}

// With no argument the window starts; with no display named at all, or one that
// cannot be reached, it cannot, and says so in one line instead of aborting in the
// toolkit with a core dump and the advice to reinstall.
TEST(CommandLine, WithoutADisplayItCanReachTheWindowModeRefusesWithOneLine) {
  struct Row {
    std::string name;
    std::vector<std::string> environment;
    std::string error;
  };
  // The message for an unreachable display ends with the variables that named it, joined with ",
  // ". The last row shows that ESC and the C1 byte inside a name come back as U+FFFD.
  const std::string unreachable = "kavex-installer: cannot open the window: the display cannot be reached (";
  const std::vector<Row> rows = {
      {"no display named", {}, "kavex-installer: no display to show the window on (DISPLAY is not set)\n"},
      {"a display where no server listens", {"DISPLAY=:9173"}, unreachable + "DISPLAY=:9173)\n"},
      {"a Wayland display and no platform for it",
       {"WAYLAND_DISPLAY=wayland-9173"},
       unreachable + "WAYLAND_DISPLAY=wayland-9173)\n"},
      {"a platform that does not exist",
       {"QT_QPA_PLATFORM=nonesuch", "DISPLAY=:9173"},
       unreachable + "QT_QPA_PLATFORM=nonesuch, DISPLAY=:9173)\n"},
      {"in the user's language",
       {"DISPLAY=:9173", "LANG=ru_RU.UTF-8"},
       "kavex-installer: не удалось открыть окно: дисплей недоступен (DISPLAY=:9173)\n"},
      {"a name that tries to paint the terminal",
       {"DISPLAY=:9173\x1b[2J\xC2\x9B"},
       unreachable + "DISPLAY=:9173\xEF\xBF\xBD[2J\xEF\xBF\xBD)\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The environment has only PATH, a HOME that does not exist and the row's own variables, so no
    // display variable is present unless a row adds one.
    std::vector<std::string> environment{"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
    environment.insert(environment.end(), row.environment.begin(), row.environment.end());
    const auto result = runChild({kInstaller.string()}, {}, environment);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, row.error);
    // The streamed text explains a -1 status, which runChild reports for a child ended by a
    // signal, such as an abort.
    EXPECT_EQ(result.exitStatus, 1) << "-1: ended by a signal";
  }
}

// An installed copy of kavex-installer in a folder of its own, beside a stand-in
// codesign that records its arguments under $HOME and exits with the status in
// $HOME/codesign-status. The installer finds its tools beside itself, so the copy
// runs this codesign and no other.
class VerifyOnly : public testing::Test {
 protected:
  // Tests that loop over rows call reset() again, so one row's changes cannot reach the next.
  void SetUp() override { reset(); }

  // A fresh copy, home and work folder.
  void reset() {
    // emplace replaces the previous TemporaryFolder with a new one, so every reset works under a
    // fresh path.
    root_.emplace();
    const fs::path root = root_->path();
    fs::create_directories(root / "bin");
    fs::create_directories(root / "libexec/kavex-installer");
    fs::create_directories(home());
    fs::copy_file(kInstaller, installer());
    // The script writes each argument on its own line to $HOME/codesign-arguments. It exits with
    // the number in $HOME/codesign-status, or 0 when that file is missing.
    testing_support::writeFile(root / "libexec/kavex-installer/codesign",
                               "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/codesign-arguments\"\n"
                               "exit \"$(cat \"$HOME/codesign-status\" 2>/dev/null || echo 0)\"\n");
    // owner_all includes the execute bit. Without it the installer could not run the script.
    fs::permissions(root / "libexec/kavex-installer/codesign", fs::perms::owner_all);

    work_ = root / "work";
    fs::create_directories(work_);
    // These bytes only feed the size and SHA-256 written into the payload below.
    testing_support::writeFile(work_ / "Kavex.dmg", "not really an image, but hashed all the same\n");
    Sha256 hash;
    const std::string image = testing_support::readFile(work_ / "Kavex.dmg");
    hash.update(image.data(), image.size());
    payload_ = testing_support::validPayload();
    payload_["size"] = image.size();
    payload_["sha256"] = hash.finishHex();
    // Seconds since the epoch, taken on each reset, so the times in the payload stay near the
    // current time on every run.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Published a minute ago and expiring in a day.
    payload_["publishedAt"] = now - 60;
    payload_["expiresAt"] = now + 86400;
    writeManifest(payload_, testing_support::demoManifestKey());
    // The identifier, version 1.2.3 and build 42 match what the success test expects in the result
    // line. The mismatch rows build bundles that differ in one of these.
    makeBundle(work_ / "Kavex.app", "local.veilstride.mac", "1.2.3", "42");
  }

  using Sha256 = InstallerCore::Sha256;

  fs::path installer() const { return root_->path() / "bin/kavex-installer"; }
  fs::path home() const { return root_->path() / "home"; }

  // Signs the dumped payload with `key`. A key other than the demo one produces a manifest the
  // installer must refuse.
  void writeManifest(const nlohmann::ordered_json& payload, const testing_support::KeyPair& key) {
    testing_support::writeFile(work_ / "manifest.json", testing_support::signedManifest(key, payload.dump()));
  }

  // A minimal Info.plist holding only the identifier, short version and build strings that the
  // mismatch rows vary.
  static void makeBundle(const fs::path& bundle, const std::string& identifier, const std::string& version,
                         const std::string& build) {
    fs::create_directories(bundle / "Contents");
    testing_support::writeFile(bundle / "Contents/Info.plist",
                               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                               "<key>CFBundleIdentifier</key><string>" +
                                   identifier +
                                   "</string>"
                                   "<key>CFBundleShortVersionString</key><string>" +
                                   version +
                                   "</string>"
                                   "<key>CFBundleVersion</key><string>" +
                                   build + "</string></dict></plist>\n");
  }

  testing_support::ChildResult verify(const std::string& manifest, const std::string& image,
                                      const std::string& bundle) {
    // The work folder is the current directory, so relative operands resolve there. HOME points at
    // the fixture's home, which the codesign script writes into.
    return runChild({installer().string(), "--verify-only", manifest, image, bundle}, work_,
                    {"HOME=" + home().string(), "PATH=/usr/bin:/bin"});
  }

  // The arguments file exists only if the codesign script ran.
  bool codesignRan() const { return fs::exists(home() / "codesign-arguments"); }

  // Runs the mode in this process with `keyText` as the manifest key and gives its
  // exit status and what it wrote to standard error.
  std::pair<int, std::string> verifyInProcess(std::string_view keyText, const std::string& manifest) {
    const fs::path captured = root_->path() / "stderr";
    const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // dup keeps the real standard error, so it can be restored after the call. Everything
    // verifyOnly writes to descriptor 2 in between goes to the file.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(file, STDERR_FILENO);
    // Calling verifyOnly directly lets a test pass any key text without building another
    // installer.
    const int status = KavexInstallerMain::verifyOnly(keyText, manifest, (work_ / "Kavex.dmg").string(),
                                                      (work_ / "Kavex.app").string());
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(file);
    return {status, testing_support::readFile(captured)};
  }

  // Held in an optional so reset() can put a new folder in its place.
  std::optional<TemporaryFolder> root_;
  fs::path work_;
  nlohmann::ordered_json payload_;
};

TEST_F(VerifyOnly, PrintsTheVerifiedReleaseAndHandsCodesignTheAbsolutePath) {
  // The image and bundle are given as "./Kavex.dmg" and "Kavex.app/". codesign must still receive
  // the bundle's absolute path without the trailing slash.
  const auto result = verify("manifest.json", "./Kavex.dmg", "Kavex.app/");
  EXPECT_EQ(result.standardError, "");
  EXPECT_EQ(result.exitStatus, 0);
  // One JSON line with its keys in alphabetical order, carrying the payload's digest and size.
  EXPECT_EQ(result.standardOutput,
            "{\"build\":42,\"readOnly\":true,\"sha256\":\"" + payload_["sha256"].get<std::string>() + "\",\"size\":" +
                std::to_string(payload_["size"].get<int>()) + ",\"verified\":true,\"version\":\"1.2.3\"}\n");
  EXPECT_EQ(testing_support::readFile(home() / "codesign-arguments"),
            "--verify\n--deep\n--strict\n" + (work_ / "Kavex.app").string() + "\n");
}

TEST_F(VerifyOnly, ADamagedKeyTextIsRefusedLikeABadCommandLine) {
  const std::string demoKey(InstallerTrust::publicKeySPKI);
  const std::string manifest = (work_ / "manifest.json").string();
  // With the good key every step before codesign passes. So when a row's text differs from this
  // codesign text, the key was refused earlier.
  ASSERT_EQ(verifyInProcess(demoKey, manifest),
            std::make_pair(1, std::string("Проверка или установка не завершилась (codesign).\n")))
      << "the bundle here is unsealed: with the good key everything before codesign passes";
  struct Row {
    std::string name;
    std::string key;
    std::string manifest;
    std::string error;
  };
  // Key text that is not canonical Base64 gets the bad-command-line text, even when the manifest
  // is missing. A key that decodes to 43 bytes passes the text check and ends as a signature
  // failure.
  const std::vector<Row> rows = {
      {"a character outside the alphabet", "*" + demoKey.substr(1), manifest, kRefusal},
      {"padding in the middle", demoKey.substr(0, 30) + "=" + demoKey.substr(31), manifest, kRefusal},
      {"a line break", demoKey + "\n", manifest, kRefusal},
      {"cut short", demoKey.substr(0, 59), manifest, kRefusal},
      // Refused before the manifest is even read.
      {"damaged, and no manifest", "*" + demoKey.substr(1), (work_ / "absent.json").string(), kRefusal},
      // Decodes, but is no Ed25519 key: verification refuses it.
      {"well-formed Base64 of 43 bytes",
       InstallerCore::encodeBase64(InstallerTrust::decodePublicKey(demoKey)->data(), 43), manifest,
       "Подпись обновления Kavex не прошла проверку.\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(verifyInProcess(row.key, row.manifest), std::make_pair(1, row.error));
  }
}

// Only a regular file is read as the manifest, and what is not one is refused at once:
// a FIFO that nobody writes must not hold the mode forever. A link to a file is
// followed, so /dev/stdin redirected from a file serves.
TEST_F(VerifyOnly, ReadsTheManifestOnlyFromARegularFileAndNeverWaits) {
  // A FIFO that no process writes, where opening or reading it would wait forever.
  ASSERT_EQ(::mkfifo((work_ / "pipe").c_str(), 0600), 0);
  fs::create_directory(work_ / "folder");
  struct Row {
    std::string name;
    std::string manifest;
    std::string error;  // WORK stands for the work folder
    int status;
  };
  // The FIFO and the device are refused with EINVAL before any read. A folder fails on reading.
  // /dev/stdin follows its link to the redirected manifest and succeeds.
  const std::vector<Row> rows = {
      {"a FIFO that nobody writes", "pipe", "cannot read (not a regular file) WORK/pipe: Invalid argument\n", 1},
      {"a device", "/dev/zero", "cannot read (not a regular file) /dev/zero: Invalid argument\n", 1},
      {"a folder", "folder", "cannot read WORK/folder: Is a directory\n", 1},
      {"/dev/stdin redirected from the manifest", "/dev/stdin", "", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A hang ends after 60 seconds as a failure of this test, not of the whole run.
    const auto result = runChild({"/bin/sh", "-c",
                                  "exec timeout -s KILL 60 \"$0\" --verify-only \"$1\" Kavex.dmg Kavex.app "
                                  "<manifest.json",
                                  installer().string(), row.manifest},
                                 work_, {"HOME=" + home().string(), "PATH=/usr/bin:/bin"});
    // WORK becomes the real work folder, which is known only after reset.
    std::string error = row.error;
    if (const auto at = error.find("WORK"); at != std::string::npos) error.replace(at, 4, work_.string());
    EXPECT_EQ(result.standardError, error);
    EXPECT_EQ(result.exitStatus, row.status);
    // Output appears only on success, so the /dev/stdin row must print the result line.
    EXPECT_EQ(result.standardOutput.empty(), row.status != 0);
  }
}

TEST_F(VerifyOnly, StopsAtTheFirstFailureWithItsOwnText) {
  struct Row {
    std::string name;
    std::function<void()> prepare;
    std::string manifest, image, bundle;
    std::string error;  // WORK stands for the work folder
    bool codesign;
  };
  const std::string signature = "Подпись обновления Kavex не прошла проверку.\n";
  // Operands after the failing step name files that do not exist, so a row shows the installer
  // stopped before opening them. Only the last row may reach codesign.
  const std::vector<Row> rows = {
      {"missing manifest", [] {}, "absent.json", "absent.dmg", "absent.app",
       "cannot read WORK/absent.json: No such file or directory\n", false},
      {"another key signed it; the image and the bundle are never opened",
       [&] { writeManifest(payload_, testing_support::generateKeyPair()); }, "manifest.json", "absent.dmg",
       "absent.app", signature, false},
      {"a manifest of a gigabyte is cut after the cap and refused",
       [&] { fs::resize_file(work_ / "manifest.json", 1ull << 30); }, "manifest.json", "absent.dmg", "absent.app",
       signature, false},
      {"not JSON", [&] { testing_support::writeFile(work_ / "manifest.json", "payload=x"); }, "manifest.json",
       "absent.dmg", "absent.app", "the data is not valid JSON (line 1, column 1): unexpected text\n", false},
      {"image of another size", [&] { testing_support::writeFile(work_ / "Kavex.dmg", "short"); }, "manifest.json",
       "Kavex.dmg", "absent.app", "Размер установщика не совпадает с подписанным манифестом.\n", false},
      {"bundle without Info.plist", [] {}, "manifest.json", "Kavex.dmg", "absent.app",
       "cannot read WORK/absent.app/Contents/Info.plist: No such file or directory\n", false},
      {"build one lower", [&] { makeBundle(work_ / "Lower.app", "local.veilstride.mac", "1.2.3", "41"); },
       "manifest.json", "Kavex.dmg", "Lower.app", "Signed release differs from application\n", false},
      {"another version", [&] { makeBundle(work_ / "Other.app", "local.veilstride.mac", "1.2.4", "42"); },
       "manifest.json", "Kavex.dmg", "Other.app", "Signed release differs from application\n", false},
      {"another identifier", [&] { makeBundle(work_ / "Other.app", "local.veilstride.mac2", "1.2.3", "42"); },
       "manifest.json", "Kavex.dmg", "Other.app", "Signed release differs from application\n", false},
      // Described, never echoed: no byte of the file reaches the terminal.
      {"raw bytes that are not UTF-8", [&] { testing_support::writeFile(work_ / "manifest.json", "\xFF\xC2\x85"); },
       "manifest.json", "absent.dmg", "absent.app", "the data is not valid JSON (line 1, column 1): unexpected text\n",
       false},
      {"codesign refuses", [&] { testing_support::writeFile(home() / "codesign-status", "1\n"); }, "manifest.json",
       "Kavex.dmg", "Kavex.app", "Проверка или установка не завершилась (codesign).\n", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Restores the manifest, image and home that an earlier row's prepare may have changed,
    // including any codesign-status file.
    reset();
    row.prepare();
    const auto result = verify(row.manifest, row.image, row.bundle);
    EXPECT_EQ(result.standardOutput, "");
    std::string error = row.error;
    if (const auto at = error.find("WORK"); at != std::string::npos) error.replace(at, 4, work_.string());
    EXPECT_EQ(result.standardError, error);
    EXPECT_EQ(result.exitStatus, 1);
    // Shows whether verification got as far as codesign.
    EXPECT_EQ(codesignRan(), row.codesign);
  }
}

// A platform error reads in the user's language: the C library's text and the
// installer's words before it, from the catalogue beside the executable. The system's
// own Russian sentences and the result line are the same under any locale.
TEST_F(VerifyOnly, APlatformErrorReadsInTheUsersLanguageAndTheResultNeverChanges) {
  const fs::path catalogue = "share/locale/ru/LC_MESSAGES/kavex-installer.mo";
  // With fullOutput the installer runs under sh with standard output sent to /dev/full. "sh" fills
  // $0, so "$@" is exactly the installer command.
  const auto run = [&](const std::vector<std::string>& locale, const std::string& manifest, bool fullOutput) {
    std::vector<std::string> environment{"HOME=" + home().string(), "PATH=/usr/bin:/bin"};
    environment.insert(environment.end(), locale.begin(), locale.end());
    std::vector<std::string> argv{installer().string(), "--verify-only", manifest, "Kavex.dmg", "Kavex.app"};
    // /dev/full takes nothing: every write fails with ENOSPC, as on a full disk.
    if (fullOutput)
      argv = {"/bin/sh", "-c", "exec \"$@\" > /dev/full", "sh", argv[0], argv[1], argv[2], argv[3], argv[4]};
    return runChild(argv, work_, environment);
  };
  const std::string signature = "Подпись обновления Kavex не прошла проверку.\n";
  // A C-locale success gives the reference result line, which every locale must reproduce byte for
  // byte.
  const auto success = run({"LANG=C"}, "manifest.json", false);
  ASSERT_EQ(success.exitStatus, 0) << success.standardError;

  struct Row {
    std::string name;
    std::vector<std::string> locale;
    bool catalogueBeside;
    std::string unreadable;  // WORK stands for the work folder
    std::string fullDisk;
  };
  const std::string unreadableRussian = "не удалось прочитать WORK/absent.json: Нет такого файла или каталога\n";
  const std::string fullRussian = "не удалось записать результат: На устройстве не осталось свободного места\n";
  const std::string unreadableEnglish = "cannot read WORK/absent.json: No such file or directory\n";
  const std::string fullEnglish = "cannot write the result: No space left on device\n";
  // Message language follows LC_ALL over LANG and ignores LC_NUMERIC and LC_CTYPE. The installer's
  // own words need the catalogue beside the executable, while the C library's part follows the
  // locale either way, as the last row shows.
  const std::vector<Row> rows = {
      {"C", {"LANG=C"}, true, unreadableEnglish, fullEnglish},
      {"no locale at all", {}, true, unreadableEnglish, fullEnglish},
      {"LANG=ru_RU.UTF-8", {"LANG=ru_RU.UTF-8"}, true, unreadableRussian, fullRussian},
      {"LC_ALL=ru_RU.UTF-8 over LANG=C", {"LANG=C", "LC_ALL=ru_RU.UTF-8"}, true, unreadableRussian, fullRussian},
      {"Russian numbers and characters, English messages",
       {"LANG=C", "LC_NUMERIC=ru_RU.UTF-8", "LC_CTYPE=ru_RU.UTF-8"},
       true,
       unreadableEnglish,
       fullEnglish},
      // Looked for beside the executable only: without it our words stay English.
      {"Russian without the catalogue beside the executable",
       {"LANG=ru_RU.UTF-8"},
       false,
       "cannot read WORK/absent.json: Нет такого файла или каталога\n",
       "cannot write the result: На устройстве не осталось свободного места\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    if (row.catalogueBeside) {
      // Copies the catalogue from the build tree, two levels above the built installer, to the
      // same relative place under the copy's root.
      fs::create_directories((root_->path() / catalogue).parent_path());
      fs::copy_file(kInstaller.parent_path().parent_path() / catalogue, root_->path() / catalogue);
    }
    std::string unreadable = row.unreadable;
    // No check of find here: every row's unreadable text contains WORK.
    unreadable.replace(unreadable.find("WORK"), 4, work_.string());

    // Each row checks four outcomes in turn: a missing manifest, an output that cannot be written,
    // a success, and a forged signature.
    const auto missing = run(row.locale, "absent.json", false);
    EXPECT_EQ(missing.standardError, unreadable);
    EXPECT_EQ(missing.standardOutput, "");
    EXPECT_EQ(missing.exitStatus, 1);

    const auto full = run(row.locale, "manifest.json", true);
    EXPECT_EQ(full.standardError, row.fullDisk);
    EXPECT_EQ(full.exitStatus, 1);

    const auto verified = run(row.locale, "manifest.json", false);
    EXPECT_EQ(verified.standardError, "");
    EXPECT_EQ(verified.standardOutput, success.standardOutput);
    EXPECT_EQ(verified.exitStatus, 0);

    // Re-signing with a fresh key turns the manifest into a forgery. The refusal text is the same
    // in every locale.
    writeManifest(payload_, testing_support::generateKeyPair());
    const auto forged = run(row.locale, "manifest.json", false);
    EXPECT_EQ(forged.standardError, signature);
    EXPECT_EQ(forged.exitStatus, 1);
  }
}

// The catalogue comes from the installer's own folder, never from a path that the
// environment names: entries of LANGUAGE and locale names holding "/" or ".." are
// ignored, and the language of the rest still applies.
TEST_F(VerifyOnly, ACatalogueIsNeverReadFromAPathTheEnvironmentNames) {
  const fs::path catalogue = "share/locale/ru/LC_MESSAGES/kavex-installer.mo";
  fs::create_directories((root_->path() / catalogue).parent_path());
  // The genuine Russian catalogue sits beside the copy, so Russian output shows which catalogue
  // was used.
  fs::copy_file(kInstaller.parent_path().parent_path() / catalogue, root_->path() / catalogue);
  // Another user's catalogue, which says something else.
  const fs::path forged = root_->path() / "elsewhere/forged";
  fs::create_directories(forged / "LC_MESSAGES");
  // The forged catalogue changes the text for "cannot read", so that text appearing would show the
  // forged file was loaded.
  testing_support::writeFile(root_->path() / "forged.po",
                             "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                             "msgid \"cannot read\"\nmsgstr \"ПОЗВОНИТЕ +7 000 000 00 00\"\n");
  // msgfmt compiles the .po into the forged folder's LC_MESSAGES, where a catalogue search would
  // look.
  const auto compiled = runChild({"/usr/bin/msgfmt", "-o", (forged / "LC_MESSAGES/kavex-installer.mo").string(),
                                  (root_->path() / "forged.po").string()});
  ASSERT_EQ(compiled.exitStatus, 0) << compiled.standardError;
  // From share/locale, three levels up is the copy's root.
  const std::string up = "../../elsewhere/forged";

  const std::string russian =
      "не удалось прочитать " + (work_ / "absent.json").string() + ": Нет такого файла или каталога\n";
  const std::string english = "cannot read " + (work_ / "absent.json").string() + ": No such file or directory\n";
  struct Row {
    std::vector<std::string> locale;
    std::string error;
  };
  // LANGUAGE entries and locale names holding "/" or ".." are dropped. With LANG=ru_RU.UTF-8 the
  // Russian catalogue beside the installer still applies, even when LC_ALL names a path. When LANG
  // itself is a path, no language remains and the text stays English.
  const std::vector<Row> rows = {
      {{"LANG=ru_RU.UTF-8", "LANGUAGE=" + up}, russian},
      {{"LANG=ru_RU.UTF-8", "LANGUAGE=" + up + ":ru"}, russian},
      {{"LANG=ru_RU.UTF-8", "LANGUAGE=ru/" + up}, russian},
      {{"LANG=ru_RU.UTF-8", "LANGUAGE=" + forged.string()}, russian},
      {{"LANG=C.UTF-8", "LC_MESSAGES=" + up},
       "cannot read " + (work_ / "absent.json").string() + ": No such file or directory\n"},
      {{"LANG=ru_RU.UTF-8", "LC_ALL=" + up, "LANGUAGE=" + up}, russian},
      {{"LANG=" + up, "LANGUAGE=" + up}, english},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.locale));
    std::vector<std::string> environment{"HOME=" + home().string(), "PATH=/usr/bin:/bin"};
    environment.insert(environment.end(), row.locale.begin(), row.locale.end());
    // The manifest is missing on purpose, so each run fails early with the "cannot read" message
    // in the chosen language.
    const auto result =
        runChild({installer().string(), "--verify-only", "absent.json", "Kavex.dmg", "Kavex.app"}, work_, environment);
    EXPECT_EQ(result.standardError, row.error);
    EXPECT_EQ(result.exitStatus, 1);
  }
}

}  // namespace

namespace {

// The installer as built, with its own codesign, against a bundle sealed by the
// publisher tool and a manifest it wrote.
TEST(VerifyOnlyEndToEnd, SealedBundleAndPublishedManifest) {
  TemporaryFolder folder;
  const fs::path bundle = folder / "Kavex.app";
  const fs::path image = folder / "Kavex-3.4.5.dmg";
  testing_support::makeTestApp(bundle, "3.4.5", "345");
  // 70,000 bytes of 'i'. The release tool computes the manifest's size and digest from this file.
  testing_support::writeFile(image, std::string(70'000, 'i'));
  // The release tool signs with the demo key file from the source tree and writes manifest.json
  // into the folder.
  const auto published =
      runChild({testing_support::kRelease.string(), "manifest", "--key",
                (fs::path(KAVEX_SOURCE_DIR) / "demo/keys/manifest-demo-only.pem").string(), "--version", "3.4.5",
                "--build", "345", "--url", "https://updates.kavex.test/downloads/Kavex-3.4.5.dmg", "--image",
                image.string(), "--output", (folder / "manifest.json").string()});
  ASSERT_EQ(published.exitStatus, 0) << published.standardError;

  const auto verified =
      runChild({kInstaller.string(), "--verify-only", "manifest.json", "Kavex-3.4.5.dmg", "Kavex.app"}, folder.path());
  EXPECT_EQ(verified.standardError, "");
  EXPECT_EQ(verified.exitStatus, 0);
  // The digest belongs to the 70,000-byte image, so a change to its content or size changes this
  // line.
  EXPECT_EQ(verified.standardOutput,
            "{\"build\":345,\"readOnly\":true,\"sha256\":"
            "\"d782780696a5d81ab47c35cdfaff28c97dd3172b92268599880cb2ea2c335f4d\",\"size\":70000,"
            "\"verified\":true,\"version\":\"3.4.5\"}\n");

  // Anything changed after sealing: codesign refuses, and the runner names it.
  testing_support::writeFile(bundle / "Contents/Resources/added.txt", "extra");
  // Adding a file after sealing must make the same command fail at codesign, with nothing on
  // standard output.
  const auto broken =
      runChild({kInstaller.string(), "--verify-only", "manifest.json", "Kavex-3.4.5.dmg", "Kavex.app"}, folder.path());
  EXPECT_EQ(broken.standardOutput, "");
  EXPECT_EQ(broken.standardError, "Проверка или установка не завершилась (codesign).\n");
  EXPECT_EQ(broken.exitStatus, 1);
}

}  // namespace

}  // namespace Kavex
