// The install lock between real processes, between objects of one process, and
// against lock files that another user could have prepared.
#include "install/install_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "platform/descriptors.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace Kavex {

namespace {

namespace fs = std::filesystem;
using testing_support::kNobody;
using testing_support::TemporaryFolder;

const std::string kOpenFailure =
    "InstallerFailure: Не удалось безопасно заблокировать папку установки. Проверьте права доступа.";
const std::string kFileFailure = "InstallerFailure: Файл блокировки установки имеет небезопасные права.";
const std::string kHeldFailure = "InstallerFailure: Другой установщик уже обновляет Kavex. Дождитесь его завершения.";

std::string tryLock(const fs::path& parent) {
  try {
    InstallerLock lock(parent);
    return "locked";
  } catch (const InstallerFailure& failure) {
    return "InstallerFailure: " + failure.message();
  }
}

std::string tryLockAs(uid_t user, const fs::path& parent) {
  return testing_support::runAs(user, [&] { return tryLock(parent); });
}

// Tries to take the lock on `parent` in another process, which holds it until it is
// killed.
class LockingProcess : public testing_support::HoldingProcess {
 public:
  explicit LockingProcess(const fs::path& parent)
      : HoldingProcess([parent] {
          try {
            // Held by the child until it is killed.
            [[maybe_unused]] const auto* lock = new InstallerLock(parent);
            return std::string("locked");
          } catch (const InstallerFailure& failure) {
            return "InstallerFailure: " + failure.message();
          }
        }) {}
};

ino_t inodeOf(const fs::path& path) {
  struct stat attributes {};
  if (::lstat(path.c_str(), &attributes) != 0) return 0;
  return attributes.st_ino;
}

TEST(InstallLock, ASecondProcessIsRefusedAtOnceAndAKilledHolderFreesTheFolder) {
  TemporaryFolder folder;
  LockingProcess first(folder.path());
  ASSERT_EQ(first.answer(), "locked");
  const ino_t file = inodeOf(folder / ".Kavex.install.lock");
  LockingProcess second(folder.path());
  EXPECT_EQ(second.answer(), kHeldFailure);
  first.kill();
  LockingProcess third(folder.path());
  EXPECT_EQ(third.answer(), "locked");
  EXPECT_EQ(inodeOf(folder / ".Kavex.install.lock"), file);
}

TEST(InstallLock, ObjectsInOneProcessExcludeEachOther) {
  TemporaryFolder folder;
  const fs::path file = folder / ".Kavex.install.lock";
  // A permissive file-creation mask must not loosen the file's mode.
  const mode_t mask = ::umask(0);
  std::optional<InstallerLock> first(std::in_place, folder.path());
  ::umask(mask);
  struct stat made {};
  ASSERT_EQ(::lstat(file.c_str(), &made), 0);
  EXPECT_TRUE(S_ISREG(made.st_mode));
  EXPECT_EQ(made.st_mode & 07777, 0600u);
  EXPECT_EQ(made.st_size, 0);

  // The descriptor must not reach the tools the installer starts: a daemon among
  // them would hold the lock long after the installer ended.
  bool found = false;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error) != file) continue;
    found = true;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  EXPECT_TRUE(found);

  EXPECT_EQ(tryLock(folder.path()), kHeldFailure);
  InstallerLock moved = std::move(*first);
  first->release();  // the moved-from object holds nothing
  EXPECT_EQ(tryLock(folder.path()), kHeldFailure);
  moved.release();
  moved.release();
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(inodeOf(file), made.st_ino);
  EXPECT_EQ(tryLock(folder.path()), "locked");
  first.reset();
  EXPECT_EQ(tryLock(folder.path()), "locked");
}

// Where others may write the folder, one can rename the lock file away: the holder
// notices, and a second installer, which would lock a new file, is still refused by
// the lock on the folder itself, in this process or another, until the first lets go.
TEST(InstallLock, ALockFileRenamedAwayLetsNoSecondInstallerIn) {
  TemporaryFolder folder;
  ASSERT_EQ(::chmod(folder.path().c_str(), 0770), 0);
  std::optional<InstallerLock> lock(std::in_place, folder.path());
  EXPECT_TRUE(lock->stillNamed());
  fs::rename(folder / ".Kavex.install.lock", folder / ".moved");
  EXPECT_FALSE(lock->stillNamed());
  const auto attempt = [&] {
    try {
      InstallerLock second(folder.path());
      return std::string("locked");
    } catch (const InstallerFailure& failure) {
      return failure.message();
    }
  };
  const std::string held = "Другой установщик уже обновляет Kavex. Дождитесь его завершения.";
  EXPECT_EQ(attempt(), held);
  EXPECT_EQ(testing_support::runForked(attempt), held);
  lock.reset();
  EXPECT_EQ(testing_support::runForked(attempt), "locked");
  InstallerLock third(folder.path());
  EXPECT_TRUE(third.stillNamed());
  third.release();
  EXPECT_FALSE(third.stillNamed());
  EXPECT_EQ(attempt(), "locked");
}

// Any user who may read a folder can lock it. The installer locks the folder only
// where someone else may rename the lock file away and only those who may write the
// folder may open it, so that a user who may only read it never keeps installers out.
TEST(InstallLock, TheFolderIsLockedOnlyWhereNoMereReaderCouldHoldIt) {
  TemporaryFolder base;
  struct Row {
    mode_t mode;  // of a folder of nobody's
    uid_t installer;
    std::string expected;
    bool namedReader = false;  // an access ACL lets one more user read it, not write it
  };
  const std::vector<Row> rows = {
      {0700, kNobody, "locked"},        // only the user may rename
      {0755, kNobody, "locked"},        // the same, and others may read
      {0775, kNobody, "locked"},        // the group may rename, and others may read
      {01777, kNobody, "locked"},       // the sticky bit: only each item's owner may rename
      {0755, 0, "locked"},              // root in a user's folder, which others may read
      {0770, kNobody, kHeldFailure},    // the group may rename, and only it may open
      {0777, kNobody, kHeldFailure},    // everyone may rename
      {0770, kNobody, "locked", true},  // the mode shows no reader, the ACL names one
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.mode) + " " + std::to_string(row.installer) + (row.namedReader ? " ACL" : ""));
    const fs::path folder = testing_support::folderOwnedBy(
        base,
        "mode-" + std::to_string(row.mode) + "-" + std::to_string(row.installer) + (row.namedReader ? "-acl" : ""),
        kNobody, row.mode);
    if (row.namedReader) {
      // The kernel's form of user::rwx group::rwx user:UID:r-x mask::rwx other::---.
      struct Entry {
        std::uint16_t tag, permissions;
        std::uint32_t id;
      };
      const std::uint32_t unset = 0xFFFFFFFF;
      const Entry entries[] = {
          {0x01, 7, unset}, {0x02, 5, 12345}, {0x04, 7, unset}, {0x10, 7, unset}, {0x20, 0, unset}};
      std::string value(4, '\0');
      value[0] = 2;  // the format's version
      value.append(reinterpret_cast<const char*>(entries), sizeof entries);
      if (::setxattr(folder.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) != 0) {
        ADD_FAILURE() << "cannot give " << folder << " an ACL: " << std::strerror(errno);
        continue;
      }
      ASSERT_EQ(fs::status(folder).permissions() & fs::perms::mask, fs::perms(row.mode));
    }
    // As someone who may open the folder would.
    Platform::FileDescriptor reader(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(reader.get(), 0);
    ASSERT_EQ(::flock(reader.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(testing_support::runAs(row.installer, [&] { return tryLock(folder); }), row.expected);
  }
}

// The folder renamed away and another put at its path, even one whose lock file is the
// very file locked (a second link to it): the holder notices.
TEST(InstallLock, TheFolderRenamedAwayIsNoLongerHeld) {
  TemporaryFolder base;
  const fs::path folder = base / "Applications";
  fs::create_directory(folder);
  InstallerLock lock(folder);
  EXPECT_TRUE(lock.stillNamed());
  fs::rename(folder, base / "Moved");
  fs::create_directory(folder);
  fs::create_hard_link(base / "Moved/.Kavex.install.lock", folder / ".Kavex.install.lock");
  EXPECT_FALSE(lock.stillNamed());
}

TEST(InstallLock, RefusesLockFilesAnotherUserCouldHavePrepared) {
  TemporaryFolder base;
  const fs::path folder = testing_support::folderOwnedBy(base, "nobody", kNobody);
  struct Row {
    std::string name;
    std::function<void(const fs::path& parent)> prepare;  // as root
    uid_t user;                                           // who tries to lock
    std::string expected;
  };
  const auto lockFile = [](const fs::path& parent) { return parent / ".Kavex.install.lock"; };
  const auto file = [&](mode_t mode, uid_t owner) {
    return [=](const fs::path& parent) {
      testing_support::writeFile(lockFile(parent), "");
      ASSERT_EQ(::chown(lockFile(parent).c_str(), owner, owner), 0);
      ASSERT_EQ(::chmod(lockFile(parent).c_str(), mode), 0);
    };
  };
  const std::vector<Row> rows = {
      {"a fresh folder", [](const fs::path&) {}, kNobody, "locked"},
      {"an existing lock file of the user", file(0600, kNobody), kNobody, "locked"},
      {"a symbolic link to a good lock file",
       [&](const fs::path& parent) {
         file(0600, kNobody)(parent / "..");
         fs::create_symlink("../.Kavex.install.lock", lockFile(parent));
       },
       kNobody, kOpenFailure},
      {"a dangling symbolic link", [&](const fs::path& parent) { fs::create_symlink("nowhere", lockFile(parent)); },
       kNobody, kOpenFailure},
      {"a folder", [&](const fs::path& parent) { fs::create_directory(lockFile(parent)); }, kNobody, kOpenFailure},
      {"mode 0644", file(0644, kNobody), kNobody, kFileFailure},
      {"mode 0660", file(0660, kNobody), kNobody, kFileFailure},
      {"mode 0606", file(0606, kNobody), kNobody, kFileFailure},
      // Root can open it, so the owner check is what refuses it.
      {"a file of another owner", file(0600, kNobody), 0, kFileFailure},
      {"a second hard link",
       [&](const fs::path& parent) {
         file(0600, kNobody)(parent);
         fs::create_hard_link(lockFile(parent), parent / "planted");
       },
       kNobody, kFileFailure},
      {"a FIFO",
       [&](const fs::path& parent) {
         ASSERT_EQ(::mkfifo(lockFile(parent).c_str(), 0600), 0);
         ASSERT_EQ(::chown(lockFile(parent).c_str(), kNobody, kNobody), 0);
       },
       kNobody, kFileFailure},
      {"a missing folder", [](const fs::path& parent) { fs::remove(parent); }, kNobody, kOpenFailure},
      {"a folder the user cannot write", [](const fs::path& parent) { fs::permissions(parent, fs::perms(0555)); },
       kNobody, kOpenFailure},
  };
  int index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path parent = folder / ("case" + std::to_string(index++)) / "Applications";
    fs::create_directories(parent);
    ASSERT_EQ(::chown(parent.parent_path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(parent.c_str(), kNobody, kNobody), 0);
    row.prepare(parent);
    EXPECT_EQ(tryLockAs(row.user, parent), row.expected);
  }
}

}  // namespace

}  // namespace Kavex
