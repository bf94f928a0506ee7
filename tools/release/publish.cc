#include "tools/release/publish.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <exception>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/product.h"
#include "base/records.h"
#include "install/bundle_check.h"
#include "install/identity.h"
#include "install/property_list.h"
#include "kavex/build_settings.h"
#include "platform/file_lock.h"
#include "platform/descriptors.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/items.h"
#include "platform/moves.h"
#include "platform/system_error.h"
#include "text/quote.h"
#include "tools/compiled_keys.h"
#include "tools/refusal.h"
#include "tools/release/image.h"
#include "tools/release/site_check.h"
#include "tools/seal/bundle_seal.h"
#include "tools/seal/signing_key.h"
#include "trust/bytes.h"
#include "trust/manifest.h"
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

}  // namespace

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

  // A published image never changes under its name: a cache may hold it. The same
  // bytes again, as a reproducible build of the same bundle gives, are no change.
  std::optional<Platform::RemoveOnFailure> placed;
  std::error_code error;
  if (const auto status = Platform::itemStatus(published, error)) {
    const auto same = [&] {
      const ImageFacts existing = measureImage(published, fields.facts.size);
      return existing.size == fields.facts.size && existing.sha256 == fields.facts.sha256;
    };
    if (!S_ISREG(status->st_mode) || !same()) {
      // A withdrawal goes back to what was published, not to a new version.
      const std::string remedy =
          newer ? "to withdraw to it, publish the very bundle that made it, untouched (sealing it again changes "
                  "the image), or one built with the same SOURCE_DATE_EPOCH"
                : "give this build a new version (CFBundleShortVersionString)";
      throw Refusal(quote(published.string()) +
                    " already exists with other bytes: a published image never changes under its name, since "
                    "caches and installers may hold it; " +
                    remedy);
    }
  } else if (error != std::errc::no_such_file_or_directory) {
    Platform::throwSystemError("cannot examine", published, error);
  } else {
    Platform::moveWithoutReplacing(built.path(), published);
    built.keep();
    placed.emplace(published);
  }
  Platform::syncFolder(downloads);
  replaceManifest(manifestFile, envelope, live, previousFile);
  if (placed) placed->release();
  folders.release();
  printSummary(out, "published", fields, published, manifestFile, live, previousFile);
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
  replaceManifest(manifestFile, envelope, live, previousFile);
  printSummary(out, "refreshed", fields, image, manifestFile, live, previousFile);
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
