/*
 * Verifies signed update manifests in two stages. First the text's size and envelope signature are
 * checked, and any failure there becomes signatureFailure. Then the decoded payload is parsed and
 * checked member by member, by checkPayload for a release or checkDeltaPayload for a delta. Each
 * checker writes the text of the first failed check into `problem`, but verifySigned throws only
 * invalidUpdateFailure. A delta is judged against a Release that has already been verified and
 * against the installed version, so the release manifest must be verified first.
 */
#include "trust/manifest.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/failure.h"
#include "base/product.h"
#include "kavex/build_settings.h"
#include "platform/files.h"
#include "trust/bytes.h"
#include "trust/envelope.h"
#include "trust/manifest_schema.h"
#include "trust/patterns.h"
#include "trust/strict_json.h"
#include "trust/url.h"
#include "text/utf8.h"

namespace Kavex::InstallerCore {
namespace {

// Nine digits at most; build must also be at least 1, which is checked by the caller.
constexpr std::int64_t kMaximumBuild = 999'999'999;
// Seconds of clock difference allowed between the publisher's clock and `now` for publishedAt.
constexpr std::int64_t kFutureAllowance = 300;
constexpr std::int64_t kMaximumValidity = 31'622'400;  // 366 days
// Counted in UTF-16 code units through utf16Length, so a character outside the Basic Multilingual
// Plane counts as 2.
constexpr std::size_t kMaximumNotes = 8'000;

// Null when the member is not a string. nlohmann's at() throws for an absent name, so this is only
// called after formProblem has confirmed that every expected member is present.
const nlohmann::json::string_t* stringMember(const nlohmann::json& object, std::string_view name) {
  return object.at(name).get_ptr<const nlohmann::json::string_t*>();
}

bool stringEquals(const nlohmann::json& object, std::string_view name, std::string_view expected) {
  const auto* value = stringMember(object, name);
  return value != nullptr && *value == expected;
}

// An address on the update host whose path matches `pathPattern`.
bool isDownloadAddress(std::string_view text, std::string_view pathPattern) {
  // Any explicit port, credentials, query or fragment refuses the address, and the host must equal
  // updateHost exactly.
  const auto parts = splitURL(text);
  return parts && parts->scheme == "https" && parts->hasAuthority && parts->host == BuildSettings::updateHost &&
         !parts->port && !parts->user && !parts->password && !parts->query && !parts->fragment &&
         matches(parts->path, pathPattern);
}

// The form of a payload: an object with exactly `members`, none named twice.
std::optional<std::string> formProblem(const ParsedJSON& parsed, std::span<const std::string_view> members,
                                       std::string_view which) {
  // Duplicates are refused before the shape is looked at.
  if (parsed.duplicateMember) return "a member name occurs twice";
  if (!hasExactlyMembers(parsed.value, members)) {
    // `which` is empty for a release and " of a delta manifest" for a delta, so the message says
    // which kind of payload was expected.
    return "the payload must be an object with exactly the " + std::to_string(members.size()) + " members" +
           std::string(which);
  }
  return std::nullopt;
}

// The members that every payload, of a release or of a delta, holds with one value.
std::optional<std::string> fixedMembersProblem(const nlohmann::json& payload, std::string_view kind) {
  namespace Member = PayloadMember;
  // integer() gives no value for a non-integer, and an empty optional never equals
  // payloadSchemaVersion, so a string or a fraction also fails here.
  if (integer(&payload.at(Member::schemaVersion)) != payloadSchemaVersion) return "schemaVersion must be the number 1";
  if (!stringEquals(payload, Member::kind, kind)) return "kind must be \"" + std::string(kind) + "\"";
  if (!stringEquals(payload, Member::audience, payloadAudience)) return "aud must be \"kavex-desktop-update\"";
  if (!stringEquals(payload, Member::platform, payloadPlatform)) return "platform must be \"darwin\"";
  if (!stringEquals(payload, Member::architecture, payloadArchitecture)) return "architecture must be \"arm64\"";
  return std::nullopt;
}

// publishedAt and expiresAt, judged at `t`.
std::optional<std::string> windowProblem(const nlohmann::json& payload, std::int64_t t) {
  namespace Member = PayloadMember;
  // Checks run in a fixed order. With t = 1000: publishedAt 1300 passes and 1301 fails; expiresAt
  // 1000 has passed; a span of more than 31622400 seconds fails.
  const auto publishedAt = integer(&payload.at(Member::publishedAt));
  if (!publishedAt) return "publishedAt must be a non-negative integer of seconds since 1970";
  const auto expiresAt = integer(&payload.at(Member::expiresAt));
  if (!expiresAt) return "expiresAt must be a non-negative integer of seconds since 1970";
  if (*publishedAt > t + kFutureAllowance) return "publishedAt lies more than 300 seconds in the future";
  if (*expiresAt <= t) return "expiresAt has passed";
  if (*publishedAt >= *expiresAt) return "publishedAt must be earlier than expiresAt";
  if (*expiresAt - *publishedAt > kMaximumValidity) {
    return "expiresAt may be at most 366 days (31622400 seconds) after publishedAt";
  }
  return std::nullopt;
}

// Stage 1: proves that the key signed the payload text. Returns the decoded payload.
Bytes verifySignature(std::span<const std::uint8_t> manifest, std::span<const std::uint8_t> publicKeySPKI) {
  // A longer text is refused unread.
  if (manifest.size() > maximumManifestSize) fail(std::string(signatureFailure));
  // Every envelope problem, including a bad key, becomes the same signatureFailure. Text that is
  // not JSON at all throws the JSON library's own error instead.
  OpenedEnvelope opened =
      openEnvelope({reinterpret_cast<const char*>(manifest.data()), manifest.size()}, publicKeySPKI);
  if (opened.problem != EnvelopeProblem::none) fail(std::string(signatureFailure));
  return std::move(opened.payload);
}

}  // namespace

// Checks run in the order of the members' messages below, and the first failure ends the check.
// Its text is left in `problem` and no Release is given.
std::optional<Release> checkPayload(const ParsedJSON& parsed, std::int64_t t, std::string& problem) {
  namespace Member = PayloadMember;
  // Returns std::nullopt_t, which converts to an empty optional of either result type, so one
  // lambda shape serves both checkers.
  const auto wrong = [&problem](std::string what) {
    problem = std::move(what);
    return std::nullopt;
  };
  const nlohmann::json& payload = parsed.value;
  if (auto form = formProblem(parsed, payloadMembers, "")) return wrong(std::move(*form));
  const auto member = [&](std::string_view name) { return &payload.at(name); };

  if (auto fixed = fixedMembersProblem(payload, payloadKind)) return wrong(std::move(*fixed));
  const auto* version = stringMember(payload, Member::version);
  if (version == nullptr || !matches(*version, Pattern::version)) {
    return wrong("version must be three dot-separated numbers of 1 to 6 digits without leading zeros");
  }
  // integer() already refuses anything past kMaximumBuild and any negative value; the < 1 test
  // excludes 0.
  const auto build = integer(member(Member::build), kMaximumBuild);
  if (!build || *build < 1) return wrong("build must be an integer from 1 to 999999999");
  // Bounded above by maximumInstallerSize (2^31), so 2147483648 passes and 2147483649 fails.
  const auto size = integer(member(Member::size), maximumInstallerSize);
  if (!size || *size < 1) return wrong("size must be an integer from 1 to 2147483648");
  const auto* sha256 = stringMember(payload, Member::sha256);
  if (sha256 == nullptr || !matches(*sha256, Pattern::sha256)) {
    return wrong("sha256 must be 64 lower-case hexadecimal digits");
  }
  const auto* url = stringMember(payload, Member::url);
  if (url == nullptr || !isDownloadAddress(*url, Pattern::imagePath)) {
    return wrong("url must be https://" + std::string(BuildSettings::updateHost) +
                 "/downloads/Kavex-NAME.dmg (NAME of A-Z a-z 0-9 . _ -), with no port, user, query or fragment");
  }
  if (auto window = windowProblem(payload, t)) return wrong(std::move(*window));
  const auto* notes = stringMember(payload, Member::notes);
  if (notes == nullptr) return wrong("notes must be a string");
  const auto notesLength = utf16Length(*notes);
  // An empty result from utf16Length counts as a refusal, just like a length over the limit.
  if (!notesLength || *notesLength > kMaximumNotes) return wrong("notes may hold at most 8000 UTF-16 code units");

  // Only five members are carried into the Release; notes and the fixed members are checked but
  // dropped.
  return Release{*version, *build, *url, *sha256, *size};
}

// Refuses a delta unless it repeats the verified release's identity exactly and names the
// installed build as its base. The window is checked last here, whereas checkPayload checks it
// before notes.
std::optional<DeltaRelease> checkDeltaPayload(const ParsedJSON& parsed, std::int64_t t, const Release& release,
                                              const ApplicationVersion& installed, std::string& problem) {
  namespace Member = PayloadMember;
  const auto wrong = [&problem](std::string what) {
    problem = std::move(what);
    return std::nullopt;
  };
  const nlohmann::json& payload = parsed.value;
  if (auto form = formProblem(parsed, deltaPayloadMembers, " of a delta manifest")) return wrong(std::move(*form));
  if (auto fixed = fixedMembersProblem(payload, deltaPayloadKind)) return wrong(std::move(*fixed));
  // The release as its own manifest signs it: a delta for another one is not this
  // release's, whatever else it says.
  if (!stringEquals(payload, Member::version, release.version) ||
      integer(&payload.at(Member::build)) != release.build || !stringEquals(payload, Member::url, release.url) ||
      !stringEquals(payload, Member::sha256, release.sha256) || integer(&payload.at(Member::size)) != release.size) {
    return wrong("version, build, url, sha256 and size must be the release manifest's");
  }
  // A patch built from any other base is refused, even though it is properly signed.
  if (!stringEquals(payload, Member::baseVersion, installed.version) ||
      integer(&payload.at(Member::baseBuild)) != installed.build) {
    return wrong("baseVersion and baseBuild must be the installed build's");
  }
  const auto* patchURL = stringMember(payload, Member::patchURL);
  if (patchURL == nullptr || !isDownloadAddress(*patchURL, Pattern::patchPath)) {
    return wrong("patchUrl must be https://" + std::string(BuildSettings::updateHost) +
                 "/downloads/Kavex-NAME.kvxpatch (NAME of A-Z a-z 0-9 . _ -), with no port, user, query or fragment");
  }
  const auto* patchSHA256 = stringMember(payload, Member::patchSHA256);
  if (patchSHA256 == nullptr || !matches(*patchSHA256, Pattern::sha256)) {
    return wrong("patchSha256 must be 64 lower-case hexadecimal digits");
  }
  // A patch larger than the image saves nothing.
  const auto patchSize = integer(&payload.at(Member::patchSize), release.size);
  // With release.size 1000, patchSize 1000 passes and 1001 fails, because integer() is given
  // release.size as its bound.
  if (!patchSize || *patchSize < 1) return wrong("patchSize must be an integer from 1 to the image's size");
  if (auto window = windowProblem(payload, t)) return wrong(std::move(*window));
  return DeltaRelease{*patchURL, *patchSHA256, *patchSize};
}

namespace {

// The two stages of every signed manifest: the signature (verifySignature), then the
// payload under `check` at `now`, whose refusal is invalidUpdateFailure.
template <typename Check>
auto verifySigned(std::span<const std::uint8_t> manifest, std::span<const std::uint8_t> publicKeySPKI,
                  std::chrono::system_clock::time_point now, const Check& check) {
  // The signature is verified before any byte of the payload is parsed.
  const Bytes payload = verifySignature(manifest, publicKeySPKI);
  // Whole seconds since the epoch; any fraction of a second in `now` is dropped.
  const auto t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string problem;
  auto checked = check(parseJSON({reinterpret_cast<const char*>(payload.data()), payload.size()}),
                       static_cast<std::int64_t>(t), problem);
  // The detailed text in `problem` does not reach the thrown failure; every payload refusal throws
  // the same invalidUpdateFailure.
  if (!checked) fail(std::string(invalidUpdateFailure));
  return std::move(*checked);
}

}  // namespace

Release verifyManifest(std::span<const std::uint8_t> manifest, std::span<const std::uint8_t> publicKeySPKI,
                       std::chrono::system_clock::time_point now) {
  return verifySigned(manifest, publicKeySPKI, now, checkPayload);
}

DeltaRelease verifyDeltaManifest(std::span<const std::uint8_t> manifest, std::span<const std::uint8_t> publicKeySPKI,
                                 const Release& release, const ApplicationVersion& installed,
                                 std::chrono::system_clock::time_point now) {
  // The lambda binds `release` and `installed` by reference; this is sound because verifySigned
  // calls it before returning.
  return verifySigned(manifest, publicKeySPKI, now,
                      [&](const ParsedJSON& payload, std::int64_t t, std::string& problem) {
                        return checkDeltaPayload(payload, t, release, installed, problem);
                      });
}

Bytes readManifestFile(const std::filesystem::path& file) {
  // One byte past the limit, so that verification refuses a longer file.
  const std::string content = Platform::readRegularFile(file, maximumManifestSize + 1);
  // Copied into Bytes so the result can be passed to verifyManifest as a byte span.
  return Bytes(content.begin(), content.end());
}

}  // namespace Kavex::InstallerCore
