// kavex-release: what a publisher runs to make what the installer verifies. A usage
// error exits 2, any other failure 1, each with one line on standard error.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "install/bundle_check.h"
#include "install/identity.h"
#include "install/property_list.h"
#include "kavex/build_settings.h"
#include "platform/descriptors.h"
#include "platform/file_lock.h"
#include "platform/file_operations.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "platform/spawn.h"
#include "platform/system_error.h"
#include "tools/release/site_check.h"
#include "tools/seal/bundle_seal.h"
#include "tools/seal/signing_key.h"
#include "trust/bytes.h"
#include "trust/core.h"
#include "trust/crypto.h"
#include "trust/envelope.h"
#include "trust/failure.h"
#include "trust/manifest.h"
#include "trust/manifest_schema.h"
#include "trust/patterns.h"
#include "trust/records.h"
#include "trust/strict_json.h"
#include "trust/trust_key.h"
#include "trust/url.h"
#include "trust/utf8.h"

namespace {

using KavexTools::describe;
using KavexTools::describeRelease;
using KavexTools::SigningKey;

constexpr std::int64_t kDefaultValidity = 30 * 24 * 60 * 60;

constexpr std::string_view kUsage =
    "usage: kavex-release keygen --private-key FILE --public-key FILE\n"
    "       kavex-release public-key --key PRIVATE.pem\n"
    "       kavex-release manifest --key PRIVATE.pem --version V --build N --url URL\n"
    "                              (--image FILE | --size N --sha256 HEX)\n"
    "                              [--published-at TIME] [--expires-at TIME | --expires-in LENGTH] [--notes TEXT]\n"
    "                              --output FILE\n"
    "       kavex-release seal --key PRIVATE.pem BUNDLE\n"
    "       kavex-release image --app Kavex.app --output FILE\n"
    "       kavex-release publish --app Kavex.app --key PRIVATE.pem --output FOLDER\n"
    "                             [--published-at TIME] [--expires-at TIME | --expires-in LENGTH] [--notes TEXT]\n"
    "                             [--allow-rollback]\n"
    "       kavex-release refresh --key PRIVATE.pem --output FOLDER\n"
    "                             [--published-at TIME] [--expires-at TIME | --expires-in LENGTH]\n"
    "                             [--allow-rollback]\n"
    "       kavex-release check-site [--warn-within DAYS] [--previous MANIFEST] [--site FOLDER | --base-url URL]\n"
    "                                checks what the build's update host serves, as its installer would;\n"
    "                                warns when the manifest expires within DAYS (default 7, at most 366);\n"
    "                                MANIFEST is the release before, which the live one must follow;\n"
    "                                FOLDER, a site laid out by publish, is checked instead, without a network;\n"
    "                                URL, a staging host serving the site at its root, instead of the build's host\n"
    "TIME is seconds since 1970 or a UTC date (2027-01-31, 2027-01-31T12:00Z); LENGTH is days or hours (30d, 12h).\n"
    "A manifest is published now and expires 30 days after its publication unless told otherwise.\n";

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure whose whole line is already written.
class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Options of the form "--name VALUE", flags of the form "--name", each at most once,
// and operands; "--" ends the options.
class Arguments {
 public:
  Arguments(int argc, char** argv, std::set<std::string, std::less<>> known,
            std::set<std::string, std::less<>> flags = {}) {
    bool optionsEnded = false;
    for (int i = 2; i < argc; ++i) {
      const std::string argument = argv[i];
      if (optionsEnded || !argument.starts_with("-")) {
        operands_.push_back(argument);
      } else if (argument == "--") {
        optionsEnded = true;
      } else if (flags.contains(argument)) {
        if (!options_.emplace(argument, "").second) throw UsageError(argument + " is given twice");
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

// A point in time on the command line: whole seconds since 1970, or a date in UTC as
// 2027-01-31, 2027-01-31T12:00Z or 2027-01-31T12:00:30Z.
std::int64_t timeArgument(const std::string& option, const std::string& text) {
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) return decimal(option, text);
  const auto refuse = [&]() -> std::int64_t {
    throw UsageError(option + " takes seconds since 1970 or a UTC date such as 2027-01-31 or 2027-01-31T12:00Z, not " +
                     KavexTools::quote(text));
  };
  const auto number = [&](std::size_t at, std::size_t length) {
    if (at + length > text.size()) refuse();
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) {
      if (text[i] < '0' || text[i] > '9') refuse();
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const auto mark = [&](std::size_t at, char c) {
    if (at >= text.size() || text[at] != c) refuse();
  };
  mark(4, '-');
  mark(7, '-');
  const std::chrono::year_month_day date{std::chrono::year(number(0, 4)),
                                         std::chrono::month(static_cast<unsigned>(number(5, 2))),
                                         std::chrono::day(static_cast<unsigned>(number(8, 2)))};
  if (!date.ok()) refuse();
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
  if (text.size() != 10) {
    mark(10, 'T');
    hours = number(11, 2);
    mark(13, ':');
    minutes = number(14, 2);
    std::size_t zone = 16;
    if (text.size() == 20) {
      mark(16, ':');
      seconds = number(17, 2);
      zone = 19;
    }
    mark(zone, 'Z');
    if (zone + 1 != text.size() || hours > 23 || minutes > 59 || seconds > 59) refuse();
  }
  const auto day = std::chrono::sys_days(date).time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(day).count() + hours * 3600 + minutes * 60 + seconds;
}

// A length of time on the command line: whole days ("30d") or hours ("12h").
std::int64_t lengthArgument(const std::string& option, const std::string& text) {
  if (text.size() >= 2 && (text.back() == 'd' || text.back() == 'h')) {
    const std::string count = text.substr(0, text.size() - 1);
    if (count.size() <= 6 && count.find_first_not_of("0123456789") == std::string::npos) {
      return std::stoll(count) * (text.back() == 'd' ? 86'400 : 3'600);
    }
  }
  throw UsageError(option + " takes whole days or hours such as 30d or 12h, not " + KavexTools::quote(text));
}

// A time for a person: local time with its zone, and UTC.
std::string whenText(std::int64_t seconds) {
  const auto point = static_cast<time_t>(seconds);
  struct tm local {};
  struct tm universal {};
  char localText[64] = "";
  char utcText[32] = "";
  if (localtime_r(&point, &local) != nullptr)
    std::strftime(localText, sizeof localText, "%Y-%m-%d %H:%M:%S %Z", &local);
  if (gmtime_r(&point, &universal) != nullptr) std::strftime(utcText, sizeof utcText, "%Y-%m-%dT%H:%M:%SZ", &universal);
  return std::string(localText) + " (" + utcText + ")";
}

// True when two names lead to one file however they are spelt: "k" and "./k", a name
// through a link to its folder, two hard links of one file. A name that cannot be
// resolved counts as another file: the step that uses it says why in the system's
// words.
bool sameFile(const std::string& first, const std::string& second) {
  std::error_code error;
  if (std::filesystem::equivalent(first, second, error)) return true;
  const auto resolved = [](const std::string& name) {
    std::error_code failure;
    const auto absolute = std::filesystem::absolute(name, failure);
    if (failure) return std::filesystem::path();
    auto canonical = std::filesystem::weakly_canonical(absolute, failure);
    return failure ? std::filesystem::path() : canonical;
  };
  const auto a = resolved(first);
  return !a.empty() && a == resolved(second);
}

int keygen(const Arguments& arguments) {
  arguments.expectOperands(0, "");
  const std::string privateFile = arguments.required("--private-key");
  const std::string publicFile = arguments.required("--public-key");
  if (sameFile(privateFile, publicFile)) throw UsageError("--private-key and --public-key name the same file");
  for (const auto& file : {privateFile, publicFile}) {
    if (Platform::itemStatus(file)) Platform::throwSystemError("cannot create", file, EEXIST);
  }
  const SigningKey key = SigningKey::generate();
  const std::string publicText = key.publicKeyText() + "\n";
  Platform::createFile(privateFile, key.privateKeyPEM(), 0600);
  Platform::RemoveOnFailure madePrivate(privateFile);
  Platform::createFile(publicFile, publicText, 0644);
  Platform::RemoveOnFailure madePublic(publicFile);
  // A run that fails leaves no key, so that trying again does not meet its own files:
  // the public half must also reach standard output (the caller says why it did not).
  std::cout << publicText;
  if (!std::cout.flush()) return 1;
  madePrivate.release();
  madePublic.release();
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

// The size and SHA-256 of the regular file `image`. With `expected`, a file of
// another size is measured no further (its size and an empty digest): a huge or
// growing file put in an image's place is never read to its end.
ImageFacts measureImage(const std::string& image, std::optional<std::int64_t> expected = std::nullopt) {
  const Platform::OpenedFile file =
      Platform::openForReading(image, false, "cannot open the image", "cannot examine the image");
  if (!S_ISREG(file.status.st_mode)) throw Refusal("the image " + KavexTools::quote(image) + " is not a regular file");
  if (expected && file.status.st_size != *expected) return {file.status.st_size, ""};
  std::vector<char> buffer(1 << 20);
  const auto digest =
      InstallerCore::digestFile(file.fd.get(), buffer, image,
                                expected.value_or(std::numeric_limits<std::int64_t>::max()), "cannot read the image");
  return {digest.size, digest.sha256};
}

// The time window of a manifest: from now, for 30 days, unless given.
struct Validity {
  std::int64_t now = 0;
  std::int64_t publishedAt = 0;
  std::int64_t expiresAt = 0;
};

// Published now unless given; expiring 30 days after the publication time, or
// --expires-in after it, unless --expires-at says when.
Validity validity(const Arguments& arguments) {
  const std::int64_t now = secondsNow();
  const auto publishedText = arguments.optional("--published-at");
  const auto expiresText = arguments.optional("--expires-at");
  const auto lifetimeText = arguments.optional("--expires-in");
  if (expiresText && lifetimeText) throw UsageError("give --expires-at or --expires-in, not both");
  const std::int64_t publishedAt = publishedText ? timeArgument("--published-at", *publishedText) : now;
  const std::int64_t expiresAt =
      expiresText ? timeArgument("--expires-at", *expiresText)
                  : publishedAt + (lifetimeText ? lengthArgument("--expires-in", *lifetimeText) : kDefaultValidity);
  return {now, publishedAt, expiresAt};
}

// What a manifest says (version and build as InstallerCore::PayloadFields takes
// them), and the time it is judged at.
struct ManifestFields {
  nlohmann::ordered_json version;
  nlohmann::ordered_json build;
  std::string url;
  ImageFacts facts;
  Validity validity;
  std::string notes;
};

std::string payloadText(const ManifestFields& fields) {
  return InstallerCore::writePayload({.version = fields.version,
                                      .build = fields.build,
                                      .url = fields.url,
                                      .sha256 = fields.facts.sha256,
                                      .size = fields.facts.size,
                                      .publishedAt = fields.validity.publishedAt,
                                      .expiresAt = fields.validity.expiresAt,
                                      .notes = fields.notes});
}

void checkPayloadText(const std::string& payloadJSON, std::int64_t now) {
  std::string problem;
  if (!InstallerCore::checkPayload(InstallerCore::parseJSON(payloadJSON), now, problem)) throw Refusal(problem);
}

// Refuses, naming the field, what the installer would refuse at the time of
// `fields.validity`.
void checkFields(const ManifestFields& fields) { checkPayloadText(payloadText(fields), fields.validity.now); }

// The signed manifest of `fields`. Refuses what checkFields refuses, a manifest
// longer than the installer reads, and one that does not verify under the key's own
// public half.
std::string signedManifest(const SigningKey& key, const ManifestFields& fields) {
  const std::string payloadJSON = payloadText(fields);
  const std::int64_t now = fields.validity.now;
  checkPayloadText(payloadJSON, now);
  return KavexTools::signManifest(
      payloadJSON, [&key](std::string_view message) { return key.sign(message); }, key.publicKeySPKI(),
      std::chrono::system_clock::time_point(std::chrono::seconds(now)));
}

int manifest(const Arguments& arguments) {
  arguments.expectOperands(0, "");
  const std::string keyFile = arguments.required("--key");
  const std::string output = arguments.required("--output");
  ManifestFields fields;
  fields.version = arguments.requiredText("--version");
  fields.build = decimal("--build", arguments.required("--build"));
  fields.url = arguments.requiredText("--url");
  const auto image = arguments.optional("--image");
  if (image && (arguments.has("--size") || arguments.has("--sha256"))) {
    throw UsageError("--image computes the size and SHA-256: give it without --size and --sha256");
  }
  if (!image && !(arguments.has("--size") && arguments.has("--sha256"))) {
    throw UsageError("give either --image FILE or both --size N and --sha256 HEX");
  }
  fields.validity = validity(arguments);
  fields.notes = arguments.text("--notes").value_or("");
  if (!image) fields.facts = {decimal("--size", arguments.required("--size")), arguments.requiredText("--sha256")};

  // The manifest must never take the place of the key or of the image it describes.
  if (sameFile(output, keyFile)) throw UsageError("--output names the --key file");
  if (image && sameFile(output, *image)) throw UsageError("--output names the --image file");
  const SigningKey key = SigningKey::fromPEMFile(keyFile);
  if (image) fields.facts = measureImage(*image);
  Platform::replaceFile(output, signedManifest(key, fields), 0644);
  return 0;
}

// The installer looks for the application under this name at the image's root.
constexpr std::string_view kBundleName = "Kavex.app";
constexpr const char* kMksquashfs = "/usr/bin/mksquashfs";
constexpr const char* kUnsquashfs = "/usr/bin/unsquashfs";
// The squashfs tools get an environment of their own: mksquashfs refuses fixed
// times when SOURCE_DATE_EPOCH is set.
const std::vector<std::string> kToolEnvironment{"PATH=/usr/bin:/bin"};

std::string describeExit(int status) {
  return WIFEXITED(status) ? " (exit status " + std::to_string(WEXITSTATUS(status)) + ")"
                           : " (signal " + std::to_string(WTERMSIG(status)) + ")";
}

// The --app bundle, without trailing slashes.
std::filesystem::path bundleArgument(const Arguments& arguments) {
  std::filesystem::path bundle = arguments.required("--app");
  while (bundle.has_relative_path() && !bundle.has_filename()) bundle = bundle.parent_path();
  return bundle;
}

void checkBundleName(const std::filesystem::path& bundle) {
  if (bundle.filename() != kBundleName) {
    throw Refusal("the bundle must be a folder named " + std::string(kBundleName) + ", not " +
                  KavexTools::quote(bundle.filename().string()));
  }
}

InstallerCore::Bytes codesignKey() {
  auto key = InstallerTrust::decodePublicKey(InstallerTrust::codesignPublicKeySPKI);
  if (!key) throw Refusal("the compiled-in code-signing key is not valid Base64");
  return std::move(*key);
}

InstallerCore::Bytes buildManifestKey() {
  auto key = InstallerTrust::decodePublicKey(InstallerTrust::publicKeySPKI);
  if (!key) throw Refusal("the compiled-in manifest key is not valid Base64");
  return std::move(*key);
}

// Refuses to sign with a key whose public half this build's installers do not trust:
// every one of them would refuse the manifest.
void requireBuildsManifestKey(const SigningKey& key, const std::string& keyFile) {
  const InstallerCore::Bytes own = key.publicKeySPKI();
  const InstallerCore::Bytes trusted = buildManifestKey();
  if (own != trusted) {
    throw Refusal(KavexTools::quote(keyFile) + " is not the manifest key that this build's installers trust: its " +
                  "fingerprint is " + KavexTools::keyFingerprint(own) + ", the build's is " +
                  KavexTools::keyFingerprint(trusted) +
                  " (SHA-256 of the public key); sign with the key whose public half the build was configured "
                  "with (KAVEX_MANIFEST_PUBLIC_KEY), or use the kavex-release of a build configured with this one");
  }
}

// Why the seal of `bundle` does not hold under `key`, or nothing when it holds.
std::optional<std::string> sealProblem(const std::filesystem::path& bundle, std::span<const std::uint8_t> key) {
  try {
    KavexTools::verifyBundleSeal(bundle, key);
    return std::nullopt;
  } catch (const KavexTools::SealFailure& failure) {
    return failure.what();
  }
}

void checkSeal(const std::filesystem::path& bundle, std::span<const std::uint8_t> key) {
  if (const auto problem = sealProblem(bundle, key)) {
    throw Refusal("the seal of " + KavexTools::quote(bundle.string()) +
                  " does not hold under the build's code-signing key (fingerprint " + KavexTools::keyFingerprint(key) +
                  "): " + *problem);
  }
}

// The one time that every item of an image gets when the publisher asks for one with
// SOURCE_DATE_EPOCH, the reproducible-builds convention; nothing when it is not set.
std::optional<std::string> sourceDateEpoch() {
  const char* value = std::getenv("SOURCE_DATE_EPOCH");
  if (value == nullptr) return std::nullopt;
  const std::string text = value;
  const bool digits = !text.empty() && text.size() <= 10 &&
                      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoull(text) > 0xFFFF'FFFFull) {
    throw Refusal("SOURCE_DATE_EPOCH must be a whole number of seconds from 0 to 4294967295, not " +
                  KavexTools::quote(text));
  }
  return text;
}

// Builds the SquashFS image of `bundle` into `image`. Every item keeps its own
// modification time, which the installed application then shows (SquashFS keeps
// whole seconds), or takes the one time of SOURCE_DATE_EPOCH; every item is owned by
// root, without extended attributes. The image is reproducible: the same bundle gives
// the same bytes (the image's own time is 0, its root folder has the bundle folder's
// time).
void buildImage(const std::filesystem::path& bundle, const Platform::TemporaryFile& image) {
  const std::optional<std::string> epoch = sourceDateEpoch();
  // -keep-as-directory puts Kavex.app itself at the image's root; the compressor is
  // named so that another default never changes the bytes.
  std::vector<std::string> arguments{std::filesystem::absolute(bundle).string(),
                                     image.path().string(),
                                     "-keep-as-directory",
                                     "-noappend",
                                     "-no-xattrs",
                                     "-all-root",
                                     "-reproducible",
                                     "-comp",
                                     "gzip",
                                     "-exit-on-error",
                                     "-quiet",
                                     "-no-progress"};
  // mksquashfs's own reading of SOURCE_DATE_EPOCH only pulls newer times back to it;
  // the one time is given to every item, the root and the image itself.
  std::string time;
  if (epoch) {
    time = *epoch;
  } else {
    const auto attributes = Platform::itemStatus(bundle);
    if (!attributes) Platform::throwSystemError("cannot examine", bundle);
    time = std::to_string(std::clamp<std::int64_t>(attributes->st_mtim.tv_sec, 0, 0xFFFF'FFFF));
  }
  arguments.insert(arguments.end(), {"-mkfs-time", epoch ? time : "0", "-root-time", time});
  if (epoch) arguments.insert(arguments.end(), {"-all-time", time});
  const pid_t pid =
      Platform::spawn(kMksquashfs, arguments, kToolEnvironment, {.input = -1, .output = -1, .error = std::nullopt});
  const int status = Platform::waitForExit(pid);
  if (!Platform::exitedSuccessfully(status)) {
    throw Refusal("mksquashfs could not build the image of " + KavexTools::quote(bundle.string()) +
                  describeExit(status));
  }
  // mksquashfs truncates and fills the file it is given, so the descriptor holds the image.
  Platform::setMode(image.fd(), 0644, image.path());
  Platform::flush(image.fd(), image.path());
}

// image --app Kavex.app --output FILE: refuses a bundle folder of another name and a
// bundle whose seal does not hold under the compiled-in code-signing key, before
// anything is written; the bundle must not change while the image is built. The
// image goes over `output` in one step; a failure leaves no file behind.
int image(const Arguments& arguments) {
  arguments.expectOperands(0, "");
  const std::filesystem::path bundle = bundleArgument(arguments);
  const std::filesystem::path output = arguments.required("--output");
  checkBundleName(bundle);
  checkSeal(bundle, codesignKey());
  KavexTools::requireReadableByEveryone(bundle);
  Platform::TemporaryFile built(output);
  buildImage(bundle, built);
  Platform::renameOver(built.path(), output);
  built.keep();
  return 0;
}

// What a bundle's Info.plist claims, each key when it is text.
struct BundleClaims {
  std::optional<std::string> identifier;
  std::optional<std::string> version;
  std::optional<std::string> build;
};

BundleClaims readClaims(const std::filesystem::path& bundle) {
  const std::filesystem::path file = bundle / "Contents" / "Info.plist";
  const InstallerCore::PlistPointer root =
      InstallerCore::parsePropertyList(InstallerCore::readPropertyListFile(file), file);
  const auto text = [&root](const char* key) { return InstallerCore::propertyListText(root.get(), key); };
  return {text("CFBundleIdentifier"), text("CFBundleShortVersionString"), text("CFBundleVersion")};
}

// Refuses an image that does not hold the bundle it was built from, as when the
// bundle changed while mksquashfs read it. Mounting needs root or FUSE, so unsquashfs
// extracts the image into a scratch folder, removed on every exit, where its
// Kavex.app must hold its seal under `key` and claim `identity`.
void checkImageHolds(const Platform::TemporaryFile& image, const std::filesystem::path& bundle,
                     const ApplicationVersion& identity, std::span<const std::uint8_t> key) {
  const Platform::ScratchFolder scratch(Platform::temporaryDirectory(), "kavex-release.");
  const std::filesystem::path root = scratch.path() / "image";
  const pid_t pid = Platform::spawn(
      kUnsquashfs,
      {"-quiet", "-no-progress", "-no-xattrs", "-strict-errors", "-dest", root.string(), image.path().string()},
      kToolEnvironment, {.input = -1, .output = -1, .error = std::nullopt});
  const int status = Platform::waitForExit(pid);
  if (!Platform::exitedSuccessfully(status)) {
    throw Refusal("unsquashfs could not extract the image of " + KavexTools::quote(bundle.string()) +
                  describeExit(status));
  }
  const std::string mismatch = "the image built from " + KavexTools::quote(bundle.string()) + " does not hold it: ";
  const std::filesystem::path application = root / kBundleName;
  if (const auto problem = sealProblem(application, key)) {
    throw Refusal(mismatch + "the seal of its " + std::string(kBundleName) +
                  " does not hold under the build's code-signing key: " + *problem);
  }
  std::optional<ApplicationVersion> found;
  try {
    found = InstallerCore::version(application);
  } catch (const InstallerFailure&) {
  }
  if (found != identity) throw Refusal(mismatch + "its " + std::string(kBundleName) + " is not " + describe(identity));
}

// The folders that a command made on the way to its outputs, removed again (when
// still empty) unless released, so that a refusal leaves no trace.
class MadeFolders {
 public:
  MadeFolders() = default;
  ~MadeFolders() {
    for (auto folder = made_.rbegin(); folder != made_.rend(); ++folder) Platform::removeEmptyFolder(*folder);
  }
  MadeFolders(const MadeFolders&) = delete;
  MadeFolders& operator=(const MadeFolders&) = delete;

  // Makes `folder` with mode 0755 unless a folder (or a link to one) is there.
  void make(const std::filesystem::path& folder) {
    try {
      Platform::makeFolder(folder, 0755);
    } catch (const std::system_error& error) {
      if (error.code().value() != EEXIST) throw;
      const auto status = Platform::followedStatus(folder);
      if (!status) Platform::throwSystemError("cannot examine", folder);
      if (!S_ISDIR(status->st_mode)) Platform::throwSystemError("cannot create", folder, ENOTDIR);
      return;
    }
    made_.push_back(folder);
  }
  void release() { made_.clear(); }

 private:
  std::vector<std::filesystem::path> made_;
};

// Where the installer finds the manifest, below the host's root.
std::filesystem::path manifestPath() {
  return std::filesystem::path(InstallerCore::splitURL(InstallerCore::feed()).value().path).relative_path();
}

// The --output folder as an absolute path without a trailing separator.
std::filesystem::path outputFolder(const Arguments& arguments) {
  std::filesystem::path folder = std::filesystem::absolute(arguments.required("--output")).lexically_normal();
  while (folder.has_relative_path() && !folder.has_filename()) folder = folder.parent_path();
  return folder;
}

// Where the manifest that a publication replaces is kept: beside the site folder,
// outside what the host serves, for the next check-site --previous.
std::filesystem::path previousManifestPath(const std::filesystem::path& output) {
  return output.parent_path() / (output.filename().string() + ".previous.json");
}

// The manifest that `output` serves now, and the release it signs; nothing when
// there is none yet. Refuses one that this build's installers would refuse for
// anything but its time window: a publication must know what it replaces.
struct LiveManifest {
  InstallerCore::Bytes bytes;
  KavexTools::SignedRelease signedRelease;
};
std::optional<LiveManifest> liveManifest(const std::filesystem::path& manifestFile) {
  if (!Platform::itemStatus(manifestFile)) {
    if (errno == ENOENT) return std::nullopt;
    Platform::throwSystemError("cannot examine", manifestFile);
  }
  InstallerCore::Bytes bytes = InstallerCore::readManifestFile(manifestFile);
  std::string problem;
  auto found = KavexTools::readSignedRelease(bytes, buildManifestKey(), problem);
  if (!found) {
    throw Refusal("the manifest that " + KavexTools::quote(manifestFile.string()) +
                  " holds now is not one that this build's installers accept (" + problem +
                  "): move it away, or publish into another folder");
  }
  return LiveManifest{std::move(bytes), std::move(*found)};
}

// What the site in `output` has published that is newer than `release`, in words:
// the release that its live manifest (`live`, as liveManifest read it) serves, that
// the manifest kept beside it names (after a withdrawal, or when an older manifest was
// put back), or the version of an image it holds; nothing when none is newer. The
// kept manifest counts only when the build's installers accept it.
std::optional<std::string> newerPublished(const std::filesystem::path& output, const std::optional<LiveManifest>& live,
                                          const ApplicationVersion& release) {
  if (live && InstallerCore::isNewer(live->signedRelease.release, release)) {
    return "Kavex " + describeRelease(live->signedRelease.release) + ", which " +
           KavexTools::quote((output / manifestPath()).string()) + " serves";
  }
  const std::filesystem::path kept = previousManifestPath(output);
  try {
    std::string problem;
    const auto found = Platform::itemStatus(kept) ? KavexTools::readSignedRelease(InstallerCore::readManifestFile(kept),
                                                                                  buildManifestKey(), problem)
                                                  : std::nullopt;
    if (found && InstallerCore::isNewer(found->release, release)) {
      return "Kavex " + describeRelease(found->release) + ", which " + KavexTools::quote(kept.string()) + " kept";
    }
  } catch (const std::exception&) {
    // A kept manifest that cannot be read tells nothing.
  }
  // An image tells its version alone: newer only by version.
  const ApplicationVersion latestOfItsVersion{release.identifier, release.version,
                                              std::numeric_limits<std::int64_t>::max()};
  const Platform::FileDescriptor downloads = Platform::openFolder(output / "downloads");
  if (downloads.get() < 0) return std::nullopt;
  for (const auto& entry : Platform::listFolder(downloads.get(), output / "downloads")) {
    const std::string_view name = entry.name;
    if (!name.starts_with("Kavex-") || !name.ends_with(".dmg")) continue;
    const std::string version(name.substr(6, name.size() - 10));
    if (!InstallerCore::matches(version, InstallerCore::Pattern::version)) continue;
    if (InstallerCore::isNewer(Release{version, 1, {}, {}, 0}, latestOfItsVersion)) {
      return "Kavex " + version + ", whose image " + KavexTools::quote((output / "downloads" / entry.name).string()) +
             " the site holds";
    }
  }
  return std::nullopt;
}

// One publish or refresh at a time per site: the lock of SITE.lock, beside the site,
// held until the command ends.
Platform::FileLock lockSite(const std::filesystem::path& output) {
  const std::filesystem::path file = output.parent_path() / (output.filename().string() + ".lock");
  auto attempt = Platform::FileLock::tryLock(std::nullopt, file, Platform::FileLock::Creation::reuseOrCreate,
                                             Platform::FileLock::Requirement::ownRegularFile);
  if (!attempt.lock) {
    if (attempt.failure == Platform::FileLock::Failure::held) {
      throw Refusal("another publish or refresh is working on " + KavexTools::quote(output.string()) + " (it holds " +
                    KavexTools::quote(file.string()) + "): wait for it to end");
    }
    Platform::throwSystemError("cannot lock", file, attempt.error != 0 ? attempt.error : EPERM);
  }
  return std::move(*attempt.lock);
}

// What publish and refresh say once they are done.
void printSummary(std::string_view done, const ManifestFields& fields, const std::filesystem::path& image,
                  const std::filesystem::path& manifestFile, const std::optional<LiveManifest>& replaced,
                  const std::filesystem::path& previousFile) {
  const std::string version = fields.version.is_string() ? fields.version.get<std::string>() : fields.version.dump();
  std::cout << done << " Kavex " << version << " (" << fields.build.dump() << ")\n"
            << "  image:    " << image.string() << ", " << fields.facts.size << " bytes, SHA-256 "
            << fields.facts.sha256 << "\n"
            << "  manifest: " << manifestFile.string() << "\n"
            << "  valid:    from " << whenText(fields.validity.publishedAt) << "\n"
            << "            until " << whenText(fields.validity.expiresAt) << "\n";
  if (!replaced) return;
  const Release& before = replaced->signedRelease.release;
  const ApplicationVersion now{std::string(InstallerCore::bundleIdentifier), version,
                               fields.build.is_number_integer() ? fields.build.get<std::int64_t>() : 0};
  if (InstallerCore::isNewer(before, now)) {
    // check-site --previous fails a withdrawal, as it must.
    std::cout << "  withdrew: Kavex " << describeRelease(before) << ", kept as " << previousFile.string()
              << "; check the site without --previous\n";
  } else {
    std::cout << "  replaced: Kavex " << describeRelease(before) << ", kept as " << previousFile.string()
              << " for check-site --previous\n";
  }
}

// Writes the new manifest over the live one, keeping the one it replaces beside the
// site first.
void replaceManifest(const std::filesystem::path& manifestFile, const std::string& envelope,
                     const std::optional<LiveManifest>& replaced, const std::filesystem::path& previousFile) {
  if (replaced) {
    Platform::replaceFile(
        previousFile, std::string(reinterpret_cast<const char*>(replaced->bytes.data()), replaced->bytes.size()), 0644);
  }
  Platform::replaceFile(manifestFile, envelope, 0644);
}

// publish --app Kavex.app --key PRIVATE.pem --output FOLDER: lays out a release as
// the update host serves it. Everything the installer would refuse is refused before
// FOLDER changes, and so are a key that the build's installers do not trust and a
// release older than the one FOLDER serves (unless --allow-rollback); the image goes
// into place before the manifest that names it.
int publish(const Arguments& arguments) {
  arguments.expectOperands(0, "");
  const std::filesystem::path bundle = bundleArgument(arguments);
  const std::string keyFile = arguments.required("--key");
  const std::filesystem::path output = outputFolder(arguments);
  const bool allowRollback = arguments.has("--allow-rollback");
  ManifestFields fields;
  fields.validity = validity(arguments);
  fields.notes = arguments.text("--notes").value_or("");
  checkBundleName(bundle);
  const SigningKey key = SigningKey::fromPEMFile(keyFile);
  requireBuildsManifestKey(key, keyFile);
  const InstallerCore::Bytes sealKey = codesignKey();
  checkSeal(bundle, sealKey);
  KavexTools::requireReadableByEveryone(bundle);

  const BundleClaims claims = readClaims(bundle);
  if (claims.identifier != InstallerCore::bundleIdentifier) {
    throw Refusal("the CFBundleIdentifier of " + KavexTools::quote(bundle.string()) + " is " +
                  (claims.identifier ? KavexTools::quote(*claims.identifier) : "absent") + ", not " +
                  KavexTools::quote(InstallerCore::bundleIdentifier));
  }
  // A build is a number in the payload only when it is one.
  const bool numericBuild = claims.build && InstallerCore::matches(*claims.build, InstallerCore::Pattern::build);
  fields.version = claims.version ? nlohmann::ordered_json(*claims.version) : nlohmann::ordered_json();
  fields.build = numericBuild   ? nlohmann::ordered_json(std::stoll(*claims.build))
                 : claims.build ? nlohmann::ordered_json(*claims.build)
                                : nlohmann::ordered_json();
  const std::string imageName = "Kavex-" + claims.version.value_or("") + ".dmg";
  fields.url = "https://" + std::string(BuildSettings::updateHost) + "/downloads/" + imageName;
  // Size and digest exist only once the image is built; every other field is judged
  // before that work.
  fields.facts = {1, std::string(64, '0')};
  checkFields(fields);
  const ApplicationVersion identity = InstallerCore::version(bundle);

  const std::filesystem::path downloads = output / "downloads";
  const std::filesystem::path published = downloads / imageName;
  const std::filesystem::path manifestFile = output / manifestPath();
  const std::filesystem::path previousFile = previousManifestPath(output);
  const Platform::FileLock siteLock = lockSite(output);
  const std::optional<LiveManifest> live = liveManifest(manifestFile);
  if (const auto newer = newerPublished(output, live, identity); newer && !allowRollback) {
    throw Refusal("Kavex " + identity.version + " (" + std::to_string(identity.build) + ") is older than " + *newer +
                  ": installers that have that release would keep it, and others would get an older one; to "
                  "withdraw it, give --allow-rollback");
  }

  MadeFolders folders;
  folders.make(output);
  folders.make(downloads);
  folders.make(manifestFile.parent_path());
  Platform::TemporaryFile built(published);
  buildImage(bundle, built);
  checkImageHolds(built, bundle, identity, sealKey);
  fields.facts = measureImage(built.path());
  const std::string envelope = signedManifest(key, fields);

  // A published image never changes under its name: a cache may hold it. The same
  // bytes again, as a reproducible build of the same bundle gives, are no change.
  std::optional<Platform::RemoveOnFailure> placed;
  if (const auto status = Platform::itemStatus(published)) {
    const auto same = [&] {
      const ImageFacts existing = measureImage(published.string(), fields.facts.size);
      return existing.size == fields.facts.size && existing.sha256 == fields.facts.sha256;
    };
    if (!S_ISREG(status->st_mode) || !same()) {
      throw Refusal(KavexTools::quote(published.string()) +
                    " already exists with other bytes: a published image never changes under its name, since "
                    "caches and installers may hold it; give this build a new version (CFBundleShortVersionString)");
    }
  } else if (errno != ENOENT) {
    Platform::throwSystemError("cannot examine", published);
  } else {
    Platform::moveWithoutReplacing(built.path(), published);
    built.keep();
    placed.emplace(published);
  }
  Platform::syncFolder(downloads);
  replaceManifest(manifestFile, envelope, live, previousFile);
  if (placed) placed->release();
  folders.release();
  printSummary("published", fields, published, manifestFile, live, previousFile);
  return 0;
}

// refresh --key PRIVATE.pem --output FOLDER: signs the release that FOLDER serves
// again with a new time window, and nothing else changed: the same version, build,
// image address, size and SHA-256 (checked against the image in FOLDER) and notes.
int refresh(const Arguments& arguments) {
  arguments.expectOperands(0, "");
  const std::string keyFile = arguments.required("--key");
  const std::filesystem::path output = outputFolder(arguments);
  ManifestFields fields;
  fields.validity = validity(arguments);
  const SigningKey key = SigningKey::fromPEMFile(keyFile);
  requireBuildsManifestKey(key, keyFile);

  const std::filesystem::path manifestFile = output / manifestPath();
  const Platform::FileLock siteLock = lockSite(output);
  const std::optional<LiveManifest> live = liveManifest(manifestFile);
  if (!live) {
    throw Refusal(KavexTools::quote(manifestFile.string()) +
                  " does not exist: there is no release to refresh; publish one first");
  }
  const Release& release = live->signedRelease.release;
  const std::filesystem::path previousFile = previousManifestPath(output);
  if (const auto newer = newerPublished(output, live, InstallerCore::releaseIdentity(release));
      newer && !arguments.has("--allow-rollback")) {
    throw Refusal("the site serves Kavex " + describeRelease(release) + ", older than " + *newer +
                  ": a refresh would keep an older release going; give --allow-rollback when the newer one was "
                  "withdrawn");
  }
  const std::string imageName = std::filesystem::path(InstallerCore::splitURL(release.url).value().path).filename();
  const std::filesystem::path image = output / "downloads" / imageName;
  const ImageFacts found = measureImage(image.string(), release.size);
  if (found.size != release.size || found.sha256 != release.sha256) {
    throw Refusal(KavexTools::quote(image.string()) + " is not the image that the live manifest signs (" +
                  (found.size != release.size ? std::to_string(found.size) + " bytes" : "SHA-256 " + found.sha256) +
                  "; signed: " + std::to_string(release.size) + " bytes, SHA-256 " + release.sha256 +
                  "): a refresh signs the same image again, so publish a new release instead");
  }
  fields.version = release.version;
  fields.build = release.build;
  fields.url = release.url;
  fields.facts = found;
  fields.notes = live->signedRelease.notes;
  const std::string envelope = signedManifest(key, fields);
  replaceManifest(manifestFile, envelope, live, previousFile);
  printSummary("refreshed", fields, image, manifestFile, live, previousFile);
  return 0;
}

constexpr std::int64_t kLongestWarning = 366;

// check-site [--warn-within DAYS] [--previous MANIFEST]: exits 1 when a check fails.
int checkSite(const Arguments& arguments) {
  arguments.expectOperands(0, "");
  KavexTools::SiteCheckOptions options;
  if (const auto days = arguments.optional("--warn-within")) {
    const std::int64_t count = decimal("--warn-within", *days);
    if (count > kLongestWarning) {
      throw UsageError("--warn-within takes a number of days from 0 to " + std::to_string(kLongestWarning) + ", not " +
                       *days);
    }
    options.warnWithin = count * 24 * 60 * 60;
  }
  if (const auto previous = arguments.optional("--previous")) options.previous = *previous;
  if (arguments.has("--site") && arguments.has("--base-url")) throw UsageError("give --site or --base-url, not both");
  if (const auto site = arguments.optional("--site")) options.site = *site;
  if (const auto base = arguments.text("--base-url")) {
    std::string address = *base;
    if (!address.ends_with("/")) address += "/";
    const auto split = InstallerCore::splitURL(address);
    if (!address.starts_with("https://") || !split || split->host.empty() ||
        address.find_first_of("?#") != std::string::npos) {
      throw UsageError(
          "--base-url takes an https address without query or fragment, such as "
          "https://staging.example.org/kavex/, not " +
          KavexTools::quote(*base));
    }
    options.baseURL = address;
  }
  return KavexTools::checkSite(options, std::cout) ? 0 : 1;
}

int run(int argc, char** argv) {
  if (argc < 2) throw UsageError("no command given");
  const std::string_view verb = argv[1];
  if (verb == "keygen") return keygen(Arguments(argc, argv, {"--private-key", "--public-key"}));
  if (verb == "public-key") return publicKey(Arguments(argc, argv, {"--key"}));
  if (verb == "seal") return seal(Arguments(argc, argv, {"--key"}));
  if (verb == "image") return image(Arguments(argc, argv, {"--app", "--output"}));
  if (verb == "publish") {
    return publish(Arguments(
        argc, argv, {"--app", "--key", "--output", "--published-at", "--expires-at", "--expires-in", "--notes"},
        {"--allow-rollback"}));
  }
  if (verb == "refresh") {
    return refresh(Arguments(argc, argv, {"--key", "--output", "--published-at", "--expires-at", "--expires-in"},
                             {"--allow-rollback"}));
  }
  if (verb == "check-site") {
    return checkSite(Arguments(argc, argv, {"--warn-within", "--previous", "--site", "--base-url"}));
  }
  if (verb == "manifest") {
    return manifest(Arguments(argc, argv,
                              {"--key", "--version", "--build", "--url", "--image", "--size", "--sha256",
                               "--published-at", "--expires-at", "--expires-in", "--notes", "--output"}));
  }
  if (verb == "--help" || verb == "help") {
    std::cout << kUsage;
    return 0;
  }
  throw UsageError("unknown command " + KavexTools::quote(verb));
}

}  // namespace

int main(int argc, char** argv) {
  Platform::restoreChildSignal();
  // A reader that leaves early (check-site | head) must not end a run with an image
  // mounted: the write fails instead, and the run ends as it would.
  Platform::ignoreBrokenPipe();
  try {
    const int status = run(argc, argv);
    // What was to be written is part of the answer: a report or a key that did not
    // reach its reader is no success.
    if (!std::cout.flush()) {
      // A reader that left on purpose (kavex-release … | head) needs no word; the
      // status still tells.
      if (!Platform::readerHasLeft(STDOUT_FILENO)) std::cerr << "kavex-release: cannot write to standard output\n";
      return 1;
    }
    return status;
  } catch (const UsageError& error) {
    std::cerr << "kavex-release: " << error.what() << '\n' << kUsage;
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "kavex-release: " << error.what() << '\n';
    return 1;
  }
}
