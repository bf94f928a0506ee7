// A patched file's second method: what the publisher makes turns the base into the
// file exactly, beats a zstd frame where addresses shifted, and a difference that
// reads, moves or writes outside what it declares is refused.
#include "install/patch_difference.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

#include "install/patch_format.h"
#include "support/rebuilt_code.h"
#include "tools/release/difference.h"

namespace Kavex {

namespace {

using testing_support::Bytes;
using testing_support::randomBytes;
using testing_support::Rebuild;
using testing_support::rebuiltCode;

std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string zstdAgainst(const Bytes& base, const Bytes& file) {
  ZSTD_CCtx* encoder = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(encoder, ZSTD_c_compressionLevel, 19);
  ZSTD_CCtx_setParameter(encoder, ZSTD_c_enableLongDistanceMatching, 1);
  ZSTD_CCtx_refPrefix(encoder, base.data(), base.size());
  std::string out(ZSTD_compressBound(file.size()), '\0');
  const std::size_t size = ZSTD_compress2(encoder, out.data(), out.size(), file.data(), file.size());
  ZSTD_freeCCtx(encoder);
  out.resize(ZSTD_isError(size) ? 0 : size);
  return out;
}

Bytes applied(const std::string& difference, const Bytes& base, std::size_t size) {
  Bytes output(size, 0xAA);
  InstallerCore::applyDifference(bytesOf(difference), base, output, "entry \"f\"");
  return output;
}

TEST(Difference, MakesTheFileFromItsBaseExactly) {
  const Rebuild code = rebuiltCode(40'000, 40);
  const Bytes noise = randomBytes(50'000, 17);
  Bytes repeated;
  for (int i = 0; i < 100'000; ++i) repeated.push_back(static_cast<std::uint8_t>("ab"[i % 2]));
  Bytes shiftedRepeat(repeated.begin() + 1, repeated.end());
  // Zeros, as a library pads its sections with: every position matches as far as the run goes.
  const Bytes zeros(2u << 20, 0);
  Bytes zerosChanged = zeros;
  zerosChanged[zeros.size() / 2] = 1;
  struct Row {
    const char* name;
    Bytes base;
    Bytes file;
  };
  const std::vector<Row> rows = {
      {"rebuilt code", code.base, code.file},
      {"the same file", code.base, code.base},
      {"an empty file", code.base, {}},
      {"a file with nothing of its base", code.base, noise},
      {"a one-byte base", {0x42}, noise},
      {"the file a prefix of its base", noise, Bytes(noise.begin(), noise.begin() + 1000)},
      {"a base that repeats itself, shifted", repeated, shiftedRepeat},
      {"a run of zeros with one byte changed", zeros, zerosChanged},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<std::string> difference = Tools::makeDifference(row.base, row.file);
    ASSERT_TRUE(difference);
    EXPECT_EQ(applied(*difference, row.base, row.file.size()), row.file);
  }
  EXPECT_FALSE(Tools::makeDifference({}, noise));
}

// Where every address past an insertion moved, a frame against the base pays for each
// one, and the difference for the move once.
TEST(Difference, BeatsAFrameWhereAddressesShifted) {
  const Rebuild code = rebuiltCode(40'000, 40);
  const std::optional<std::string> difference = Tools::makeDifference(code.base, code.file);
  ASSERT_TRUE(difference);
  const std::string frame = zstdAgainst(code.base, code.file);
  EXPECT_LT(difference->size() * 2, frame.size()) << difference->size() << " against " << frame.size();
}

// `content` as one zstd frame that declares its size.
std::string frame(const std::string& content) {
  std::string out(ZSTD_compressBound(content.size()), '\0');
  const std::size_t size = ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 1);
  out.resize(ZSTD_isError(size) ? 0 : size);
  return out;
}

// Control records: bytes made from the base, extra bytes, then the move.
std::string records(std::initializer_list<std::array<std::int64_t, 3>> list) {
  std::string out;
  for (const auto& record : list) {
    for (const std::int64_t number : record) {
      auto bits = static_cast<std::uint64_t>(number);
      for (int i = 0; i < 8; ++i, bits >>= 8) out.push_back(static_cast<char>(bits & 0xFF));
    }
  }
  return out;
}

std::string difference(const std::string& control, const std::string& differences, const std::string& extra) {
  return frame(control) + frame(differences) + frame(extra);
}

// Each row makes 10 bytes from a base of 8; the first is what a good one looks like.
TEST(Difference, RefusesWhatReadsMovesOrWritesOutsideWhatItDeclares) {
  const Bytes base = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  const std::string zeros(4, '\0');
  const std::string good = difference(records({{4, 2, 2}, {2, 2, 0}}), std::string(6, '\0'), "XYZW");
  const std::string lead = "entry \"f\" holds a difference ";
  std::string unknownSize(ZSTD_compressBound(1) + 32, '\0');
  {
    ZSTD_CCtx* encoder = ZSTD_createCCtx();
    ZSTD_outBuffer output{unknownSize.data(), unknownSize.size(), 0};
    ZSTD_inBuffer input{"X", 1, 0};
    ZSTD_compressStream2(encoder, &output, &input, ZSTD_e_continue);
    ZSTD_compressStream2(encoder, &output, &input, ZSTD_e_end);
    ZSTD_freeCCtx(encoder);
    unknownSize.resize(output.pos);
  }
  // A window one byte wider than the installer holds.
  std::string wide(1024, '\0');
  {
    const std::string content((8u << 20) + 1, '\0');
    ZSTD_CCtx* encoder = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(encoder, ZSTD_c_windowLog, 24);
    wide.resize(ZSTD_compress2(encoder, wide.data(), wide.size(), content.data(), content.size()));
    ZSTD_freeCCtx(encoder);
  }
  // Differences whose checksum does not match what they decode to.
  std::string corrupt(ZSTD_compressBound(zeros.size()) + 16, '\0');
  {
    ZSTD_CCtx* encoder = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(encoder, ZSTD_c_checksumFlag, 1);
    corrupt.resize(ZSTD_compress2(encoder, corrupt.data(), corrupt.size(), zeros.data(), zeros.size()));
    ZSTD_freeCCtx(encoder);
    corrupt.back() = static_cast<char>(corrupt.back() ^ 1);
  }
  struct Row {
    const char* name;
    std::string difference;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"a good one", good, ""},
      {"two frames", frame(records({{4, 6, 0}})) + frame(zeros), lead + "that is not three zstd frames"},
      {"bytes after the third frame", good + "!", lead + "that goes on after its third frame"},
      {"a frame that does not declare its size", frame(records({{4, 6, 0}})) + frame(zeros) + unknownSize,
       lead + "with a frame that does not declare its size"},
      {"a frame wider than the window", frame(records({{4, 6, 0}})) + frame(zeros) + wide,
       lead + "with a window of 8388609 bytes"},
      {"a control of part of a record", difference(records({{4, 6, 0}}) + "x", zeros, "XYZWVU"),
       lead + "whose control is not whole records"},
      {"streams that make another size", difference(records({{4, 6, 0}}), zeros, "XYZWV"),
       lead + "that does not make 10 bytes"},
      {"more records than bytes", difference(std::string(12 * 24, '\0'), zeros, "XYZWVU"),
       lead + "that does not make 10 bytes"},
      {"a record that reads past the base", difference(records({{2, 0, 5}, {4, 4, 0}}), std::string(6, '\0'), "XYZW"),
       "entry \"f\"'s record 2 reads past the base's end"},
      {"a record that moves before the base", difference(records({{4, 6, -5}}), zeros, "XYZWVU"),
       "entry \"f\"'s record 1 moves outside the base"},
      {"a record that moves past the base", difference(records({{4, 6, 5}}), zeros, "XYZWVU"),
       "entry \"f\"'s record 1 moves outside the base"},
      {"a record that writes past the file", difference(records({{4, 7, 0}}), zeros, "XYZWVU"),
       "entry \"f\"'s record 1 makes more than the 10 bytes left"},
      {"a record after the first that makes nothing", difference(records({{4, 6, 0}, {0, 0, 0}}), zeros, "XYZWVU"),
       "entry \"f\"'s record 2 makes nothing"},
      {"records that make too little", difference(records({{3, 6, 0}}), zeros, "XYZWVU"),
       "entry \"f\"'s records make 9 bytes"},
      {"differences that do not decode", frame(records({{4, 6, 0}})) + corrupt + frame("XYZWVU"),
       "entry \"f\"'s differences does not decode: Restored data doesn't match checksum"},
      {"records that take more extra bytes than there are",
       difference(records({{2, 4, 0}, {0, 4, 0}}), zeros, "XYZWVU"), "entry \"f\"'s extra bytes ends early"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes output(10, 0);
    try {
      InstallerCore::applyDifference(bytesOf(row.difference), base, output, "entry \"f\"");
      EXPECT_EQ(row.error, "");
      EXPECT_EQ(std::string(output.begin(), output.end()), "abcdXYghZW");
    } catch (const InstallerCore::PatchError& error) {
      EXPECT_EQ(error.what(), row.error);
    }
  }
}

}  // namespace

}  // namespace Kavex
