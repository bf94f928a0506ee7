/*
 * Helpers shared by the tests: a temporary folder removed with everything in it, files, sockets
 * and folders with chosen owners and modes, and listings and modification times of trees. It also
 * covers Ed25519 key pairs and signatures through OpenSSL, and signed update manifests built as a
 * JSON envelope around a Base64URL payload. The rest are a shell runner, a time-limit check and
 * views of the mount table. Both signedManifest and resealWithModes sign the Base64URL payload
 * text, not the JSON itself.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <initializer_list>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "trust/base64.h"
#include "trust/crypto.h"
#include "trust/trust_key.h"

namespace Kavex::testing_support {

TemporaryFolder::TemporaryFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kavex-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and creates the folder with mode 0700, so `pattern`
  // becomes the path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  // Tests make read-only folders; give write access back so everything goes.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // The iterator visits a folder before it descends into it, so giving the owner access here
    // lets the next increment enter it. Links are skipped, so nothing outside the tree changes
    // mode.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ignored);
    }
  }
  // Every call takes `ignored`, so a failure leaves items behind instead of throwing from the
  // destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path folderOwnedBy(const TemporaryFolder& base, std::string_view name, uid_t user, mode_t mode) {
  const std::filesystem::path folder = base / name;
  // The base is opened to 0755 so `user` can pass through it. The final chmod sets `mode` exactly,
  // which mkdir's umask-filtered mode would not. The folder's group is also set to the number
  // `user`.
  if (::chmod(base.path().c_str(), 0755) != 0 || ::mkdir(folder.c_str(), 0700) != 0 ||
      ::chown(folder.c_str(), user, user) != 0 || ::chmod(folder.c_str(), mode) != 0) {
    throw std::runtime_error("cannot make " + folder.string() + " for user " + std::to_string(user));
  }
  return folder;
}

void writeFile(const std::filesystem::path& file, std::string_view content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // The check comes after the write, so failing to open and failing to write both throw.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

void writeBundleIdentity(const std::filesystem::path& bundle, std::string_view identifier, std::string_view version,
                         std::string_view build) {
  std::filesystem::create_directories(bundle / "Contents");
  writeFile(bundle / "Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CFBundleIdentifier</key><string>" +
                std::string(identifier) + "</string><key>CFBundleShortVersionString</key><string>" +
                std::string(version) + "</string><key>CFBundleVersion</key><string>" + std::string(build) +
                "</string></dict></plist>\n");
}

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void makeSocket(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed address must keep a final NUL, so the path's length must be below the size of
  // sun_path.
  if (fd < 0 || path.native().size() >= sizeof address.sun_path) throw std::runtime_error("cannot make a socket");
  path.native().copy(address.sun_path, path.native().size());
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::close(fd);
  if (bound != 0) throw std::runtime_error("cannot bind a socket at " + path.string());
}

std::vector<std::string> entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // When `error` is set the loop runs zero times, so a missing or unreadable folder gives an empty
  // list; the sort makes the order fixed.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string keyFingerprint(std::string_view publicKeyText) {
  const auto key = InstallerTrust::decodePublicKey(publicKeyText);
  if (!key) throw std::runtime_error("not a key in Base64");
  // The hash covers the decoded key bytes, not the Base64 text.
  return sha256Hex(std::string_view(reinterpret_cast<const char*>(key->data()), key->size()));
}

std::map<std::string, std::int64_t> modificationTimes(const std::filesystem::path& folder) {
  std::map<std::string, std::int64_t> times;
  struct stat attributes {};
  // The folder itself is keyed "." and each entry by its relative path, such as "a/b". lstat gives
  // a link's own time, and only whole seconds are kept.
  if (::lstat(folder.c_str(), &attributes) == 0) times["."] = attributes.st_mtim.tv_sec;
  // This iterator takes no error_code, so an unreadable folder throws.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (::lstat(entry.path().c_str(), &attributes) == 0) {
      times[entry.path().lexically_relative(folder).string()] = attributes.st_mtim.tv_sec;
    }
  }
  return times;
}

Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string sha256Hex(std::string_view content) {
  InstallerCore::Sha256 digest;
  digest.update(content.data(), content.size());
  return digest.finishHex();
}

std::int64_t secondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

KeyPair keyPairFromSeed(const Bytes& seed) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
  if (!key) throw std::runtime_error("bad Ed25519 seed");
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key.get(), &der);
  // An Ed25519 SubjectPublicKeyInfo is 12 bytes of DER header plus 32 bytes of key, 44 in all.
  if (length != 44) throw std::runtime_error("unexpected SubjectPublicKeyInfo length");
  // The private half is the seed itself and the public half is the DER encoding.
  KeyPair pair{seed, Bytes(der, der + length)};
  OPENSSL_free(der);
  return pair;
}

KeyPair generateKeyPair() {
  Bytes seed(32);
  if (RAND_bytes(seed.data(), 32) != 1) throw std::runtime_error("RAND_bytes failed");
  return keyPairFromSeed(seed);
}

namespace {

KeyPair keyPairFromPEM(const std::filesystem::path& pem) {
  FILE* file = std::fopen(pem.c_str(), "r");
  if (file == nullptr) throw std::runtime_error("cannot open " + pem.string());
  EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  Bytes seed(32);
  std::size_t length = seed.size();
  // Extracting the raw key yields the 32-byte seed, from which keyPairFromSeed rebuilds the pair.
  const bool ok = key != nullptr && EVP_PKEY_get_raw_private_key(key, seed.data(), &length) == 1;
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("cannot read the key in " + pem.string());
  return keyPairFromSeed(seed);
}

}  // namespace

KeyPair demoManifestKey() {
  return keyPairFromPEM(std::filesystem::path(KAVEX_SOURCE_DIR) / "demo/keys/manifest-demo-only.pem");
}

void resealWithModes(const std::filesystem::path& bundle, const std::map<std::string, mode_t>& modes) {
  const std::filesystem::path seal = bundle / "Contents/_CodeSignature/CodeResources";
  const auto envelope = nlohmann::json::parse(readFile(seal));
  const auto payload = InstallerCore::decodeBase64URL(envelope.at("payload").get<std::string>());
  if (!payload) throw std::runtime_error("the seal's payload does not decode");
  // ordered_json keeps the payload's keys in their original order when it is dumped again.
  auto entries = nlohmann::ordered_json::parse(payload->begin(), payload->end());
  for (auto& entry : entries.at("entries")) {
    if (const auto found = modes.find(entry.at("path").get<std::string>()); found != modes.end()) {
      entry["mode"] = found->second;
    }
  }
  const std::string payloadText = InstallerCore::encodeBase64URL(entries.dump());
  // The seal is re-signed with kSealingKey over the new Base64URL text. Each listed path, relative
  // to the bundle, then gets the same mode on disk so files and seal agree; a path the seal does
  // not list is still chmodded.
  writeFile(seal, testing_support::envelope(payloadText,
                                           InstallerCore::encodeBase64URL(sign(keyPairFromPEM(kSealingKey), payloadText))));
  for (const auto& [path, mode] : modes) {
    if (::chmod((bundle / path).c_str(), mode) != 0) throw std::runtime_error("cannot set the mode of " + path);
  }
}

Bytes sign(const KeyPair& pair, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, pair.privateKey.data(), pair.privateKey.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Bytes signature(64);
  std::size_t length = signature.size();
  // Ed25519 takes no separate digest, hence the null digest and the one-shot EVP_DigestSign; its
  // signature is 64 bytes.
  if (!key || !context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    throw std::runtime_error("Ed25519 signing failed");
  }
  return signature;
}

std::chrono::system_clock::time_point at(std::int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

nlohmann::ordered_json validPayload() {
  // Times are relative to kNow: published an hour before it and expiring a day after, so the
  // payload is current at kNow.
  return {
      {"schemaVersion", 1},
      {"kind", "kavex-update"},
      {"aud", "kavex-desktop-update"},
      {"version", "1.2.3"},
      {"build", 42},
      {"platform", "darwin"},
      {"architecture", "arm64"},
      {"url", "https://updates.kavex.test/downloads/Kavex-1.2.3.dmg"},
      {"sha256", std::string(64, 'a')},
      {"size", 1024},
      {"publishedAt", kNow - 3600},
      {"expiresAt", kNow + 86400},
      {"notes", "Исправления ошибок"},
  };
}

std::string envelope(const std::string& payloadText, const std::string& signatureText) {
  return nlohmann::json{{"payload", payloadText}, {"signature", signatureText}}.dump();
}

std::string signedManifest(const KeyPair& key, std::string_view payloadJSON) {
  const std::string payloadText = InstallerCore::encodeBase64URL(payloadJSON);
  return envelope(payloadText, InstallerCore::encodeBase64URL(sign(key, payloadText)));
}

nlohmann::json payloadOf(const std::string& manifest) {
  const auto envelope = nlohmann::json::parse(manifest);
  // This only decodes; the signature is not checked.
  const auto payload = InstallerCore::decodeBase64URL(envelope.at("payload").get<std::string>());
  if (!payload) throw std::runtime_error("the payload is not Base64URL");
  return nlohmann::json::parse(payload->begin(), payload->end());
}

CommandResult runShell(const std::string& command) {
  // popen runs the command through the shell and captures only its standard output. The status is
  // 128 plus the signal number when a signal ended it.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed: " + command);
  std::string output;
  char buffer[4096];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), output};
}

Bytes fromHex(std::string_view hex) {
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hexadecimal digit");
  };
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hexadecimal length");
  Bytes bytes;
  bytes.reserve(hex.size() / 2);
  // Each pair of digits makes one byte, high digit first: "0aF1" gives 0x0A, 0xF1.
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  }
  return bytes;
}

bool finishesWithin(std::chrono::milliseconds limit, const std::function<void()>& work,
                    const std::function<void()>& unblock, std::exception_ptr& error) {
  error = nullptr;
  auto running = std::async(std::launch::async, [&work, &error] {
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
  });
  // On time-out `unblock` must make `work` return, since the wait below has no limit. That wait
  // keeps `work`, whose captures are references, from outliving this call, and false comes back
  // even if `work` finished in the meantime.
  if (running.wait_for(limit) == std::future_status::ready) return true;
  unblock();
  running.wait();
  return false;
}

void releaseFIFO(const std::filesystem::path& fifo) {
  // O_RDWR never waits for a reader, and closing it leaves the FIFO without writers.
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

std::vector<Platform::Mount> mountsBelow(const std::filesystem::path& folder) {
  const std::filesystem::path base = std::filesystem::weakly_canonical(folder);
  std::vector<Platform::Mount> below;
  for (auto& mount : Platform::mountTable()) {
    const auto relative = mount.point.lexically_relative(base);
    // With base /t, a mount at /t/a gives "a" and counts, one at /t itself gives "." and counts,
    // and one at /u gives "../u" and does not.
    if (!relative.empty() && *relative.begin() != "..") below.push_back(std::move(mount));
  }
  return below;
}

std::size_t imageMountsBelow(const std::filesystem::path& folder) {
  const auto mounts = mountsBelow(folder);
  // Only mounts of type fuse.squashfuse are counted.
  return static_cast<std::size_t>(std::count_if(
      mounts.begin(), mounts.end(), [](const Platform::Mount& mount) { return mount.type == "fuse.squashfuse"; }));
}

}  // namespace Kavex::testing_support
