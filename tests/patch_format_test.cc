// The patch's format: what the publisher writes reads back the same, and every entry
// that could put a file outside the new bundle, or make it unbounded, is refused
// before any entry is given.
#include "install/patch_format.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace Kavex {

namespace {

using InstallerCore::PatchEntry;
using InstallerCore::PatchEntryKind;
using InstallerCore::PatchError;
using InstallerCore::PatchMethod;

// The data of an entry points into `text`: a literal's or a long-lived string's.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
  // The span borrows the string's bytes and copies nothing, so it stays valid only while the
  // string lives. The helpers below pass literals or the file-level constants for that reason, and
  // refusal keeps its argument alive for the whole read.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Returns the PatchError text, or "accepted" when the read succeeds, so a single EXPECT_EQ can
// compare either outcome. Any other exception type is not caught here and fails the test that
// raised it.
std::string refusal(const std::string& patch) {
  try {
    (void)InstallerCore::readPatch(bytesOf(patch));
  } catch (const PatchError& error) {
    return error.what();
  }
  return "accepted";
}

// Each helper fills PatchEntry in field order with its kind's usual mode (0755 for folders, 0 for
// links, 0644 for same and added entries) and leaves the other fields empty or zero. A row then
// states only the fields it tests.
PatchEntry folder(std::string path) { return {PatchEntryKind::folder, std::move(path), 0755, {}, {}, {}, 0, {}}; }
PatchEntry link(std::string path, std::string target) {
  return {PatchEntryKind::link, std::move(path), 0, std::move(target), {}, {}, 0, {}};
}
PatchEntry same(std::string path, std::string base) {
  return {PatchEntryKind::same, std::move(path), 0644, {}, std::move(base), {}, 0, {}};
}
PatchEntry patched(std::string path, std::string base, std::uint64_t size, std::string_view data) {
  return {PatchEntryKind::patched, std::move(path),         0755, {},
          std::move(base),         PatchMethod::zstdPrefix, size, bytesOf(data)};
}
// Built from patched and then switched to the other method, so the two kinds of patched entry
// differ only in method.
PatchEntry differenced(std::string path, std::string base, std::uint64_t size, std::string_view data) {
  PatchEntry entry = patched(std::move(path), std::move(base), size, data);
  entry.method = PatchMethod::difference;
  return entry;
}
PatchEntry added(std::string path, std::uint64_t size, std::string_view data) {
  return {PatchEntryKind::added, std::move(path), 0644, {}, {}, {}, size, bytesOf(data)};
}

// `levels` folders, each in the one before, and a file in the last.
std::vector<PatchEntry> deep(std::size_t levels) {
  std::vector<PatchEntry> entries;
  std::string path;
  for (std::size_t i = 0; i < levels; ++i) {
    // The first folder is "d" and each later one adds "/d". So deep(3) gives "d", "d/d", "d/d/d",
    // and then the file "d/d/d/file".
    path += (i == 0 ? "d" : "/d");
    entries.push_back(folder(path));
  }
  entries.push_back(added(path + "/file", 1, "x"));
  return entries;
}

// `count` links in one folder, each with a target as long as a path may be.
std::vector<PatchEntry> wide(std::size_t count) {
  // The folder "a" comes first so that every link has a parent folder and only the size of the
  // paths is at fault.
  std::vector<PatchEntry> entries{folder("a")};
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = std::to_string(i);
    // Names are zero-padded to five digits so that they ascend in byte order, as the reader
    // demands. For example, i = 42 gives "a/00042".
    entries.push_back(link("a/" + std::string(5 - name.size(), '0') + name, std::string(4096, 't')));
  }
  return entries;
}

// These strings last for the whole run, so entry spans built from them never outlive their bytes.
const std::string kDifference = "difference bytes";
const std::string kCompressed = "compressed bytes";

// Entries are listed in ascending byte order, with each folder ahead of its contents. The list
// covers one entry of each kind the helpers build and both methods. The link's target
// "../Info.plist" is relative and resolves inside "Contents".
std::vector<PatchEntry> aBundle() {
  return {folder("Contents"),
          same("Contents/Info.plist", "Contents/Info.plist"),
          folder("Contents/MacOS"),
          patched("Contents/MacOS/Veilstride", "Contents/MacOS/Veilstride", 1234, kDifference),
          differenced("Contents/MacOS/helper", "Contents/MacOS/helper", 5678, kDifference),
          folder("Contents/Resources"),
          link("Contents/Resources/current", "../Info.plist"),
          added("Contents/Resources/new.txt", 99, kCompressed)};
}

TEST(PatchFormat, WhatIsWrittenReadsBackTheSame) {
  std::vector<PatchEntry> written = aBundle();
  // Each entry gets its own time, and every time has the top bit set. This shows that the high
  // bits survive and that times are not shared between entries.
  for (std::size_t i = 0; i < written.size(); ++i) written[i].modified = 0xF000'0000u + static_cast<std::uint32_t>(i);
  // 0555 and 0xFFFFFFFF are the patch-wide values that readPatch hands back as bundleMode and
  // bundleModified.
  const std::string patch = InstallerCore::writePatch({0555, 0xFFFF'FFFFu, written});
  const InstallerCore::Patch whole = InstallerCore::readPatch(bytesOf(patch));
  EXPECT_EQ(whole.bundleMode, 0555);
  EXPECT_EQ(whole.bundleModified, 0xFFFF'FFFFu);
  const std::vector<PatchEntry>& read = whole.entries;
  // ASSERT rather than EXPECT stops the loop below from indexing past the end of a shorter vector.
  ASSERT_EQ(read.size(), written.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE(written[i].path);
    EXPECT_EQ(read[i].kind, written[i].kind);
    EXPECT_EQ(read[i].path, written[i].path);
    EXPECT_EQ(read[i].mode, written[i].mode);
    EXPECT_EQ(read[i].modified, written[i].modified);
    EXPECT_EQ(read[i].target, written[i].target);
    EXPECT_EQ(read[i].basePath, written[i].basePath);
    EXPECT_EQ(read[i].method, written[i].method);
    EXPECT_EQ(read[i].size, written[i].size);
    EXPECT_EQ(std::string(read[i].data.begin(), read[i].data.end()),
              std::string(written[i].data.begin(), written[i].data.end()));
    // The data is read in place, never copied.
    if (!read[i].data.empty()) {
      // Together with the next check, this shows the span lies inside patch's own buffer, so patch
      // must outlive whole.
      EXPECT_GE(read[i].data.data(), reinterpret_cast<const std::uint8_t*>(patch.data()));
      EXPECT_LE(read[i].data.data() + read[i].data.size(),
                reinterpret_cast<const std::uint8_t*>(patch.data() + patch.size()));
    }
  }
}

// Entries that would put a file outside the new bundle, under a link, out of the
// seal's order, or make it hold more than any image could.
TEST(PatchFormat, RefusesEntriesThatEscapeOrExpandWithoutBound) {
  struct Row {
    std::string name;
    std::vector<PatchEntry> entries;
    std::string error;
  };
  // The cap rows build their messages from this constant. Files of cap − 1 and 2 bytes total cap +
  // 1. Adding the largest uint64 to cap wraps to cap − 1 in 64 bits, so the wrap row shows the
  // total is checked without the sum overflowing.
  const std::uint64_t cap = InstallerCore::maximumPatchedBytes;
  // Links are otherwise built with mode 0. Giving one 0777, which is 511 in the message, is
  // refused even though its path and target are clean.
  PatchEntry linkWithMode = link("b", "a");
  linkWithMode.mode = 0777;
  PatchEntry setUserID = folder("a");
  // 010755 octal is 4589, the number in the expected message. It sets a bit above the permission
  // bits 07777.
  setUserID.mode = 010755;
  // Each expected text names the check that fails first and the 1-based entry it fails at. An
  // absolute link target is refused at the link itself. A relative target passes, but a file
  // placed under that link is refused because a link is no folder. A path equal to the one before
  // it fails like one that sorts lower, so paths must strictly ascend.
  const std::vector<Row> rows = {
      {"a path going up",
       {folder("Contents"), added("Contents/../../evil", 1, "x")},
       "entry 2 (\"Contents/../../evil\") has a path that is not a clean relative path"},
      {"an absolute path",
       {added("/etc/evil", 1, "x")},
       "entry 1 (\"/etc/evil\") has a path that is not a clean relative path"},
      {"an empty component",
       {folder("a"), added("a//b", 1, "x")},
       "entry 2 (\"a//b\") has a path that is not a clean relative path"},
      {"a dot",
       {folder("a"), added("a/./b", 1, "x")},
       "entry 2 (\"a/./b\") has a path that is not a clean relative path"},
      {"an empty path", {added("", 1, "x")}, "entry 1 (\"\") has a path that is not a clean relative path"},
      {"a link, then a file below it",
       {link("a", "/tmp"), added("a/evil", 1, "x")},
       "entry 1 (\"a\") is a link to \"/tmp\""},
      {"a relative link, then a file below it",
       {link("a", "b"), added("a/evil", 1, "x")},
       "entry 2 (\"a/evil\") lies in \"a\", which is no folder of the patch"},
      {"a file below a file",
       {added("a", 1, "x"), added("a/b", 1, "x")},
       "entry 2 (\"a/b\") lies in \"a\", which is no folder of the patch"},
      {"a file in a folder never made",
       {added("Contents/x", 1, "x")},
       "entry 1 (\"Contents/x\") lies in \"Contents\", which is no folder of the patch"},
      {"the same path twice", {folder("a"), folder("a")}, "entry 2 (\"a\") does not come after \"a\" in byte order"},
      {"out of order", {folder("b"), folder("a")}, "entry 2 (\"a\") does not come after \"b\" in byte order"},
      {"a base path going up",
       {same("a", "../../etc/passwd")},
       "entry 1 (\"a\") names the base file \"../../etc/passwd\", which is not a clean relative path"},
      {"an absolute base path",
       {patched("a", "/etc/passwd", 1, "x")},
       "entry 1 (\"a\") names the base file \"/etc/passwd\", which is not a clean relative path"},
      {"an empty link", {link("a", "")}, "entry 1 (\"a\") is a link to \"\""},
      {"a link with a mode", {folder("a"), linkWithMode}, "entry 2 (\"b\") has the mode 511"},
      {"mode bits beyond the permissions", {setUserID}, "entry 1 (\"a\") has the mode 4589"},
      {"one file past the cap",
       {added("a", cap + 1, "x")},
       "entry 1 (\"a\") makes the files hold more than " + std::to_string(cap) + " bytes"},
      {"a path deeper than a sealed bundle goes", deep(257),
       "entry 258 (\"" + deep(257).back().path + "\") lies below more than 256 folders"},
      {"paths that a seal could not list", wide(16'385),
       "entry 16358 (\"a/16356\") makes the paths hold more than 67108864 bytes"},
      {"two files past the cap together",
       {added("a", cap - 1, "x"), patched("b", "b", 2, "x")},
       "entry 2 (\"b\") makes the files hold more than " + std::to_string(cap) + " bytes"},
      {"a size that wraps around",
       {added("a", cap, "x"), added("b", ~std::uint64_t{0}, "x")},
       "entry 2 (\"b\") makes the files hold more than " + std::to_string(cap) + " bytes"},
  };
  // deep(257) makes 257 folders and puts the file at entry 258. The wide row's entry fits a
  // running sum of path and target lengths. Folder "a" adds 1, and each link adds 7 + 4096 = 4103.
  // After 16 357 links the sum reaches 1 + 16 357 × 4103 = 67 112 772, which first passes 67 108
  // 864 at entry 16 358, named "a/16356".
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row uses bundle mode 0755 and time 0, so each refusal comes from the entries alone.
    EXPECT_EQ(refusal(InstallerCore::writePatch({0755, 0, row.entries})), row.error);
  }
}

// The bytes themselves: a patch cut anywhere, or with anything after its end, or with
// a header, kind or method of another format, is refused whole.
TEST(PatchFormat, RefusesBytesOfAnotherFormOrCutShort) {
  const std::string patch = InstallerCore::writePatch({0755, 0, aBundle()});
  // Every proper prefix, down to the empty string, must be refused. No cut may land where the
  // bytes read as a shorter valid patch.
  for (std::size_t length = 0; length < patch.size(); ++length) {
    SCOPED_TRACE(length);
    EXPECT_NE(refusal(patch.substr(0, length)), "accepted");
  }
  // Returns a copy with one byte replaced, leaving patch untouched for the other rows.
  const auto changed = [&](std::size_t at, char byte) {
    std::string copy = patch;
    copy[at] = byte;
    return copy;
  };
  // The bundle mode is at 12, its time at 14, the count at 18, the first entry's kind
  // at 22.
  struct Row {
    std::string name;
    std::string patch;
    std::string error;
  };
  std::string tooMany = patch;
  // Overwrites the four count bytes at offset 18 with a count one past the limit named in the
  // expected message.
  tooMany.replace(18, 4, std::string("\x41\x42\x0F\x00", 4));
  // The mode is two bytes, low byte first, and 0755 was written as 0xED then 0x01. Setting the low
  // byte to 0xEF gives 0x1EF, which is 495 (0757). Setting it to 0xC0 gives 0x1C0, which is 448
  // (0700). Setting the high byte to 0x0D gives 0x0DED, which is 3565 (06755).
  const std::vector<Row> rows = {
      {"another magic", changed(0, 'X'), "the patch does not start with KVXPATCH"},
      {"another version", changed(8, 2), "the patch has format version 2, not 1"},
      {"more entries than any bundle", tooMany, "the patch has 1000001 entries, more than 1000000"},
      {"an unknown kind", changed(22, 9), "entry 1 has the unknown kind 9"},
      {"a bundle folder others may write", changed(12, static_cast<char>(0757 & 0xFF)),
       "the patch gives the bundle folder the mode 495"},
      {"a bundle folder only its owner may enter", changed(12, static_cast<char>(0700 & 0xFF)),
       "the patch gives the bundle folder the mode 448"},
      {"a set-ID bundle folder", changed(13, 0x0D), "the patch gives the bundle folder the mode 3565"},
      {"a byte after the end", patch + '\0', "the patch goes on after its last entry"},
      {"a cut header", patch.substr(0, 10), "the patch ends inside its header"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(refusal(row.patch), row.error);
  }
  // An unknown method: the byte after the patched entry's base path.
  const std::string base = "Contents/MacOS/Veilstride";
  // The first find hits entry 4's own path. Searching past it finds the same text as the entry's
  // base path, and the byte just after that is the method.
  const std::size_t method = patch.find(base, patch.find(base) + base.size()) + base.size();
  EXPECT_EQ(refusal(changed(method, 3)), "entry 4 (\"Contents/MacOS/Veilstride\") has the unknown method 3");
}

}  // namespace

}  // namespace Kavex
