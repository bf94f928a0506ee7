// The working folder of a run and the reclaiming of dead runs' folders, as two runs of
// one user meet in one temporary directory.
#include "workflow/working_folder.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// A run starts while another run reclaims dead runs' folders, again and again: the
// reclaimer may take the new folder before its lock is held, and then the starting run
// must fail at once rather than go on without its folder.
TEST(WorkingFolder, ARunStartingBesideAReclaimHoldsItsFolderOrFails) {
  testing_support::TemporaryFolder temporary;
  const InstallerCore::ToolRunner none = [](const std::string&, const std::vector<std::string>&) {};
  int made = 0;
  int lost = 0;
  for (int round = 0; round < 5000; ++round) {
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", round);
    const fs::path path = temporary / ("kavex-installer-" + std::string(uuid));
    std::atomic<bool> go{false};
    std::thread reclaimer([&] {
      while (!go) {
      }
      for (int again = 0; again < 3; ++again) InstallerWorkflow::reclaimDeadRuns(temporary.path(), none);
    });
    try {
      go = true;
      const InstallerWorkflow::WorkingFolder work(path, none);
      reclaimer.join();
      ++made;
      struct stat attributes {};
      if (::lstat((path / "run.lock").c_str(), &attributes) != 0) ++lost;
    } catch (const std::system_error&) {
      // Failed at once: allowed.
    }
    if (reclaimer.joinable()) reclaimer.join();
    ASSERT_EQ(testing_support::entries(temporary.path()), std::vector<std::string>{}) << "round " << round;
  }
  EXPECT_GT(made, 0);
  EXPECT_EQ(lost, 0) << "of " << made << " runs that started";
}

}  // namespace
