// The process check against real processes of this user. These tests own the
// process table while they run (CTest never runs two of them at once).
#include <filesystem>

#include <gtest/gtest.h>

#include "safety/process_safety.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::BackgroundProcess;
using testing_support::runChild;
using testing_support::TemporaryFolder;

const fs::path kProbe = fs::path(KAVEX_TESTBIN_DIR) / "kavex-test-probe";
const fs::path kInstaller = fs::path(KAVEX_BIN_DIR) / "kavex-installer";

fs::path copyProbeTo(const fs::path& executable) {
  fs::create_directories(executable.parent_path());
  fs::copy_file(kProbe, executable);
  return executable;
}

void expectCheck(const std::string& expectedOutput) {
  const auto result = runChild({kInstaller.string(), "--check-processes"});
  EXPECT_EQ(result.standardOutput, expectedOutput);
  EXPECT_EQ(result.standardError, "");
  EXPECT_EQ(result.exitStatus, 0);
}

TEST(ProcessCheck, AnswersIdleWhenNothingOfKavexRuns) {
  ASSERT_TRUE(ProcessSafety::idle()) << "a Kavex-like process runs on this machine; these tests need it closed";
  expectCheck("{\"idle\":true,\"readOnly\":true}\n");
}

TEST(ProcessCheck, FindsEachKindOfKavexProcessAndForgetsItWhenItEnds) {
  TemporaryFolder folder;
  const std::vector<std::string> matching = {
      "Kavex.app/Contents/MacOS/Veilstride",
      "Kavex.app/Contents/Frameworks/Veilstride Framework.framework/Versions/A/Helpers/renderer",
      "Kavex.app/Contents/Resources/runtime/bin/node",
      "My Applications/Kavex.app/Contents/MacOS/Veilstride",
  };
  for (const auto& relative : matching) {
    SCOPED_TRACE(relative);
    const fs::path executable = copyProbeTo(folder / relative);
    {
      BackgroundProcess running({executable.string(), "--sleep", "60"});
      EXPECT_FALSE(ProcessSafety::idle());
      expectCheck("{\"idle\":false,\"readOnly\":true}\n");
    }
    EXPECT_TRUE(ProcessSafety::idle());
    expectCheck("{\"idle\":true,\"readOnly\":true}\n");
  }
}

TEST(ProcessCheck, IgnoresLookAlikes) {
  TemporaryFolder folder;
  const std::vector<std::string> lookAlikes = {
      "Kavex.app/Contents/MacOS/veilstride",
      "Kavex.app/Contents/MacOS/Veilstrid",
      "Veilstride Framework.framework.old/helper",
      "Kavex.app/Contents/Resources/runtime/bin/nod",
  };
  for (const auto& relative : lookAlikes) {
    SCOPED_TRACE(relative);
    const fs::path executable = copyProbeTo(folder / relative);
    BackgroundProcess running({executable.string(), "--sleep", "60"});
    EXPECT_TRUE(ProcessSafety::idle());
    expectCheck("{\"idle\":true,\"readOnly\":true}\n");
  }
}

TEST(ProcessCheck, AShortTerminalWidthCannotHideAProcess) {
  TemporaryFolder folder;
  const fs::path executable = copyProbeTo(folder / "a-rather-long-folder-name/Kavex.app/Contents/MacOS/Veilstride");
  BackgroundProcess running({executable.string(), "--sleep", "60"});
  const auto result = runChild({kInstaller.string(), "--check-processes"}, {}, {"COLUMNS=20", "PATH=/usr/bin:/bin"});
  EXPECT_EQ(result.standardOutput, "{\"idle\":false,\"readOnly\":true}\n");
  EXPECT_EQ(result.exitStatus, 0);
}

// The main executable of a bundle as the tests and the demo make it: it runs, and
// while it does, Kavex is not idle.
TEST(ProcessCheck, ATestBundlesMainExecutableCountsAsKavex) {
  TemporaryFolder folder;
  const fs::path bundle = folder / "Kavex.app";
  const auto made = runChild({(fs::path(KAVEX_TESTBIN_DIR) / "make-test-app.sh").string(), "--output", bundle.string(),
                              "--version", "1.0.0", "--build", "1"});
  ASSERT_EQ(made.exitStatus, 0) << made.standardError;
  {
    BackgroundProcess running({(bundle / "Contents/MacOS/Veilstride").string()});
    expectCheck("{\"idle\":false,\"readOnly\":true}\n");
  }
  const auto quick = runChild({(bundle / "Contents/MacOS/Veilstride").string(), "--seconds", "0"});
  EXPECT_EQ(quick.exitStatus, 0);
  EXPECT_EQ(quick.standardError, "");
  expectCheck("{\"idle\":true,\"readOnly\":true}\n");
}

}  // namespace
