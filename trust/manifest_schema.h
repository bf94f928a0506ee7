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
}  // namespace PayloadMember

// Every member of a payload, and no other, in the order the publisher writes them.
inline constexpr std::array<std::string_view, 13> payloadMembers = {
    PayloadMember::schemaVersion, PayloadMember::kind,     PayloadMember::audience,     PayloadMember::version,
    PayloadMember::build,         PayloadMember::platform, PayloadMember::architecture, PayloadMember::url,
    PayloadMember::sha256,        PayloadMember::size,     PayloadMember::publishedAt,  PayloadMember::expiresAt,
    PayloadMember::notes};

// The members whose value every payload for this installer has.
inline constexpr std::int64_t payloadSchemaVersion = 1;
inline constexpr std::string_view payloadKind = "kavex-update";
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

}  // namespace Kavex::InstallerCore
