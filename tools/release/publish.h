// Publishing: a release laid out in a site folder as the update host serves it, a
// release signed again for a new time window, and the publisher's key pair.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tools/release/manifest_writer.h"

namespace Kavex::Tools {

struct PublishOptions {
  std::filesystem::path bundle;  // Kavex.app, without trailing separators
  std::filesystem::path keyFile;
  std::filesystem::path output;  // the site folder, absolute, without a trailing separator
  Validity validity;
  std::string notes;
  bool allowRollback = false;
  // Earlier releases' images or sealed bundles, for the installers that have them.
  std::vector<std::filesystem::path> deltaFrom;
};

// The name of the patch from the build `baseBuild` to `version` under downloads/, and
// of the delta manifest for that build beside the release manifest.
std::string patchName(const std::string& version, std::int64_t baseBuild);

// Lays out the release of `options.bundle` in the site folder: the image under
// downloads/ first, then the manifest that names it; the manifest it replaces is kept
// beside the site for check-site --previous. Writes a summary to `out`.
// - Throws Refusal, before the site changes, for everything the installer would
//   refuse, a key the build's installers do not trust, and a release older than one
//   the site has published (unless allowRollback).
// - A published image never changes under its name; the same bytes again are no change.
// - One publish or refresh at a time per site (SITE.lock beside it).
// - For each of `deltaFrom`, an older release of the same product: the patch from it
//   under downloads/ and its signed delta manifest, each made and checked (applied to
//   the base, the result's seal and claims) before the site changes, and written
//   before the release manifest. A patch no smaller than the image is left out.
// - A failure leaves no image, patch, manifest or folder that it made.
void publish(const PublishOptions& options, std::ostream& out);

struct RefreshOptions {
  std::filesystem::path keyFile;
  std::filesystem::path output;
  Validity validity;
  bool allowRollback = false;
};

// Signs the release that the site serves again with a new time window, and nothing
// else changed: the same version, build, image address, size and SHA-256 (checked
// against the image in the site) and notes. Writes a summary to `out`.
// - The delta manifests that sign this release over its patch in the site are signed
//   again with the same window; others are left as they are.
// - Throws Refusal when the site serves no release, its image differs from the signed
//   one, or a newer release was published there (unless allowRollback).
void refresh(const RefreshOptions& options, std::ostream& out);

// A new key pair: the private half (mode 0600) and the public half's text (0644, also
// written to `out`). Throws std::system_error when either file exists. Returns false
// when `out` could not take the text; a failure of any kind leaves neither file.
bool makeKeyPair(const std::filesystem::path& privateFile, const std::filesystem::path& publicFile, std::ostream& out);

}  // namespace Kavex::Tools
