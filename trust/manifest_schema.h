// The payload of a signed release manifest: its members, the values fixed for this
// installer, and the one writer of its text. The publisher writes through this and
// the installer reads through it, so the two cannot drift apart.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace Kavex::InstallerCore {

namespace PayloadMember {
inline constexpr std::string_view schemaVersion = "schemaVersion";
inline constexpr std::string_view kind = "kind";
inline constexpr std::string_view audience = "aud";
inline constexpr std::string_view version = "version";
inline constexpr std::string_view build = "build";
inline constexpr std::string_view platform = "platform";
inline constexpr std::string_view architecture = "architecture";
inline constexpr std::string_view url = "url";
inline constexpr std::string_view sha256 = "sha256";
inline constexpr std::string_view size = "size";
inline constexpr std::string_view publishedAt = "publishedAt";
inline constexpr std::string_view expiresAt = "expiresAt";
inline constexpr std::string_view notes = "notes";
// A delta manifest's own.
inline constexpr std::string_view baseVersion = "baseVersion";
inline constexpr std::string_view baseBuild = "baseBuild";
inline constexpr std::string_view patchURL = "patchUrl";
inline constexpr std::string_view patchSHA256 = "patchSha256";
inline constexpr std::string_view patchSize = "patchSize";
}  // namespace PayloadMember

// Every member of a payload, and no other, in the order the publisher writes them.
inline constexpr std::array<std::string_view, 13> payloadMembers = {
    PayloadMember::schemaVersion, PayloadMember::kind,     PayloadMember::audience,     PayloadMember::version,
    PayloadMember::build,         PayloadMember::platform, PayloadMember::architecture, PayloadMember::url,
    PayloadMember::sha256,        PayloadMember::size,     PayloadMember::publishedAt,  PayloadMember::expiresAt,
    PayloadMember::notes};

// Every member of a delta manifest's payload: the release exactly as its manifest
// signs it, the installed build it is made from, and the patch.
inline constexpr std::array<std::string_view, 17> deltaPayloadMembers = {
    PayloadMember::schemaVersion, PayloadMember::kind,        PayloadMember::audience,     PayloadMember::version,
    PayloadMember::build,         PayloadMember::platform,    PayloadMember::architecture, PayloadMember::url,
    PayloadMember::sha256,        PayloadMember::size,        PayloadMember::baseVersion,  PayloadMember::baseBuild,
    PayloadMember::patchURL,      PayloadMember::patchSHA256, PayloadMember::patchSize,    PayloadMember::publishedAt,
    PayloadMember::expiresAt};

// The members whose value every payload for this installer has.
inline constexpr std::int64_t payloadSchemaVersion = 1;
inline constexpr std::string_view payloadKind = "kavex-update";
// A delta manifest's kind: no installer takes one for a release manifest.
inline constexpr std::string_view deltaPayloadKind = "kavex-delta";
inline constexpr std::string_view payloadAudience = "kavex-desktop-update";
inline constexpr std::string_view payloadPlatform = "darwin";
inline constexpr std::string_view payloadArchitecture = "arm64";

// What a payload says beyond its fixed members. Version and build are JSON values,
// not text and a number, so that whatever a bundle's Info.plist claims (a build
// that is no number, a missing key) reaches the payload rules as it is, and they
// name the field.
struct PayloadFields {
  nlohmann::ordered_json version;
  nlohmann::ordered_json build;
  std::string url;
  std::string sha256;
  std::int64_t size = 0;
  std::int64_t publishedAt = 0;
  std::int64_t expiresAt = 0;
  std::string notes;
};

// The payload's JSON text: the members in the order of payloadMembers, without white
// space. Ill-formed UTF-8, which only a bundle's claims can hold, turns into U+FFFD,
// which the payload rules then refuse.
std::string writePayload(const PayloadFields& fields);

// What a delta manifest's payload says beyond its fixed members: the release's fields
// as its manifest signs them (`release`, notes aside), the base and the patch.
struct DeltaPayloadFields {
  PayloadFields release;
  std::string baseVersion;
  std::int64_t baseBuild = 0;
  std::string patchURL;
  std::string patchSHA256;
  std::int64_t patchSize = 0;
};

// The delta payload's JSON text, its members in the order of deltaPayloadMembers.
std::string writeDeltaPayload(const DeltaPayloadFields& fields);

}  // namespace Kavex::InstallerCore
