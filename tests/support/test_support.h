// Small helpers shared by the tests: temporary folders, files, keys and manifests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mount_table.h"

#include <nlohmann/json.hpp>

namespace Kavex::testing_support {

using Bytes = std::vector<std::uint8_t>;

// The programs of this build that the tests run, and the demo code-signing key.
inline const std::filesystem::path kInstaller = std::filesystem::path(KAVEX_BIN_DIR) / "kavex-installer";
inline const std::filesystem::path kRelease = std::filesystem::path(KAVEX_BIN_DIR) / "kavex-release";
inline const std::filesystem::path kCodesign = std::filesystem::path(KAVEX_LIBEXEC_DIR) / "codesign";
inline const std::filesystem::path kHdiutil = std::filesystem::path(KAVEX_LIBEXEC_DIR) / "hdiutil";
inline const std::filesystem::path kDitto = std::filesystem::path(KAVEX_LIBEXEC_DIR) / "ditto";
inline const std::filesystem::path kMakeTestApp = std::filesystem::path(KAVEX_TESTBIN_DIR) / "make-test-app.sh";
inline const std::filesystem::path kTestApp = std::filesystem::path(KAVEX_TESTBIN_DIR) / "kavex-test-app";
inline const std::filesystem::path kProbe = std::filesystem::path(KAVEX_TESTBIN_DIR) / "kavex-test-probe";
inline const std::filesystem::path kSealingKey =
    std::filesystem::path(KAVEX_SOURCE_DIR) / "demo/keys/codesign-demo-only.pem";

// A fresh folder under the temporary directory, removed with everything in it.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Makes `base` reachable by every user (0755) and creates `base`/`name` owned by
// `user` and its group with `mode`: where the permission cases, which run as that
// user, keep their fixtures.
std::filesystem::path folderOwnedBy(const TemporaryFolder& base, std::string_view name, uid_t user, mode_t mode = 0755);

void writeFile(const std::filesystem::path& file, std::string_view content);

// Makes `bundle`/Contents/Info.plist (and the folders on the way) naming the
// identifier, version and build: all that the identity checks read.
void writeBundleIdentity(const std::filesystem::path& bundle, std::string_view identifier, std::string_view version,
                         std::string_view build);
std::string readFile(const std::filesystem::path& file);

// The mounts of this process's mount table at or below `folder`, in the table's order.
std::vector<Platform::Mount> mountsBelow(const std::filesystem::path& folder);
// How many of them are images (squashfuse): mounts elsewhere on the machine, as other
// tests running meanwhile make them, never count.
std::size_t imageMountsBelow(const std::filesystem::path& folder);

// The names in `folder`, sorted; none when it cannot be listed.
std::vector<std::string> entries(const std::filesystem::path& folder);

// Gives the items of the sealed `bundle` named in `modes` (relative paths) those
// modes and signs its seal again, with the demo sealing key, listing them so: a seal
// as a tool that did not look at readability made it.
void resealWithModes(const std::filesystem::path& bundle, const std::map<std::string, mode_t>& modes);

// The fingerprint that the publisher's tool shows of a key given as its standard
// Base64 SubjectPublicKeyInfo: SHA-256 of the DER, in hexadecimal.
std::string keyFingerprint(std::string_view publicKeyText);

// The modification time of `folder` (as ".") and of every item at any depth below it
// (by its relative path), in whole seconds, as an image keeps them; links not
// followed.
std::map<std::string, std::int64_t> modificationTimes(const std::filesystem::path& folder);

// Leaves a UNIX socket at `path`, as a kind of item a bundle must not hold.
void makeSocket(const std::filesystem::path& path);
Bytes toBytes(std::string_view text);

// The SHA-256 of `content` in lower-case hexadecimal.
std::string sha256Hex(std::string_view content);

// Whole seconds since 1970, now.
std::int64_t secondsNow();

// An Ed25519 key pair made fresh for a test.
struct KeyPair {
  Bytes privateKey;  // 32-byte seed
  Bytes spki;        // 44-byte DER SubjectPublicKeyInfo
};
KeyPair generateKeyPair();
KeyPair keyPairFromSeed(const Bytes& seed);
// The demo manifest key (demo/keys/manifest-demo-only.pem), which a test build trusts.
KeyPair demoManifestKey();
Bytes sign(const KeyPair& key, std::string_view message);

// The fixed verification time of the manifest tests and a payload that passes at it.
inline constexpr std::int64_t kNow = 1'800'000'000;
std::chrono::system_clock::time_point at(std::int64_t seconds);
nlohmann::ordered_json validPayload();
// The envelope text around `payloadText` signed with `key` over that text.
std::string envelope(const std::string& payloadText, const std::string& signatureText);
std::string signedManifest(const KeyPair& key, std::string_view payloadJSON);
// The payload that the manifest text `manifest` carries, unverified.
nlohmann::json payloadOf(const std::string& manifest);

// Runs a shell command and gives its exit status and standard output.
struct CommandResult {
  int status;
  std::string output;
};
CommandResult runShell(const std::string& command);

// Bytes from hexadecimal text (two digits a byte, either case); throws
// std::invalid_argument for anything else.
Bytes fromHex(std::string_view hex);

// Runs `work` on a thread of its own and waits at most `limit` for it. When it is
// still running then, calls `unblock` (which must make it return), waits for it and
// gives false. `error` receives whatever `work` threw, in either case.
bool finishesWithin(std::chrono::milliseconds limit, const std::function<void()>& work,
                    const std::function<void()>& unblock, std::exception_ptr& error);

// Lets anything blocked opening or reading the FIFO at `fifo` go on: opens and
// closes it for writing, which ends a pending open and then reads with end of file.
void releaseFIFO(const std::filesystem::path& fifo);

}  // namespace Kavex::testing_support
