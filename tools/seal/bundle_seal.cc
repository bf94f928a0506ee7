#include "tools/seal/bundle_seal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/file_operations.h"
#include "platform/system_error.h"
#include "tools/seal/output_file.h"
#include "trust/bytes.h"
#include "trust/core.h"
#include "trust/crypto.h"
#include "trust/envelope.h"
#include "trust/patterns.h"
#include "trust/strict_json.h"
#include "trust/utf8.h"

namespace KavexTools {
namespace {

namespace fs = std::filesystem;
using Platform::FileDescriptor;
using Platform::throwSystemError;

constexpr std::string_view kKeyRefusal = "the code-signing key is not a 44-byte Ed25519 SubjectPublicKeyInfo";
constexpr std::uint32_t kModeBits = 07777;

enum class Kind { directory, file, symlink };

[[noreturn]] void refuse(std::string reason) { throw SealFailure(std::move(reason)); }

[[noreturn]] void refuseUnparsed(std::string_view what, const nlohmann::json::exception& error) {
  refuse("the seal's " + std::string(what) + " is not valid JSON: " + error.what());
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

bool isUTF8(std::string_view text) { return InstallerCore::utf16Length(text).has_value(); }

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opens the folder `name` in `parent` without following a link; `display` names it.
int openFolderAt(int parent, const char* name, const std::string& display, const fs::path& full) {
  struct stat before {};
  if (::fstatat(parent, name, &before, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) refuse(quote(display) + " is missing");
    throwSystemError("cannot examine", full);
  }
  if (!S_ISDIR(before.st_mode)) refuse(quote(display) + " is not a folder");
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throwSystemError("cannot open", full);
  struct stat after {};
  if (::fstat(fd, &after) != 0 || !sameFile(before, after)) {
    ::close(fd);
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

// Hashes the regular file `name` in `folder`, which must still be the item `seen`.
// Reads `fd` to its end, handing each chunk to `take`.
void readChunks(int fd, const fs::path& full, const std::function<void(const char*, std::size_t)>& take) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throwSystemError("cannot read", full);
    if (count == 0) return;
    take(buffer.data(), static_cast<std::size_t>(count));
  }
}

std::string hashFileAt(int folder, const std::string& name, const struct stat& seen, const std::string& display,
                       const fs::path& full) {
  const FileDescriptor fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) throwSystemError("cannot open", full);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) throwSystemError("cannot examine", full);
  if (!S_ISREG(opened.st_mode) || !sameFile(seen, opened)) {
    refuse(quote(display) + " changed while it was being checked");
  }
  InstallerCore::Sha256 digest;
  readChunks(fd.get(), full, [&](const char* data, std::size_t size) { digest.update(data, size); });
  return digest.finishHex();
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

bool isCleanPath(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  for (const auto part : components(path)) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

bool insideSealFolder(std::string_view path) {
  return path == sealFolder ||
         (path.size() > sealFolder.size() && path.starts_with(sealFolder) && path[sealFolder.size()] == '/');
}

// A link must lead to an existing item inside the bundle, read as text and on disk:
// the installed copy is checked by its text alone wherever the disk is not consulted.
void checkLink(const fs::path& canonicalBundle, const std::string& path, const std::string& target) {
  if (target.empty()) refuse(quote(path) + " is a symbolic link with an empty target");
  if (target.front() == '/') refuse(quote(path) + " points to the absolute path " + quote(target));
  auto resolved = components(path);
  resolved.pop_back();
  for (const auto part : components(target)) {
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      resolved.push_back(part);
    } else if (resolved.empty()) {
      refuse(quote(path) + " points outside the bundle (" + quote(target) + ")");
    } else {
      resolved.pop_back();
    }
  }
  const fs::path link = canonicalBundle / path;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(link.c_str(), nullptr), std::free);
  if (!real) {
    if (errno == ENOENT || errno == ENOTDIR) {
      refuse(quote(path) + " points to " + quote(target) + ", which does not exist");
    }
    if (errno == ELOOP) {
      refuse(quote(path) + " points to " + quote(target) + ", which leads into a loop of symbolic links");
    }
    throwSystemError("cannot resolve", link);
  }
  const std::string_view realText = real.get();
  const std::string& base = canonicalBundle.native();
  const bool inside = realText == base || base == "/" ||
                      (realText.size() > base.size() && realText.starts_with(base) && realText[base.size()] == '/');
  if (!inside) {
    refuse(quote(path) + " points to " + quote(target) + ", which resolves outside the bundle to " + quote(realText));
  }
}

struct Item {
  std::string path;  // relative to the bundle folder
  Kind kind;
  std::uint32_t mode;  // st_mode & 07777; 0 for a link
  std::string target;  // a link's text
  struct stat status;
};
// Called for every item in the walk; `folder` and `name` reach it without following
// a link, so that a file can be opened and hashed.
using Visitor = std::function<void(const Item&, int folder, const std::string& name)>;

struct Frame {
  explicit Frame(int fd, std::string folderPath) : descriptor(fd), path(std::move(folderPath)) {}
  FileDescriptor descriptor;
  std::string path;
  std::vector<std::string> names;
  std::size_t next = 0;
};

// Walks the bundle depth first in sorted order, never following a link, and leaves
// out the seal's own folder. Refuses what no seal may hold.
void walkBundle(const fs::path& bundle, int bundleFolder, const fs::path& canonicalBundle, const Visitor& visit) {
  std::vector<std::unique_ptr<Frame>> stack;
  const int top = ::fcntl(bundleFolder, F_DUPFD_CLOEXEC, 0);
  if (top < 0) throwSystemError("cannot open", bundle);
  stack.push_back(std::make_unique<Frame>(top, ""));
  stack.back()->names = folderNames(top, bundle);
  while (!stack.empty()) {
    Frame& frame = *stack.back();
    if (frame.next == frame.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string name = frame.names[frame.next++];
    Item item{frame.path.empty() ? name : frame.path + "/" + name, Kind::file, 0, {}, {}};
    if (item.path == sealFolder) continue;
    const fs::path full = bundle / item.path;
    if (!isUTF8(name)) refuse(quote(item.path) + " is not a UTF-8 name");
    if (::fstatat(frame.descriptor.get(), name.c_str(), &item.status, AT_SYMLINK_NOFOLLOW) != 0) {
      throwSystemError("cannot examine", full);
    }
    const mode_t type = item.status.st_mode & S_IFMT;
    if (type == S_IFDIR) {
      if (stack.size() >= maximumFolderDepth) {
        refuse(quote(item.path) + " lies more than " + std::to_string(maximumFolderDepth) + " folders deep");
      }
      item.kind = Kind::directory;
      item.mode = item.status.st_mode & kModeBits;
      visit(item, frame.descriptor.get(), name);
      const int child = openFolderAt(frame.descriptor.get(), name.c_str(), item.path, full);
      auto next = std::make_unique<Frame>(child, item.path);
      next->names = folderNames(child, full);
      stack.push_back(std::move(next));
    } else if (type == S_IFREG) {
      item.kind = Kind::file;
      item.mode = item.status.st_mode & kModeBits;
      visit(item, frame.descriptor.get(), name);
    } else if (type == S_IFLNK) {
      item.kind = Kind::symlink;
      std::vector<char> text(static_cast<std::size_t>(std::max<off_t>(item.status.st_size, 0)) + 1);
      const ssize_t length = ::readlinkat(frame.descriptor.get(), name.c_str(), text.data(), text.size());
      if (length < 0) throwSystemError("cannot read the link", full);
      if (static_cast<std::size_t>(length) >= text.size()) {
        refuse(quote(item.path) + " changed while it was being checked");
      }
      item.target.assign(text.data(), static_cast<std::size_t>(length));
      if (!isUTF8(item.target)) refuse(quote(item.path) + " points to " + quote(item.target) + ", not UTF-8 text");
      checkLink(canonicalBundle, item.path, item.target);
      visit(item, frame.descriptor.get(), name);
    } else {
      const std::string_view what = type == S_IFIFO    ? "a FIFO"
                                    : type == S_IFSOCK ? "a socket"
                                    : type == S_IFCHR  ? "a character device"
                                    : type == S_IFBLK  ? "a block device"
                                                       : "of an unknown kind";
      refuse(quote(item.path) + " is " + std::string(what) +
             "; a bundle holds only folders, regular files and symbolic links");
    }
  }
}

// The bundle folder, opened without following a link, and its canonical path.
struct OpenBundle {
  explicit OpenBundle(int fd) : folder(fd) {}
  FileDescriptor folder;
  fs::path canonical;
};

std::unique_ptr<OpenBundle> openBundle(const fs::path& bundle) {
  struct stat before {};
  if (::lstat(bundle.c_str(), &before) != 0) {
    if (errno == ENOENT) refuse("the bundle does not exist");
    throwSystemError("cannot examine", bundle);
  }
  if (S_ISLNK(before.st_mode)) refuse("the bundle is a symbolic link, not a folder");
  if (!S_ISDIR(before.st_mode)) refuse("the bundle is not a folder");
  auto opened = std::make_unique<OpenBundle>(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (opened->folder.get() < 0) throwSystemError("cannot open", bundle);
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(bundle.c_str(), nullptr), std::free);
  if (!real) throwSystemError("cannot resolve", bundle);
  struct stat after {};
  if (::fstat(opened->folder.get(), &after) != 0 || ::stat(real.get(), &before) != 0 || !sameFile(before, after)) {
    refuse("the bundle changed while it was being checked");
  }
  opened->canonical = real.get();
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
  struct stat status {};
  if (::fstat(folder, &status) != 0) throwSystemError("cannot examine", bundle);
  if ((status.st_mode & (S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH)) != 0) {
    refuse("the bundle folder has mode " + octal(status.st_mode & kModeBits) +
           "; it may be writable by its owner only, with no set-ID or sticky bit");
  }
}

// Opens Contents/_CodeSignature and refuses it unless it holds CodeResources alone.
// When `mayBeMissing`, the folder may also be empty or absent (then -1).
int openSealFolder(const fs::path& bundle, int bundleFolder, bool mayBeMissing) {
  const FileDescriptor contents(openFolderAt(bundleFolder, "Contents", "Contents", bundle / "Contents"));
  const fs::path full = bundle / sealFolder;
  struct stat status {};
  if (mayBeMissing && ::fstatat(contents.get(), "_CodeSignature", &status, AT_SYMLINK_NOFOLLOW) != 0 &&
      errno == ENOENT) {
    return -1;
  }
  FileDescriptor folder(openFolderAt(contents.get(), "_CodeSignature", std::string(sealFolder), full));
  struct stat opened {};
  if (::fstat(folder.get(), &opened) != 0) throwSystemError("cannot examine", full);
  refuseOpenMode(sealFolder, opened.st_mode);
  const auto names = folderNames(folder.get(), full);
  for (const auto& name : names) {
    if (name != "CodeResources") {
      refuse(quote(sealFolder) + " holds " + quote(name) + "; only CodeResources belongs there");
    }
  }
  if (names.empty() && !mayBeMissing) refuse(quote(sealFile) + " is missing");
  return ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
}

std::string readSeal(const fs::path& bundle, int sealFolderFd) {
  const fs::path full = bundle / sealFile;
  struct stat seen {};
  if (::fstatat(sealFolderFd, "CodeResources", &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    throwSystemError("cannot examine", full);
  }
  if (!S_ISREG(seen.st_mode)) refuse(quote(sealFile) + " is not a regular file");
  refuseOpenMode(sealFile, seen.st_mode);
  if (static_cast<std::uintmax_t>(seen.st_size) > maximumSealSize) {
    refuse(quote(sealFile) + " is larger than " + std::to_string(maximumSealSize) + " bytes");
  }
  const FileDescriptor fd(::openat(sealFolderFd, "CodeResources", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) throwSystemError("cannot open", full);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) throwSystemError("cannot examine", full);
  if (!sameFile(seen, opened) || !S_ISREG(opened.st_mode)) {
    refuse(quote(sealFile) + " changed while it was being checked");
  }
  std::string text;
  readChunks(fd.get(), full, [&](const char* data, std::size_t size) {
    text.append(data, size);
    if (text.size() > maximumSealSize) refuse(quote(sealFile) + " changed while it was being checked");
  });
  return text;
}

InstallerCore::ParsedJSON parseSealJSON(std::string_view text, std::string_view what) {
  try {
    return InstallerCore::parseJSON(text);
  } catch (const nlohmann::json::exception& error) {
    refuseUnparsed(what, error);
  }
}

struct Listed {
  Kind kind;
  std::uint32_t mode = 0;
  std::string sha256;
  std::string target;
  bool seen = false;
};

std::string_view envelopeRefusal(InstallerCore::EnvelopeProblem problem) {
  using InstallerCore::EnvelopeProblem;
  switch (problem) {
    case EnvelopeProblem::none:
      break;
    case EnvelopeProblem::key:
      return kKeyRefusal;
    case EnvelopeProblem::duplicateMember:
      return "the seal's envelope names a member twice";
    case EnvelopeProblem::members:
      return "the seal's envelope is not an object of exactly the text members \"payload\" and \"signature\"";
    case EnvelopeProblem::payloadEncoding:
      return "the seal's payload is not canonical unpadded Base64URL";
    case EnvelopeProblem::signatureEncoding:
      return "the seal's signature is not 64 bytes in canonical unpadded Base64URL";
    case EnvelopeProblem::signature:
      return "the seal's signature does not verify under the code-signing key";
  }
  return {};
}

// Proves the signature over the payload text and gives the decoded payload.
std::string openSealEnvelope(const std::string& text, std::span<const std::uint8_t> publicKeySPKI) {
  InstallerCore::OpenedEnvelope opened;
  try {
    opened = InstallerCore::openEnvelope(text, publicKeySPKI);
  } catch (const nlohmann::json::exception& error) {
    refuseUnparsed("envelope", error);
  }
  if (opened.problem != InstallerCore::EnvelopeProblem::none) refuse(std::string(envelopeRefusal(opened.problem)));
  return std::string(opened.payload.begin(), opened.payload.end());
}

std::map<std::string, Listed> readEntries(const std::string& payloadText) {
  const auto payload = parseSealJSON(payloadText, "payload");
  if (payload.duplicateMember) refuse("the seal's payload names a member twice");
  if (!InstallerCore::hasExactlyMembers(payload.value, {"kind", "entries"})) {
    refuse("the seal's payload is not an object of exactly the members \"kind\" and \"entries\"");
  }
  const auto* kind = payload.value["kind"].get_ptr<const std::string*>();
  if (kind == nullptr || *kind != sealKind) refuse("the seal's kind is not " + quote(sealKind));
  const auto& entries = payload.value["entries"];
  if (!entries.is_array()) refuse("the seal's entries are not an array");

  std::map<std::string, Listed> listed;
  const std::string* previous = nullptr;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    const std::string where = "the seal's entries[" + std::to_string(i) + "]";
    if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string() || !entry.contains("type") ||
        !entry["type"].is_string()) {
      refuse(where + " is not an object with the text members \"path\" and \"type\"");
    }
    const auto& path = entry["path"].get_ref<const std::string&>();
    const auto& type = entry["type"].get_ref<const std::string&>();
    if (!isCleanPath(path)) refuse(where + " has the path " + quote(path) + ", which is not a clean relative path");
    if (insideSealFolder(path)) refuse(where + " lists " + quote(path) + ", part of the seal itself");
    Listed item{Kind::file, 0, {}, {}, false};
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
    previous = &path;
    listed.emplace(path, std::move(item));
  }
  return listed;
}

void requireSealKey(std::span<const std::uint8_t> publicKeySPKI) {
  if (!InstallerCore::isEd25519SPKI(publicKeySPKI)) refuse(std::string(kKeyRefusal));
}

}  // namespace

std::string quote(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const auto decoded = InstallerCore::decodeUTF8(text, i);
    // Characters pass as they are, but for the ASCII controls, the quote and the backslash.
    if (decoded && !(decoded->length == 1 && (byte < 0x20 || byte == 0x7F || byte == '"' || byte == '\\'))) {
      out.append(text.substr(i, decoded->length));
      i += decoded->length;
      continue;
    }
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\x";
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    ++i;
  }
  return out + "\"";
}

std::size_t readSealText(const std::string& text, std::span<const std::uint8_t> publicKeySPKI) {
  requireSealKey(publicKeySPKI);
  return readEntries(openSealEnvelope(text, publicKeySPKI)).size();
}

void verifyBundleSeal(const fs::path& bundle, std::span<const std::uint8_t> publicKeySPKI) {
  requireSealKey(publicKeySPKI);
  const auto opened = openBundle(bundle);
  refuseOpenBundleFolder(opened->folder.get(), bundle);
  const FileDescriptor sealFolderFd(openSealFolder(bundle, opened->folder.get(), false));
  auto listed = readEntries(openSealEnvelope(readSeal(bundle, sealFolderFd.get()), publicKeySPKI));

  walkBundle(
      bundle, opened->folder.get(), opened->canonical, [&](const Item& item, int folder, const std::string& name) {
        const auto found = listed.find(item.path);
        if (found == listed.end()) refuse(quote(item.path) + " is not in the seal");
        Listed& expected = found->second;
        if (expected.kind != item.kind) {
          refuse(quote(item.path) + " is " + std::string(describe(item.kind)) + ", the seal lists " +
                 std::string(describe(expected.kind)));
        }
        if (item.kind == Kind::symlink && item.target != expected.target) {
          refuse(quote(item.path) + " points to " + quote(item.target) + ", the seal lists " + quote(expected.target));
        }
        if (item.kind != Kind::symlink && item.mode != expected.mode) {
          refuse(quote(item.path) + " has mode " + octal(item.mode) + ", the seal lists " + octal(expected.mode));
        }
        if (item.kind == Kind::file &&
            hashFileAt(folder, name, item.status, item.path, bundle / item.path) != expected.sha256) {
          refuse(quote(item.path) + " does not match its SHA-256 in the seal");
        }
        expected.seen = true;
      });
  for (const auto& [path, item] : listed) {
    if (!item.seen) refuse(quote(path) + " is missing");
  }
}

void sealBundle(const fs::path& bundle, const SigningKey& key) {
  const auto opened = openBundle(bundle);
  refuseOpenBundleFolder(opened->folder.get(), bundle);
  // Inspected before the walk, created only after it: a refusal leaves nothing behind.
  const int existing = openSealFolder(bundle, opened->folder.get(), true);
  if (existing >= 0) ::close(existing);

  std::vector<std::pair<std::string, nlohmann::ordered_json>> found;
  walkBundle(bundle, opened->folder.get(), opened->canonical,
             [&](const Item& item, int folder, const std::string& name) {
               nlohmann::ordered_json entry{{"path", item.path}, {"type", kindName(item.kind)}};
               if (item.kind == Kind::symlink) {
                 entry["target"] = item.target;
               } else {
                 entry["mode"] = item.mode;
               }
               if (item.kind == Kind::file)
                 entry["sha256"] = hashFileAt(folder, name, item.status, item.path, bundle / item.path);
               found.emplace_back(item.path, std::move(entry));
             });
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (auto& [path, entry] : found) entries.push_back(std::move(entry));

  const std::string payload = nlohmann::ordered_json{{"kind", sealKind}, {"entries", std::move(entries)}}.dump();
  const std::string envelope =
      InstallerCore::signEnvelope(payload, [&key](std::string_view message) { return key.sign(message); });
  if (existing < 0) Platform::makeFolder(bundle / sealFolder, 0755);
  replaceFile(bundle / sealFile, envelope, 0644);
}

}  // namespace KavexTools
