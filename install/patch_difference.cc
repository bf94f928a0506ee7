/*
 * Checks and applies a patched file's difference. split cuts the difference into its three frames
 * without decoding them, and checks that each declares its size and a window within
 * differenceWindowLog, and that the sizes can make the wanted output; checkDifference runs only
 * this. applyDifference then opens one FrameReader per stream and walks the control records a
 * batch at a time: each record's sum bytes come from the differences stream plus the base, then
 * its extra bytes come from the extra stream, then the base position moves. Readers decode
 * straight into the output, so what is held is three decoders and one batch of records. Once the
 * records are done, finish makes each stream show nothing left over.
 */
#include "install/patch_difference.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <zstd.h>

#include "install/patch_format.h"
#include "install/zstd_context.h"

namespace Kavex::InstallerCore {
namespace {

// The three frames of a difference, in Stream order, and the content size each frame declares.
struct Parts {
  std::array<std::span<const std::uint8_t>, 3> frames;
  std::array<std::uint64_t, 3> sizes{};
};

enum Stream : std::size_t { control = 0, differences = 1, extra = 2 };

// An ordinary zstd frame's four magic bytes, read as one little-endian number.
constexpr std::uint32_t kFrameMagic = 0xFD2FB528;

// A zstd frame rather than a skippable one: its magic, little-endian.
bool isFrame(std::span<const std::uint8_t> frame) {
  // Six bytes: the four magic bytes, the frame header descriptor, and the byte after it, which
  // windowOf reads.
  if (frame.size() < 6) return false;
  std::uint32_t magic = 0;
  // Goes from byte 3 down to byte 0, so byte 0 ends up lowest.
  for (int i = 3; i >= 0; --i) magic = magic << 8 | frame[static_cast<std::size_t>(i)];
  return magic == kFrameMagic;
}

// The window a frame asks its decoder to hold, as its header gives it (RFC 8878,
// 3.1.1.1): its content size when it is a single segment, else its window descriptor.
std::uint64_t windowOf(std::span<const std::uint8_t> frame, std::uint64_t contentSize) {
  const std::uint8_t descriptor = frame[4];
  // Bit 5 of the descriptor marks a single-segment frame, which has no window descriptor.
  if ((descriptor & 0x20) != 0) return contentSize;
  const unsigned exponent = frame[5] >> 3;
  // Example: a window byte of 0x68 gives exponent 13, so the base is 1 << 23 (8 MiB) and mantissa
  // 0 adds nothing. A mantissa of 3 would add three eighths (11 MiB), which split refuses.
  const std::uint64_t base = std::uint64_t{1} << (10 + exponent);
  return base + base / 8 * (frame[5] & 7);
}

// Each pass measures one frame and reads its declared size from its header, then slices that frame
// off the front of the difference.
Parts split(std::span<const std::uint8_t> difference, std::uint64_t size, std::string_view named) {
  const std::string lead = std::string(named) + " holds a difference ";
  Parts parts;
  for (std::size_t i = 0; i < parts.frames.size(); ++i) {
    const std::size_t frame = ZSTD_findFrameCompressedSize(difference.data(), difference.size());
    if (ZSTD_isError(frame)) throw PatchError(lead + "that is not three zstd frames");
    const unsigned long long declared = ZSTD_getFrameContentSize(difference.data(), frame);
    // isFrame also holds back skippable frames, so that windowOf reads only an ordinary frame
    // header.
    if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR || !isFrame(difference))
      throw PatchError(lead + "with a frame that does not declare its size");
    // This is the bound that FrameReader also sets as its decoder's windowLogMax.
    if (const std::uint64_t window = windowOf(difference, declared); window > (std::uint64_t{1} << differenceWindowLog))
      throw PatchError(lead + "with a window of " + std::to_string(window) + " bytes");
    parts.frames[i] = difference.first(frame);
    parts.sizes[i] = declared;
    difference = difference.subspan(frame);
  }
  if (!difference.empty()) throw PatchError(lead + "that goes on after its third frame");
  if (parts.sizes[control] % differenceRecordSize != 0) throw PatchError(lead + "whose control is not whole records");
  // Only a first record needs to make nothing (it moves before the first run): more
  // records than bytes made, and one, would be work for nothing.
  if (parts.sizes[control] / differenceRecordSize > size + 1 || parts.sizes[differences] > size ||
      parts.sizes[extra] != size - parts.sizes[differences])
    throw PatchError(lead + "that does not make " + std::to_string(size) + " bytes");
  return parts;
}

// One frame, decoded into whatever the caller asks for next.
class FrameReader {
 public:
  FrameReader(std::span<const std::uint8_t> frame, std::string what)
      : decoder_(newZstdDecoder()), input_{frame.data(), frame.size(), 0}, what_(std::move(what)) {
    // A frame that asks for a larger window is refused while it is being decoded.
    ZSTD_DCtx_setParameter(decoder_.get(), ZSTD_d_windowLogMax, differenceWindowLog);
  }

  // input_ and the decoder keep their state between calls, so each fill picks up the stream where
  // the last one stopped.
  void fill(std::span<std::uint8_t> into) {
    ZSTD_outBuffer output{into.data(), into.size(), 0};
    while (output.pos < output.size) {
      const std::size_t before = input_.pos;
      const std::size_t outputBefore = output.pos;
      const std::size_t hint = ZSTD_decompressStream(decoder_.get(), &output, &input_);
      if (ZSTD_isError(hint)) throw PatchError(what_ + " does not decode: " + ZSTD_getErrorName(hint));
      // A hint of 0 means the frame is fully decoded and flushed.
      ended_ = hint == 0;
      // If the frame has ended, or a call moved neither buffer, more calls could never fill the
      // output. Without this test the loop would spin forever.
      if (output.pos < output.size && (ended_ || (input_.pos == before && output.pos == outputBefore)))
        throw PatchError(what_ + " ends early");
    }
  }

  // Refuses a frame with anything left undecoded, its checksum included.
  void finish() {
    // Fast path: the frame already ended with all of its input used.
    if (ended_ && input_.pos == input_.size) return;
    std::uint8_t spare = 0;
    // Any byte decoded into this one-byte buffer is more than the records took.
    ZSTD_outBuffer output{&spare, 1, 0};
    const std::size_t hint = ZSTD_decompressStream(decoder_.get(), &output, &input_);
    if (ZSTD_isError(hint)) throw PatchError(what_ + " does not decode: " + ZSTD_getErrorName(hint));
    if (hint != 0 || output.pos != 0 || input_.pos != input_.size) throw PatchError(what_ + " goes on");
  }

 private:
  ZstdDecoder decoder_;
  ZSTD_inBuffer input_;
  std::string what_;
  bool ended_ = false;
};

// Builds one little-endian 64-bit field of a control record, highest byte first.
std::uint64_t number(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

}  // namespace

void checkDifference(std::span<const std::uint8_t> difference, std::uint64_t size, std::string_view named) {
  (void)split(difference, size, named);
}

void applyDifference(std::span<const std::uint8_t> difference, std::span<const std::uint8_t> base,
                     std::span<std::uint8_t> output, std::string_view named) {
  // Passing output.size() as the size ties the declared stream sizes to the output span.
  const Parts parts = split(difference, output.size(), named);
  const std::string lead = std::string(named) + "'s ";
  FrameReader controls(parts.frames[control], lead + "control");
  FrameReader differenceBytes(parts.frames[differences], lead + "differences");
  FrameReader extraBytes(parts.frames[extra], lead + "extra bytes");
  const std::uint64_t records = parts.sizes[control] / differenceRecordSize;
  // Records are decoded some at a time, which bounds what is held for them.
  std::array<std::uint8_t, differenceRecordSize * 1024> batch{};
  std::uint64_t made = 0;
  std::uint64_t position = 0;
  for (std::uint64_t done = 0; done < records;) {
    // Example: 2500 records decode in batches of 1024, 1024 and 452.
    const auto now =
        static_cast<std::size_t>(std::min<std::uint64_t>(records - done, batch.size() / differenceRecordSize));
    controls.fill(std::span(batch).first(now * differenceRecordSize));
    for (std::size_t i = 0; i < now; ++i, ++done) {
      const std::uint8_t* record = batch.data() + i * differenceRecordSize;
      const std::uint64_t added = number(record);
      const std::uint64_t copied = number(record + 8);
      const auto moved = static_cast<std::int64_t>(number(record + 16));
      // Named only when refused: a record is a few bytes of the patch, and its path up
      // to four kilobytes.
      const auto refuse = [&](const std::string& why) {
        throw PatchError(lead + "record " + std::to_string(done + 1) + " " + why);
      };
      const std::uint64_t left = output.size() - made;
      // Written as two comparisons so that added + copied cannot overflow. Example: with 100 left,
      // added 60 and copied 50 is refused because 50 > 40.
      if (added > left || copied > left - added) refuse("makes more than the " + std::to_string(left) + " bytes left");
      if (added + copied == 0 && done > 0) refuse("makes nothing");
      // position never exceeds base.size(), so this subtraction never wraps.
      if (added > base.size() - position) refuse("reads past the base's end");
      const std::span<std::uint8_t> sum = output.subspan(made, added);
      differenceBytes.fill(sum);
      const std::uint8_t* from = base.data() + position;
      // The uint8_t cast wraps the sum modulo 256. Example: base 0xF0 plus difference 0x20 gives
      // 0x10.
      for (std::size_t k = 0; k < sum.size(); ++k) sum[k] = static_cast<std::uint8_t>(sum[k] + from[k]);
      extraBytes.fill(output.subspan(made + added, copied));
      made += added + copied;
      position += added;
      // Moved back at most to the start, forward at most to the end.
      if (moved < 0 ? static_cast<std::uint64_t>(-(moved + 1)) >= position
                    : static_cast<std::uint64_t>(moved) > base.size() - position)
        refuse("moves outside the base");
      position = moved < 0 ? position - static_cast<std::uint64_t>(-(moved + 1)) - 1
                           : position + static_cast<std::uint64_t>(moved);
    }
  }
  // The check at each record stops the records making more than the output. This one stops them
  // making less.
  if (made != output.size()) throw PatchError(lead + "records make " + std::to_string(made) + " bytes");
  // All three streams must be read to their end. Only then has zstd checked any frame checksum.
  controls.finish();
  differenceBytes.finish();
  extraBytes.finish();
}

}  // namespace Kavex::InstallerCore
