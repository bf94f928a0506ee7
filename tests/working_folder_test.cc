// The working folder of a run and the reclaiming of dead runs' folders, as two runs of
// one user meet in one temporary directory.
#include "workflow/working_folder.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "install/runner.h"
#include "platform/file_lock.h"
#include "support/test_support.h"

namespace Kavex {

namespace {

namespace fs = std::filesystem;

// A lock file made already locked: nobody else can take its lock, it never replaces
// what is there, and it is the caller's private file.
TEST(WorkingFolder, ALockFileMadeLockedIsHeldFromItsFirstMoment) {
  testing_support::TemporaryFolder folder;
  using Platform::FileLock;
  const auto made = FileLock::tryLock(std::nullopt, folder / "run.lock", FileLock::Creation::createLocked,
                                      FileLock::Requirement::private_);
  ASSERT_TRUE(made.lock) << made.error;
  const auto second = FileLock::tryLock(std::nullopt, folder / "run.lock", FileLock::Creation::reuseOrCreate,
                                        FileLock::Requirement::ownRegularFile);
  EXPECT_FALSE(second.lock);
  EXPECT_EQ(second.failure, FileLock::Failure::held);
  struct stat attributes {};
  ASSERT_EQ(::lstat((folder / "run.lock").c_str(), &attributes), 0);
  EXPECT_EQ(attributes.st_mode & 07777, 0600u);
  EXPECT_EQ(attributes.st_nlink, 1u);

  testing_support::writeFile(folder / "taken", "someone's");
  const auto over = FileLock::tryLock(std::nullopt, folder / "taken", FileLock::Creation::createLocked,
                                      FileLock::Requirement::ownRegularFile);
  EXPECT_FALSE(over.lock);
  EXPECT_EQ(over.error, EEXIST);
  EXPECT_EQ(testing_support::readFile(folder / "taken"), "someone's");
  EXPECT_EQ(testing_support::entries(folder.path()), (std::vector<std::string>{"run.lock", "taken"}));
}

// A temporary directory with no file left for the run's lock file: the run does not
// start, says why in the system's words, and takes back the folder it made. (A
// file system of two inodes, mounted in this test's own mount table.)
TEST(WorkingFolder, ARunThatCannotMakeItsLockFileLeavesNothing) {
  testing_support::TemporaryFolder folder;
  const fs::path full = folder / "full";
  fs::create_directory(full);
  ASSERT_EQ(::mount("tmpfs", full.c_str(), "tmpfs", 0, "nr_inodes=2,mode=1777"), 0) << std::strerror(errno);
  const fs::path path = InstallerWorkflow::newWorkingFolderPath(full);
  std::string outcome = "started";
  try {
    const InstallerWorkflow::WorkingFolder work(path, InstallerCore::run);
  } catch (const std::system_error& error) {
    outcome = error.what();
  }
  const auto left = testing_support::entries(full);
  ASSERT_EQ(::umount(full.c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(outcome, "cannot lock " + (InstallerWorkflow::transientPath(path) / "run.lock").string() +
                         ": No space left on device");
  EXPECT_EQ(left, std::vector<std::string>{});
}

// A run starts while another run reclaims dead runs' folders, again and again: the
// new folder appears under its name only with its lock held, so the reclaimer never
// takes it, and every run starts.
TEST(WorkingFolder, ARunStartingBesideAReclaimAlwaysKeepsItsFolder) {
  testing_support::TemporaryFolder temporary;
  const InstallerCore::ToolRunner none = [](const std::string&, const std::vector<std::string>&) {};
  int failed = 0;
  int lost = 0;
  // Rounds in which the reclaimer met the folder still being made: the race itself.
  std::atomic<int> metBeingMade{0};
  std::string firstFailure;
  for (int round = 0; round < 5000; ++round) {
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", round);
    const fs::path path = temporary / ("kavex-installer-" + std::string(uuid));
    std::atomic<bool> go{false};
    std::thread reclaimer([&] {
      while (!go) {
      }
      bool met = false;
      for (int again = 0; again < 3; ++again) {
        met = met || fs::exists(InstallerWorkflow::transientPath(path));
        InstallerWorkflow::reclaimDeadRuns(temporary.path(), none);
      }
      if (met) ++metBeingMade;
    });
    try {
      go = true;
      const InstallerWorkflow::WorkingFolder work(path, none);
      reclaimer.join();
      struct stat attributes {};
      if (::lstat((path / "run.lock").c_str(), &attributes) != 0) ++lost;
    } catch (const std::system_error& error) {
      if (failed++ == 0) firstFailure = error.what();
    }
    if (reclaimer.joinable()) reclaimer.join();
    ASSERT_EQ(testing_support::entries(temporary.path()), std::vector<std::string>{}) << "round " << round;
  }
  EXPECT_EQ(failed, 0) << firstFailure;
  EXPECT_EQ(lost, 0);
  EXPECT_GT(metBeingMade.load(), 0) << "the reclaimer never met a folder being made: the race was not run";
  std::cout << "[          ] the reclaimer met the folder being made in " << metBeingMade.load() << " of 5000 rounds\n";
}

// Thirty runs start at once, ten times over, each reclaiming dead runs first as a run
// does: none fails on its own folder, and none is left.
TEST(WorkingFolder, ThirtyRunsStartingAtOnceAllStart) {
  testing_support::TemporaryFolder temporary;
  const InstallerCore::ToolRunner none = [](const std::string&, const std::vector<std::string>&) {};
  std::atomic<int> failed{0};
  std::mutex mutex;
  std::string firstFailure;
  for (int round = 0; round < 10; ++round) {
    std::atomic<bool> go{false};
    std::vector<std::thread> runs;
    for (int run = 0; run < 30; ++run) {
      runs.emplace_back([&] {
        while (!go) {
        }
        try {
          InstallerWorkflow::reclaimDeadRuns(temporary.path(), none);
          const InstallerWorkflow::WorkingFolder work(InstallerWorkflow::newWorkingFolderPath(temporary.path()), none);
          std::this_thread::yield();
          InstallerWorkflow::reclaimDeadRuns(temporary.path(), none);
          if (!fs::exists(work / "run.lock")) throw std::runtime_error("its folder was taken");
        } catch (const std::exception& error) {
          const std::lock_guard lock(mutex);
          if (failed++ == 0) firstFailure = error.what();
        }
      });
    }
    go = true;
    for (auto& run : runs) run.join();
  }
  EXPECT_EQ(failed, 0) << "of 300 runs; the first: " << firstFailure;
  EXPECT_EQ(testing_support::entries(temporary.path()), std::vector<std::string>{});
}

// Under its transient name a folder is being made: its lock file appears there only
// once locked. Without one it is left alone while young and taken once it has kept
// that name for an hour; with one whose lock is free, its run died; with one whose
// lock is held, its run lives.
TEST(WorkingFolder, ATransientFolderIsReclaimedOnlyWhenItsRunIsDead) {
  testing_support::TemporaryFolder temporary;
  const InstallerCore::ToolRunner none = [](const std::string&, const std::vector<std::string>&) {};
  const std::string beingMade = "kavex-installer-00000000-0000-4000-8000-000000000001.part";
  const std::string dead = "kavex-installer-00000000-0000-4000-8000-000000000002.part";
  const std::string held = "kavex-installer-00000000-0000-4000-8000-000000000003.part";
  for (const auto& name : {beingMade, dead, held}) {
    fs::create_directory(temporary / name);
    testing_support::writeFile(temporary / name / "Kavex.dmg", "image");
  }
  testing_support::writeFile(temporary / dead / "run.lock", "");
  testing_support::writeFile(temporary / held / "run.lock", "");
  using Platform::FileLock;
  const auto lock = FileLock::tryLock(std::nullopt, temporary / held / "run.lock", FileLock::Creation::reuseOrCreate,
                                      FileLock::Requirement::ownRegularFile);
  ASSERT_TRUE(lock.lock);

  const auto now = std::chrono::system_clock::now();
  InstallerWorkflow::reclaimDeadRuns(temporary.path(), none, now + std::chrono::minutes(59));
  EXPECT_EQ(testing_support::entries(temporary.path()), (std::vector<std::string>{beingMade, held}));
  InstallerWorkflow::reclaimDeadRuns(temporary.path(), none, now + std::chrono::minutes(61));
  EXPECT_EQ(testing_support::entries(temporary.path()), std::vector<std::string>{held});
}

}  // namespace

}  // namespace Kavex
