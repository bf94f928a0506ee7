// The platform's file operations: moves that never replace (with renameat2 and with
// the substitute for file systems that refuse its flags), the exchange, removal of
// read-only trees, and random UUIDs.
#include "platform/descriptors.h"
#include "platform/folders.h"
#include "platform/items.h"
#include "platform/moves.h"
#include "platform/paths.h"
#include "platform/random.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/test_support.h"

namespace Kavex {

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
  for (const auto& [moveName, moveFunction] : moves) {
    const Move move = moveFunction;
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

// A path that names a folder by "." or ".." names no item of its own: emptying what it
// leads to would empty the folder around it, or the one above.
TEST(FileOperations, RemovalRefusesADotOrDotDotName) {
  TemporaryFolder base;
  fs::create_directories(base / "sub/inner");
  writeFile(base / "keep", "kept");
  const Platform::FileDescriptor sub = Platform::openFolder(base / "sub");
  ASSERT_GE(sub.get(), 0);
  struct Row {
    std::string name;
    std::function<void()> remove;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"a path ending in ..", [&] { Platform::removeTree(base / "sub/.."); },
       "cannot remove " + (base / "sub/..").string() + ": Invalid argument"},
      {"a path ending in .", [&] { Platform::removeTree(base / "sub/."); },
       "cannot remove " + (base / "sub/.").string() + ": Invalid argument"},
      {".. in an open folder", [&] { Platform::removeTreeAt(sub.get(), "..", base / "sub/.."); },
       "cannot remove " + (base / "sub/..").string() + ": Invalid argument"},
      {". in an open folder", [&] { Platform::removeTreeAt(sub.get(), ".", base / "sub/."); },
       "cannot remove " + (base / "sub/.").string() + ": Invalid argument"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(errorOf(row.remove), row.error);
    EXPECT_EQ(readFile(base / "keep"), "kept");
    EXPECT_TRUE(fs::is_directory(base / "sub/inner"));
  }
}

// A tree far deeper than the process may open descriptors goes whole, by its path and
// through a held folder alike, with a read-only folder and a link on the way.
TEST(FileOperations, RemovalReachesAnyDepthWithAFewDescriptors) {
  TemporaryFolder folder;
  fs::create_directory(folder / "outside");
  writeFile(folder / "outside/keep", "kept");
  const auto makeDeep = [&](const fs::path& top) {
    fs::create_directory(top);
    int at = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int depth = 0; depth < 1500 && at >= 0; ++depth) {
      const int file = ::openat(at, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (file >= 0) ::close(file);
      if (depth == 700) ::symlinkat((folder / "outside").c_str(), at, "link");
      const int next = ::mkdirat(at, "d", depth == 900 ? 0500 : 0700) == 0
                           ? ::openat(at, "d", O_PATH | O_DIRECTORY | O_CLOEXEC)
                           : -1;
      ::close(at);
      at = next;
    }
    if (at < 0) return false;
    ::close(at);
    return true;
  };
  ASSERT_TRUE(makeDeep(folder / "by-path"));
  ASSERT_TRUE(makeDeep(folder / "held"));
  const std::string answer = testing_support::runForked([&] {
    const rlimit few{16, 16};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return std::string("cannot lower the limit");
    Platform::removeTree(folder / "by-path");
    auto held = Platform::HeldFolder::open(folder.path(), "held");
    if (!held) return std::string("not held");
    held->remove();
    return std::string("removed");
  });
  EXPECT_EQ(answer, "removed");
  EXPECT_EQ(testing_support::entries(folder.path()), std::vector<std::string>{"outside"});
  EXPECT_EQ(readFile(folder / "outside/keep"), "kept");
}

// A count that a forked child adds to and its parent reads: how often a racing
// swapper really swapped, so that a race test that never raced fails.
class SharedCount {
 public:
  SharedCount()
      : value_(static_cast<std::atomic<long>*>(
            ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0))) {
    if (value_ == MAP_FAILED) throw std::runtime_error("mmap failed");
    new (value_) std::atomic<long>(0);
  }
  ~SharedCount() { ::munmap(value_, sizeof(std::atomic<long>)); }
  SharedCount(const SharedCount&) = delete;
  SharedCount& operator=(const SharedCount&) = delete;
  void add() { value_->fetch_add(1, std::memory_order_relaxed); }
  long value() const { return value_->load(); }

 private:
  std::atomic<long>* value_;
};

// Whether a race test goes on: its attempts, within 20 s; and, as a busy machine may
// run out of time before the neighbour ever swaps, on within a minute until it has.
bool raceGoesOn(int attempt, int attempts, const SharedCount& exchanges,
                std::chrono::steady_clock::time_point started) {
  const auto spent = std::chrono::steady_clock::now() - started;
  return (attempt <= attempts && spent < std::chrono::seconds(20)) ||
         (exchanges.value() == 0 && spent < std::chrono::seconds(60));
}

// Another user who may rename items in the folder that holds a tree being removed
// (a world-writable folder without the sticky bit) puts a folder of theirs, whose
// owner bits are clear, under the tree's name and swaps it with a link to the
// remover's own file, again and again, while the remover removes. Giving that folder
// owner access must never follow the link: the file keeps its mode.
TEST(FileOperations, RemovalNeverChangesAModeThroughALinkSwappedIn) {
  constexpr uid_t kRemover = kNobody;
  constexpr uid_t kNeighbour = kNobody - 1;
  constexpr int kAttempts = 300;
  TemporaryFolder base;
  const fs::path home = testing_support::folderOwnedBy(base, "home", kRemover);
  const fs::path shared = testing_support::folderOwnedBy(base, "shared", 0, 0777);
  const fs::path precious = home / ".bashrc";
  writeFile(precious, "# the remover's own\n");
  ASSERT_EQ(::chown(precious.c_str(), kRemover, kRemover), 0);
  ASSERT_EQ(::chmod(precious.c_str(), 0644), 0);
  const fs::path tree = shared / "kavex-installer-work";
  const fs::path link = shared / "link";

  SharedCount exchanges;
  const auto started = std::chrono::steady_clock::now();
  int attempt = 1;
  for (; raceGoesOn(attempt, kAttempts, exchanges, started); ++attempt) {
    fs::remove_all(tree);
    fs::remove_all(link);
    ASSERT_EQ(testing_support::runAs(kNeighbour,
                                     [&] {
                                       if (::mkdir(tree.c_str(), 0700) != 0 || ::chmod(tree.c_str(), 06077) != 0 ||
                                           ::symlink(precious.c_str(), link.c_str()) != 0) {
                                         return std::string("cannot prepare");
                                       }
                                       return std::string("ready");
                                     }),
              "ready");
    const pid_t swapper = ::fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
      if (!testing_support::becomeUser(kNeighbour)) ::_exit(1);
      for (;;) {
        if (::renameat2(AT_FDCWD, tree.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) exchanges.add();
      }
    }
    testing_support::runAs(kRemover, [&] {
      try {
        Platform::removeTree(tree);
      } catch (const std::system_error&) {
        // Refused: what matters is what changed.
      }
      return std::string();
    });
    ::kill(swapper, SIGKILL);
    ::waitpid(swapper, nullptr, 0);
    struct stat attributes {};
    ASSERT_EQ(::stat(precious.c_str(), &attributes), 0);
    if ((attributes.st_mode & 07777) != 0644) break;
  }
  struct stat attributes {};
  ASSERT_EQ(::stat(precious.c_str(), &attributes), 0);
  EXPECT_EQ(attributes.st_mode & 07777, 0644u) << "after " << attempt << " attempts";
  EXPECT_GT(exchanges.value(), 0) << "the neighbour never swapped: the race was not run";
  fs::remove_all(tree);
  fs::remove_all(link);
}

// Another user who may rename items in the folder where a folder is being made swaps
// one of the maker's own folders in under the new name, again and again: its mode
// must never change, whether it has bits beyond the new folder's or not.
TEST(FileOperations, MakeFolderNeverChangesAFolderSwappedIn) {
  constexpr uid_t kMaker = kNobody;
  constexpr uid_t kNeighbour = kNobody - 1;
  constexpr int kAttempts = 300;
  for (const mode_t original : {mode_t{0755}, mode_t{02700}, mode_t{0500}}) {
    SCOPED_TRACE(original);
    TemporaryFolder base;
    const fs::path shared = testing_support::folderOwnedBy(base, "shared", 0, 0777);
    const fs::path made = shared / "Applications";
    const fs::path mine = shared / "Public";
    const auto modeOfMine = [&] {
      // Wherever the swaps left it: it is the one that holds "marker".
      for (const fs::path& at : {mine, made}) {
        struct stat attributes {};
        if (fs::exists(at / "marker") && ::stat(at.c_str(), &attributes) == 0) return attributes.st_mode & 07777;
      }
      return mode_t{0};
    };

    SharedCount exchanges;
    const auto started = std::chrono::steady_clock::now();
    int attempt = 1;
    for (; raceGoesOn(attempt, kAttempts, exchanges, started); ++attempt) {
      fs::remove_all(made);
      fs::remove_all(mine);
      fs::create_directory(mine);
      writeFile(mine / "marker", "the maker's own");
      ASSERT_EQ(::chown(mine.c_str(), kMaker, kMaker), 0);
      ASSERT_EQ(::chmod(mine.c_str(), original), 0);
      const pid_t swapper = ::fork();
      ASSERT_GE(swapper, 0);
      if (swapper == 0) {
        if (!testing_support::becomeUser(kNeighbour)) ::_exit(1);
        for (;;) {
          if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, mine.c_str(), RENAME_EXCHANGE) == 0) exchanges.add();
        }
      }
      testing_support::runAs(kMaker, [&] {
        for (int i = 0; i < 20; ++i) {
          try {
            Platform::makeFolder(made, 0700);
          } catch (const std::system_error&) {
            // Refused: what matters is what changed.
          }
          ::rmdir(made.c_str());  // never the maker's own folder, which holds a file
        }
        return std::string();
      });
      ::kill(swapper, SIGKILL);
      ::waitpid(swapper, nullptr, 0);
      if (modeOfMine() != original) break;
    }
    EXPECT_EQ(modeOfMine(), original) << "after " << attempt << " attempts";
    EXPECT_GT(exchanges.value(), 0) << "the neighbour never swapped: the race was not run";
  }
}

// A mount inside a tree is not the tree's: its removal stops there with EXDEV and
// leaves what is mounted alone, another file system or a bind mount of the same one.
TEST(FileOperations, RemoveTreeNeverCrossesIntoAMount) {
  struct Row {
    std::string name;
    std::function<int(const fs::path& elsewhere, const fs::path& point)> mount;
  };
  const std::vector<Row> rows = {
      {"another file system",
       [](const fs::path&, const fs::path& point) { return ::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m"); }},
      {"a bind mount of a folder of the same file system",
       [](const fs::path& elsewhere, const fs::path& point) {
         return ::mount(elsewhere.c_str(), point.c_str(), nullptr, MS_BIND, nullptr);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TemporaryFolder base;
    fs::create_directories(base / "tree/mounted");
    fs::create_directories(base / "elsewhere");
    writeFile(base / "tree/before", "x");
    const std::string answer = testing_support::runForked([&] {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          row.mount(base / "elsewhere", base / "tree/mounted") != 0) {
        return std::string("cannot mount: ") + std::strerror(errno);
      }
      writeFile(base / "tree/mounted/inside", "mounted");
      const std::string error = errorOf([&] { Platform::removeTree(base / "tree"); });
      return error +
             (fs::exists(base / "tree/mounted/inside") ? ", the mount's file stays" : ", the mount's file went");
    });
    EXPECT_EQ(answer, "cannot remove " + (base / "tree/mounted").string() + ": Invalid cross-device link" +
                          ", the mount's file stays");
  }
  // Nor is a mount point itself removed, by its path or as a folder held before.
  TemporaryFolder base;
  fs::create_directories(base / "point");
  const std::string answer = testing_support::runForked([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", (base / "point").c_str(), "tmpfs", 0, "size=1m") != 0) {
      return std::string("cannot mount: ") + std::strerror(errno);
    }
    writeFile(base / "point/inside", "mounted");
    auto held = Platform::HeldFolder::open(base.path(), "point");
    return errorOf([&] { Platform::removeTree(base / "point"); }) + "; " + errorOf([&] { held->remove(); }) +
           (fs::exists(base / "point/inside") ? "; the mount's file stays" : "; the mount's file went");
  });
  const std::string refused = "cannot remove " + (base / "point").string() + ": Invalid cross-device link";
  EXPECT_EQ(answer, refused + "; " + refused + "; the mount's file stays");
}

// A mode is set on the item itself: a link is refused, never followed.
TEST(FileOperations, SetModeNeverFollowsALink) {
  TemporaryFolder base;
  writeFile(base / "file", "x");
  ASSERT_EQ(::chmod((base / "file").c_str(), 0644), 0);
  fs::create_symlink(base / "file", base / "link");
  fs::create_directory(base / "folder");
  EXPECT_EQ(errorOf([&] { Platform::setMode(base / "link", 0777); }),
            "cannot set the mode of " + (base / "link").string() + ": Too many levels of symbolic links");
  Platform::setMode(base / "folder", 0705);
  struct stat attributes {};
  ASSERT_EQ(::stat((base / "file").c_str(), &attributes), 0);
  EXPECT_EQ(attributes.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((base / "folder").c_str(), &attributes), 0);
  EXPECT_EQ(attributes.st_mode & 07777, 0705u);
}

// A temporary directory in which another user could rename the run's items away is
// refused; a private one, or a sticky one like /tmp, serves.
TEST(FileOperations, OnlyAPrivateOrStickyTemporaryDirectoryServes) {
  TemporaryFolder base;
  struct Row {
    std::string name;
    uid_t owner;
    mode_t mode;
    bool refused;
  };
  const std::vector<Row> rows = {
      {"private", 0, 0700, false},
      {"sticky and open to all", 0, 01777, false},
      {"readable by all", 0, 0755, false},
      {"open to all, not sticky", 0, 0777, true},
      {"open to the group, not sticky", 0, 0775, true},
      {"another user's, sticky", kNobody, 01777, true},
      {"another user's, private", kNobody, 0755, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path folder =
        testing_support::folderOwnedBy(base, std::to_string(&row - rows.data()), row.owner, row.mode);
    EXPECT_EQ(errorOf([&] { Platform::requirePrivateOrSticky(folder); }),
              row.refused ? "unsafe temporary directory " + folder.string() +
                                " (another user could rename what it holds; set TMPDIR to a private folder): "
                                "Operation not permitted"
                          : "no error");
  }
  // Nor does one reached through a link: the folders it leads through are not examined.
  fs::create_directory_symlink(base / "0", base / "link");
  EXPECT_TRUE(Platform::othersMayRearrange(base / "link"));
  EXPECT_FALSE(Platform::othersMayRearrange(base / "0"));
  // A private folder serves no better than the folders it lies in.
  for (const mode_t outer : {mode_t{0777}, mode_t{01777}}) {
    SCOPED_TRACE(outer);
    const fs::path around = testing_support::folderOwnedBy(base, "around-" + std::to_string(outer), 0, outer);
    fs::create_directory(around / "private");
    fs::permissions(around / "private", fs::perms::owner_all);
    EXPECT_EQ(errorOf([&] { Platform::requirePrivateOrSticky(around / "private"); }),
              outer == 0777 ? "unsafe temporary directory " + (around / "private").string() +
                                  " (another user could rename what " + around.string() +
                                  " holds; set TMPDIR to a private folder): Operation not permitted"
                            : "no error");
  }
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

// The forms that give an error instead of throwing say why a call failed, as the
// system said it, and clear an error left from before when it succeeds: a caller
// branches on ENOENT and on nothing else.
TEST(FileOperations, TheNonThrowingFormsTellWhyAndClearAnOldError) {
  TemporaryFolder base;
  writeFile(base / "file", "x");
  fs::create_directory(base / "folder");
  fs::create_symlink("file", base / "link");
  fs::create_symlink("folder", base / "folder-link");
  fs::create_symlink("nowhere", base / "dangling");
  fs::create_symlink("loop", base / "loop");
  const Platform::FileDescriptor folder = Platform::openFolder(base.path());
  ASSERT_GE(folder.get(), 0);
  const int at = folder.get();
  using Call = std::function<bool(std::error_code&)>;
  struct Row {
    std::string name;
    Call call;
    int expected;  // 0: succeeds
  };
  const auto path = [&](const char* name) { return base / name; };
  const std::vector<Row> rows = {
      {"itemStatus, nothing there", [&](auto& e) { return !!Platform::itemStatus(path("missing"), e); }, ENOENT},
      {"itemStatus, a link itself", [&](auto& e) { return !!Platform::itemStatus(path("dangling"), e); }, 0},
      {"itemStatus, below a file", [&](auto& e) { return !!Platform::itemStatus(path("file/x"), e); }, ENOTDIR},
      {"followedStatus, a dangling link", [&](auto& e) { return !!Platform::followedStatus(path("dangling"), e); },
       ENOENT},
      {"followedStatus, a loop", [&](auto& e) { return !!Platform::followedStatus(path("loop"), e); }, ELOOP},
      {"followedStatus, a link to a file", [&](auto& e) { return !!Platform::followedStatus(path("link"), e); }, 0},
      {"itemStatusAt, nothing there", [&](auto& e) { return !!Platform::itemStatusAt(at, "missing", e); }, ENOENT},
      {"itemStatusAt, a link itself", [&](auto& e) { return !!Platform::itemStatusAt(at, "loop", e); }, 0},
      {"openFolder, a file", [&](auto& e) { return Platform::openFolder(path("file"), e).get() >= 0; }, ENOTDIR},
      {"openFolder, nothing there", [&](auto& e) { return Platform::openFolder(path("missing"), e).get() >= 0; },
       ENOENT},
      {"openFolder, through a link", [&](auto& e) { return Platform::openFolder(path("folder-link"), e).get() >= 0; },
       0},
      {"openFolderAt, never through a link",
       [&](auto& e) { return Platform::openFolderAt(at, "folder-link", e).get() >= 0; }, ENOTDIR},
      {"openFolderAt, a folder", [&](auto& e) { return Platform::openFolderAt(at, "folder", e).get() >= 0; }, 0},
      {"openHandleAt, nothing there", [&](auto& e) { return Platform::openHandleAt(at, "missing", e).get() >= 0; },
       ENOENT},
      {"openHandleAt, a link itself", [&](auto& e) { return Platform::openHandleAt(at, "loop", e).get() >= 0; }, 0},
      {"openFolderHandle, a file", [&](auto& e) { return Platform::openFolderHandle(path("file"), e).get() >= 0; },
       ENOTDIR},
      {"placeOf, nothing there", [&](auto& e) { return !!Platform::placeOf(at, "missing", e); }, ENOENT},
      {"placeOf, the folder itself", [&](auto& e) { return !!Platform::placeOf(at, "", e); }, 0},
      {"realPath, a dangling link", [&](auto& e) { return !!Platform::realPath(path("dangling"), e); }, ENOENT},
      {"realPath, a loop", [&](auto& e) { return !!Platform::realPath(path("loop"), e); }, ELOOP},
      {"realPath, a link to a file", [&](auto& e) { return !!Platform::realPath(path("link"), e); }, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code error(EIO, std::system_category());
    const bool succeeded = row.call(error);
    EXPECT_EQ(succeeded, row.expected == 0);
    EXPECT_EQ(error.value(), row.expected) << error.message();
    if (row.expected != 0) {
      EXPECT_EQ(error.category(), std::system_category());
    }
  }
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

}  // namespace Kavex
