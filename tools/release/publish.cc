#include "tools/release/publish.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <exception>
#include <initializer_list>
#include <limits>
#include <memory>
#include <span>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/failure.h"
#include "base/product.h"
#include "base/records.h"
#include "install/bundle_check.h"
#include "install/identity.h"
#include "install/patch_apply.h"
#include "install/patch_format.h"
#include "install/property_list.h"
#include "kavex/build_settings.h"
#include "platform/file_lock.h"
#include "platform/descriptors.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/items.h"
#include "platform/moves.h"
#include "platform/paths.h"
#include "platform/system_error.h"
#include "text/quote.h"
#include "tools/compiled_keys.h"
#include "tools/refusal.h"
#include "tools/release/delta.h"
#include "tools/release/image.h"
#include "tools/release/site_check.h"
#include "tools/seal/bundle_seal.h"
#include "tools/seal/signing_key.h"
#include "trust/bytes.h"
#include "trust/envelope.h"
#include "trust/manifest.h"
#include "trust/manifest_schema.h"
#include "trust/strict_json.h"
#include "trust/patterns.h"
#include "trust/url.h"

namespace Kavex::Tools {

using Text::quote;

namespace {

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

// What a bundle's Info.plist claims, each key when it is text.
struct BundleClaims {
  std::optional<std::string> identifier;
  std::optional<std::string> version;
  std::optional<std::string> build;
};

BundleClaims readClaims(const std::filesystem::path& bundle) {
  const std::filesystem::path file = bundle / "Contents" / "Info.plist";
  const InstallerCore::PropertyList root =
      InstallerCore::parsePropertyList(InstallerCore::readPropertyListFile(file), file);
  return {root.text("CFBundleIdentifier"), root.text("CFBundleShortVersionString"), root.text("CFBundleVersion")};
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
      std::error_code failure;
      const auto status = Platform::followedStatus(folder, failure);
      if (!status) Platform::throwSystemError("cannot examine", folder, failure);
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
  SignedRelease signedRelease;
};
std::optional<LiveManifest> liveManifest(const std::filesystem::path& manifestFile) {
  std::error_code error;
  if (!Platform::itemStatus(manifestFile, error)) {
    if (error == std::errc::no_such_file_or_directory) return std::nullopt;
    Platform::throwSystemError("cannot examine", manifestFile, error);
  }
  InstallerCore::Bytes bytes = InstallerCore::readManifestFile(manifestFile);
  std::string problem;
  auto found = readSignedRelease(bytes, buildManifestKey(), problem);
  if (!found) {
    throw Refusal("the manifest that " + quote(manifestFile.string()) +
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
           quote((output / manifestPath()).string()) + " serves";
  }
  const std::filesystem::path kept = previousManifestPath(output);
  try {
    std::string problem;
    const auto found = Platform::itemStatus(kept)
                           ? readSignedRelease(InstallerCore::readManifestFile(kept), buildManifestKey(), problem)
                           : std::nullopt;
    if (found && InstallerCore::isNewer(found->release, release)) {
      return "Kavex " + describeRelease(found->release) + ", which " + quote(kept.string()) + " kept";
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
    if (InstallerCore::isNewer(ApplicationVersion{release.identifier, version, 1}, latestOfItsVersion)) {
      return "Kavex " + version + ", whose image " + quote((output / "downloads" / entry.name).string()) +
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
      throw Refusal("another publish or refresh is working on " + quote(output.string()) + " (it holds " +
                    quote(file.string()) + "): wait for it to end");
    }
    Platform::throwSystemError("cannot lock", file, attempt.error != 0 ? attempt.error : EPERM);
  }
  return std::move(*attempt.lock);
}

// What publish and refresh say once they are done.
void printSummary(std::ostream& out, std::string_view done, const ManifestFields& fields,
                  const std::filesystem::path& image, const std::filesystem::path& manifestFile,
                  const std::optional<LiveManifest>& replaced, const std::filesystem::path& previousFile) {
  const std::string version = fields.version.is_string() ? fields.version.get<std::string>() : fields.version.dump();
  out << done << " Kavex " << version << " (" << fields.build.dump() << ")\n"
      << "  image:    " << image.string() << ", " << fields.facts.size << " bytes, SHA-256 " << fields.facts.sha256
      << "\n"
      << "  manifest: " << manifestFile.string() << "\n"
      << "  valid:    from " << whenText(fields.validity.publishedAt) << "\n"
      << "            until " << whenText(fields.validity.expiresAt) << "\n";
  if (!replaced) return;
  const Release& before = replaced->signedRelease.release;
  const ApplicationVersion now{std::string(InstallerCore::bundleIdentifier), version,
                               fields.build.is_number_integer() ? fields.build.get<std::int64_t>() : 0};
  if (InstallerCore::isNewer(before, now)) {
    // check-site --previous fails a withdrawal, as it must.
    out << "  withdrew: Kavex " << describeRelease(before) << ", kept as " << previousFile.string()
        << "; check the site without --previous\n";
  } else {
    out << "  replaced: Kavex " << describeRelease(before) << ", kept as " << previousFile.string()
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

// Moves the file `built` to `published`, unless a file of the same bytes is there: a
// published file never changes under its name, since caches and installers may hold
// it. Gives what removes the file placed should the publication fail after all.
std::unique_ptr<Platform::RemoveOnFailure> placeOnce(Platform::TemporaryFile& built,
                                                     const std::filesystem::path& published, const ImageFacts& facts,
                                                     std::string_view what, const std::string& remedy) {
  std::error_code error;
  if (const auto status = Platform::itemStatus(published, error)) {
    const auto same = [&] {
      const ImageFacts existing = measureImage(published, facts.size);
      return existing.size == facts.size && existing.sha256 == facts.sha256;
    };
    if (!S_ISREG(status->st_mode) || !same()) {
      throw Refusal(quote(published.string()) + " already exists with other bytes: a published " + std::string(what) +
                    " never changes under its name, since caches and installers may hold it; " + remedy);
    }
    return nullptr;
  }
  if (error != std::errc::no_such_file_or_directory) Platform::throwSystemError("cannot examine", published, error);
  Platform::moveWithoutReplacing(built.path(), published);
  built.keep();
  return std::make_unique<Platform::RemoveOnFailure>(published);
}

// Puts a file back as it was, or removes it when it was not there, unless released:
// what a publication that fails after writing it must not leave changed.
class RestoreOnFailure {
 public:
  explicit RestoreOnFailure(std::filesystem::path file) : file_(std::move(file)) {
    if (Platform::itemStatus(file_)) {
      before_ = Platform::readRegularFile(file_, InstallerCore::maximumManifestSize + 1);
    } else {
      made_.emplace(file_);
    }
  }
  ~RestoreOnFailure() {
    if (released_ || !before_) return;
    try {
      Platform::replaceFile(file_, *before_, 0644);
    } catch (const std::exception&) {
      // The publication's own error is the one to report.
    }
  }
  RestoreOnFailure(const RestoreOnFailure&) = delete;
  RestoreOnFailure& operator=(const RestoreOnFailure&) = delete;
  void release() noexcept {
    released_ = true;
    if (made_) made_->release();
  }

 private:
  std::filesystem::path file_;
  std::optional<std::string> before_;
  std::optional<Platform::RemoveOnFailure> made_;
  bool released_ = false;
};

// Where the delta manifest for installers of `baseBuild` lies in the site.
std::filesystem::path deltaManifestPath(const std::filesystem::path& output, std::int64_t baseBuild) {
  return output / std::filesystem::path(InstallerCore::splitURL(InstallerCore::deltaFeed(baseBuild)).value().path)
                      .relative_path();
}

// One delta of a publication, made and checked before the site changes.
struct Delta {
  ApplicationVersion base;
  std::filesystem::path patchFile;
  std::unique_ptr<Platform::TemporaryFile> built;
  ImageFacts facts;
  MadePatch made;  // its bytes written out and dropped
  std::filesystem::path manifestFile;
  std::string manifest;
};

// The bundle of the earlier release `from`, an image (extracted into `scratch`) or a
// bundle folder, checked as the installers that have it would find it.
std::filesystem::path baseBundle(const std::filesystem::path& from, const std::filesystem::path& scratch,
                                 std::span<const std::uint8_t> sealKey) {
  std::error_code error;
  const auto status = Platform::followedStatus(from, error);
  if (!status) Platform::throwSystemError("cannot examine", from, error);
  std::filesystem::path base = from;
  if (S_ISREG(status->st_mode)) {
    base = extractImage(from, scratch, "the image " + quote(from.string()));
  } else if (!S_ISDIR(status->st_mode)) {
    throw Refusal(quote(from.string()) + " (--delta-from) is neither an image nor a bundle folder");
  }
  if (const auto problem = sealProblem(base, sealKey)) {
    throw Refusal("the seal of " + quote(base.string()) +
                  " (--delta-from) does not hold under the build's code-signing key: " + *problem);
  }
  return base;
}

Delta makeDelta(const std::filesystem::path& from, const PublishOptions& options, const ApplicationVersion& identity,
                const ManifestFields& fields, const SigningKey& key, std::span<const std::uint8_t> sealKey,
                const std::filesystem::path& downloads) {
  const Platform::ScratchFolder scratch(Platform::temporaryDirectory(), "kavex-release.");
  const std::filesystem::path base = baseBundle(from, scratch.path(), sealKey);
  Delta delta;
  try {
    delta.base = InstallerCore::version(base);
  } catch (const InstallerFailure& failure) {
    throw Refusal("the Info.plist of " + quote(base.string()) +
                  " (--delta-from) does not say which release it is: " + failure.message());
  }
  if (delta.base.identifier != identity.identifier || !InstallerCore::isNewer(identity, delta.base)) {
    throw Refusal(quote(from.string()) + " (--delta-from) is " + describe(delta.base) + ", not an earlier release of " +
                  describe(identity));
  }
  delta.made = makePatch(base, options.bundle, sealKey);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(delta.made.bytes.data()),
                                            delta.made.bytes.size());
  // Applied as an installer applies it: what does not make this very bundle is never
  // published.
  const std::filesystem::path result = scratch.path() / "patched" / bundleName;
  Platform::makeFolder(result.parent_path(), 0700);
  InstallerCore::applyPatch(InstallerCore::readPatch(bytes), base, result);
  const std::string mismatch = "the patch from " + describe(delta.base) + " does not make " + describe(identity) + ": ";
  if (const auto problem = sealProblem(result, sealKey)) throw Refusal(mismatch + *problem);
  if (InstallerCore::version(result) != identity) throw Refusal(mismatch + "it claims another release");

  delta.patchFile = downloads / patchName(identity.version, delta.base.build);
  delta.built = std::make_unique<Platform::TemporaryFile>(delta.patchFile);
  Platform::writeAll(delta.built->fd(), delta.made.bytes, delta.built->path());
  Platform::flush(delta.built->fd(), delta.built->path());
  Platform::setMode(delta.built->fd(), 0644, delta.built->path());
  delta.made.bytes = {};
  delta.facts = measureImage(delta.built->path());
  delta.manifestFile = deltaManifestPath(options.output, delta.base.build);
  delta.manifest = signedDeltaManifest(
      key, fields,
      {delta.base,
       "https://" + std::string(BuildSettings::updateHost) + "/downloads/" + delta.patchFile.filename().string(),
       delta.facts});
  return delta;
}

// The delta manifests of the site that sign the release `release` as it stands, each
// signed again with `fields`' window, so that no delta runs out before its release.
// A delta for another release, or one whose patch is not the signed one, is left as
// it is: installers that meet it take the whole image.
std::vector<std::pair<std::filesystem::path, std::string>> deltasSignedAgain(const std::filesystem::path& output,
                                                                             const Release& release,
                                                                             const ManifestFields& fields,
                                                                             const SigningKey& key) {
  std::vector<std::pair<std::filesystem::path, std::string>> signedAgain;
  const std::filesystem::path updates = (output / manifestPath()).parent_path();
  const std::string prefix = manifestPath().stem().string() + ".from-";
  const Platform::FileDescriptor folder = Platform::openFolder(updates);
  if (folder.get() < 0) return signedAgain;
  for (const auto& entry : Platform::listFolder(folder.get(), updates)) {
    if (!entry.name.starts_with(prefix) || !entry.name.ends_with(".json")) continue;
    const std::filesystem::path file = updates / entry.name;
    try {
      const InstallerCore::Bytes bytes = InstallerCore::readManifestFile(file);
      const auto opened =
          InstallerCore::openEnvelope({reinterpret_cast<const char*>(bytes.data()), bytes.size()}, key.publicKeySPKI());
      if (opened.problem != InstallerCore::EnvelopeProblem::none) continue;
      const nlohmann::json payload =
          InstallerCore::parseJSON({reinterpret_cast<const char*>(opened.payload.data()), opened.payload.size()}).value;
      namespace Member = InstallerCore::PayloadMember;
      if (payload.at(Member::kind) != InstallerCore::deltaPayloadKind ||
          payload.at(Member::version) != release.version || payload.at(Member::build) != release.build ||
          payload.at(Member::url) != release.url || payload.at(Member::sha256) != release.sha256 ||
          payload.at(Member::size) != release.size) {
        continue;
      }
      DeltaFields delta{
          {std::string(InstallerCore::bundleIdentifier), payload.at(Member::baseVersion).get<std::string>(),
           payload.at(Member::baseBuild).get<std::int64_t>()},
          payload.at(Member::patchURL).get<std::string>(),
          {payload.at(Member::patchSize).get<std::int64_t>(), payload.at(Member::patchSHA256).get<std::string>()}};
      const std::filesystem::path patch =
          output / "downloads" / std::filesystem::path(InstallerCore::splitURL(delta.patchURL).value().path).filename();
      const ImageFacts found = measureImage(patch, delta.patch.size);
      if (found.size != delta.patch.size || found.sha256 != delta.patch.sha256) continue;
      signedAgain.emplace_back(file, signedDeltaManifest(key, fields, delta));
    } catch (const std::exception&) {
      // Not a delta of this release as this build signs one: left as it is.
    }
  }
  return signedAgain;
}

}  // namespace

std::string patchName(const std::string& version, std::int64_t baseBuild) {
  return "Kavex-" + version + ".from-" + std::to_string(baseBuild) + ".kvxpatch";
}

void publish(const PublishOptions& options, std::ostream& out) {
  const std::filesystem::path& bundle = options.bundle;
  const std::filesystem::path& keyFile = options.keyFile;
  const std::filesystem::path& output = options.output;
  ManifestFields fields;
  fields.validity = options.validity;
  fields.notes = options.notes;
  checkBundleName(bundle);
  const SigningKey key = SigningKey::fromPEMFile(keyFile);
  requireBuildsManifestKey(key, keyFile);
  const InstallerCore::Bytes sealKey = codesignKey();
  checkSeal(bundle, sealKey);
  requireReadableByEveryone(bundle);

  const BundleClaims claims = readClaims(bundle);
  if (claims.identifier != InstallerCore::bundleIdentifier) {
    throw Refusal("the CFBundleIdentifier of " + quote(bundle.string()) + " is " +
                  (claims.identifier ? quote(*claims.identifier) : "absent") + ", not " +
                  quote(InstallerCore::bundleIdentifier));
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
  const auto newer = newerPublished(output, live, identity);
  if (newer && !options.allowRollback) {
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
  std::vector<Delta> deltas;
  std::vector<std::string> leftOut;
  for (const auto& from : options.deltaFrom) {
    Delta delta = makeDelta(from, options, identity, fields, key, sealKey, downloads);
    for (const auto& other : deltas) {
      if (other.base.build == delta.base.build) {
        throw Refusal("two --delta-from are build " + std::to_string(delta.base.build) + ": give each base once");
      }
    }
    // Nobody downloads a patch that is no smaller than the image.
    if (delta.facts.size >= fields.facts.size) {
      leftOut.push_back("Kavex " + delta.base.version + " (" + std::to_string(delta.base.build) + "): its patch of " +
                        std::to_string(delta.facts.size) + " bytes is no smaller than the image");
      continue;
    }
    deltas.push_back(std::move(delta));
  }

  // The same bytes again, as a reproducible build of the same bundle gives, are no
  // change. A withdrawal goes back to what was published, not to a new version.
  std::vector<std::unique_ptr<Platform::RemoveOnFailure>> placed;
  placed.push_back(placeOnce(built, published, fields.facts, "image",
                             newer ? "to withdraw to it, publish the very bundle that made it, untouched (sealing it "
                                     "again changes the image), or one built with the same SOURCE_DATE_EPOCH"
                                   : "give this build a new version (CFBundleShortVersionString)"));
  for (auto& delta : deltas) {
    placed.push_back(placeOnce(*delta.built, delta.patchFile, delta.facts, "patch",
                               "remove it when no delta manifest names it, or give this build a new version"));
  }
  Platform::syncFolder(downloads);
  // Each delta names the release that the manifest is about to serve; an installer
  // that meets one before that manifest finds it names another release and takes
  // the whole image.
  std::vector<std::unique_ptr<RestoreOnFailure>> written;
  for (const auto& delta : deltas) {
    written.push_back(std::make_unique<RestoreOnFailure>(delta.manifestFile));
    Platform::replaceFile(delta.manifestFile, delta.manifest, 0644);
  }
  replaceManifest(manifestFile, envelope, live, previousFile);
  for (auto& guard : placed) {
    if (guard) guard->release();
  }
  for (auto& guard : written) guard->release();
  folders.release();
  printSummary(out, "published", fields, published, manifestFile, live, previousFile);
  for (const auto& delta : deltas) {
    out << "  delta:    from Kavex " << delta.base.version << " (" << delta.base.build
        << "): " << delta.patchFile.string() << ", " << delta.facts.size << " bytes ("
        << static_cast<double>(delta.facts.size * 1000 / fields.facts.size) / 10.0 << "% of the image), SHA-256 "
        << delta.facts.sha256 << "\n"
        << "            files: " << delta.made.same << " the same, " << delta.made.patched << " patched, "
        << delta.made.added << " new; manifest " << delta.manifestFile.string() << "\n";
  }
  for (const auto& line : leftOut) out << "  no delta: from " << line << "\n";
}

void refresh(const RefreshOptions& options, std::ostream& out) {
  const std::filesystem::path& keyFile = options.keyFile;
  const std::filesystem::path& output = options.output;
  ManifestFields fields;
  fields.validity = options.validity;
  const SigningKey key = SigningKey::fromPEMFile(keyFile);
  requireBuildsManifestKey(key, keyFile);

  const std::filesystem::path manifestFile = output / manifestPath();
  const Platform::FileLock siteLock = lockSite(output);
  const std::optional<LiveManifest> live = liveManifest(manifestFile);
  if (!live) {
    throw Refusal(quote(manifestFile.string()) + " does not exist: there is no release to refresh; publish one first");
  }
  const Release& release = live->signedRelease.release;
  const std::filesystem::path previousFile = previousManifestPath(output);
  if (const auto newer = newerPublished(output, live, InstallerCore::releaseIdentity(release));
      newer && !options.allowRollback) {
    throw Refusal("the site serves Kavex " + describeRelease(release) + ", older than " + *newer +
                  ": a refresh would keep an older release going; give --allow-rollback when the newer one was "
                  "withdrawn");
  }
  const std::string imageName = std::filesystem::path(InstallerCore::splitURL(release.url).value().path).filename();
  const std::filesystem::path image = output / "downloads" / imageName;
  const ImageFacts found = measureImage(image, release.size);
  if (found.size != release.size || found.sha256 != release.sha256) {
    throw Refusal(quote(image.string()) + " is not the image that the live manifest signs (" +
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
  const auto deltas = deltasSignedAgain(output, release, fields, key);
  for (const auto& [file, text] : deltas) Platform::replaceFile(file, text, 0644);
  replaceManifest(manifestFile, envelope, live, previousFile);
  printSummary(out, "refreshed", fields, image, manifestFile, live, previousFile);
  for (const auto& delta : deltas) out << "  delta:    " << delta.first.string() << " signed again\n";
}

bool makeKeyPair(const std::filesystem::path& privateFile, const std::filesystem::path& publicFile, std::ostream& out) {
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
  // the public half must also reach its reader.
  out << publicText;
  if (!out.flush()) return false;
  madePrivate.release();
  madePublic.release();
  return true;
}

}  // namespace Kavex::Tools
