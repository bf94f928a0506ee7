#include "tools/release/site_check.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/failure.h"
#include "base/product.h"
#include "base/records.h"
#include "download/download.h"
#include "install/bundle_check.h"
#include "install/identity.h"
#include "install/replacement.h"
#include "install/runner.h"
#include "platform/descriptors.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/items.h"
#include "platform/moves.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "platform/spawn.h"
#include "platform/system_error.h"
#include "text/quote.h"
#include "text/shown_text.h"
#include "tools/compiled_keys.h"
#include "tools/envelope_problem.h"
#include "tools/seal/bundle_seal.h"
#include "trust/bytes.h"
#include "trust/crypto.h"
#include "trust/envelope.h"
#include "trust/image.h"
#include "trust/manifest.h"
#include "trust/manifest_schema.h"
#include "trust/strict_json.h"
#include "trust/url.h"
#include "workflow/fetch.h"
#include "workflow/workflow.h"
#include "workflow/working_folder.h"

namespace Kavex::Tools {

using Text::quote;

namespace {

constexpr std::int64_t kDay = 24 * 60 * 60;

enum class Outcome { ok, warn, fail, skip };

// One line per check, in the order of the plan: the checks still planned when the
// run ends are reported as skipped.
class Report {
 public:
  Report(std::ostream& out, std::vector<std::string_view> plan) : out_(out), plan_(std::move(plan)) {}

  void ok(std::string_view check, std::string_view found) { line(Outcome::ok, check, found); }
  void warn(std::string_view check, std::string_view found) { line(Outcome::warn, check, found); }
  void fail(std::string_view check, std::string_view found) { line(Outcome::fail, check, found); }

  void skipTheRest() {
    for (; next_ < plan_.size(); ++next_) {
      print(Outcome::skip, plan_[next_], "not checked after the failure above");
    }
  }
  bool failed() const { return failed_; }

 private:
  void line(Outcome outcome, std::string_view check, std::string_view found) {
    ++next_;
    if (outcome == Outcome::fail) failed_ = true;
    print(outcome, check, found);
  }
  void print(Outcome outcome, std::string_view check, std::string_view found) {
    static constexpr std::string_view words[] = {"ok  ", "warn", "FAIL", "skip"};
    // What was found may quote a server or a file: one line, plain, bounded.
    out_ << words[static_cast<int>(outcome)] << ' ' << check << ": " << Text::shownDescription(found) << '\n'
         << std::flush;
  }

  std::ostream& out_;
  std::vector<std::string_view> plan_;
  std::size_t next_ = 0;
  bool failed_ = false;
};

// The clock counts nanoseconds in 64 bits, about 292 years from 1970: a later time, as
// a manifest may claim, is taken as the latest it holds, where the manifest is then
// refused as published too far in the future.
std::chrono::system_clock::time_point at(std::int64_t seconds) {
  const std::int64_t latest =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count();
  return std::chrono::system_clock::time_point(std::chrono::seconds(std::min(seconds, latest)));
}

// A point in time as UTC in ISO 8601, or as a number where the calendar has no year
// for it.
std::string timeText(std::int64_t seconds) {
  using namespace std::chrono;
  constexpr std::int64_t kYear10000 = 253'402'300'800;
  if (seconds < 0 || seconds >= kYear10000) return std::to_string(seconds) + " seconds after 1970";
  const sys_seconds point{std::chrono::seconds(seconds)};
  const sys_days day = floor<days>(point);
  const year_month_day date(day);
  const hh_mm_ss time(point - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

std::string countOf(std::int64_t count, const char* unit) {
  return std::to_string(count) + ' ' + unit + (count == 1 ? "" : "s");
}

// A length of time in its largest unit and the next one: "2 days 3 hours", "5 minutes".
std::string lengthText(std::int64_t seconds) {
  struct Unit {
    std::int64_t seconds;
    const char* name;
  };
  static constexpr Unit units[] = {{kDay, "day"}, {3600, "hour"}, {60, "minute"}, {1, "second"}};
  constexpr std::size_t count = std::size(units);
  for (std::size_t i = 0; i + 1 < count; ++i) {
    const std::int64_t whole = seconds / units[i].seconds;
    if (whole == 0) continue;
    std::string text = countOf(whole, units[i].name);
    const std::int64_t next = seconds % units[i].seconds / units[i + 1].seconds;
    if (next > 0) text += ' ' + countOf(next, units[i + 1].name);
    return text;
  }
  return countOf(seconds, "second");
}

std::string_view textOf(const InstallerCore::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// How the installer judges a manifest at the time `t`. The verdict is verifyManifest's
// own; the reason for a refusal, in the publisher's words, comes from the pieces it
// is made of, so the two cannot disagree.
struct Judgement {
  std::optional<Release> release;  // verifyManifest's result; nothing when it refuses
  bool signatureHolds = false;
  bool payloadParsed = false;
  InstallerCore::ParsedJSON payload;  // the signed payload, once it parsed
  std::string problem;                // why the manifest is refused
};

Judgement judge(const InstallerCore::Bytes& manifest, std::span<const std::uint8_t> key, std::int64_t t) {
  Judgement judgement;
  try {
    judgement.release = InstallerCore::verifyManifest(manifest, key, at(t));
  } catch (const InstallerFailure&) {
  } catch (const InstallerCore::JSONError&) {
  }
  if (manifest.size() > InstallerCore::maximumManifestSize) {
    judgement.problem = "the manifest is longer than the " + std::to_string(InstallerCore::maximumManifestSize) +
                        " bytes that the installer reads";
    return judgement;
  }
  InstallerCore::OpenedEnvelope opened;
  try {
    opened = InstallerCore::openEnvelope(textOf(manifest), key);
  } catch (const InstallerCore::JSONError& error) {
    judgement.problem = std::string("the manifest: ") + error.what();
    return judgement;
  }
  if (opened.problem != InstallerCore::EnvelopeProblem::none) {
    judgement.problem = envelopeProblemText(opened.problem, "the", "the build's manifest key");
    if (opened.problem == InstallerCore::EnvelopeProblem::signature)
      judgement.problem += ": signed with another key, or changed after signing";
    return judgement;
  }
  judgement.signatureHolds = true;
  try {
    judgement.payload = InstallerCore::parseJSON(textOf(opened.payload));
  } catch (const InstallerCore::JSONError& error) {
    judgement.problem = std::string("the payload: ") + error.what();
    return judgement;
  }
  judgement.payloadParsed = true;
  if (!judgement.release) {
    InstallerCore::checkPayload(judgement.payload, t, judgement.problem);
    if (judgement.problem.empty()) judgement.problem = "the installer refuses it";
  }
  return judgement;
}

// A payload member that the payload rules read as a time, when it is one.
std::optional<std::int64_t> timeMember(const InstallerCore::ParsedJSON& payload, std::string_view name) {
  const nlohmann::json& value = payload.value;
  if (!value.is_object() || !value.contains(name)) return std::nullopt;
  return InstallerCore::integer(&value.at(name));
}

// The judgement at the manifest's own publication time, where only the rules that do
// not depend on the time can refuse it.
Judgement judgeAtPublication(const InstallerCore::Bytes& manifest, std::span<const std::uint8_t> key,
                             const Judgement& first, std::int64_t now) {
  if (!first.payloadParsed) return first;
  const auto published = timeMember(first.payload, InstallerCore::PayloadMember::publishedAt);
  return judge(manifest, key, published.value_or(now));
}

// Why a download was refused: the status and a redirect's target where the server
// answered, the cap where the body was larger, and the error's own text.
std::string downloadProblem(const std::string& url, const InstallerCore::DownloadAnswer& answer,
                            const std::exception& error, std::string_view cap) {
  std::string text = url + ": ";
  if (const auto* transport = dynamic_cast<const InstallerCore::TransportError*>(&error)) {
    if (transport->beyondCap()) text += "larger than " + std::string(cap) + ": ";
    // What users read, and libcurl's own account, which says more to a publisher.
    text += error.what();
    if (transport->transportText() != error.what()) text += " (libcurl: " + transport->transportText() + ")";
    return text;
  }
  if (dynamic_cast<const InstallerFailure*>(&error) != nullptr && answer.status != 0) {
    text += "status " + std::to_string(answer.status);
    if (!answer.location.empty()) {
      text += ", a redirect to " + quote(answer.location) + ", which the installer never follows";
    } else if (answer.status != 200) {
      text += ", where the installer takes only 200";
    }
    text += ": ";
  }
  return text + error.what();
}

// How long a cache may keep what came with `cacheControl`: a shared cache's
// s-maxage before max-age, 0 for no-store or no-cache; nothing when it does not say.
std::optional<std::int64_t> cacheLifetime(std::string_view cacheControl) {
  std::optional<std::int64_t> maxAge;
  std::optional<std::int64_t> sharedMaxAge;
  while (!cacheControl.empty()) {
    const std::size_t comma = std::min(cacheControl.find(','), cacheControl.size());
    std::string directive(cacheControl.substr(0, comma));
    cacheControl.remove_prefix(std::min(comma + 1, cacheControl.size()));
    directive.erase(0, directive.find_first_not_of(" \t"));
    directive.erase(directive.find_last_not_of(" \t") + 1);
    std::transform(directive.begin(), directive.end(), directive.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (directive == "no-store" || directive == "no-cache") return 0;
    const auto seconds = [&](std::string_view name) -> std::optional<std::int64_t> {
      if (!directive.starts_with(name)) return std::nullopt;
      const std::string value = directive.substr(name.size());
      if (value.empty() || value.size() > 12 || value.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
      }
      return std::stoll(value);
    };
    if (const auto found = seconds("s-maxage=")) sharedMaxAge = found;
    if (const auto found = seconds("max-age=")) maxAge = found;
  }
  return sharedMaxAge ? sharedMaxAge : maxAge;
}

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") in seconds since 1970.
std::optional<std::int64_t> httpDate(const std::string& text) {
  struct tm parts {};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<std::int64_t>(timegm(&parts));
}

// The address below `base` (an https address ending in "/") of the item that `url`
// names on the update host.
std::string onBase(const std::string& base, const std::string& url) {
  const auto split = InstallerCore::splitURL(url);
  const std::string path = split ? split->path : url;
  return base + (path.starts_with("/") ? path.substr(1) : path);
}

class SiteCheck {
 public:
  SiteCheck(const SiteCheckOptions& options, Report& report, InstallerWorkflow::WorkingFolder& work,
            Platform::StopSignals& stop)
      : options_(options), report_(report), work_(work), stop_(stop) {}

  void run() {
    key_ = InstallerWorkflow::manifestKey();
    const auto release = manifest();
    if (!release) return;
    if (options_.previous) previous(*options_.previous, *release);
    image(*release);
  }

 private:
  // The manifest's checks; the release the image checks go on with, or nothing when
  // nothing in it can be trusted.
  std::optional<Release> manifest() {
    InstallerCore::Bytes bytes;
    if (options_.site) {
      const std::filesystem::path file = *options_.site / feedPath();
      try {
        std::error_code error;
        const auto status = Platform::followedStatus(file, error);
        if (!status) Platform::throwSystemError("cannot read", file, error);
        if (status->st_size > InstallerWorkflow::manifestCap) {
          report_.fail("manifest", file.string() + ": " + std::to_string(status->st_size) + " bytes, larger than the " +
                                       std::to_string(InstallerWorkflow::manifestCap) +
                                       " bytes that the installer takes");
          return std::nullopt;
        }
        bytes = InstallerCore::readManifestFile(file);
      } catch (const std::exception& error) {
        report_.fail("manifest", error.what());
        return std::nullopt;
      }
      report_.ok("manifest", file.string() + ": " + std::to_string(bytes.size()) + " bytes");
    } else {
      const std::string feed =
          options_.baseURL ? onBase(*options_.baseURL, InstallerCore::feed()) : InstallerCore::feed();
      InstallerCore::DownloadAnswer answer;
      try {
        bytes = InstallerCore::readManifestFile(InstallerWorkflow::fetchManifest(work_, &answer, feed));
      } catch (const std::exception& error) {
        std::string problem = downloadProblem(
            feed, answer, error,
            "the " + std::to_string(InstallerWorkflow::manifestCap) + " bytes that the installer takes");
        if (answer.status == 404 && !options_.baseURL) {
          problem = feed +
                    ": status 404, nothing there: serve the site folder at the host's root (the installer's address "
                    "is fixed when it is built, so a path prefix cannot serve)";
        }
        report_.fail("manifest", problem);
        return std::nullopt;
      }
      report_.ok("manifest", feed + ": status 200, " + std::to_string(bytes.size()) + " bytes");
      freshness(answer);
      clock(answer);
    }

    const Judgement now = judge(bytes, key_, now_);
    if (!now.signatureHolds) {
      report_.fail("signature", now.problem);
      return std::nullopt;
    }
    report_.ok("signature", "holds under the build's manifest key");
    // Judged at its own publication time, a manifest refused only for its time window
    // still names a release whose image can be checked.
    const Judgement published = now.release ? now : judgeAtPublication(bytes, key_, now, now_);
    if (!published.release) {
      report_.fail("fields", published.problem);
      return std::nullopt;
    }
    const Release& release = *published.release;
    report_.ok("fields", "Kavex " + describeRelease(release) + ", image " + release.url + " on the build's host, " +
                             std::to_string(release.size) + " bytes, SHA-256 " + release.sha256);

    const std::int64_t publishedAt = *timeMember(now.payload, InstallerCore::PayloadMember::publishedAt);
    const std::int64_t expiresAt = *timeMember(now.payload, InstallerCore::PayloadMember::expiresAt);
    expiresAt_ = expiresAt;
    const std::string checked = "checked " + timeText(now_);
    if (!now.release) {
      report_.fail("validity",
                   now.problem + ": " +
                       (expiresAt <= now_ ? "expired " + timeText(expiresAt) + ", " + lengthText(now_ - expiresAt) +
                                                " ago; published " + timeText(publishedAt)
                                          : "published " + timeText(publishedAt) + ", in " +
                                                lengthText(publishedAt - now_) + "; expires " + timeText(expiresAt)) +
                       "; " + checked);
    } else if (expiresAt - now_ <= options_.warnWithin) {
      report_.warn("validity", "expires " + timeText(expiresAt) + ", in " + lengthText(expiresAt - now_) +
                                   ": within the " + lengthText(options_.warnWithin) +
                                   " of --warn-within; sign a new manifest before then");
    } else {
      report_.ok("validity", "published " + timeText(publishedAt) + ", expires " + timeText(expiresAt) + ", in " +
                                 lengthText(expiresAt - now_));
    }
    return release;
  }

  void previous(const std::filesystem::path& file, const Release& release) {
    const std::string named = quote(file.string());
    InstallerCore::Bytes bytes;
    try {
      bytes = InstallerCore::readManifestFile(file);
    } catch (const std::exception& error) {
      report_.fail("previous", error.what());
      return;
    }
    const Judgement first = judge(bytes, key_, now_);
    const Judgement judgement = first.release ? first : judgeAtPublication(bytes, key_, first, now_);
    if (!judgement.release) {
      report_.fail("previous", named + " is not a manifest that the build accepts: " + judgement.problem);
      return;
    }
    const Release& before = *judgement.release;
    if (release.version == before.version && release.build == before.build) {
      // The same release signed again with a new time window.
      if (release.url == before.url && release.size == before.size && release.sha256 == before.sha256) {
        report_.ok("previous", "refresh of " + describeRelease(release) + " in " + named +
                                   "; the live manifest expires " + timeText(expiresAt_));
      } else {
        report_.fail("previous", "the image of " + describeRelease(release) + " differs from the one that " + named +
                                     " signs (" + std::to_string(before.size) + " bytes, SHA-256 " + before.sha256 +
                                     "): an image never changes under a published version and build; give the new "
                                     "image a new version");
      }
      return;
    }
    if (InstallerCore::isNewer(release, InstallerCore::releaseIdentity(before))) {
      report_.ok("previous", describeRelease(release) + " is newer than " + describeRelease(before) + " of " + named);
    } else {
      report_.fail("previous", describeRelease(release) + " is not newer than " + describeRelease(before) + " of " +
                                   named + " (version first, then build): installers that have it would refuse it");
    }
  }

  void image(const Release& release) {
    const std::string signedSize = std::to_string(release.size) + " bytes";
    std::filesystem::path image;
    if (options_.site) {
      // Copied into the working folder, as the installer's download is, and checked and
      // mounted there: the folder's own file may change between the checks.
      const std::filesystem::path source = *options_.site / std::filesystem::path(onBase("", release.url));
      try {
        const std::optional<std::int64_t> copied = copyImage(source, release.size);
        if (!copied) {
          report_.fail("image", source.string() + ": larger than the " + signedSize + " that the manifest signs");
          return;
        }
        report_.ok("image", source.string() + ": " + std::to_string(*copied) + " bytes");
      } catch (const std::exception& error) {
        report_.fail("image", error.what());
        return;
      }
      image = work_ / InstallerWorkflow::imageName;
    } else {
      const std::string from = options_.baseURL ? onBase(*options_.baseURL, release.url) : release.url;
      InstallerCore::DownloadAnswer answer;
      try {
        image = InstallerWorkflow::fetchImage(
            work_, release, [](double) {}, &answer, from);
      } catch (const std::exception& error) {
        report_.fail("image", downloadProblem(from, answer, error, "the " + signedSize + " that the manifest signs"));
        return;
      }
      const auto stored = Platform::itemStatus(image);
      report_.ok("image", from + (options_.baseURL ? " (in production " + release.url + ")" : std::string()) +
                              ": status 200" +
                              (stored ? ", " + std::to_string(stored->st_size) + " bytes" : std::string()));
      caching(answer);
    }

    if (!digest(image, release)) return;
    std::filesystem::path application;
    try {
      const auto held = stop_.hold();
      application = InstallerWorkflow::mountImage(work_, image);
    } catch (const std::exception& error) {
      report_.fail("mount", std::string("hdiutil could not mount the image read-only: ") + error.what());
      return;
    }
    report_.ok("mount", "hdiutil mounted the image read-only");

    try {
      const auto bytes = Platform::regularFileBytes(application);
      if (!bytes) {
        report_.fail("application", std::string("no Kavex.app folder at the image's root: ") +
                                        std::string(InstallerWorkflow::missingApplicationFailure));
        return;
      }
      // The image's items belong to root: a user reads each through its bits for
      // others, whatever root may read.
      requireReadableByEveryone(application);
      report_.ok("application", "Kavex.app at the image's root, " + std::to_string(*bytes) +
                                    " bytes in its files, every item readable by users");
    } catch (const std::exception& error) {
      report_.fail("application", error.what());
      return;
    }
    identity(application, release);
    seal(application);
  }

  // The manifest must reach users within minutes of a new release or a refresh.
  void freshness(const InstallerCore::DownloadAnswer& answer) {
    constexpr std::int64_t kLongest = 300;
    const auto lifetime = cacheLifetime(answer.cacheControl);
    if (answer.cacheControl.empty()) {
      report_.warn("freshness",
                   "the manifest comes without Cache-Control: caches may keep it as long as their own "
                   "rules say; send max-age=" +
                       std::to_string(kLongest) + " or less");
    } else if (!lifetime || *lifetime > kLongest) {
      report_.warn("freshness", "Cache-Control \"" + answer.cacheControl + "\" lets caches keep the manifest " +
                                    (lifetime ? "for " + lengthText(*lifetime) : std::string("as they like")) +
                                    ": a new release or a refresh would reach users late; send max-age=" +
                                    std::to_string(kLongest) + " or less");
    } else {
      report_.ok("freshness", "caches keep the manifest for at most " + lengthText(*lifetime) + " (Cache-Control \"" +
                                  answer.cacheControl + "\")");
    }
  }

  // Manifests are signed with this machine's time and judged with the users'.
  void clock(const InstallerCore::DownloadAnswer& answer) {
    constexpr std::int64_t kFurthest = 60;
    const auto hostTime = httpDate(answer.date);
    if (!hostTime) {
      report_.warn("clock", "the host sends no Date that reads as an HTTP date: its clock cannot be compared");
      return;
    }
    const std::int64_t ahead = now_ - *hostTime;
    const std::string apart = lengthText(ahead < 0 ? -ahead : ahead);
    if (ahead > kFurthest || ahead < -kFurthest) {
      report_.warn("clock", "this machine's clock is " + apart + (ahead > 0 ? " ahead of" : " behind") +
                                " the host's: set both right; the installer refuses a manifest published more than "
                                "300 seconds in its future");
    } else {
      report_.ok("clock", "the host's clock and this machine's agree within " + lengthText(kFurthest));
    }
  }

  // An image never changes under its name: caches, a CDN's among them, should keep it.
  void caching(const InstallerCore::DownloadAnswer& answer) {
    constexpr std::int64_t kShortest = kDay;
    const auto lifetime = cacheLifetime(answer.cacheControl);
    if (!lifetime || *lifetime < kShortest) {
      report_.warn("caching", (answer.cacheControl.empty() ? std::string("the image comes without Cache-Control")
                                                           : "Cache-Control \"" + answer.cacheControl + "\"") +
                                  ": a cache or CDN would fetch it again and again; send max-age=31536000, "
                                  "immutable");
    } else {
      report_.ok("caching", "caches may keep the image for " + lengthText(*lifetime));
    }
  }

  // Copies the regular file `source` into the working folder as the image (its name
  // there only once whole), at most `cap` bytes: gives the bytes copied, or nothing
  // when the file holds more. Throws std::system_error or std::runtime_error.
  std::optional<std::int64_t> copyImage(const std::filesystem::path& source, std::int64_t cap) {
    const Platform::OpenedFile file = Platform::openForReading(source, false);
    if (!S_ISREG(file.status.st_mode)) throw std::runtime_error(source.string() + ": not a regular file");
    if (file.status.st_size > cap) return std::nullopt;
    const std::filesystem::path copy = work_ / InstallerWorkflow::imageName;
    Platform::TemporaryFile temporary(copy);
    std::vector<char> buffer(InstallerCore::imageReadChunk);
    std::int64_t total = 0;
    struct BeyondTheCap {};  // a file that grows while it is copied
    try {
      Platform::readEach(file.fd.get(), buffer, source, [&](const char* data, std::size_t size) {
        total += static_cast<std::int64_t>(size);
        if (total > cap) throw BeyondTheCap{};
        Platform::writeAll(temporary.fd(), std::string_view(data, size), temporary.path());
      });
    } catch (const BeyondTheCap&) {
      return std::nullopt;
    }
    Platform::moveWithoutReplacing(temporary.path(), copy);
    temporary.keep();
    return total;
  }

  static std::string feedPath() {
    return std::filesystem::path(InstallerCore::splitURL(InstallerCore::feed()).value().path).relative_path().string();
  }

  bool digest(const std::filesystem::path& image, const Release& release) {
    try {
      InstallerCore::verifyDMG(image, release);
      report_.ok("digest", "size and SHA-256 are the signed ones");
      return true;
    } catch (const InstallerFailure& failure) {
      report_.fail("digest", measured(image, release) + ": " + failure.message());
    } catch (const std::exception& error) {
      report_.fail("digest", error.what());
    }
    return false;
  }

  // What the image is, beside what the manifest signs.
  static std::string measured(const std::filesystem::path& image, const Release& release) {
    try {
      const Platform::OpenedFile file =
          Platform::openForReading(image, true, "cannot open the image", "cannot examine the image");
      std::vector<char> buffer(InstallerCore::imageReadChunk);
      const auto found = InstallerCore::digestFile(file.fd.get(), buffer, image);
      if (found.size != release.size) {
        return "the image is " + std::to_string(found.size) + " bytes, the manifest signs " +
               std::to_string(release.size);
      }
      return "the image's SHA-256 is " + found.sha256 + ", the manifest signs " + release.sha256;
    } catch (const std::exception& error) {
      return error.what();
    }
  }

  void identity(const std::filesystem::path& application, const Release& release) {
    try {
      const ApplicationVersion found = InstallerCore::version(application);
      const ApplicationVersion expected = InstallerCore::releaseIdentity(release);
      if (found == expected) {
        report_.ok("identity", describe(found) + ", as the manifest signs");
      } else {
        report_.fail("identity", "Kavex.app is " + describe(found) + ", the manifest signs " + describe(expected) +
                                     ": " + std::string(InstallerCore::sourceMismatchFailure));
      }
    } catch (const std::exception& error) {
      report_.fail("identity", error.what());
    }
  }

  void seal(const std::filesystem::path& application) {
    try {
      InstallerCore::verifyCodeSignature(application);
      report_.ok("seal", "codesign finds it intact under the build's code-signing key");
    } catch (const std::exception& error) {
      // codesign says only that it failed; the same check in this process says why.
      std::string why;
      try {
        verifyBundleSeal(application, codesignKey());
      } catch (const std::exception& reason) {
        why = std::string(reason.what()) + ": ";
      }
      report_.fail("seal", why + error.what());
    }
  }

  const SiteCheckOptions& options_;
  Report& report_;
  InstallerWorkflow::WorkingFolder& work_;
  Platform::StopSignals& stop_;
  const std::int64_t now_ =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  InstallerCore::Bytes key_;
  std::int64_t expiresAt_ = 0;
};

}  // namespace

std::optional<SignedRelease> readSignedRelease(const InstallerCore::Bytes& manifest, std::span<const std::uint8_t> key,
                                               std::string& problem) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const Judgement first = judge(manifest, key, now);
  const Judgement judgement = first.release ? first : judgeAtPublication(manifest, key, first, now);
  if (!judgement.release) {
    problem = judgement.problem;
    return std::nullopt;
  }
  SignedRelease found{*judgement.release, {}, 0, 0};
  found.publishedAt = timeMember(judgement.payload, InstallerCore::PayloadMember::publishedAt).value_or(0);
  found.expiresAt = timeMember(judgement.payload, InstallerCore::PayloadMember::expiresAt).value_or(0);
  if (const auto* notes =
          judgement.payload.value.at(InstallerCore::PayloadMember::notes).get_ptr<const std::string*>()) {
    found.notes = *notes;
  }
  return found;
}

std::string describe(const ApplicationVersion& identity) {
  return identity.identifier + " " + identity.version + " (" + std::to_string(identity.build) + ")";
}

std::string describeRelease(const Release& release) {
  return release.version + " (" + std::to_string(release.build) + ")";
}

std::string keyFingerprint(std::span<const std::uint8_t> publicKeySPKI) {
  InstallerCore::Sha256 digest;
  digest.update(publicKeySPKI.data(), publicKeySPKI.size());
  return digest.finishHex();
}

bool checkSite(const SiteCheckOptions& options, std::ostream& out) {
  // Only a host answers with headers.
  const bool online = !options.site;
  std::vector<std::string_view> plan;
  for (const std::string_view check : siteChecks) {
    const bool fromHeaders = check == "freshness" || check == "clock" || check == "caching";
    if ((fromHeaders && !online) || (check == "previous" && !options.previous)) continue;
    plan.push_back(check);
  }
  Report report(out, plan);

  const std::filesystem::path temporary = Platform::temporaryDirectory();
  InstallerWorkflow::reclaimDeadRuns(temporary, InstallerCore::run);
  const std::filesystem::path path = InstallerWorkflow::newWorkingFolderPath(temporary);
  std::optional<InstallerWorkflow::WorkingFolder> work;
  // Stopped by any signal that ends a process, the check still leaves nothing: the
  // tools reading the mounted bundle are ended, the image detached (forcibly, should
  // this process itself still read it) and the folder removed before the process
  // ends. The folder object stays as it is, since this thread may still be using it.
  Platform::StopSignals stop([&] {
    Platform::endChildProcesses();
    if (work && (work->detach() || work->detach(true))) {
      try {
        Platform::removeTree(path);
      } catch (...) {
        // What cannot be removed stays for the next run to reclaim.
      }
    }
  });
  {
    const auto held = stop.hold();
    work.emplace(path, InstallerCore::run);
  }
  SiteCheck(options, report, *work, stop).run();
  {
    const auto held = stop.hold();
    work.reset();
  }
  report.skipTheRest();
  return !report.failed();
}

}  // namespace Kavex::Tools
