// kavex-release: what a publisher runs to make what the installer verifies. A usage
// error exits 2, any other failure 1, each with one line on standard error.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/spawn.h"
#include "platform/system_error.h"
#include "tools/seal/bundle_seal.h"
#include "tools/seal/output_file.h"
#include "tools/seal/signing_key.h"
#include "trust/core.h"
#include "trust/crypto.h"
#include "trust/failure.h"
#include "trust/manifest.h"
#include "trust/strict_json.h"
#include "trust/trust_key.h"

namespace {

using KavexTools::SigningKey;

constexpr std::int64_t kDefaultValidity = 30 * 24 * 60 * 60;

constexpr std::string_view kUsage =
    "usage: kavex-release keygen --private-key FILE --public-key FILE\n"
    "       kavex-release public-key --key PRIVATE.pem\n"
    "       kavex-release manifest --key PRIVATE.pem --version V --build N --url URL\n"
    "                              (--image FILE | --size N --sha256 HEX)\n"
    "                              [--published-at SECONDS] [--expires-at SECONDS] [--notes TEXT]\n"
    "                              --output FILE\n"
    "       kavex-release seal --key PRIVATE.pem BUNDLE\n"
    "       kavex-release image --app Kavex.app --output FILE\n";

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure whose whole line is already written.
class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Options of the form "--name VALUE", each at most once, and operands; "--" ends the
// options.
class Arguments {
 public:
  Arguments(int argc, char** argv, std::set<std::string, std::less<>> known) {
    bool optionsEnded = false;
    for (int i = 2; i < argc; ++i) {
      const std::string argument = argv[i];
      if (optionsEnded || !argument.starts_with("-")) {
        operands_.push_back(argument);
      } else if (argument == "--") {
        optionsEnded = true;
      } else if (!known.contains(argument)) {
        throw UsageError("unknown option " + argument + " for " + argv[1]);
      } else if (i + 1 == argc) {
        throw UsageError(argument + " needs a value");
      } else if (!options_.emplace(argument, argv[++i]).second) {
        throw UsageError(argument + " is given twice");
      }
    }
  }

  std::optional<std::string> optional(const std::string& name) const {
    const auto found = options_.find(name);
    if (found == options_.end()) return std::nullopt;
    return found->second;
  }
  // A value that goes into a JSON document must be UTF-8 text.
  std::optional<std::string> text(const std::string& name) const {
    auto value = optional(name);
    if (value && !InstallerCore::utf16Length(*value)) throw UsageError(name + " is not UTF-8 text");
    return value;
  }
  std::string requiredText(const std::string& name) const {
    required(name);
    return *text(name);
  }
  std::string required(const std::string& name) const {
    auto value = optional(name);
    if (!value) throw UsageError(name + " is missing");
    return *value;
  }
  bool has(const std::string& name) const { return options_.contains(name); }
  const std::vector<std::string>& operands() const { return operands_; }
  void expectOperands(std::size_t count, std::string_view what) const {
    if (operands_.size() != count) {
      throw UsageError(count == 0 ? "unexpected operand " + operands_.front()
                                  : "expected exactly one " + std::string(what));
    }
  }

 private:
  std::map<std::string, std::string, std::less<>> options_;
  std::vector<std::string> operands_;
};

// Plain decimal digits only: no sign, no space, no other base.
std::int64_t decimal(const std::string& option, const std::string& text) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
    throw UsageError(option + " takes a plain decimal number of at most 18 digits, not " + KavexTools::quote(text));
  }
  return std::stoll(text);
}

std::int64_t secondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int keygen(const Arguments& arguments) {
  arguments.expectOperands(0, "");
  const std::string privateFile = arguments.required("--private-key");
  const std::string publicFile = arguments.required("--public-key");
  if (privateFile == publicFile) throw UsageError("--private-key and --public-key name the same file");
  for (const auto& file : {privateFile, publicFile}) {
    struct stat status {};
    if (::lstat(file.c_str(), &status) == 0) Platform::throwSystemError("cannot create", file, EEXIST);
  }
  const SigningKey key = SigningKey::generate();
  const std::string publicText = key.publicKeyText() + "\n";
  KavexTools::createFile(privateFile, key.privateKeyPEM(), 0600);
  try {
    KavexTools::createFile(publicFile, publicText, 0644);
  } catch (...) {
    ::unlink(privateFile.c_str());
    throw;
  }
  std::cout << publicText;
  return 0;
}

int publicKey(const Arguments& arguments) {
  arguments.expectOperands(0, "");
  std::cout << SigningKey::fromPEMFile(arguments.required("--key")).publicKeyText() << '\n';
  return 0;
}

int seal(const Arguments& arguments) {
  arguments.expectOperands(1, "BUNDLE");
  const SigningKey key = SigningKey::fromPEMFile(arguments.required("--key"));
  const std::string& bundle = arguments.operands().front();
  KavexTools::sealBundle(bundle, key);
  KavexTools::verifyBundleSeal(bundle, key.publicKeySPKI());
  return 0;
}

struct ImageFacts {
  std::int64_t size = 0;
  std::string sha256;
};

ImageFacts measureImage(const std::string& image) {
  const Platform::FileDescriptor fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) Platform::throwSystemError("cannot open the image", image);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) Platform::throwSystemError("cannot examine the image", image);
  if (!S_ISREG(status.st_mode)) throw Refusal("the image " + KavexTools::quote(image) + " is not a regular file");
  InstallerCore::Sha256 digest;
  ImageFacts facts;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) Platform::throwSystemError("cannot read the image", image);
    if (count == 0) break;
    digest.update(buffer.data(), static_cast<std::size_t>(count));
    facts.size += count;
  }
  facts.sha256 = digest.finishHex();
  return facts;
}

int manifest(const Arguments& arguments) {
  arguments.expectOperands(0, "");
  const std::string keyFile = arguments.required("--key");
  const std::string output = arguments.required("--output");
  const std::string version = arguments.requiredText("--version");
  const std::int64_t build = decimal("--build", arguments.required("--build"));
  const std::string url = arguments.requiredText("--url");
  const auto image = arguments.optional("--image");
  if (image && (arguments.has("--size") || arguments.has("--sha256"))) {
    throw UsageError("--image computes the size and SHA-256: give it without --size and --sha256");
  }
  if (!image && !(arguments.has("--size") && arguments.has("--sha256"))) {
    throw UsageError("give either --image FILE or both --size N and --sha256 HEX");
  }
  const std::int64_t now = secondsNow();
  const auto publishedText = arguments.optional("--published-at");
  const auto expiresText = arguments.optional("--expires-at");
  const std::int64_t publishedAt = publishedText ? decimal("--published-at", *publishedText) : now;
  const std::int64_t expiresAt = expiresText ? decimal("--expires-at", *expiresText) : now + kDefaultValidity;
  const std::string notes = arguments.text("--notes").value_or("");
  ImageFacts facts;
  if (!image) facts = {decimal("--size", arguments.required("--size")), arguments.requiredText("--sha256")};

  const SigningKey key = SigningKey::fromPEMFile(keyFile);
  if (image) facts = measureImage(*image);

  const nlohmann::ordered_json payload{
      {"schemaVersion", 1},     {"kind", "kavex-update"}, {"aud", "kavex-desktop-update"}, {"version", version},
      {"build", build},         {"platform", "darwin"},   {"architecture", "arm64"},       {"url", url},
      {"sha256", facts.sha256}, {"size", facts.size},     {"publishedAt", publishedAt},    {"expiresAt", expiresAt},
      {"notes", notes},
  };
  const std::string payloadJSON = payload.dump();
  std::string problem;
  if (!InstallerCore::checkPayload(InstallerCore::parseJSON(payloadJSON), now, problem)) throw Refusal(problem);

  const std::string payloadText = InstallerCore::encodeBase64URL(payloadJSON);
  const std::string envelope =
      nlohmann::ordered_json{{"payload", payloadText},
                             {"signature", InstallerCore::encodeBase64URL(key.sign(payloadText))}}
          .dump();
  if (envelope.size() > InstallerCore::maximumManifestSize) {
    throw Refusal("the manifest would be " + std::to_string(envelope.size()) + " bytes, more than the " +
                  std::to_string(InstallerCore::maximumManifestSize) + " that the installer reads");
  }
  try {
    const auto spki = key.publicKeySPKI();
    InstallerCore::verifyManifest({reinterpret_cast<const std::uint8_t*>(envelope.data()), envelope.size()}, spki,
                                  std::chrono::system_clock::time_point(std::chrono::seconds(now)));
  } catch (const InstallerFailure& failure) {
    throw Refusal("the manifest does not verify under the key's public half: " + failure.message());
  }
  KavexTools::replaceFile(output, envelope, 0644);
  return 0;
}

// The installer looks for the application under this name at the image's root.
constexpr std::string_view kBundleName = "Kavex.app";
constexpr const char* kMksquashfs = "/usr/bin/mksquashfs";

// Builds the SquashFS image of `bundle` in a temporary file beside `output` and
// renames it over `output`: readers see the older image or the whole new one, and
// the temporary file is removed on every failure. The image is reproducible: every
// time 0, every item owned by root, no extended attributes, so the same bundle gives
// the same bytes.
void buildImage(const std::filesystem::path& bundle, const std::filesystem::path& output) {
  const std::filesystem::path folder = output.has_parent_path() ? output.parent_path() : ".";
  std::string temporary = (std::filesystem::absolute(folder) / ("." + output.filename().string() + ".XXXXXX")).string();
  const Platform::FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) Platform::throwSystemError("cannot create a temporary file in", folder);
  KavexTools::RemoveOnFailure removal(temporary);
  // Absolute paths, so that no operand reads as an option. -keep-as-directory puts
  // Kavex.app itself at the image's root; the compressor is named so that another
  // default never changes the bytes. mksquashfs refuses fixed times when
  // SOURCE_DATE_EPOCH is set, so it gets an environment of its own.
  const pid_t pid = Platform::spawn(kMksquashfs,
                                    {std::filesystem::absolute(bundle).string(), temporary, "-keep-as-directory",
                                     "-noappend", "-no-xattrs", "-all-root", "-mkfs-time", "0", "-all-time", "0",
                                     "-reproducible", "-comp", "gzip", "-exit-on-error", "-quiet", "-no-progress"},
                                    std::vector<std::string>{"PATH=/usr/bin:/bin"},
                                    {.input = -1, .output = -1, .error = std::nullopt});
  const int status = Platform::waitForExit(pid);
  if (!Platform::exitedSuccessfully(status)) {
    throw Refusal("mksquashfs could not build the image of " + KavexTools::quote(bundle.string()) +
                  (WIFEXITED(status) ? " (exit status " + std::to_string(WEXITSTATUS(status)) + ")"
                                     : " (signal " + std::to_string(WTERMSIG(status)) + ")"));
  }
  // mksquashfs truncates and fills the file it is given, so the descriptor holds the image.
  if (::fchmod(fd.get(), 0644) != 0) Platform::throwSystemError("cannot set the mode of", temporary);
  if (::fsync(fd.get()) != 0) Platform::throwSystemError("cannot flush", temporary);
  if (::rename(temporary.c_str(), output.c_str()) != 0) Platform::throwSystemError("cannot replace", output);
  removal.release();
}

// image --app Kavex.app --output FILE: refuses a bundle folder of another name and a
// bundle whose seal does not hold under the compiled-in code-signing key, before
// anything is written; the bundle must not change while the image is built.
int image(const Arguments& arguments) {
  arguments.expectOperands(0, "");
  std::filesystem::path bundle = arguments.required("--app");
  const std::filesystem::path output = arguments.required("--output");
  while (bundle.has_relative_path() && !bundle.has_filename()) bundle = bundle.parent_path();
  if (bundle.filename() != kBundleName) {
    throw Refusal("the bundle must be a folder named " + std::string(kBundleName) + ", not " +
                  KavexTools::quote(bundle.filename().string()));
  }
  const auto key = InstallerTrust::decodePublicKey(InstallerTrust::codesignPublicKeySPKI);
  if (!key) throw Refusal("the compiled-in code-signing key is not valid Base64");
  try {
    KavexTools::verifyBundleSeal(bundle, *key);
  } catch (const KavexTools::SealFailure& failure) {
    throw Refusal("the seal of " + KavexTools::quote(bundle.string()) +
                  " does not hold under the build's code-signing key: " + failure.what());
  }
  // A launcher that ignores SIGCHLD would make the wait for mksquashfs fail.
  ::signal(SIGCHLD, SIG_DFL);
  buildImage(bundle, output);
  return 0;
}

int run(int argc, char** argv) {
  if (argc < 2) throw UsageError("no command given");
  const std::string_view verb = argv[1];
  if (verb == "keygen") return keygen(Arguments(argc, argv, {"--private-key", "--public-key"}));
  if (verb == "public-key") return publicKey(Arguments(argc, argv, {"--key"}));
  if (verb == "seal") return seal(Arguments(argc, argv, {"--key"}));
  if (verb == "image") return image(Arguments(argc, argv, {"--app", "--output"}));
  if (verb == "manifest") {
    return manifest(Arguments(argc, argv,
                              {"--key", "--version", "--build", "--url", "--image", "--size", "--sha256",
                               "--published-at", "--expires-at", "--notes", "--output"}));
  }
  if (verb == "--help" || verb == "help") {
    std::cout << kUsage;
    return 0;
  }
  throw UsageError("unknown command " + KavexTools::quote(verb));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const UsageError& error) {
    std::cerr << "kavex-release: " << error.what() << '\n' << kUsage;
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "kavex-release: " << error.what() << '\n';
    return 1;
  }
}
