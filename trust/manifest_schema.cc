/*
 * Builds the exact text of a release or delta manifest payload, which the publisher signs and the
 * installer verifies. Each writer adds the caller's fields to the fixed schema version, kind,
 * audience, platform and architecture values, then renders the whole object in one pass. The delta
 * writer copies its release members from the nested PayloadFields and leaves its notes out.
 */
#include "trust/manifest_schema.h"

namespace Kavex::InstallerCore {

std::string writePayload(const PayloadFields& fields) {
  namespace Member = PayloadMember;
  // ordered_json keeps members in insertion order; plain json would sort them by name, and the
  // text would no longer follow payloadMembers.
  const nlohmann::ordered_json payload{
      {Member::schemaVersion, payloadSchemaVersion},
      {Member::kind, payloadKind},
      {Member::audience, payloadAudience},
      {Member::version, fields.version},
      {Member::build, fields.build},
      {Member::platform, payloadPlatform},
      {Member::architecture, payloadArchitecture},
      {Member::url, fields.url},
      {Member::sha256, fields.sha256},
      {Member::size, fields.size},
      {Member::publishedAt, fields.publishedAt},
      {Member::expiresAt, fields.expiresAt},
      {Member::notes, fields.notes},
  };
  return payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string writeDeltaPayload(const DeltaPayloadFields& fields) {
  namespace Member = PayloadMember;
  // notes is not a delta payload member, so it is never read from here.
  const PayloadFields& release = fields.release;
  const nlohmann::ordered_json payload{
      {Member::schemaVersion, payloadSchemaVersion},
      {Member::kind, deltaPayloadKind},
      {Member::audience, payloadAudience},
      {Member::version, release.version},
      {Member::build, release.build},
      {Member::platform, payloadPlatform},
      {Member::architecture, payloadArchitecture},
      {Member::url, release.url},
      {Member::sha256, release.sha256},
      {Member::size, release.size},
      {Member::baseVersion, fields.baseVersion},
      {Member::baseBuild, fields.baseBuild},
      {Member::patchURL, fields.patchURL},
      {Member::patchSHA256, fields.patchSHA256},
      {Member::patchSize, fields.patchSize},
      {Member::publishedAt, release.publishedAt},
      {Member::expiresAt, release.expiresAt},
  };
  return payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace Kavex::InstallerCore
