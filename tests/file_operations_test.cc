// The platform's file operations: moves that never replace (with renameat2 and with
// the substitute for file systems that refuse its flags), the exchange, removal of
// read-only trees, and random UUIDs.
#include "platform/file_operations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::kNobody;
using testing_support::readFile;
using testing_support::TemporaryFolder;
using testing_support::writeFile;

std::string errorOf(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::system_error& error) {
    return error.what();
  }
  return "no error";
}

TEST(FileOperations, MovesNeverReplace) {
  using Move = void (*)(const fs::path&, const fs::path&);
  const std::vector<std::pair<std::string, Move>> moves = {
      {"renameat2", &Platform::moveWithoutReplacing},
      {"substitute", &Platform::moveWithoutReplacingByHand},
  };
  struct Occupant {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Occupant> occupants = {
      {"a folder", [](const fs::path& path) { fs::create_directory(path); }},
      {"a file", [](const fs::path& path) { writeFile(path, "there"); }},
      {"a dangling link", [](const fs::path& path) { fs::create_symlink("nowhere", path); }},
  };
  for (const auto& [moveName, move] : moves) {
    for (const bool folder : {true, false}) {
      SCOPED_TRACE(moveName + (folder ? ", a folder" : ", a file"));
      TemporaryFolder base;
      const fs::path from = base / "from";
      const fs::path to = base / "to";
      if (folder) {
        fs::create_directory(from);
        writeFile(from / "inside", "content");
      } else {
        writeFile(from, "content");
      }
      for (const auto& occupant : occupants) {
        SCOPED_TRACE(occupant.name);
        occupant.make(to);
        EXPECT_EQ(errorOf([&] { move(from, to); }),
                  "cannot move " + from.string() + " to " + to.string() + ": File exists");
        EXPECT_TRUE(fs::exists(from));
        EXPECT_NE(fs::symlink_status(to).type(), fs::file_type::not_found);
        fs::remove_all(to);
      }
      EXPECT_EQ(errorOf([&] { move(from, to); }), "no error");
      EXPECT_FALSE(fs::exists(fs::symlink_status(from)));
      EXPECT_EQ(readFile(folder ? to / "inside" : to), "content");
      // A symbolic link moves as itself, not as what it names.
      fs::create_symlink("to", base / "link");
      EXPECT_EQ(errorOf([&] { move(base / "link", base / "moved-link"); }), "no error");
      EXPECT_EQ(fs::read_symlink(base / "moved-link"), "to");
      EXPECT_EQ(errorOf([&] { move(base / "missing", base / "anywhere"); }),
                "cannot move " + (base / "missing").string() + " to " + (base / "anywhere").string() +
                    ": No such file or directory");
    }
  }
}

TEST(FileOperations, ExchangeSwapsTwoItemsInOneStep) {
  TemporaryFolder base;
  fs::create_directory(base / "new");
  writeFile(base / "new/version", "new");
  fs::create_directory(base / "old");
  writeFile(base / "old/version", "old");
  Platform::exchange(base / "new", base / "old");
  EXPECT_EQ(readFile(base / "old/version"), "new");
  EXPECT_EQ(readFile(base / "new/version"), "old");
  EXPECT_EQ(errorOf([&] { Platform::exchange(base / "new", base / "missing"); }),
            "cannot exchange " + (base / "new").string() + " and " + (base / "missing").string() +
                ": No such file or directory");
  EXPECT_EQ(readFile(base / "new/version"), "old");
  for (const int code : {EINVAL, ENOSYS, EOPNOTSUPP}) {
    EXPECT_TRUE(Platform::refusesRenameFlags(std::error_code(code, std::system_category())));
  }
  for (const int code : {ENOENT, EEXIST, EXDEV, EACCES, EIO}) {
    EXPECT_FALSE(Platform::refusesRenameFlags(std::error_code(code, std::system_category())));
  }
}

// A copy of an image with a read-only folder must still go, also for an ordinary
// user, whom the folder's mode stops.
TEST(FileOperations, RemoveTreeTakesReadOnlyFoldersAndNeverFollowsLinks) {
  TemporaryFolder base;
  const fs::path folder = testing_support::folderOwnedBy(base, "nobody", kNobody);
  const fs::path outside = folder / "outside";
  const std::string answer = testing_support::runAs(kNobody, [&] {
    fs::create_directories(folder / "tree/a/b");
    writeFile(folder / "tree/a/b/file", "x");
    fs::create_directory(outside);
    writeFile(outside / "keep", "kept");
    fs::create_symlink(outside, folder / "tree/a/link-to-outside");
    fs::permissions(folder / "tree/a/b", fs::perms(0500));
    fs::permissions(folder / "tree/a", fs::perms(0000));
    Platform::removeTree(folder / "tree");
    return std::string("removed");
  });
  EXPECT_EQ(answer, "removed");
  EXPECT_FALSE(fs::exists(folder / "tree"));
  EXPECT_EQ(readFile(outside / "keep"), "kept");

  writeFile(folder / "file", "x");
  Platform::removeTree(folder / "file");
  EXPECT_FALSE(fs::exists(folder / "file"));
  EXPECT_EQ(errorOf([&] { Platform::removeTree(folder / "file"); }),
            "cannot remove " + (folder / "file").string() + ": No such file or directory");
}

// The size the workflow checks free space against: every regular file once, wherever
// it lies, and nothing reached through a link or from what cannot be listed.
TEST(FileOperations, RegularFileBytesCountsTheFilesOfOneTree) {
  TemporaryFolder base;
  const fs::path tree = testing_support::folderOwnedBy(base, "tree", kNobody);
  const std::string answer = testing_support::runAs(kNobody, [&] {
    fs::create_directories(tree / "sub/deeper");
    writeFile(tree / "a", std::string(100, 'a'));
    writeFile(tree / "sub/b", std::string(2000, 'b'));
    writeFile(tree / "sub/deeper/empty", "");
    fs::create_symlink("a", tree / "link-to-a");
    fs::create_directory_symlink("sub", tree / "link-to-sub");
    if (::mkfifo((tree / "pipe").c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    fs::create_directory(tree / "locked");
    writeFile(tree / "locked/hidden", std::string(5000, 'h'));
    fs::permissions(tree / "locked", fs::perms(0000));
    const auto bytes = Platform::regularFileBytes(tree);
    return bytes ? std::to_string(*bytes) : std::string("nothing");
  });
  EXPECT_EQ(answer, "2100");
  // Root lists the locked folder too.
  EXPECT_EQ(Platform::regularFileBytes(tree), 7100);
  for (const fs::path& notAFolder : {tree / "missing", tree / "link-to-sub", tree / "a"}) {
    EXPECT_EQ(Platform::regularFileBytes(notAFolder), std::nullopt) << notAFolder;
  }
}

TEST(FileOperations, MakeFolderGivesTheExactModeAndNeverTakesAnExistingItem) {
  TemporaryFolder base;
  const mode_t mask = ::umask(077);
  Platform::makeFolder(base / "shared", 0755);
  const std::string again = errorOf([&] { Platform::makeFolder(base / "shared", 0700); });
  ::umask(mask);
  struct stat attributes {};
  ASSERT_EQ(::stat((base / "shared").c_str(), &attributes), 0);
  EXPECT_TRUE(S_ISDIR(attributes.st_mode));
  EXPECT_EQ(attributes.st_mode & 07777, 0755u);
  EXPECT_EQ(again, "cannot create " + (base / "shared").string() + ": File exists");
}

TEST(FileOperations, RandomUUIDsAreVersionFourInLowerCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string uuid = Platform::randomUUID();
    ASSERT_EQ(uuid.size(), 36u) << uuid;
    for (std::size_t at = 0; at < uuid.size(); ++at) {
      if (at == 8 || at == 13 || at == 18 || at == 23) {
        ASSERT_EQ(uuid[at], '-') << uuid;
      } else {
        ASSERT_NE(std::string("0123456789abcdef").find(uuid[at]), std::string::npos) << uuid;
      }
    }
    EXPECT_EQ(uuid[14], '4') << uuid;
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
