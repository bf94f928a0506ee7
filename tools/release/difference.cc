#include "tools/release/difference.h"

#include <divsufsort.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <zstd.h>

#include "install/patch_difference.h"
#include "install/zstd_context.h"
#include "tools/refusal.h"

namespace Kavex::Tools {
namespace {

constexpr std::size_t kLargestBase = std::size_t{512} << 20;
// How many bytes the searches may compare in all, per byte of the file, before the
// difference is given up: twice the most that rebuilt code measured (1,050 for a 100 MB
// native module's minor release, 44 for a 10 MB executable's), and a bound, of minutes
// for such a module, on data that repeats itself, where every position can match far.
constexpr std::uint64_t kWorkPerByte = 2048;
constexpr int kLevel = 19;

struct Match {
  std::int64_t position = 0;
  std::int64_t length = 0;
};

std::size_t commonLength(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t most = std::min(a.size(), b.size());
  return static_cast<std::size_t>(
      std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(most), b.begin()).first - a.begin());
}

// The base's longest match for the start of `target`, by halving the sorted suffixes;
// `work` grows by the bytes compared.
Match search(const std::vector<saidx_t>& sorted, std::span<const std::uint8_t> base,
             std::span<const std::uint8_t> target, std::uint64_t& work) {
  const auto common = [&](std::size_t index) {
    const auto suffix = base.subspan(static_cast<std::size_t>(sorted[index]));
    const std::size_t length = commonLength(suffix, target);
    work += length + 1;
    return std::pair(suffix, length);
  };
  std::size_t low = 0;
  std::size_t high = sorted.size() - 1;
  while (high - low >= 2) {
    const std::size_t middle = low + (high - low) / 2;
    const auto [suffix, length] = common(middle);
    // A suffix that the target starts with sorts before it, as shorter suffixes come
    // first: taken for equal, a run of one byte would lead to its shortest suffixes
    // and compare the whole run at every position.
    const bool before = length < target.size() && (length == suffix.size() || suffix[length] < target[length]);
    (before ? low : high) = middle;
  }
  const auto first = common(low).second;
  const auto second = common(high).second;
  return first > second ? Match{sorted[low], static_cast<std::int64_t>(first)}
                        : Match{sorted[high], static_cast<std::int64_t>(second)};
}

void appendFrame(std::string& out, ZSTD_CCtx* encoder, const std::string& data) {
  ZSTD_CCtx_reset(encoder, ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(encoder, ZSTD_c_compressionLevel, kLevel);
  ZSTD_CCtx_setParameter(encoder, ZSTD_c_windowLog, InstallerCore::differenceWindowLog);
  const std::size_t start = out.size();
  out.resize(start + ZSTD_compressBound(data.size()));
  const std::size_t size = ZSTD_compress2(encoder, out.data() + start, out.size() - start, data.data(), data.size());
  if (ZSTD_isError(size)) throw Refusal(std::string("zstd could not compress: ") + ZSTD_getErrorName(size));
  out.resize(start + size);
}

void putNumber(std::string& out, std::int64_t value) {
  auto bits = static_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i, bits >>= 8) out.push_back(static_cast<char>(bits & 0xFF));
}

}  // namespace

std::optional<std::string> makeDifference(std::span<const std::uint8_t> base, std::span<const std::uint8_t> file) {
  if (base.empty() || base.size() > kLargestBase) return std::nullopt;
  std::vector<saidx_t> sorted(base.size());
  if (divsufsort(base.data(), sorted.data(), static_cast<saidx_t>(base.size())) != 0) throw std::bad_alloc();

  const auto oldSize = static_cast<std::int64_t>(base.size());
  const auto newSize = static_cast<std::int64_t>(file.size());
  const std::uint8_t* old = base.data();
  const std::uint8_t* now = file.data();
  const std::uint64_t budget = kWorkPerByte * file.size() + (std::uint64_t{1} << 24);
  std::uint64_t work = 0;

  std::vector<std::array<std::int64_t, 3>> records;
  std::string differences;
  std::string extra;
  std::int64_t scan = 0;
  std::int64_t length = 0;
  std::int64_t position = 0;
  std::int64_t lastScan = 0;
  std::int64_t lastPosition = 0;
  std::int64_t lastOffset = 0;
  while (scan < newSize) {
    // Move on until a match is found that the current alignment does not already give.
    std::int64_t oldScore = 0;
    std::int64_t scored = scan += length;
    for (; scan < newSize; ++scan) {
      const Match match = search(sorted, base, file.subspan(static_cast<std::size_t>(scan)), work);
      length = match.length;
      position = match.position;
      if (work > budget) return std::nullopt;
      for (; scored < scan + length; ++scored) {
        if (scored + lastOffset >= 0 && scored + lastOffset < oldSize && old[scored + lastOffset] == now[scored])
          ++oldScore;
      }
      if ((length == oldScore && length != 0) || length > oldScore + 8) break;
      if (scan + lastOffset >= 0 && scan + lastOffset < oldSize && old[scan + lastOffset] == now[scan]) --oldScore;
    }
    if (length == oldScore && scan != newSize) continue;

    // Extend the last match forward and this one backward while more bytes agree
    // than not, then split any overlap where the sum of agreements is largest.
    std::int64_t agreed = 0;
    std::int64_t bestForward = 0;
    std::int64_t forward = 0;
    for (std::int64_t i = 0; lastScan + i < scan && lastPosition + i < oldSize;) {
      if (old[lastPosition + i] == now[lastScan + i]) ++agreed;
      ++i;
      if (agreed * 2 - i > bestForward * 2 - forward) {
        bestForward = agreed;
        forward = i;
      }
    }
    std::int64_t backward = 0;
    if (scan < newSize) {
      agreed = 0;
      std::int64_t bestBackward = 0;
      for (std::int64_t i = 1; scan >= lastScan + i && position >= i; ++i) {
        if (old[position - i] == now[scan - i]) ++agreed;
        if (agreed * 2 - i > bestBackward * 2 - backward) {
          bestBackward = agreed;
          backward = i;
        }
      }
    }
    if (lastScan + forward > scan - backward) {
      const std::int64_t overlap = lastScan + forward - (scan - backward);
      agreed = 0;
      std::int64_t bestSplit = 0;
      std::int64_t split = 0;
      for (std::int64_t i = 0; i < overlap; ++i) {
        if (now[lastScan + forward - overlap + i] == old[lastPosition + forward - overlap + i]) ++agreed;
        if (now[scan - backward + i] == old[position - backward + i]) --agreed;
        if (agreed > bestSplit) {
          bestSplit = agreed;
          split = i + 1;
        }
      }
      forward += split - overlap;
      backward -= split;
    }
    for (std::int64_t i = 0; i < forward; ++i)
      differences.push_back(static_cast<char>(now[lastScan + i] - old[lastPosition + i]));
    const std::int64_t added = scan - backward - (lastScan + forward);
    extra.append(reinterpret_cast<const char*>(now + lastScan + forward), static_cast<std::size_t>(added));
    const std::int64_t moved = position - backward - (lastPosition + forward);
    // A record that makes nothing only moves: the move joins the last record's.
    if (forward == 0 && added == 0 && !records.empty()) {
      records.back()[2] += moved;
    } else {
      records.push_back({forward, added, moved});
    }
    lastScan = scan - backward;
    lastPosition = position - backward;
    lastOffset = position - scan;
  }

  std::string control;
  control.reserve(records.size() * InstallerCore::differenceRecordSize);
  for (const auto& record : records)
    for (const std::int64_t number : record) putNumber(control, number);
  const InstallerCore::ZstdEncoder encoder = InstallerCore::newZstdEncoder();
  std::string out;
  appendFrame(out, encoder.get(), control);
  appendFrame(out, encoder.get(), differences);
  appendFrame(out, encoder.get(), extra);
  return out;
}

}  // namespace Kavex::Tools
