// kavex-release check-site: the live update site as an installer of this build sees
// it, checked before a release is announced.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/records.h"
#include "trust/bytes.h"

namespace Kavex::Tools {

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

// The checks, in the order of their lines. The three that read the host's answers
// are left out with `site`, and previous without `previous`.
inline constexpr std::array<std::string_view, 14> siteChecks = {
    "manifest",     // the feed answers with status 200 and at most 65,536 bytes
    "freshness",    // caches keep the manifest for a short time only
    "clock",        // the host's Date and this machine's clock agree
    "signature",    // the envelope holds under the build's manifest key
    "fields",       // every payload member, the image on the build's host among them,
                    // judged at the manifest's own publication time
    "validity",     // the time window now; a warning when it ends within `warnWithin`
    "previous",     // `previous` is a manifest under the same key, and the live release
                    // is newer in the installer's order (version, then build)
    "image",        // the image answers with status 200 and at most the signed size
    "caching",      // caches may keep the image
    "digest",       // the image's size and SHA-256 are the signed ones
    "mount",        // hdiutil mounts it read-only
    "application",  // Kavex.app at the image's root can be walked
    "identity",     // Kavex.app claims this product with the signed version and build
    "seal",         // codesign finds its seal intact under the build's code-signing key
};

// Checks the live update site as an installer of this build sees it: the installer's
// own download (its policy, caps, trust, host and connect-to), its own checks, the
// build's manifest key, hdiutil and codesign.
// - Writes one line per check to `out`: "ok", "warn", "FAIL" or "skip", the check's
//   name, a colon and what was found; text from outside (an address, a parser's
//   message, a file's name) is shown as plain, bounded text. A check that cannot be
//   made after an earlier failure is skipped; an expired or not yet valid manifest
//   fails its line yet lets the image be checked.
// - Gives true when no check failed; warnings do not count.
// - Only reads from the update host.
// - Left on disk: nothing. Working folders of dead runs are reclaimed first; its own
//   goes on every return and throw and before SIGINT, SIGTERM or SIGHUP end the
//   process, its image detached first (one that cannot be stays for the next run).
//   Call it on the main thread before any other thread starts.
// - Throws std::system_error when the temporary directory is unsafe or the working
//   folder cannot be made.
bool checkSite(const SiteCheckOptions& options, std::ostream& out);

}  // namespace Kavex::Tools
