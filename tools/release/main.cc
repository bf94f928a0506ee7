// kavex-release: what a publisher runs to make what the installer verifies; the
// command line over the release library. A usage error exits 2, any other failure 1,
// each with one line on standard error.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/descriptors.h"
#include "platform/messages.h"
#include "platform/signals.h"
#include "text/quote.h"
#include "text/utf8.h"
#include "tools/release/image.h"
#include "tools/release/manifest_writer.h"
#include "tools/release/publish.h"
#include "tools/release/site_check.h"
#include "tools/seal/bundle_seal.h"
#include "tools/seal/signing_key.h"
#include "trust/url.h"

namespace Kavex {

namespace {

using Tools::SigningKey;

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
    "                             [--allow-rollback] [--delta-from BASE]...\n"
    "                             BASE, an earlier release's image or sealed Kavex.app, gets a patch to this one\n"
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

// Options of the form "--name VALUE", flags of the form "--name", each at most once,
// and operands; "--" ends the options.
class Arguments {
 public:
  // An option in `repeatable` may be given more than once; all() gives each value.
  Arguments(int argc, char** argv, std::set<std::string, std::less<>> known,
            std::set<std::string, std::less<>> flags = {}, std::set<std::string, std::less<>> repeatable = {}) {
    bool optionsEnded = false;
    for (int i = 2; i < argc; ++i) {
      const std::string argument = argv[i];
      if (optionsEnded || !argument.starts_with("-")) {
        operands_.push_back(argument);
      } else if (argument == "--") {
        optionsEnded = true;
      } else if (repeatable.contains(argument)) {
        if (i + 1 == argc) throw UsageError(argument + " needs a value");
        repeated_[argument].push_back(argv[++i]);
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
  std::vector<std::string> all(const std::string& name) const {
    const auto found = repeated_.find(name);
    return found == repeated_.end() ? std::vector<std::string>() : found->second;
  }
  const std::vector<std::string>& operands() const { return operands_; }
  void expectOperands(std::size_t count, std::string_view what) const {
    if (operands_.size() != count) {
      throw UsageError(count == 0 ? "unexpected operand " + operands_.front()
                                  : "expected exactly one " + std::string(what));
    }
  }

 private:
  std::map<std::string, std::string, std::less<>> options_;
  std::map<std::string, std::vector<std::string>, std::less<>> repeated_;
  std::vector<std::string> operands_;
};

// Plain decimal digits only: no sign, no space, no other base.
std::int64_t decimal(const std::string& option, const std::string& text) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
    throw UsageError(option + " takes a plain decimal number of at most 18 digits, not " + Text::quote(text));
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
                     Text::quote(text));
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
  throw UsageError(option + " takes whole days or hours such as 30d or 12h, not " + Text::quote(text));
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
  // The caller says why standard output did not take the public half.
  return Tools::makeKeyPair(privateFile, publicFile, std::cout) ? 0 : 1;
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
  Tools::sealBundle(bundle, key);
  Tools::verifyBundleSeal(bundle, key.publicKeySPKI());
  return 0;
}

// Published now unless given; expiring 30 days after the publication time, or
// --expires-in after it, unless --expires-at says when.
Tools::Validity validity(const Arguments& arguments) {
  const std::int64_t now = secondsNow();
  const auto publishedText = arguments.optional("--published-at");
  const auto expiresText = arguments.optional("--expires-at");
  const auto lifetimeText = arguments.optional("--expires-in");
  if (expiresText && lifetimeText) throw UsageError("give --expires-at or --expires-in, not both");
  const std::int64_t publishedAt = publishedText ? timeArgument("--published-at", *publishedText) : now;
  const std::int64_t expiresAt =
      expiresText
          ? timeArgument("--expires-at", *expiresText)
          : publishedAt + (lifetimeText ? lengthArgument("--expires-in", *lifetimeText) : Tools::defaultValidity);
  return {now, publishedAt, expiresAt};
}

int manifest(const Arguments& arguments) {
  arguments.expectOperands(0, "");
  const std::string keyFile = arguments.required("--key");
  const std::string output = arguments.required("--output");
  Tools::ManifestFields fields;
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
  Tools::writeManifest(keyFile, fields, image ? std::optional<std::filesystem::path>(*image) : std::nullopt,
                            output);
  return 0;
}

// The --app bundle, without trailing slashes.
std::filesystem::path bundleArgument(const Arguments& arguments) {
  std::filesystem::path bundle = arguments.required("--app");
  while (bundle.has_relative_path() && !bundle.has_filename()) bundle = bundle.parent_path();
  return bundle;
}

// image --app Kavex.app --output FILE: refuses a bundle folder of another name and a
// bundle whose seal does not hold under the compiled-in code-signing key, before
// anything is written; the bundle must not change while the image is built. The
// image goes over `output` in one step; a failure leaves no file behind.
int image(const Arguments& arguments) {
  arguments.expectOperands(0, "");
  const std::filesystem::path bundle = bundleArgument(arguments);
  Tools::makeImage(bundle, arguments.required("--output"));
  return 0;
}

// The --output folder as an absolute path without a trailing separator.
std::filesystem::path outputFolder(const Arguments& arguments) {
  std::filesystem::path folder = std::filesystem::absolute(arguments.required("--output")).lexically_normal();
  while (folder.has_relative_path() && !folder.has_filename()) folder = folder.parent_path();
  return folder;
}

// publish --app Kavex.app --key PRIVATE.pem --output FOLDER [--delta-from BASE]...
int publish(const Arguments& arguments) {
  arguments.expectOperands(0, "");
  const std::vector<std::string> deltaBases = arguments.all("--delta-from");
  Tools::publish({.bundle = bundleArgument(arguments),
                       .keyFile = arguments.required("--key"),
                       .output = outputFolder(arguments),
                       .validity = validity(arguments),
                       .notes = arguments.text("--notes").value_or(""),
                       .allowRollback = arguments.has("--allow-rollback"),
                       .deltaFrom = {deltaBases.begin(), deltaBases.end()}},
                      std::cout);
  return 0;
}

// refresh --key PRIVATE.pem --output FOLDER
int refresh(const Arguments& arguments) {
  arguments.expectOperands(0, "");
  Tools::refresh({.keyFile = arguments.required("--key"),
                       .output = outputFolder(arguments),
                       .validity = validity(arguments),
                       .allowRollback = arguments.has("--allow-rollback")},
                      std::cout);
  return 0;
}

constexpr std::int64_t kLongestWarning = 366;

// check-site [--warn-within DAYS] [--previous MANIFEST]: exits 1 when a check fails.
int checkSite(const Arguments& arguments) {
  arguments.expectOperands(0, "");
  Tools::SiteCheckOptions options;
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
          Text::quote(*base));
    }
    options.baseURL = address;
  }
  return Tools::checkSite(options, std::cout) ? 0 : 1;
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
        {"--allow-rollback"}, {"--delta-from"}));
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
  throw UsageError("unknown command " + Text::quote(verb));
}

}  // namespace

}  // namespace Kavex

int main(int argc, char** argv) {
  using namespace Kavex;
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
