/*
 * Reads and writes the patch layout that patch_format.h describes. readPatch walks the bytes with
 * a Reader that refuses any length running past the end. It checks the header, then each entry in
 * turn, and keeps the folder paths already seen so that each entry's parent must be an earlier
 * folder entry. It also keeps running totals of new bytes and of path text, checked against their
 * caps. Entries' data spans point into the given bytes, so those bytes must outlive the Patch.
 * writePatch emits the same fields in the same order with put, putText and putData, and newBytes
 * sums the entries' sizes.
 */
#include "install/patch_format.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/quote.h"
#include "text/relative_path.h"

namespace Kavex::InstallerCore {
namespace {

// Reads the patch from its start, refusing any length that runs past its end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // at_ never exceeds the size, so the subtraction cannot wrap. The comparison is made in 64 bits,
  // so a huge count is refused before it is narrowed.
  std::span<const std::uint8_t> take(std::uint64_t count, std::string_view what) {
    if (count > bytes_.size() - at_) throw PatchError("the patch ends inside " + std::string(what));
    const auto taken = bytes_.subspan(at_, static_cast<std::size_t>(count));
    at_ += static_cast<std::size_t>(count);
    return taken;
  }
  std::uint64_t number(std::size_t width, std::string_view what) {
    const auto bytes = take(width, what);
    std::uint64_t value = 0;
    // Little-endian: i runs from the last byte down to the first. Example: bytes 01 02 give
    // 0x0201.
    for (std::size_t i = width; i-- > 0;) value = (value << 8) | bytes[i];
    return value;
  }
  std::string text(std::string_view what) {
    // A 2-byte length, so a text holds at most 65535 bytes. Callers apply tighter limits.
    const auto length = number(2, what);
    const auto bytes = take(length, what);
    return std::string(bytes.begin(), bytes.end());
  }
  bool atEnd() const { return at_ == bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// The length test comes before the component checks.
bool isCleanPath(std::string_view path) { return path.size() <= maximumPatchPath && Text::isCleanRelativePath(path); }

// How many folders lie above the item at `path`.
std::size_t depthOf(std::string_view path) {
  // Example: "a/b/c" gives 2.
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

std::string_view folderOf(std::string_view path) {
  // Example: "a/b/c" gives "a/b". A top-level item gives an empty view.
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

void put(std::string& out, std::uint64_t value, std::size_t width) {
  // Lowest byte first, matching Reader::number.
  for (std::size_t i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void putText(std::string& out, std::string_view text) {
  // A 2-byte length and then the bytes, as Reader::text reads them.
  put(out, text.size(), 2);
  out += text;
}

void putData(std::string& out, std::span<const std::uint8_t> data) {
  // An 8-byte length and then the bytes, as readPatch reads an entry's data.
  put(out, data.size(), 8);
  out.append(reinterpret_cast<const char*>(data.data()), data.size());
}

}  // namespace

Patch readPatch(std::span<const std::uint8_t> patch) {
  Reader reader(patch);
  const auto magic = reader.take(patchMagic.size(), "its header");
  if (std::string_view(reinterpret_cast<const char*>(magic.data()), magic.size()) != patchMagic)
    throw PatchError("the patch does not start with " + std::string(patchMagic));
  if (const auto version = reader.number(4, "its header"); version != patchFormatVersion)
    throw PatchError("the patch has format version " + std::to_string(version) + ", not " +
                     std::to_string(patchFormatVersion));
  const auto bundleMode = reader.number(2, "its header");
  // Group and others may never write the bundle folder (the seal's check refuses it),
  // and everyone must read and enter it, as the publisher's image requires.
  if (bundleMode > 0777 || (bundleMode & 022) != 0 || (bundleMode & 0555) != 0555)
    throw PatchError("the patch gives the bundle folder the mode " + std::to_string(bundleMode));
  const auto bundleModified = reader.number(4, "its header");
  const auto count = reader.number(4, "its header");
  // Entries are pushed as they are read, so a large count alone allocates nothing.
  if (count > maximumPatchEntries)
    throw PatchError("the patch has " + std::to_string(count) + " entries, more than " +
                     std::to_string(maximumPatchEntries));

  std::vector<PatchEntry> entries;
  // std::less<> lets folderOf's string_view be looked up without building a string.
  std::set<std::string, std::less<>> folders;
  std::uint64_t total = 0;
  std::size_t text = 0;
  for (std::uint64_t index = 0; index < count; ++index) {
    const std::string what = "entry " + std::to_string(index + 1);
    PatchEntry entry;
    const auto kind = reader.number(1, what);
    // Kinds 1 to 5 are exactly the PatchEntryKind values.
    if (kind < 1 || kind > 5) throw PatchError(what + " has the unknown kind " + std::to_string(kind));
    entry.kind = static_cast<PatchEntryKind>(kind);
    entry.mode = static_cast<std::uint16_t>(reader.number(2, what));
    entry.modified = static_cast<std::uint32_t>(reader.number(4, what));
    entry.path = reader.text(what);
    const std::string named = what + " (" + Text::quote(entry.path) + ")";
    if (!isCleanPath(entry.path)) throw PatchError(named + " has a path that is not a clean relative path");
    if (depthOf(entry.path) > maximumPatchDepth)
      throw PatchError(named + " lies below more than " + std::to_string(maximumPatchDepth) + " folders");
    // A strictly ascending order also refuses duplicate paths.
    if (!entries.empty() && entries.back().path >= entry.path)
      throw PatchError(named + " does not come after " + Text::quote(entries.back().path) + " in byte order");
    // Only paths already inserted as folders count. A file's or link's path is never inserted, so
    // nothing can lie below one. Top-level items have no folder and pass.
    if (const auto folder = folderOf(entry.path); !folder.empty() && !folders.contains(folder))
      throw PatchError(named + " lies in " + Text::quote(folder) + ", which is no folder of the patch");
    if (entry.mode > 07777 || (entry.kind == PatchEntryKind::link && entry.mode != 0))
      throw PatchError(named + " has the mode " + std::to_string(entry.mode));
    switch (entry.kind) {
      case PatchEntryKind::folder:
        folders.insert(entry.path);
        break;
      case PatchEntryKind::link:
        // A relative target may still contain ".." components. Only emptiness, a leading slash,
        // NUL and length are checked here.
        entry.target = reader.text(named);
        if (entry.target.empty() || entry.target.size() > maximumPatchPath || entry.target.front() == '/' ||
            entry.target.find('\0') != std::string::npos)
          throw PatchError(named + " is a link to " + Text::quote(entry.target));
        break;
      case PatchEntryKind::same:
      case PatchEntryKind::patched:
        entry.basePath = reader.text(named);
        // A base path needs no ordering and no folder entry, as it names an item of the base
        // bundle.
        if (!isCleanPath(entry.basePath) || depthOf(entry.basePath) > maximumPatchDepth)
          throw PatchError(named + " names the base file " + Text::quote(entry.basePath) +
                           ", which is not a clean relative path");
        if (entry.kind == PatchEntryKind::same) break;
        if (const auto method = reader.number(1, named); method == 1 || method == 2) {
          entry.method = static_cast<PatchMethod>(method);
        } else {
          throw PatchError(named + " has the unknown method " + std::to_string(method));
        }
        // A patched entry goes on to read a size and data, just as an added one does.
        [[fallthrough]];
      case PatchEntryKind::added:
        entry.size = reader.number(8, named);
        // Subtracting from the cap rather than adding to total avoids overflow, and keeps total
        // within maximumPatchedBytes.
        if (entry.size > maximumPatchedBytes - total)
          throw PatchError(named + " makes the files hold more than " + std::to_string(maximumPatchedBytes) + " bytes");
        total += entry.size;
        // The data's length comes first. The span then points into the patch bytes rather than
        // copying them.
        entry.data = reader.take(reader.number(8, named), named);
        break;
    }
    // The fields that an entry's kind does not read stay empty and add nothing.
    text += entry.path.size() + entry.target.size() + entry.basePath.size();
    if (text > maximumPatchText)
      throw PatchError(named + " makes the paths hold more than " + std::to_string(maximumPatchText) + " bytes");
    entries.push_back(std::move(entry));
  }
  if (!reader.atEnd()) throw PatchError("the patch goes on after its last entry");
  // Both casts fit: the mode was checked against 0777, and the time was read from 4 bytes.
  return {static_cast<std::uint16_t>(bundleMode), static_cast<std::uint32_t>(bundleModified), std::move(entries)};
}

std::uint64_t newBytes(const Patch& patch) {
  std::uint64_t total = 0;
  // readPatch sets a size only for patched and added entries, so other kinds add 0.
  for (const auto& entry : patch.entries) total += entry.size;
  return total;
}

std::string writePatch(const Patch& patch) {
  std::string out(patchMagic);
  // Always writes the current format version, whatever readPatch was given.
  put(out, patchFormatVersion, 4);
  put(out, patch.bundleMode, 2);
  put(out, patch.bundleModified, 4);
  put(out, patch.entries.size(), 4);
  for (const auto& entry : patch.entries) {
    put(out, static_cast<std::uint8_t>(entry.kind), 1);
    put(out, entry.mode, 2);
    put(out, entry.modified, 4);
    putText(out, entry.path);
    switch (entry.kind) {
      case PatchEntryKind::folder:
        break;
      case PatchEntryKind::link:
        putText(out, entry.target);
        break;
      case PatchEntryKind::same:
        putText(out, entry.basePath);
        break;
      case PatchEntryKind::patched:
        putText(out, entry.basePath);
        // The method byte is written only for patched entries, as readPatch reads it.
        put(out, static_cast<std::uint8_t>(entry.method), 1);
        [[fallthrough]];
      case PatchEntryKind::added:
        put(out, entry.size, 8);
        putData(out, entry.data);
        break;
    }
  }
  return out;
}

}  // namespace Kavex::InstallerCore
