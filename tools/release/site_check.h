// kavex-release check-site: the live update site as an installer of this build sees
// it, checked before a release is announced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "base/records.h"
#include "trust/bytes.h"

namespace KavexTools {

// A manifest as the publisher reads one back: the release it signs, its notes and its
// time window.
struct SignedRelease {
  Release release;
  std::string notes;
  std::int64_t publishedAt = 0;
  std::int64_t expiresAt = 0;
};

// What `manifest` signs under `key`, judged as the installer judges it at the
// manifest's own publication time, so that its time window does not matter; nothing,
// with `problem` saying why in the publisher's words, when the installer would refuse
// it for anything else.
std::optional<SignedRelease> readSignedRelease(const InstallerCore::Bytes& manifest, std::span<const std::uint8_t> key,
                                               std::string& problem);

// An application's identity as the publisher reads it: "local.veilstride.mac 2.1.0 (210)".
std::string describe(const ApplicationVersion& identity);
// A release's version and build: "2.1.0 (210)".
std::string describeRelease(const Release& release);

// The fingerprint a publisher compares keys by: SHA-256 of the public key's DER
// SubjectPublicKeyInfo, in hexadecimal.
std::string keyFingerprint(std::span<const std::uint8_t> publicKeySPKI);

struct SiteCheckOptions {
  // A manifest that expires within this many seconds of the check is warned about.
  std::int64_t warnWithin = 7 * 24 * 60 * 60;
  // A file holding the signed manifest of the release before the live one.
  std::optional<std::filesystem::path> previous;
  // A folder laid out by publish, checked instead of the host, without a network.
  std::optional<std::filesystem::path> site;
  // A staging host's address (https, ending in "/"), where the site is served as at
  // the update host's root, checked instead of the build's host.
  std::optional<std::string> baseURL;
};

// Fetches the manifest from the build's feed, and the image it names, with the
// installer's own download (its policy, caps and trust, the build's host and
// connect-to) into a working folder of the installer's kind in the temporary
// directory, and runs the installer's own checks on them with the build's manifest
// key, hdiutil and codesign. Writes one line per check to `out`, in this order:
//
//   manifest     the feed answers with status 200 and at most 65,536 bytes
//   signature    the envelope holds under the build's manifest key
//   fields       every payload member, the image address on the build's host among
//                them, judged at the manifest's own publication time
//   validity     the time window at the time of the check; a warning when the
//                manifest expires within `warnWithin`
//   previous     with `previous`: that file is a manifest under the same key, judged at
//                its own publication time (its expiry does not matter), and the live
//                release is newer in the installer's order (version, then build)
//   image        the image address answers with status 200 and at most the signed size
//   digest       the image's size and SHA-256 are the signed ones
//   mount        hdiutil mounts it read-only
//   application  Kavex.app at the image's root can be walked
//   identity     Kavex.app claims this product with the signed version and build
//   seal         codesign finds its seal intact under the build's code-signing key
//
// Each line reads "ok", "warn", "FAIL" or "skip", the check's name, a colon and what
// was found, with any text from outside (a server's address, a parser's message, a
// file's name) shown as plain, bounded text. A check that cannot be made after an
// earlier failure (nothing verified to fetch, an image that must not be mounted) is
// skipped. An expired or not yet valid manifest fails its line yet lets the image be
// checked. Gives true when no check failed; warnings do not count.
//
// Only reads from the update host. Before it starts, working folders that dead runs
// left in the temporary directory are reclaimed as the installer reclaims them; its
// own is removed on every return and throw, and before SIGINT, SIGTERM or SIGHUP end
// the process (made on the main thread before any other thread starts), its image
// detached first (a folder whose image cannot be detached stays for the next run to
// reclaim). Throws std::system_error when the temporary directory is unsafe or the
// folder cannot be made.
bool checkSite(const SiteCheckOptions& options, std::ostream& out);

}  // namespace KavexTools
