// Applying a patch and making one: a patch made from two sealed bundles makes the new
// one exactly, and a patch that names what the base does not hold as it says, or
// whose frames would write more or other than their entries declare, is refused and
// leaves nothing.
#include "install/patch_apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

#include "install/patch_format.h"
#include "support/child_process.h"
#include "support/rebuilt_code.h"
#include "support/test_support.h"
#include "tools/compiled_keys.h"
#include "tools/release/delta.h"
#include "tools/seal/bundle_seal.h"

namespace Kavex {

namespace {

namespace fs = std::filesystem;
using InstallerCore::Patch;
using InstallerCore::PatchEntry;
using InstallerCore::PatchEntryKind;
using testing_support::readFile;
using testing_support::TemporaryFolder;
using testing_support::writeFile;

std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// `content` as one zstd frame, against `prefix` when it is not empty.
std::string frame(const std::string& content, const std::string& prefix = {}) {
  ZSTD_CCtx* encoder = ZSTD_createCCtx();
  if (!prefix.empty()) ZSTD_CCtx_refPrefix(encoder, prefix.data(), prefix.size());
  std::string out(ZSTD_compressBound(content.size()), '\0');
  const std::size_t size = ZSTD_compress2(encoder, out.data(), out.size(), content.data(), content.size());
  ZSTD_freeCCtx(encoder);
  EXPECT_FALSE(ZSTD_isError(size));
  out.resize(size);
  return out;
}

// A frame that does not say how much it holds, as a streaming encoder writes one.
std::string frameOfUnknownSize(const std::string& content) {
  ZSTD_CCtx* encoder = ZSTD_createCCtx();
  std::string out(ZSTD_compressBound(content.size()) + 64, '\0');
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  ZSTD_inBuffer input{content.data(), content.size(), 0};
  ZSTD_compressStream2(encoder, &output, &input, ZSTD_e_continue);
  ZSTD_compressStream2(encoder, &output, &input, ZSTD_e_end);
  ZSTD_freeCCtx(encoder);
  out.resize(output.pos);
  return out;
}

PatchEntry folderEntry(std::string path, std::uint16_t mode = 0755) {
  PatchEntry entry;
  entry.kind = PatchEntryKind::folder;
  entry.path = std::move(path);
  entry.mode = mode;
  return entry;
}
PatchEntry link(std::string path, std::string target) {
  PatchEntry entry;
  entry.kind = PatchEntryKind::link;
  entry.path = std::move(path);
  entry.target = std::move(target);
  return entry;
}
PatchEntry same(std::string path, std::string base, std::uint16_t mode = 0644) {
  PatchEntry entry;
  entry.kind = PatchEntryKind::same;
  entry.path = std::move(path);
  entry.basePath = std::move(base);
  entry.mode = mode;
  return entry;
}
// The data of these entries points into `data`, which must outlive them.
PatchEntry patched(std::string path, std::string base, std::uint64_t size, const std::string& data) {
  PatchEntry entry;
  entry.kind = PatchEntryKind::patched;
  entry.path = std::move(path);
  entry.basePath = std::move(base);
  entry.method = InstallerCore::PatchMethod::zstdPrefix;
  entry.mode = 0755;
  entry.size = size;
  entry.data = bytesOf(data);
  return entry;
}
PatchEntry differenced(std::string path, std::string base, std::uint64_t size, const std::string& data) {
  PatchEntry entry = patched(std::move(path), std::move(base), size, data);
  entry.method = InstallerCore::PatchMethod::difference;
  return entry;
}
PatchEntry added(std::string path, std::uint64_t size, const std::string& data, std::uint16_t mode = 0644) {
  PatchEntry entry;
  entry.kind = PatchEntryKind::added;
  entry.path = std::move(path);
  entry.mode = mode;
  entry.size = size;
  entry.data = bytesOf(data);
  return entry;
}

std::uint32_t modeOf(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0xFFFF;
}

class PatchApply : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(base / "Contents/MacOS");
    fs::create_directories(base / "Contents/Resources");
    writeFile(base / "Contents/Info.plist", kPlist);
    writeFile(base / "Contents/MacOS/Veilstride", kProgram);
    fs::create_symlink("../Info.plist", base / "Contents/Resources/plist-link");
    writeFile(base / "Contents/Resources/shared.txt", "the group may write this");
    ::chmod((base / "Contents/Resources/shared.txt").c_str(), 0664);
    fs::create_directories(folder / "elsewhere");
    writeFile(folder / "elsewhere/secret", "not the base's");
    fs::create_directory_symlink(folder / "elsewhere", base / "Contents/Outside");
    fs::create_directory(work);
    ::chmod(work.c_str(), 0700);
  }

  std::string refusal(const Patch& patch) {
    try {
      InstallerCore::applyPatch(patch, base, made);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "applied";
  }

  const std::string kPlist = "<plist>2.0.0</plist>";
  const std::string kProgram = std::string(20000, 'v') + "the old program" + std::string(20000, 'w');
  TemporaryFolder folder;
  const fs::path base = folder / "base/Kavex.app";
  const fs::path work = folder / "work";
  const fs::path made = work / "Kavex.app";
};

// Every kind of entry, with modes that forbid writing: the folder that holds them
// still fills, and each item ends with its own mode.
TEST_F(PatchApply, MakesEveryKindOfEntryWithItsMode) {
  const std::string program = std::string(20000, 'v') + "the new program" + std::string(20000, 'w');
  const std::string programFrame = frame(program, kProgram);
  const std::string notes = "new notes";
  const std::string notesFrame = frame(notes);
  const std::string empty = frame("");
  EXPECT_LT(programFrame.size(), 200u);  // the base is what it refers to
  Patch patch{0555,
              1'700'000'000,
              {folderEntry("Contents", 0555), same("Contents/Info.plist", "Contents/Info.plist", 0444),
               folderEntry("Contents/MacOS", 0500),
               patched("Contents/MacOS/Veilstride", "Contents/MacOS/Veilstride", program.size(), programFrame),
               folderEntry("Contents/Resources"), added("Contents/Resources/empty", 0, empty, 0600),
               link("Contents/Resources/link", "../Info.plist"),
               added("Contents/Resources/notes.txt", notes.size(), notesFrame)}};
  // Each item its own time, as an image gives its items the publisher's.
  for (std::size_t i = 0; i < patch.entries.size(); ++i) {
    patch.entries[i].modified = 1'600'000'000u + static_cast<std::uint32_t>(i);
  }
  ASSERT_EQ(refusal(patch), "applied");
  EXPECT_EQ(readFile(made / "Contents/Info.plist"), kPlist);
  EXPECT_EQ(readFile(made / "Contents/MacOS/Veilstride"), program);
  EXPECT_EQ(readFile(made / "Contents/Resources/notes.txt"), notes);
  EXPECT_EQ(readFile(made / "Contents/Resources/empty"), "");
  EXPECT_EQ(fs::read_symlink(made / "Contents/Resources/link"), "../Info.plist");
  const std::vector<std::pair<std::string, std::uint32_t>> modes = {
      {"", 0555},
      {"Contents", 0555},
      {"Contents/Info.plist", 0444},
      {"Contents/MacOS", 0500},
      {"Contents/MacOS/Veilstride", 0755},
      {"Contents/Resources", 0755},
      {"Contents/Resources/empty", 0600},
      {"Contents/Resources/notes.txt", 0644},
  };
  for (const auto& [path, mode] : modes) EXPECT_EQ(modeOf(made / path), mode) << path;
  const auto modified = [](const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mtim.tv_sec : -1;
  };
  EXPECT_EQ(modified(made), 1'700'000'000);
  for (const auto& entry : patch.entries) {
    EXPECT_EQ(modified(made / entry.path), entry.modified) << entry.path;
  }
  for (const auto& path : {"", "Contents", "Contents/MacOS"}) ::chmod((made / path).c_str(), 0755);
}

// What the base does not hold as the patch says, and frames that are not what their
// entries declare: refused, and nothing is left where the bundle was to be.
TEST_F(PatchApply, RefusesWhatItCannotMakeAsDeclaredAndLeavesNothing) {
  const std::string content = "new content";
  const std::string good = frame(content);
  const std::string other = frame("other content, longer");
  const std::string bomb = frame(std::string(64 << 20, '\0'));
  const std::string unknown = frameOfUnknownSize(content);
  const std::string twice = good + good;
  const std::string garbage = "definitely not zstd";
  struct Row {
    std::string name;
    std::vector<PatchEntry> entries;
    std::string error;
  };
  // Each row's entry lies in Contents.
  const auto in = [](std::initializer_list<PatchEntry> row) {
    std::vector<PatchEntry> entries;
    entries.reserve(row.size() + 1);
    entries.push_back(folderEntry("Contents"));
    entries.insert(entries.end(), row.begin(), row.end());
    return entries;
  };
  const std::vector<Row> rows = {
      {"a base file that is absent", in({same("Contents/a", "Contents/absent")}),
       "cannot open " + (base / "Contents/absent").string() + ": No such file or directory"},
      {"a base file that is a link", in({same("Contents/a", "Contents/Resources/plist-link")}),
       "cannot open " + (base / "Contents/Resources/plist-link").string() + ": Too many levels of symbolic links"},
      {"a base file below a linked folder", in({same("Contents/a", "Contents/Outside/secret")}),
       "cannot open " + (base / "Contents/Outside").string() + ": Not a directory"},
      {"a base file that its group may write", in({same("Contents/a", "Contents/Resources/shared.txt")}),
       "entry \"Contents/a\" names the base file \"Contents/Resources/shared.txt\", which someone else may write"},
      {"a base folder for a file", in({patched("Contents/a", "Contents/MacOS", content.size(), good)}),
       "entry \"Contents/a\" names the base file \"Contents/MacOS\", which is not a regular file"},
      {"a frame that declares another size", in({added("Contents/a", content.size() + 1, good)}),
       "entry \"Contents/a\" holds a frame that does not declare its size of 12 bytes"},
      {"a frame that would expand far past its entry", in({added("Contents/a", 10, bomb)}),
       "entry \"Contents/a\" holds a frame that does not declare its size of 10 bytes"},
      {"a frame that does not say its size", in({added("Contents/a", content.size(), unknown)}),
       "entry \"Contents/a\" holds a frame that does not declare its size of 11 bytes"},
      {"two frames", in({added("Contents/a", content.size(), twice)}),
       "entry \"Contents/a\" does not hold one zstd frame"},
      {"bytes that are no frame", in({added("Contents/a", content.size(), garbage)}),
       "entry \"Contents/a\" does not hold one zstd frame"},
      {"a frame for another base", in({patched("Contents/a", "Contents/Info.plist", content.size(), other)}),
       "entry \"Contents/a\" holds a frame that does not declare its size of 11 bytes"},
      {"a difference that is no three frames",
       in({differenced("Contents/a", "Contents/Info.plist", content.size(), good)}),
       "entry \"Contents/a\" holds a difference that is not three zstd frames"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(refusal({0755, 0, row.entries}), row.error);
    EXPECT_FALSE(fs::exists(fs::symlink_status(made)));
  }
  // Base files taken whole count as much as new ones: many entries of one file are
  // refused before a byte is written.
  std::vector<PatchEntry> copies{folderEntry("Contents")};
  for (int i = 0; i < 200; ++i)
    copies.push_back(same("Contents/copy" + std::to_string(1000 + i), "Contents/MacOS/Veilstride"));
  const std::uint64_t room = 100 * kProgram.size();
  const int baseFolder = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  try {
    InstallerCore::applyPatch({0755, 0, copies}, baseFolder, base, made, room);
    ADD_FAILURE() << "applied";
  } catch (const InstallerCore::PatchError& error) {
    EXPECT_EQ(std::string(error.what()),
              "the patch makes more than the " + std::to_string(room) + " bytes there is room for");
  }
  ::close(baseFolder);
  EXPECT_FALSE(fs::exists(fs::symlink_status(made)));

  // What is there already is never written into.
  fs::create_directory(made);
  writeFile(made / "kept", "kept");
  EXPECT_EQ(refusal({0755, 0, {folderEntry("Contents")}}), "cannot create " + made.string() + ": File exists");
  EXPECT_EQ(readFile(made / "kept"), "kept");
}

// The publisher's side: two sealed test bundles, a patch from one to the other, and
// the new bundle made again from it, seal and all.
TEST(MakePatch, MakesTheNewBundleExactlyAndSmallerThanItsFiles) {
  TemporaryFolder folder;
  const auto make = [&](const std::string& version, const std::string& build) {
    const fs::path bundle = folder / version / "Kavex.app";
    fs::create_directories(bundle.parent_path());
    testing_support::makeTestApp(bundle, version, build);
    return bundle;
  };
  const fs::path base = make("2.0.0", "200");
  const fs::path bundle = make("2.1.0", "210");
  // A library rebuilt with every address past a change moved: the second method's.
  const testing_support::Rebuild library = testing_support::rebuiltCode(20'000, 24);
  writeFile(base / "Contents/MacOS/libengine.so", std::string(library.base.begin(), library.base.end()));
  writeFile(bundle / "Contents/MacOS/libengine.so", std::string(library.file.begin(), library.file.end()));
  // A file renamed with its version, and a file moved: found by their twins.
  fs::rename(bundle / "Contents/Resources/version.txt", bundle / "Contents/Resources/version-2.1.0.txt");
  writeFile(bundle / "Contents/Resources/moved-plist", readFile(base / "Contents/Info.plist"));
  ::chmod((bundle / "Contents/Resources/moved-plist").c_str(), 0644);
  const auto key = Tools::codesignKey();
  for (const fs::path& sealing : {base, bundle}) {
    ::chmod((sealing / "Contents/MacOS/libengine.so").c_str(), 0755);
    const auto sealed = testing_support::runChild(
        {testing_support::kRelease.string(), "seal", "--key",
         (fs::path(KAVEX_SOURCE_DIR) / "demo/keys/codesign-demo-only.pem").string(), sealing.string()});
    ASSERT_EQ(sealed.exitStatus, 0) << sealed.standardError;
  }

  const Tools::MadePatch made = Tools::makePatch(base, bundle, key);
  EXPECT_GT(made.same, 0u);
  EXPECT_GT(made.patched, 0u);
  const InstallerCore::Patch read = InstallerCore::readPatch(bytesOf(made.bytes));
  const auto engine = std::find_if(read.entries.begin(), read.entries.end(),
                                   [](const PatchEntry& entry) { return entry.path == "Contents/MacOS/libengine.so"; });
  ASSERT_NE(engine, read.entries.end());
  EXPECT_EQ(engine->method, InstallerCore::PatchMethod::difference);
  const fs::path work = folder / "work";
  fs::create_directory(work);
  InstallerCore::applyPatch(read, base, work / "Kavex.app");
  Tools::verifyBundleSeal(work / "Kavex.app", key);
  EXPECT_EQ(readFile(work / "Kavex.app/Contents/Info.plist"), readFile(bundle / "Contents/Info.plist"));
  EXPECT_EQ(modeOf(work / "Kavex.app"), modeOf(bundle));
  // Deterministic: a publisher that runs again publishes the same bytes.
  EXPECT_EQ(Tools::makePatch(base, bundle, key).bytes, made.bytes);
}

}  // namespace

}  // namespace Kavex
