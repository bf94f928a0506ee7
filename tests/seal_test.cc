// Bundle seals end to end: bundles made by make-test-app.sh, sealed by kavex-release
// and checked by the real codesign tool of the build.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/records.h"
#include "install/identity.h"
#include "support/child_process.h"
#include "support/test_support.h"
#include "tools/seal/bundle_seal.h"
#include "trust/base64.h"
#include "trust/strict_json.h"

namespace Kavex {

namespace {

namespace fs = std::filesystem;
using testing_support::kCodesign;
using testing_support::kMakeTestApp;
using testing_support::kRelease;
using testing_support::kSealingKey;
using testing_support::kTestApp;
using testing_support::makeSocket;
using testing_support::readFile;
using testing_support::runChild;
using testing_support::TemporaryFolder;
using testing_support::writeFile;

// Path, relative to the bundle, of the seal file: a JSON envelope whose payload and signature
// members are Base64URL text (see forgeSeal).
const std::string kSeal = "Contents/_CodeSignature/CodeResources";
// Suffix after "has mode NNNN" in refusals of the seal's folder or file; both codesign and sealing
// give it.
const std::string kOwnerOnly =
    "; the seal's own folder and file may be writable by their owner only, with no set-ID or sticky bit";
const std::string kFramework = "Contents/Frameworks/Veilstride Framework.framework";

testing_support::ChildResult codesign(const fs::path& bundle) {
  // The one argument list codesign accepts; CodesignTakesExactlyItsOneArgumentList shows that any
  // other order or form is refused.
  return runChild({kCodesign.string(), "--verify", "--deep", "--strict", bundle.string()});
}

testing_support::ChildResult sealWith(const fs::path& key, const fs::path& bundle) {
  return runChild({kRelease.string(), "seal", "--key", key.string(), bundle.string()});
}

void copyTree(const fs::path& from, const fs::path& to) {
  // cp -a keeps modes and symbolic links as they are, and the seal covers both, so a copy of the
  // sealed template still verifies.
  const auto copied = runChild({"/bin/cp", "-a", from.string(), to.string()});
  if (copied.exitStatus != 0) throw std::runtime_error("cp failed: " + copied.standardError);
}

// Sets the mode exactly, whatever the file-creation mask.
void chmod(const fs::path& item, mode_t mode) {
  // Throws on failure, so a row whose change did not happen stops instead of checking an untouched
  // bundle.
  if (::chmod(item.c_str(), mode) != 0) throw std::system_error(errno, std::system_category(), "chmod");
}

std::string replaced(std::string text, std::string_view token, const std::string& value) {
  const auto at = text.find(token);
  // Only the first occurrence is replaced, and text without the token comes back unchanged:
  // replaced("a{b}c", "{b}", "X") gives "aXc".
  return at == std::string::npos ? text : text.replace(at, token.size(), value);
}

// Rewrites the seal's payload through `edit` and keeps the old signature.
void forgeSeal(const fs::path& bundle, const std::function<void(nlohmann::json&)>& edit) {
  auto envelope = nlohmann::json::parse(readFile(bundle / kSeal));
  // The payload's bytes are reparsed as JSON so that edit sees the entry list itself.
  const auto payload = InstallerCore::decodeBase64URL(envelope["payload"].get<std::string>());
  auto entries = nlohmann::json::parse(payload->begin(), payload->end());
  edit(entries);
  // The re-encoded payload no longer matches the kept signature, so verification must fail on the
  // signature even when the entries agree with the bundle.
  envelope["payload"] = InstallerCore::encodeBase64URL(entries.dump());
  writeFile(bundle / kSeal, envelope.dump());
}

// One bundle made by the script for the whole suite; each case works on a copy.
class Seal : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Built once, before the suite's first case; each case copies it through freshCopy instead of
    // running the script again.
    templates_ = new TemporaryFolder;
    const auto made = runChild({kMakeTestApp.string(), "--output", (templates_->path() / "Kavex.app").string(),
                                "--version", "1.2.3", "--build", "42"});
    ASSERT_EQ(made.exitStatus, 0) << made.standardError;
  }
  static void TearDownTestSuite() {
    // Runs after the suite's last case. Resetting the pointer leaves nothing that points at the
    // removed folder.
    delete templates_;
    templates_ = nullptr;
  }
  static fs::path original() { return templates_->path() / "Kavex.app"; }

  // A fresh copy of the sealed bundle in a folder of its own.
  fs::path freshCopy(const std::string& name) {
    // Callers pass a name unique within the case (a row's index or a fixed word), so each copy
    // lands in a folder of its own.
    fs::create_directory(folder / name);
    const fs::path bundle = folder / name / "Kavex.app";
    copyTree(original(), bundle);
    return bundle;
  }

  // gtest builds a new fixture for each case, so each case has its own temporary folder.
  TemporaryFolder folder;

 private:
  // Shared by every case of the suite; set and freed only by SetUpTestSuite and TearDownTestSuite.
  static TemporaryFolder* templates_;
};
TemporaryFolder* Seal::templates_ = nullptr;

TEST_F(Seal, MadeBundleVerifiesAndNamesItsVersion) {
  struct Row {
    std::string name;
    std::vector<std::string> options;
    ApplicationVersion expected;
  };
  // The second row forces a binary property list, another identifier and a nine-digit build
  // number; version must read them all back.
  const std::vector<Row> rows = {
      {"XML property list", {"--version", "1.2.3", "--build", "42"}, {"local.veilstride.mac", "1.2.3", 42}},
      {"binary property list",
       {"--version", "10.0.7", "--build", "999999999", "--identifier", "local.veilstride.other", "--binary-plist"},
       {"local.veilstride.other", "10.0.7", 999'999'999}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path bundle = folder / (row.name + ".app");
    std::vector<std::string> command{kMakeTestApp.string(), "--output", bundle.string()};
    command.insert(command.end(), row.options.begin(), row.options.end());
    const auto made = runChild(command);
    ASSERT_EQ(made.exitStatus, 0) << made.standardError;
    // On success the script writes nothing to standard error.
    EXPECT_EQ(made.standardError, "");

    const auto checked = codesign(bundle);
    EXPECT_EQ(checked.exitStatus, 0);
    EXPECT_EQ(checked.standardError, "");
    EXPECT_EQ(InstallerCore::version(bundle), row.expected);
    // The bundle's executable is byte for byte the test app.
    EXPECT_EQ(readFile(bundle / "Contents/MacOS/Veilstride"), readFile(kTestApp));
    EXPECT_EQ(fs::status(bundle / "Contents/MacOS/Veilstride").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    EXPECT_TRUE(fs::is_symlink(bundle / kFramework / "Versions/Current"));
    // The framework's Current is a link, and its code file is reached through the framework's
    // top-level name.
    EXPECT_TRUE(readFile(bundle / kFramework / "Veilstride Framework").starts_with("framework code"));
  }
}

// A folder's contents sort after names that extend the folder's name with a byte
// below "/" ("a-b", "a.b" come before "a/x"), and the digests are taken on several
// threads: a seal made and checked in any other order, or digests paired with the
// wrong files, shows here. With several problems the first in the byte order of paths
// is the one reported, every time.
TEST_F(Seal, ItemsAreSealedAndCheckedInTheByteOrderOfTheirPaths) {
  // The folder "a" is a prefix of the sibling files: ' ' (0x20), '-' (0x2d) and '.' (0x2e) sort
  // below '/' (0x2f), so those files come before everything inside "a". '0', 0x7f and the 0xc3
  // lead byte sort after it.
  const std::string many = "Contents/Resources/a";
  const auto build = [&](const fs::path& bundle) {
    fs::create_directories(bundle / many / "x");
    for (const std::string name : {"a-b", "a.b", "a b", "a0", "a\x7f", "a\xc3\xa9"}) {
      writeFile(bundle / "Contents/Resources" / name, name);
    }
    // 64 files of 1, 1001, … 63001 bytes, so their digests take different times on the threads.
    for (std::size_t i = 0; i < 64; ++i)
      writeFile(bundle / many / ("f" + std::to_string(i)), std::string(i * 1000 + 1, 'x'));
    writeFile(bundle / many / "x/deep", "deep");
    // Sealed after the extra items are written, so each copy's new seal lists them.
    ASSERT_EQ(sealWith(kSealingKey, bundle).exitStatus, 0);
  };
  const auto flip = [](const fs::path& file) {
    auto text = readFile(file);
    // Flips the low bit of the last byte; every file written here is nonempty, so back() exists.
    text.back() = static_cast<char>(text.back() ^ 1);
    writeFile(file, text);
  };
  struct Row {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"untouched", [](const fs::path&) {}, ""},
      {"a name below the slash changed, and files after it",
       [&](const fs::path& b) {
         // "a.b" sorts before "a/f7" and "a/x/deep", so it is the one reported.
         flip(b / "Contents/Resources/a.b");
         flip(b / many / "f7");
         flip(b / many / "x/deep");
       },
       "\"Contents/Resources/a.b\" does not match its SHA-256 in the seal"},
      {"many files changed, the first in order reported",
       [&](const fs::path& b) {
         // Flips f63 down to f1, leaving f0, in the reverse of byte order. By bytes f1 comes first
         // (f0 is untouched, and f1 < f10 < f2), so f1 is reported.
         for (int i = 63; i > 0; --i) flip(b / many / ("f" + std::to_string(i)));
       },
       "\"Contents/Resources/a/f1\" does not match its SHA-256 in the seal"},
      {"a file changed before an item added",
       [&](const fs::path& b) {
         flip(b / many / "f10");
         // "f10" < "f9z" because '1' < '9', so the changed file comes first.
         writeFile(b / many / "f9z", "new");
       },
       "\"Contents/Resources/a/f10\" does not match its SHA-256 in the seal"},
      {"an item added before a file changed",
       [&](const fs::path& b) {
         // "f0z" < "f10" because '0' < '1', so the added file is reported.
         writeFile(b / many / "f0z", "new");
         flip(b / many / "f10");
       },
       "\"Contents/Resources/a/f0z\" is not in the seal"},
      {"a file changed after one missing: the missing one only at the end",
       [&](const fs::path& b) {
         // "a-b" sorts before "a/f3", yet the changed f3 is reported: a missing item is reported
         // only when nothing present fails.
         fs::remove(b / "Contents/Resources/a-b");
         flip(b / many / "f3");
       },
       "\"Contents/Resources/a/f3\" does not match its SHA-256 in the seal"},
      {"one missing in the folder", [&](const fs::path& b) { fs::remove_all(b / many / "x"); },
       "\"Contents/Resources/a/x\" is missing"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The row's index, so every row works on its own copy.
    const fs::path bundle = freshCopy("order-" + std::to_string(&row - rows.data()));
    build(bundle);
    row.change(bundle);
    const auto checked = codesign(bundle);
    // Any refusal gives status 1 and exactly one line naming the bundle and the reason.
    EXPECT_EQ(checked.exitStatus, row.reason.empty() ? 0 : 1);
    EXPECT_EQ(checked.standardError,
              row.reason.empty() ? "" : "codesign: \"" + bundle.string() + "\": " + row.reason + "\n");
  }
}

TEST_F(Seal, MakeTestAppRefusesAnExistingOutput) {
  const fs::path bundle = freshCopy("existing");
  const std::string sealBefore = readFile(bundle / kSeal);
  const auto made =
      runChild({kMakeTestApp.string(), "--output", bundle.string(), "--version", "2.0.0", "--build", "1"});
  // Status 1 and one line; the seal is unchanged and still verifies, so nothing was written into
  // the existing bundle.
  EXPECT_EQ(made.exitStatus, 1);
  EXPECT_EQ(made.standardError, "make-test-app.sh: " + bundle.string() + " already exists\n");
  EXPECT_EQ(readFile(bundle / kSeal), sealBefore);
  EXPECT_EQ(codesign(bundle).exitStatus, 0);
}

TEST_F(Seal, CodesignRefusesEveryChangeTheSealDoesNotCover) {
  const std::string resources = "Contents/Resources";
  struct Row {
    std::string name;
    std::function<void(const fs::path&)> change;
    // Empty when the seal still holds; "{bundle}" stands for the bundle's path and
    // "{real parent}" for the canonical path of its folder.
    std::string reason;
  };
  // The first three rows pass: the bundle folder made private and a new modification time are not
  // sealed. The other rows each give exactly one reason.
  const std::vector<Row> rows = {
      {"untouched", [](const fs::path&) {}, ""},
      {"bundle folder made private", [](const fs::path& b) { fs::permissions(b, fs::perms::owner_all); }, ""},
      {"modification time changed",
       [](const fs::path& b) { fs::last_write_time(b / "Contents/PkgInfo", fs::file_time_type::clock::now()); }, ""},
      {"file added", [&](const fs::path& b) { writeFile(b / resources / "extra.txt", "x"); },
       "\"Contents/Resources/extra.txt\" is not in the seal"},
      {"empty folder added", [&](const fs::path& b) { fs::create_directory(b / resources / "empty"); },
       "\"Contents/Resources/empty\" is not in the seal"},
      {"file added beside Contents", [](const fs::path& b) { writeFile(b / "README", "x"); },
       "\"README\" is not in the seal"},
      {"file removed", [&](const fs::path& b) { fs::remove(b / resources / "version.txt"); },
       "\"Contents/Resources/version.txt\" is missing"},
      {"byte changed",
       [](const fs::path& b) {
         auto text = readFile(b / "Contents/MacOS/Veilstride");
         // Only the middle byte's low bit changes; size, mode and type stay, so only the digest
         // differs.
         text[text.size() / 2] = static_cast<char>(text[text.size() / 2] ^ 1);
         writeFile(b / "Contents/MacOS/Veilstride", text);
       },
       "\"Contents/MacOS/Veilstride\" does not match its SHA-256 in the seal"},
      {"permission bit changed",
       [](const fs::path& b) {
         // Adds group write: 0644 becomes 0664, as the reason states.
         fs::permissions(b / "Contents/PkgInfo", fs::perms::group_write, fs::perm_options::add);
       },
       "\"Contents/PkgInfo\" has mode 0664, the seal lists 0644"},
      {"folder permission changed", [&](const fs::path& b) { fs::permissions(b / resources, fs::perms::owner_all); },
       "\"Contents/Resources\" has mode 0700, the seal lists 0755"},
      {"file replaced by a link",
       [](const fs::path& b) {
         fs::remove(b / "Contents/PkgInfo");
         // Info.plist exists beside it, so the link resolves and only its type differs from the
         // seal.
         fs::create_symlink("Info.plist", b / "Contents/PkgInfo");
       },
       "\"Contents/PkgInfo\" is a symbolic link, the seal lists a regular file"},
      {"folder replaced by a link",
       [&](const fs::path& b) {
         fs::remove_all(b / resources);
         // MacOS exists, so the refusal is about the link's type, not about where it leads.
         fs::create_directory_symlink("MacOS", b / resources);
       },
       "\"Contents/Resources\" is a symbolic link, the seal lists a folder"},
      {"link replaced by a copy",
       [&](const fs::path& b) {
         fs::remove(b / resources / "Info.plist");
         // Same bytes as the link's target, so only the type tells them apart.
         fs::copy_file(b / "Contents/Info.plist", b / resources / "Info.plist");
       },
       "\"Contents/Resources/Info.plist\" is a regular file, the seal lists a symbolic link"},
      {"link retargeted",
       [&](const fs::path& b) {
         fs::remove(b / resources / "Info.plist");
         // ../PkgInfo exists inside the bundle, so the only fault is the target differing from the
         // sealed text.
         fs::create_symlink("../PkgInfo", b / resources / "Info.plist");
       },
       "\"Contents/Resources/Info.plist\" points to \"../PkgInfo\", the seal lists \"../Info.plist\""},
      {"link made absolute",
       [&](const fs::path& b) {
         fs::remove(b / resources / "Info.plist");
         // The reason quotes the absolute target, so the row writes it through the {bundle}
         // placeholder.
         fs::create_symlink(b / "Contents/Info.plist", b / resources / "Info.plist");
       },
       "\"Contents/Resources/Info.plist\" points to the absolute path \"{bundle}/Contents/Info.plist\""},
      {"link out of the bundle",
       [](const fs::path& b) { fs::create_symlink("../../etc/passwd", b / "Contents/passwd"); },
       "\"Contents/passwd\" points outside the bundle (\"../../etc/passwd\")"},
      {"link out through another link",
       [&](const fs::path& b) {
         fs::create_symlink("..", b / resources / "up");
         // Taken as text, "up/../.." from Contents/Resources ends at Contents, inside the bundle.
         // Following "up" to Contents first, the two ".." steps reach the bundle and then its
         // parent, which the reason names. "escape" sorts before "up", so it is reported, not the
         // added "up".
         fs::create_symlink("up/../..", b / resources / "escape");
       },
       "\"Contents/Resources/escape\" points to \"up/../..\", which resolves outside the bundle to "
       "\"{real parent}\""},
      {"dangling link",
       [&](const fs::path& b) {
         fs::remove(b / resources / "Info.plist");
         fs::create_symlink("../Missing.plist", b / resources / "Info.plist");
       },
       "\"Contents/Resources/Info.plist\" points to \"../Missing.plist\", which does not exist"},
      {"link loop", [&](const fs::path& b) { fs::create_symlink("loop", b / resources / "loop"); },
       "\"Contents/Resources/loop\" points to \"loop\", which leads into a loop of symbolic links"},
      {"FIFO added", [&](const fs::path& b) { ASSERT_EQ(::mkfifo((b / resources / "pipe").c_str(), 0644), 0); },
       "\"Contents/Resources/pipe\" is a FIFO; a bundle holds only folders, regular files and symbolic links"},
      {"socket added", [](const fs::path& b) { makeSocket(b / "Contents/s"); },
       "\"Contents/s\" is a socket; a bundle holds only folders, regular files and symbolic links"},
      {"name that is not UTF-8", [&](const fs::path& b) { writeFile(b / resources / "bad\xff\nname", "x"); },
       "\"Contents/Resources/bad\\xff\\nname\" is not a UTF-8 name"},
      {"seal forged",
       [](const fs::path& b) {
         // The same mode change as "permission bit changed", but the payload is edited to list
         // 0664, so the entries agree and only the signature can refuse it.
         fs::permissions(b / "Contents/PkgInfo", fs::perms::group_write, fs::perm_options::add);
         forgeSeal(b, [](nlohmann::json& payload) {
           for (auto& entry : payload["entries"]) {
             if (entry["path"] == "Contents/PkgInfo") entry["mode"] = 0664;
           }
         });
       },
       "the seal's signature does not verify under the code-signing key"},
      {"seal removed", [](const fs::path& b) { fs::remove(b / kSeal); },
       "\"Contents/_CodeSignature/CodeResources\" is missing"},
      {"seal folder holds more", [](const fs::path& b) { writeFile(b / "Contents/_CodeSignature/CodeDirectory", ""); },
       "\"Contents/_CodeSignature\" holds \"CodeDirectory\"; only CodeResources belongs there"},
      {"seal is a link",
       [](const fs::path& b) {
         // The real seal moves to Contents/CodeResources and a link takes its place, so its bytes
         // can still be read through the link, but it is not a regular file.
         fs::rename(b / kSeal, b / "Contents/CodeResources");
         fs::create_symlink("../CodeResources", b / kSeal);
       },
       "\"Contents/_CodeSignature/CodeResources\" is not a regular file"},
      {"no Contents folder", [](const fs::path& b) { fs::rename(b / "Contents", b / "Other"); },
       "\"Contents\" is missing"},
      // The seal lists neither its folder nor its file, yet both are installed with
      // their modes.
      {"seal folder writable by all", [](const fs::path& b) { chmod(b / "Contents/_CodeSignature", 0777); },
       "\"Contents/_CodeSignature\" has mode 0777" + kOwnerOnly},
      {"seal folder writable by the group", [](const fs::path& b) { chmod(b / "Contents/_CodeSignature", 0775); },
       "\"Contents/_CodeSignature\" has mode 0775" + kOwnerOnly},
      {"seal folder sticky", [](const fs::path& b) { chmod(b / "Contents/_CodeSignature", 01755); },
       "\"Contents/_CodeSignature\" has mode 1755" + kOwnerOnly},
      {"seal file set-user-ID and writable by all", [](const fs::path& b) { chmod(b / kSeal, 04777); },
       "\"Contents/_CodeSignature/CodeResources\" has mode 4777" + kOwnerOnly},
      {"seal file writable by others", [](const fs::path& b) { chmod(b / kSeal, 0646); },
       "\"Contents/_CodeSignature/CodeResources\" has mode 0646" + kOwnerOnly},
      // Nor is the bundle folder's own mode sealed: installing it makes it 0700.
      {"bundle folder writable by all", [](const fs::path& b) { chmod(b, 0777); },
       "the bundle folder has mode 0777; it may be writable by its owner only, with no set-ID or sticky bit"},
      {"bundle folder writable by the group", [](const fs::path& b) { chmod(b, 0775); },
       "the bundle folder has mode 0775; it may be writable by its owner only, with no set-ID or sticky bit"},
      {"bundle folder set-group-ID", [](const fs::path& b) { chmod(b, 02755); },
       "the bundle folder has mode 2755; it may be writable by its owner only, with no set-ID or sticky bit"},
      {"seal folder and file private",
       [](const fs::path& b) {
         // Owner-only modes pass: the rule forbids write by group or others and special bits, not
         // a lack of read.
         chmod(b / kSeal, 0600);
         chmod(b / "Contents/_CodeSignature", 0700);
       },
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path bundle = freshCopy(std::to_string(&row - rows.data()));
    row.change(bundle);
    const auto result = codesign(bundle);
    // The parent is made canonical, so a temporary folder reached through a link still matches the
    // resolved path codesign reports.
    const std::string reason = replaced(replaced(row.reason, "{bundle}", bundle.string()), "{real parent}",
                                        fs::canonical(bundle.parent_path()).string());
    // No row writes anything to standard output, refused or not.
    EXPECT_EQ(result.standardOutput, "");
    if (reason.empty()) {
      EXPECT_EQ(result.exitStatus, 0);
      EXPECT_EQ(result.standardError, "");
    } else {
      EXPECT_EQ(result.exitStatus, 1);
      EXPECT_EQ(result.standardError, "codesign: \"" + bundle.string() + "\": " + reason + "\n");
    }
  }
}

TEST_F(Seal, CodesignRefusesASealThatDoesNotParseOrComesFromAnotherKey) {
  const fs::path truncated = freshCopy("truncated");
  const std::string text = readFile(truncated / kSeal);
  // Half the seal's text, so the envelope no longer parses.
  writeFile(truncated / kSeal, text.substr(0, text.size() / 2));
  std::string parseError;
  try {
    InstallerCore::parseJSON(text.substr(0, text.size() / 2));
  } catch (const InstallerCore::JSONError& error) {
    parseError = error.what();
  }
  // The expected reason embeds the parser's own message; a half text that parsed would leave it
  // empty and the row meaningless.
  ASSERT_NE(parseError, "");

  const fs::path foreign = freshCopy("foreign");
  const fs::path key = folder / "other.pem";
  // A second, unrelated key pair. A seal made with it is well formed, but it does not verify under
  // the code-signing key.
  ASSERT_EQ(runChild({kRelease.string(), "keygen", "--private-key", key.string(), "--public-key",
                      (folder / "other.pub").string()})
                .exitStatus,
            0);
  const auto sealed = sealWith(key, foreign);
  ASSERT_EQ(sealed.exitStatus, 0) << sealed.standardError;

  const fs::path notAFolder = folder / "Kavex-file.app";
  writeFile(notAFolder, "");
  const fs::path aLink = folder / "Kavex-link.app";
  // A link to the template, whose target verifies; the link alone is refused.
  fs::create_directory_symlink(original(), aLink);

  struct Row {
    std::string name;
    fs::path bundle;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"truncated seal", truncated, "the seal's envelope: " + parseError},
      {"sealed by another key", foreign, "the seal's signature does not verify under the code-signing key"},
      {"bundle is a file", notAFolder, "the bundle is not a folder"},
      {"bundle is a link to a sealed bundle", aLink, "the bundle is a symbolic link, not a folder"},
      {"no bundle", folder / "Missing.app", "the bundle does not exist"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = codesign(row.bundle);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, "codesign: \"" + row.bundle.string() + "\": " + row.reason + "\n");
  }
}

TEST_F(Seal, CodesignTakesExactlyItsOneArgumentList) {
  const std::string bundle = original().string();
  // Each row departs from the accepted list in one way: missing options, a missing or doubled
  // bundle, another order, a short form, an "=all" value or a "--". All of them give the same
  // usage line.
  const std::vector<std::vector<std::string>> rows = {
      {},
      {bundle},
      {"--verify", "--deep", bundle},
      {"--verify", "--deep", "--strict"},
      {"--verify", "--deep", "--strict", bundle, bundle},
      {"--verify", "--strict", "--deep", bundle},
      {"--deep", "--verify", "--strict", bundle},
      {"-v", "--deep", "--strict", bundle},
      {"--verify", "--deep", "--strict=all", bundle},
      {"--verify", "--deep", "--strict", "--", bundle},
  };
  for (const auto& arguments : rows) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    std::vector<std::string> argv{kCodesign.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto result = runChild(argv);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, "usage: codesign --verify --deep --strict BUNDLE\n");
  }
  // The exact list still verifies, so the refusals above come from the arguments alone.
  EXPECT_EQ(codesign(original()).exitStatus, 0);
}

TEST_F(Seal, SealingRefusesWhatVerificationRefusesAndWritesNothing) {
  const std::string resources = "Contents/Resources";
  // Suffixes for items a user could not read or enter once the image's items belong to root.
  const std::string kUnreadable =
      ": users could not read it from the image, whose items belong to root; let others read it (chmod o+r)";
  const std::string kUnenterable =
      ": users could not open it from the image, whose items belong to root; let others read and enter it (chmod "
      "o+rx)";
  struct Row {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"absolute link", [&](const fs::path& b) { fs::create_symlink("/etc/passwd", b / resources / "passwd"); },
       "\"Contents/Resources/passwd\" points to the absolute path \"/etc/passwd\""},
      {"link out of the bundle",
       [&](const fs::path& b) { fs::create_symlink("../../../etc/passwd", b / resources / "passwd"); },
       "\"Contents/Resources/passwd\" points outside the bundle (\"../../../etc/passwd\")"},
      {"dangling link", [&](const fs::path& b) { fs::create_symlink("later", b / resources / "soon"); },
       "\"Contents/Resources/soon\" points to \"later\", which does not exist"},
      {"FIFO", [&](const fs::path& b) { ASSERT_EQ(::mkfifo((b / resources / "pipe").c_str(), 0644), 0); },
       "\"Contents/Resources/pipe\" is a FIFO; a bundle holds only folders, regular files and symbolic links"},
      {"name that is not UTF-8", [&](const fs::path& b) { writeFile(b / resources / "caf\xe9", "x"); },
       "\"Contents/Resources/caf\\xe9\" is not a UTF-8 name"},
      {"seal folder holds more", [](const fs::path& b) { writeFile(b / "Contents/_CodeSignature/notes.txt", ""); },
       "\"Contents/_CodeSignature\" holds \"notes.txt\"; only CodeResources belongs there"},
      {"Contents is a link",
       [](const fs::path& b) {
         // Contents is renamed, so kSeal is gone in this row; the loop reads an absent seal as ""
         // both before and after.
         fs::rename(b / "Contents", b / "Real");
         fs::create_directory_symlink("Real", b / "Contents");
       },
       "\"Contents\" is not a folder"},
      {"seal folder writable by all", [](const fs::path& b) { chmod(b / "Contents/_CodeSignature", 0777); },
       "\"Contents/_CodeSignature\" has mode 0777" + kOwnerOnly},
      // What a user could not read from the image, whose items belong to root.
      {"a file nobody may read", [](const fs::path& b) { chmod(b / "Contents/PkgInfo", 0000); },
       "\"Contents/PkgInfo\" has mode 0000" + kUnreadable},
      {"a file only its owner may write", [](const fs::path& b) { chmod(b / "Contents/PkgInfo", 0200); },
       "\"Contents/PkgInfo\" has mode 0200" + kUnreadable},
      {"a file only its owner may read", [](const fs::path& b) { chmod(b / "Contents/PkgInfo", 0600); },
       "\"Contents/PkgInfo\" has mode 0600" + kUnreadable},
      {"a folder others may enter but not list", [&](const fs::path& b) { chmod(b / resources, 0711); },
       "\"Contents/Resources\" has mode 0711" + kUnenterable},
      {"a folder only its owner may enter", [&](const fs::path& b) { chmod(b / resources, 0300); },
       "\"Contents/Resources\" has mode 0300" + kUnenterable},
      {"the bundle folder private", [](const fs::path& b) { chmod(b, 0700); }, "\".\" has mode 0700" + kUnenterable},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path bundle = freshCopy(std::to_string(&row - rows.data()));
    row.change(bundle);
    // The seal held before sealing. After a refusal it must be byte for byte the same: a failed
    // seal writes nothing.
    const auto before = fs::exists(bundle / kSeal) ? readFile(bundle / kSeal) : "";
    const auto result = sealWith(kSealingKey, bundle);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardOutput, "");
    // Paths in these reasons are relative to the bundle, and the bundle folder itself is ".".
    EXPECT_EQ(result.standardError, "kavex-release: " + row.reason + "\n");
    EXPECT_EQ(fs::exists(bundle / kSeal) ? readFile(bundle / kSeal) : "", before);
  }
}

TEST_F(Seal, SealingReplacesAnOlderSealOrMakesTheFirst) {
  const fs::path changed = freshCopy("changed");
  writeFile(changed / "Contents/Resources/extra.txt", "x");
  fs::remove(changed / "Contents/PkgInfo");
  // The added and removed files make the old seal fail first, so the pass after resealing comes
  // from the new seal.
  ASSERT_EQ(codesign(changed).exitStatus, 1);
  const auto resealed = sealWith(kSealingKey, changed);
  EXPECT_EQ(resealed.exitStatus, 0) << resealed.standardError;
  EXPECT_EQ(codesign(changed).exitStatus, 0);

  // A bundle that never had a seal, made under a strict umask: the seal's own modes
  // do not depend on it.
  const fs::path fresh = folder / "Fresh.app";
  fs::create_directories(fresh / "Contents/MacOS");
  writeFile(fresh / "Contents/Info.plist", "<plist/>");
  // The child inherits the umask. Under 077 a folder and file made normally would be 0700 and
  // 0600, yet the seal's folder and file must come out 0755 and 0644.
  const mode_t previous = ::umask(077);
  const auto sealed = sealWith(kSealingKey, fresh);
  ::umask(previous);
  EXPECT_EQ(sealed.exitStatus, 0) << sealed.standardError;
  EXPECT_EQ(fs::status(fresh / "Contents/_CodeSignature").permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(fresh / kSeal).permissions(), static_cast<fs::perms>(0644));
  EXPECT_EQ(codesign(fresh).exitStatus, 0);
  // The seal folder holds exactly one item, CodeResources, with nothing else left beside it by
  // sealing.
  EXPECT_EQ(std::distance(fs::directory_iterator(fresh / "Contents/_CodeSignature"), fs::directory_iterator()), 1);
}

// What the seal's text says, read without a bundle: each problem of the envelope
// has its own refusal, in the order they are checked.
TEST(SealText, EachEnvelopeProblemHasItsOwnRefusal) {
  const testing_support::KeyPair key = testing_support::generateKeyPair();
  // A payload with an empty entry list. The signature signs the payload's Base64URL text, not its
  // decoded bytes.
  const std::string payload = InstallerCore::encodeBase64URL(R"({"kind":"kavex-bundle-seal","entries":[]})");
  const std::string signature = InstallerCore::encodeBase64URL(testing_support::sign(key, payload));
  const auto envelope = testing_support::envelope;
  // Bad JSON is refused with the parser's own message after "the seal's envelope: ", so rows
  // compute it. Text that parses yields "parsed", which matches no refusal.
  const auto parseError = [](const std::string& text) {
    try {
      InstallerCore::parseJSON(text);
    } catch (const InstallerCore::JSONError& error) {
      return "the seal's envelope: " + std::string(error.what());
    }
    return std::string("parsed");
  };
  const std::string members =
      "the seal's envelope is not an object of exactly the text members \"payload\" and \"signature\"";
  const std::string payloadEncoding = "the seal's payload is not canonical unpadded Base64URL";
  const std::string signatureEncoding = "the seal's signature is not 64 bytes in canonical unpadded Base64URL";
  struct Row {
    std::string name;
    std::string text;
    testing_support::Bytes key;
    std::string outcome;  // the refusal, or "entries: N"
  };
  // Several rows carry two faults, and the expected refusal shows which is checked first. The key
  // length is checked before the text is read, a twice-named member before the member set, and the
  // payload's encoding before the signature's. Unpadded Base64URL of 64 bytes takes 86 characters,
  // while 84 characters decode to 63 bytes (84 × 6 = 504 bits); "+" is a standard Base64 character
  // outside the URL alphabet.
  const std::vector<Row> rows = {
      {"valid", envelope(payload, signature), key.spki, "entries: 0"},
      {"43-byte key, before the text is read", "{", testing_support::Bytes(key.spki.begin(), key.spki.end() - 1),
       "the code-signing key is not a 44-byte Ed25519 SubjectPublicKeyInfo"},
      {"not JSON", "{", key.spki, parseError("{")},
      {"a NUL byte and more after the envelope", envelope(payload, signature) + std::string(1, '\0') + "hidden",
       key.spki, parseError(envelope(payload, signature) + std::string(1, '\0') + "hidden")},
      {"a number at the top level", "7", key.spki, parseError("7")},
      {"a member named twice, and a third member",
       R"({"payload":")" + payload + R"(","payload":")" + payload + R"(","x":1})", key.spki,
       "the seal's envelope names a member twice"},
      {"an array of the two texts", R"([")" + payload + R"(",")" + signature + R"("])", key.spki, members},
      {"signature missing", R"({"payload":")" + payload + R"("})", key.spki, members},
      {"payload a number", R"({"payload":1,"signature":")" + signature + R"("})", key.spki, members},
      {"payload padded, signature damaged too", envelope(payload + "=", "!"), key.spki, payloadEncoding},
      // "e30" is "{}"; in "e31" the bits past the last byte are not zero.
      {"payload with a non-canonical last character", envelope("e31", signature), key.spki, payloadEncoding},
      {"signature of 63 bytes", envelope(payload, signature.substr(0, 84)), key.spki, signatureEncoding},
      {"signature in standard Base64", envelope(payload, "+" + signature.substr(1)), key.spki, signatureEncoding},
      {"signed by another key", envelope(payload, signature), testing_support::generateKeyPair().spki,
       "the seal's signature does not verify under the code-signing key"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string outcome;
    try {
      // On success readSealText returns the number of entries, which is 0 for the valid row.
      outcome = "entries: " + std::to_string(Tools::readSealText(row.text, row.key));
    } catch (const Tools::SealFailure& failure) {
      outcome = failure.what();
    }
    EXPECT_EQ(outcome, row.outcome);
  }
}

}  // namespace

}  // namespace Kavex
