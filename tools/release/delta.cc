#include "tools/release/delta.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <zstd.h>

#include "install/patch_format.h"
#include "install/zstd_context.h"
#include "platform/files.h"
#include "platform/items.h"
#include "platform/mapping.h"
#include "text/quote.h"
#include "tools/refusal.h"
#include "tools/release/difference.h"
#include "tools/release/image.h"
#include "tools/seal/bundle_seal.h"
#include "tools/seal/bundle_walk.h"

namespace Kavex::Tools {
namespace {

using InstallerCore::PatchEntry;
using InstallerCore::PatchEntryKind;

// The level at which publishing, done once, buys the smallest download for many.
constexpr int kLevel = 19;
// zstd's largest window. A new file refers to its base mostly near the same offset,
// a base's length back: a base beyond the window is not patched from, and a base and
// new file together beyond it still are.
constexpr int kLargestWindowLog = 31;
// From here on a file is large enough for the second try below.
constexpr std::uint64_t kLargeFile = 16u << 20;

// A file of a bundle, open and mapped.
class BundleFile {
 public:
  explicit BundleFile(const std::filesystem::path& file)
      : opened_(Platform::openForReading(file, true)),
        mapped_(opened_.fd.get(), static_cast<std::size_t>(opened_.status.st_size), file) {}
  std::span<const std::uint8_t> bytes() const noexcept { return mapped_.bytes(); }

 private:
  Platform::OpenedFile opened_;
  Platform::MappedFile mapped_;
};

class Encoder {
 public:
  // `data` as one frame that declares its size, against `prefix` when one is given,
  // on the caller's thread or on zstd's own `workers`; nothing when the prefix is
  // larger than a window.
  std::optional<std::string> encode(std::span<const std::uint8_t> data,
                                    std::optional<std::span<const std::uint8_t>> prefix, int workers = 0) {
    ZSTD_CCtx* encoder = encoder_.get();
    ZSTD_CCtx_reset(encoder, ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(encoder, ZSTD_c_compressionLevel, kLevel);
    ZSTD_CCtx_setParameter(encoder, ZSTD_c_nbWorkers, workers);
    if (prefix) {
      if (prefix->size() >= (std::uint64_t{1} << kLargestWindowLog)) return std::nullopt;
      const std::uint64_t reach = static_cast<std::uint64_t>(prefix->size()) + data.size();
      int windowLog = 10;
      while (windowLog < kLargestWindowLog && (std::uint64_t{1} << windowLog) < reach) ++windowLog;
      ZSTD_CCtx_setParameter(encoder, ZSTD_c_windowLog, windowLog);
      // Long matches find what moved within a large file.
      ZSTD_CCtx_setParameter(encoder, ZSTD_c_enableLongDistanceMatching, 1);
      if (!prefix->empty()) ZSTD_CCtx_refPrefix(encoder, prefix->data(), prefix->size());
    }
    std::string frame(ZSTD_compressBound(data.size()), '\0');
    const std::size_t size = ZSTD_compress2(encoder, frame.data(), frame.size(), data.data(), data.size());
    if (ZSTD_isError(size)) throw Refusal(std::string("zstd could not compress: ") + ZSTD_getErrorName(size));
    frame.resize(size);
    return frame;
  }

 private:
  InstallerCore::ZstdEncoder encoder_ = InstallerCore::newZstdEncoder();
};

std::string_view folderOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// A file's name without its digits: "libcore.so.8.17.1" and "libcore.so.8.17.2" are
// twins.
std::string stem(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  std::erase_if(name, [](char c) { return c >= '0' && c <= '9'; });
  return name;
}

// Every item of `bundle` that the seal lists, verified, with the seal's own folder
// and file, in the byte order of their paths.
std::vector<SealedItem> itemsOf(const std::filesystem::path& bundle, std::span<const std::uint8_t> key) {
  std::vector<SealedItem> items = sealedItems(bundle, key);
  const auto modeOf = [&](std::string_view path) {
    const auto status = Platform::itemStatus(bundle / path);
    return status ? static_cast<std::uint32_t>(status->st_mode & 07777) : 0u;
  };
  items.push_back({std::string(sealFolder), ItemKind::directory, modeOf(sealFolder), {}, {}});
  items.push_back({std::string(sealFile), ItemKind::file, modeOf(sealFile), {}, {}});
  std::sort(items.begin(), items.end(), [](const SealedItem& a, const SealedItem& b) { return a.path < b.path; });
  return items;
}

}  // namespace

MadePatch makePatch(const std::filesystem::path& base, const std::filesystem::path& bundle,
                    std::span<const std::uint8_t> key) {
  const std::vector<SealedItem> baseItems = itemsOf(base, key);
  const std::vector<SealedItem> newItems = itemsOf(bundle, key);
  std::map<std::string, const SealedItem*> baseFiles;
  std::map<std::string, const SealedItem*> baseByDigest;
  std::multimap<std::pair<std::string, std::string>, const SealedItem*> baseByStem;
  for (const SealedItem& item : baseItems) {
    if (item.kind != ItemKind::file) continue;
    baseFiles.emplace(item.path, &item);
    if (!item.sha256.empty()) baseByDigest.emplace(item.sha256, &item);
    baseByStem.emplace(std::pair(std::string(folderOf(item.path)), stem(item.path)), &item);
  }

  MadePatch made;
  InstallerCore::Patch patch;
  // Each item takes the time the image gives it.
  const std::optional<std::uint32_t> oneTime = oneImageTime();
  const auto timeOf = [&](const std::filesystem::path& item) -> std::uint32_t {
    if (oneTime) return *oneTime;
    const auto status = Platform::itemStatus(item);
    return status ? static_cast<std::uint32_t>(std::clamp<std::int64_t>(status->st_mtim.tv_sec, 0, 0xFFFF'FFFF)) : 0;
  };
  const auto bundleStatus = Platform::itemStatus(bundle);
  patch.bundleMode = static_cast<std::uint16_t>(bundleStatus ? bundleStatus->st_mode & 0777 : 0755);
  patch.bundleModified = timeOf(bundle);
  // The frames, kept until the patch is written: its entries point into them.
  std::vector<std::string> frames;
  frames.reserve(newItems.size());
  Encoder encoder;
  for (const SealedItem& item : newItems) {
    PatchEntry entry;
    entry.path = item.path;
    entry.mode = static_cast<std::uint16_t>(item.mode);
    entry.modified = timeOf(bundle / item.path);
    if (item.kind == ItemKind::directory) {
      entry.kind = PatchEntryKind::folder;
    } else if (item.kind == ItemKind::symlink) {
      entry.kind = PatchEntryKind::link;
      entry.target = item.target;
    } else if (const auto twin = baseByDigest.find(item.sha256); !item.sha256.empty() && twin != baseByDigest.end()) {
      entry.kind = PatchEntryKind::same;
      entry.basePath = twin->second->path;
      ++made.same;
    } else {
      const BundleFile file(bundle / item.path);
      entry.size = file.bytes().size();
      // The base file to patch from: the same path, else the nearest twin in size.
      const SealedItem* from = nullptr;
      if (const auto samePath = baseFiles.find(item.path); samePath != baseFiles.end()) {
        from = samePath->second;
      } else {
        const auto [first, last] = baseByStem.equal_range({std::string(folderOf(item.path)), stem(item.path)});
        std::uint64_t nearest = ~std::uint64_t{0};
        for (auto candidate = first; candidate != last; ++candidate) {
          const auto status = Platform::itemStatus(base / candidate->second->path);
          if (!status) continue;
          const auto size = static_cast<std::uint64_t>(status->st_size);
          const std::uint64_t distance = size > entry.size ? size - entry.size : entry.size - size;
          if (distance < nearest) {
            nearest = distance;
            from = candidate->second;
          }
        }
      }
      std::optional<std::string> against;
      auto method = InstallerCore::PatchMethod::zstdPrefix;
      if (from != nullptr) {
        const BundleFile baseFile(base / from->path);
        against = encoder.encode(file.bytes(), baseFile.bytes());
        // At this level zstd's single thread can miss every long match into a large
        // base of little structure (measured: 125 MB of a 120 MiB file of random
        // bytes with one MiB changed), where its worker finds them (1.2 MB); on code
        // the single thread does a little better.
        if (against && entry.size >= kLargeFile && against->size() > entry.size / 4) {
          auto again = encoder.encode(file.bytes(), baseFile.bytes(), 1);
          if (again && again->size() < against->size()) against = std::move(again);
        }
        // Rebuilt machine code, where addresses shifted throughout, is where the
        // second method wins.
        if (auto difference = makeDifference(baseFile.bytes(), file.bytes());
            difference && (!against || difference->size() < against->size())) {
          against = std::move(difference);
          method = InstallerCore::PatchMethod::difference;
        }
      }
      // A frame an eighth of the file's size is not beaten alone: the slow second
      // encoding is spared.
      std::optional<std::string> alone;
      if (!against || against->size() > entry.size / 8) alone = encoder.encode(file.bytes(), std::nullopt).value();
      if (against && (!alone || against->size() < alone->size())) {
        entry.kind = PatchEntryKind::patched;
        entry.basePath = from->path;
        entry.method = method;
        frames.push_back(std::move(*against));
        ++made.patched;
      } else {
        entry.kind = PatchEntryKind::added;
        frames.push_back(std::move(*alone));
        ++made.added;
      }
      entry.data = {reinterpret_cast<const std::uint8_t*>(frames.back().data()), frames.back().size()};
    }
    patch.entries.push_back(std::move(entry));
  }
  made.bytes = InstallerCore::writePatch(patch);
  // What the installer would refuse is never published.
  try {
    (void)InstallerCore::readPatch({reinterpret_cast<const std::uint8_t*>(made.bytes.data()), made.bytes.size()});
  } catch (const InstallerCore::PatchError& error) {
    throw Refusal("the patch from " + Text::quote(base.string()) + " would be refused: " + error.what());
  }
  return made;
}

}  // namespace Kavex::Tools
