#include "tools/seal/bundle_seal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/descriptors.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/items.h"
#include "platform/system_error.h"
#include "text/quote.h"
#include "text/relative_path.h"
#include "text/utf8.h"
#include "tools/envelope_problem.h"
#include "tools/seal/bundle_walk.h"
#include "trust/bytes.h"
#include "trust/envelope.h"
#include "trust/patterns.h"
#include "trust/strict_json.h"

namespace Kavex::Tools {

using Text::quote;

namespace {

namespace fs = std::filesystem;
using Platform::FileDescriptor;
using Platform::throwSystemError;

constexpr std::string_view kKeyRefusal = "the code-signing key is not a 44-byte Ed25519 SubjectPublicKeyInfo";
constexpr std::uint32_t kModeBits = 07777;

using Kind = ItemKind;

[[noreturn]] void refuse(std::string reason) { throw SealFailure(std::move(reason)); }

[[noreturn]] void refuseUnparsed(std::string_view what, const InstallerCore::JSONError& error) {
  refuse("the seal's " + std::string(what) + ": " + error.what());
}

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::directory:
      return "directory";
    case Kind::file:
      return "file";
    case Kind::symlink:
      return "symlink";
  }
  return "";
}

std::string_view describe(Kind kind) {
  switch (kind) {
    case Kind::directory:
      return "a folder";
    case Kind::file:
      return "a regular file";
    case Kind::symlink:
      return "a symbolic link";
  }
  return "";
}

std::string octal(std::uint32_t mode) {
  std::string text(4, '0');
  for (std::size_t i = 4; i-- > 0; mode >>= 3) text[i] = static_cast<char>('0' + (mode & 7));
  return text;
}

// Opens the folder `name` in `parent` without following a link; `display` names it.
FileDescriptor openFolderAt(int parent, const std::string& name, const std::string& display, const fs::path& full) {
  std::error_code error;
  const auto before = Platform::itemStatusAt(parent, name, error);
  if (!before) {
    if (error == std::errc::no_such_file_or_directory) refuse(quote(display) + " is missing");
    throwSystemError("cannot examine", full, error);
  }
  if (!S_ISDIR(before->st_mode)) refuse(quote(display) + " is not a folder");
  FileDescriptor fd = Platform::openFolderAt(parent, name, error);
  if (fd.get() < 0) throwSystemError("cannot open", full, error);
  if (!Platform::sameItem(*before, Platform::statusOf(fd.get(), full))) {
    refuse(quote(display) + " changed while it was being checked");
  }
  return fd;
}

// The names in an open folder, "." and ".." left out, sorted by their bytes.
std::vector<std::string> folderNames(int folder, const fs::path& full) {
  std::vector<std::string> names;
  for (auto& entry : Platform::listFolder(folder, full)) names.push_back(std::move(entry.name));
  std::sort(names.begin(), names.end());
  return names;
}

bool insideSealFolder(std::string_view path) {
  return path == sealFolder ||
         (path.size() > sealFolder.size() && path.starts_with(sealFolder) && path[sealFolder.size()] == '/');
}

// The bundle folder, opened without following a link, and its canonical path.
struct OpenBundle {
  FileDescriptor folder;
  fs::path canonical;
};

OpenBundle openBundle(const fs::path& bundle) {
  std::error_code error;
  const auto before = Platform::itemStatus(bundle, error);
  if (!before) {
    if (error == std::errc::no_such_file_or_directory) refuse("the bundle does not exist");
    throwSystemError("cannot examine", bundle, error);
  }
  if (S_ISLNK(before->st_mode)) refuse("the bundle is a symbolic link, not a folder");
  if (!S_ISDIR(before->st_mode)) refuse("the bundle is not a folder");
  OpenBundle opened{Platform::openFolderAt(Platform::currentFolder, bundle, error), {}};
  if (opened.folder.get() < 0) throwSystemError("cannot open", bundle, error);
  auto real = Platform::realPath(bundle, error);
  if (!real) throwSystemError("cannot resolve", bundle, error);
  const auto resolved = Platform::followedStatus(*real);
  if (!resolved || !Platform::sameItem(*resolved, Platform::statusOf(opened.folder.get(), bundle))) {
    refuse("the bundle changed while it was being checked");
  }
  opened.canonical = std::move(*real);
  return opened;
}

// The seal covers neither its own folder nor its file, yet both are copied into the
// installed application with their modes: neither may let another user write, and
// neither carries a set-ID or sticky bit.
void refuseOpenMode(std::string_view path, mode_t mode) {
  if ((mode & (S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH)) != 0) {
    refuse(quote(path) + " has mode " + octal(mode & kModeBits) +
           "; the seal's own folder and file may be writable by their owner only, with no set-ID or sticky bit");
  }
}

// The bundle folder's own mode is not in the seal, since installing it changes it
// (to 0700); but a bundle folder that others may write lets them add and rename what
// it holds once it has been checked.
void refuseOpenBundleFolder(int folder, const fs::path& bundle) {
  const struct stat status = Platform::statusOf(folder, bundle);
  if ((status.st_mode & (S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH)) != 0) {
    refuse("the bundle folder has mode " + octal(status.st_mode & kModeBits) +
           "; it may be writable by its owner only, with no set-ID or sticky bit");
  }
}

// Opens Contents/_CodeSignature and refuses it unless it holds CodeResources alone.
// When `mayBeMissing`, the folder may also be empty or absent (then -1).
FileDescriptor openSealFolder(const fs::path& bundle, int bundleFolder, bool mayBeMissing) {
  const FileDescriptor contents = openFolderAt(bundleFolder, "Contents", "Contents", bundle / "Contents");
  const fs::path full = bundle / sealFolder;
  std::error_code error;
  if (mayBeMissing && !Platform::itemStatusAt(contents.get(), "_CodeSignature", error) &&
      error == std::errc::no_such_file_or_directory) {
    return FileDescriptor();
  }
  FileDescriptor folder = openFolderAt(contents.get(), "_CodeSignature", std::string(sealFolder), full);
  refuseOpenMode(sealFolder, Platform::statusOf(folder.get(), full).st_mode);
  const auto names = folderNames(folder.get(), full);
  for (const auto& name : names) {
    if (name != "CodeResources") {
      refuse(quote(sealFolder) + " holds " + quote(name) + "; only CodeResources belongs there");
    }
  }
  if (names.empty() && !mayBeMissing) refuse(quote(sealFile) + " is missing");
  return folder;
}

std::string readSeal(const fs::path& bundle, int sealFolderFd) {
  const fs::path full = bundle / sealFile;
  std::error_code error;
  const auto seen = Platform::itemStatusAt(sealFolderFd, "CodeResources", error);
  if (!seen) throwSystemError("cannot examine", full, error);
  if (!S_ISREG(seen->st_mode)) refuse(quote(sealFile) + " is not a regular file");
  refuseOpenMode(sealFile, seen->st_mode);
  if (static_cast<std::uintmax_t>(seen->st_size) > maximumSealSize) {
    refuse(quote(sealFile) + " is larger than " + std::to_string(maximumSealSize) + " bytes");
  }
  const FileDescriptor fd = Platform::openForReadingAt(sealFolderFd, "CodeResources", full);
  const struct stat opened = Platform::statusOf(fd.get(), full);
  if (!Platform::sameItem(*seen, opened) || !S_ISREG(opened.st_mode)) {
    refuse(quote(sealFile) + " changed while it was being checked");
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(seen->st_size));
  std::vector<char> buffer(1 << 16);
  Platform::readEach(fd.get(), buffer, full, [&](const char* data, std::size_t size) {
    text.append(data, size);
    if (text.size() > maximumSealSize) refuse(quote(sealFile) + " changed while it was being checked");
  });
  return text;
}

using Listed = SealedItem;

// Proves the signature over the payload text and gives the decoded payload.
InstallerCore::Bytes openSealEnvelope(std::string_view text, std::span<const std::uint8_t> publicKeySPKI) {
  InstallerCore::OpenedEnvelope opened;
  try {
    opened = InstallerCore::openEnvelope(text, publicKeySPKI);
  } catch (const InstallerCore::JSONError& error) {
    refuseUnparsed("envelope", error);
  }
  if (opened.problem != InstallerCore::EnvelopeProblem::none) refuse(envelopeProblemText(opened.problem, "the seal's", "the code-signing key"));
  return std::move(opened.payload);
}

std::string_view asText(const InstallerCore::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Checks the entry `entry`, the `index`th, of the seal's payload; `previous` is the
// path of the entry before it, if any.
Listed readEntry(const nlohmann::json& entry, std::size_t index, const std::string* previous) {
  const std::string where = "the seal's entries[" + std::to_string(index) + "]";
  if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string() || !entry.contains("type") ||
      !entry["type"].is_string()) {
    refuse(where + " is not an object with the text members \"path\" and \"type\"");
  }
  const auto& path = entry["path"].get_ref<const std::string&>();
  const auto& type = entry["type"].get_ref<const std::string&>();
  if (!Text::isCleanRelativePath(path)) refuse(where + " has the path " + quote(path) + ", which is not a clean relative path");
  if (insideSealFolder(path)) refuse(where + " lists " + quote(path) + ", part of the seal itself");
  Listed item{path, Kind::file, 0, {}, {}};
  if (type == kindName(Kind::directory) && InstallerCore::hasExactlyMembers(entry, {"path", "type", "mode"})) {
    item.kind = Kind::directory;
  } else if (type == kindName(Kind::file) &&
             InstallerCore::hasExactlyMembers(entry, {"path", "type", "mode", "sha256"})) {
    item.kind = Kind::file;
    const auto* digest = entry["sha256"].get_ptr<const std::string*>();
    if (digest == nullptr || !InstallerCore::matches(*digest, InstallerCore::Pattern::sha256)) {
      refuse(where + " (" + quote(path) + ") has a sha256 that is not 64 lower-case hexadecimal digits");
    }
    item.sha256 = *digest;
  } else if (type == kindName(Kind::symlink) && InstallerCore::hasExactlyMembers(entry, {"path", "type", "target"})) {
    item.kind = Kind::symlink;
    const auto* target = entry["target"].get_ptr<const std::string*>();
    if (target == nullptr) refuse(where + " (" + quote(path) + ") has a target that is not text");
    item.target = *target;
  } else {
    refuse(where + " (" + quote(path) +
           ") is not a directory {path, type, mode}, a file {path, type, mode, sha256}"
           " or a symlink {path, type, target}");
  }
  if (item.kind != Kind::symlink) {
    const auto mode = InstallerCore::integer(&entry["mode"], kModeBits);
    if (!mode) refuse(where + " (" + quote(path) + ") has a mode that is not an integer from 0 to 4095");
    item.mode = static_cast<std::uint32_t>(*mode);
  }
  if (previous != nullptr && !(*previous < path)) {
    if (*previous == path) refuse("the seal lists " + quote(path) + " twice");
    refuse(where + " (" + quote(path) + ") is out of order: entries are sorted by the bytes of their path");
  }
  return item;
}

// Reads the seal's payload one entry at a time, never holding more than one: each
// entry checked is handed to `take`. Every problem of the payload is found before any
// that `take` raises, whatever the order: the first failure of `take` is kept and
// thrown only once the whole payload has been read and holds. Gives the number of
// entries.
std::size_t readEntries(std::string_view payloadText, const std::function<void(const Listed&)>& take) {
  using Event = nlohmann::json::parse_event_t;
  std::string topMember;
  bool inEntries = false;
  std::size_t index = 0;
  std::optional<std::string> previous;
  std::exception_ptr entryProblem;
  std::exception_ptr takeProblem;
  const auto element = [&](const nlohmann::json& entry) {
    if (entryProblem) return;
    try {
      Listed listed = readEntry(entry, index, previous ? &*previous : nullptr);
      previous = listed.path;
      if (!takeProblem) {
        try {
          take(listed);
        } catch (...) {
          takeProblem = std::current_exception();
        }
      }
    } catch (const SealFailure&) {
      entryProblem = std::current_exception();
    }
    ++index;
  };
  InstallerCore::ParsedJSON payload;
  try {
    payload = InstallerCore::parseJSON(payloadText, [&](int depth, Event event, nlohmann::json& value) {
      if (depth == 1 && event == Event::key) topMember = value.get<std::string>();
      if (depth == 1 && event == Event::array_start) inEntries = topMember == "entries";
      if (depth == 1 && event == Event::array_end) inEntries = false;
      if (inEntries && depth == 2 &&
          (event == Event::object_end || event == Event::array_end || event == Event::value)) {
        element(value);
        return false;
      }
      return true;
    });
  } catch (const InstallerCore::JSONError& error) {
    refuseUnparsed("payload", error);
  }
  if (payload.duplicateMember) refuse("the seal's payload names a member twice");
  if (!InstallerCore::hasExactlyMembers(payload.value, {"kind", "entries"})) {
    refuse("the seal's payload is not an object of exactly the members \"kind\" and \"entries\"");
  }
  const auto* kind = payload.value["kind"].get_ptr<const std::string*>();
  if (kind == nullptr || *kind != sealKind) refuse("the seal's kind is not " + quote(sealKind));
  if (!payload.value["entries"].is_array()) refuse("the seal's entries are not an array");
  if (entryProblem) std::rethrow_exception(entryProblem);
  if (takeProblem) std::rethrow_exception(takeProblem);
  return index;
}

void requireSealKey(std::span<const std::uint8_t> publicKeySPKI) {
  if (!InstallerCore::isEd25519SPKI(publicKeySPKI)) refuse(std::string(kKeyRefusal));
}

}  // namespace

std::size_t readSealText(const std::string& text, std::span<const std::uint8_t> publicKeySPKI) {
  requireSealKey(publicKeySPKI);
  return readEntries(asText(openSealEnvelope(text, publicKeySPKI)), [](const Listed&) {});
}

namespace {

// Compares the walk of a bundle with the entries of its seal, both in the byte order
// of their paths, as the entries come: only the items of the folders on the way down
// and the digests on their way are held. The first problem in the order of the walk
// wins, and an entry with nothing under its path only once nothing else is wrong.
class SealComparison {
 public:
  // Nothing of the bundle is read before the first entry comes, so that the problems
  // of the payload come first.
  SealComparison(const fs::path& bundle, const OpenBundle& opened) : bundle_(bundle), opened_(opened) {}

  void take(const Listed& expected) {
    start();
    while (current_ && current_->path < expected.path)
      refuseAfterDigests(quote(current_->path) + " is not in the seal");
    if (!current_ || expected.path < current_->path) {
      if (!firstMissing_) firstMissing_ = expected.path;
      return;
    }
    const BundleItem& item = *current_;
    if (expected.kind != item.kind) {
      refuseAfterDigests(quote(item.path) + " is " + std::string(describe(item.kind)) + ", the seal lists " +
                         std::string(describe(expected.kind)));
    }
    if (item.kind == Kind::symlink && item.target != expected.target) {
      refuseAfterDigests(quote(item.path) + " points to " + quote(item.target) + ", the seal lists " +
                         quote(expected.target));
    }
    if (item.kind != Kind::symlink && item.mode != expected.mode) {
      refuseAfterDigests(quote(item.path) + " has mode " + octal(item.mode) + ", the seal lists " +
                         octal(expected.mode));
    }
    if (item.kind == Kind::file) {
      digests_.add(settlingFirst([&] { return walk_->openFile(item); }), bundle_ / item.path);
      expected_.push_back({expected.sha256, item.path});
      if (digests_.full()) settleOldest();
    }
    current_ = settlingFirst([&] { return walk_->next(); });
  }

  void finish() {
    start();
    if (current_) refuseAfterDigests(quote(current_->path) + " is not in the seal");
    while (!expected_.empty()) settleOldest();
    if (firstMissing_) refuse(quote(*firstMissing_) + " is missing");
  }

 private:
  void start() {
    if (walk_) return;
    walk_.emplace(bundle_, opened_.folder.get(), opened_.canonical);
    current_ = walk_->next();
  }

  void settleOldest() {
    const auto [digest, path] = std::move(expected_.front());
    expected_.pop_front();
    if (digests_.takeOldest() != digest) refuse(quote(path) + " does not match its SHA-256 in the seal");
  }

  // A problem found now comes after those of the files before it, whose digests may
  // still be on their way.
  [[noreturn]] void refuseAfterDigests(std::string reason) {
    while (!expected_.empty()) settleOldest();
    refuse(std::move(reason));
  }

  template <typename Step>
  auto settlingFirst(Step step) -> decltype(step()) {
    try {
      return step();
    } catch (...) {
      const auto problem = std::current_exception();
      while (!expected_.empty()) settleOldest();
      std::rethrow_exception(problem);
    }
  }

  fs::path bundle_;
  const OpenBundle& opened_;
  std::optional<BundleWalk> walk_;
  std::optional<BundleItem> current_;
  DigestQueue digests_;
  std::deque<std::pair<std::string, std::string>> expected_;  // digest and path of each file on its way
  std::optional<std::string> firstMissing_;
};

}  // namespace

namespace {

// Verifies the seal, handing each entry that holds to `items` when given.
void verifySeal(const fs::path& bundle, std::span<const std::uint8_t> publicKeySPKI, std::vector<SealedItem>* items) {
  requireSealKey(publicKeySPKI);
  const OpenBundle opened = openBundle(bundle);
  refuseOpenBundleFolder(opened.folder.get(), bundle);
  const FileDescriptor sealFolderFd = openSealFolder(bundle, opened.folder.get(), false);
  const InstallerCore::Bytes payload = openSealEnvelope(readSeal(bundle, sealFolderFd.get()), publicKeySPKI);
  SealComparison comparison(bundle, opened);
  readEntries(asText(payload), [&](const Listed& expected) {
    comparison.take(expected);
    if (items != nullptr) items->push_back(expected);
  });
  comparison.finish();
}

}  // namespace

void verifyBundleSeal(const fs::path& bundle, std::span<const std::uint8_t> publicKeySPKI) {
  verifySeal(bundle, publicKeySPKI, nullptr);
}

std::vector<SealedItem> sealedItems(const fs::path& bundle, std::span<const std::uint8_t> publicKeySPKI) {
  std::vector<SealedItem> items;
  verifySeal(bundle, publicKeySPKI, &items);
  return items;
}

void requireReadableByEveryone(const fs::path& bundle) {
  const auto refuseMode = [](const std::string& item, fs::perms mode, const char* wanted, const char* remedy) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode) & 07777u);
    refuse(quote(item) + " has mode " + octal + ": users could not " + wanted +
           " it from the image, whose items belong to root; " + remedy);
  };
  const auto check = [&](const fs::path& item, const std::string& shown) {
    const fs::file_status status = fs::symlink_status(item);
    const fs::perms mode = status.permissions();
    if (fs::is_directory(status)) {
      if ((mode & fs::perms::others_read) == fs::perms::none || (mode & fs::perms::others_exec) == fs::perms::none) {
        refuseMode(shown, mode, "open", "let others read and enter it (chmod o+rx)");
      }
    } else if (fs::is_regular_file(status) && (mode & fs::perms::others_read) == fs::perms::none) {
      refuseMode(shown, mode, "read", "let others read it (chmod o+r)");
    }
  };
  check(bundle, ".");
  for (fs::recursive_directory_iterator walk(bundle), end; walk != end; ++walk) {
    // An item that others cannot enter has its refusal before its contents are read.
    check(walk->path(), walk->path().lexically_relative(bundle).string());
  }
}

void sealBundle(const fs::path& bundle, const SigningKey& key) {
  const OpenBundle opened = openBundle(bundle);
  refuseOpenBundleFolder(opened.folder.get(), bundle);
  requireReadableByEveryone(bundle);
  // Inspected before the walk, created only after it: a refusal leaves nothing behind.
  const bool sealFolderExists = openSealFolder(bundle, opened.folder.get(), true).get() >= 0;

  // The payload is written as the walk goes, in its order, which is the seal's; an
  // entry waits only for the digests of the files up to it.
  std::string payload = nlohmann::ordered_json(sealKind).dump();
  payload = "{\"kind\":" + payload + ",\"entries\":[";
  bool first = true;
  std::deque<std::pair<nlohmann::ordered_json, bool>> waiting;  // an entry, and whether it waits for a digest
  DigestQueue digests;
  const auto writeReady = [&] {
    while (!waiting.empty() && !waiting.front().second) {
      if (!first) payload += ',';
      first = false;
      payload += waiting.front().first.dump();
      waiting.pop_front();
    }
  };
  const auto takeDigest = [&] {
    const auto waiter = std::find_if(waiting.begin(), waiting.end(), [](const auto& entry) { return entry.second; });
    waiter->first["sha256"] = digests.takeOldest();
    waiter->second = false;
    writeReady();
  };
  BundleWalk walk(bundle, opened.folder.get(), opened.canonical);
  while (const auto item = walk.next()) {
    nlohmann::ordered_json entry{{"path", item->path}, {"type", kindName(item->kind)}};
    if (item->kind == Kind::symlink) {
      entry["target"] = item->target;
    } else {
      entry["mode"] = item->mode;
    }
    const bool isFile = item->kind == Kind::file;
    if (isFile) digests.add(walk.openFile(*item), bundle / item->path);
    waiting.emplace_back(std::move(entry), isFile);
    if (digests.full()) takeDigest();
    writeReady();
  }
  while (digests.waiting() > 0) takeDigest();
  writeReady();
  payload += "]}";

  const std::string envelope =
      InstallerCore::signEnvelope(std::move(payload), [&key](std::string_view message) { return key.sign(message); });
  if (!sealFolderExists) Platform::makeFolder(bundle / sealFolder, 0755);
  Platform::replaceFile(bundle / sealFile, envelope, 0644);
}

}  // namespace Kavex::Tools
