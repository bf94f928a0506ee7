// The process check against real processes of this user. These tests own the
// process table while they run (CTest never runs two of them at once).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "platform/spawn.h"
#include "safety/process_safety.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace Kavex {

namespace {

namespace fs = std::filesystem;
using testing_support::BackgroundProcess;
using testing_support::kInstaller;
using testing_support::kNobody;
using testing_support::kProbe;
using testing_support::runAs;
using testing_support::runChild;
using testing_support::TemporaryFolder;

fs::path copyProbeTo(const fs::path& executable) {
  fs::create_directories(executable.parent_path());
  fs::copy_file(kProbe, executable);
  return executable;
}

// Waits until `process` runs `executable` (links resolved, as the kernel shows it) as
// `user`, alive, and dumpable or not as `nonDumpable` says: a look-alike that never
// ran, or ran as someone else, would make any "idle" answer meaningless.
::testing::AssertionResult runsAs(const BackgroundProcess& process, const fs::path& executable, uid_t user,
                                  bool nonDumpable = false) {
  const std::string proc = "/proc/" + std::to_string(process.pid());
  const std::string expected = fs::weakly_canonical(executable).string();
  std::string seen;
  for (int attempt = 0; attempt < 500; ++attempt) {
    std::error_code error;
    const auto exe = fs::read_symlink(proc + "/exe", error);
    std::string state, uid;
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);) {
      std::istringstream fields(line);
      std::string name;
      fields >> name;
      if (name == "State:") fields >> state;
      if (name == "Uid:") fields >> uid;  // the real user
    }
    struct stat owner {};
    const bool ownerRead = ::stat((proc + "/status").c_str(), &owner) == 0;
    // The kernel gives the entries below /proc/PID of a non-dumpable process to root.
    const uid_t expectedOwner = nonDumpable ? 0 : user;
    seen = "runs " + (error ? "(" + error.message() + ")" : exe.string()) + ", state " + state + ", user " + uid +
           ", /proc/PID/status owned by " + (ownerRead ? std::to_string(owner.st_uid) : "(unreadable)");
    if (!error && exe == expected && state != "Z" && state != "X" && uid == std::to_string(user) && ownerRead &&
        owner.st_uid == expectedOwner) {
      return ::testing::AssertionSuccess();
    }
    ::usleep(10'000);
  }
  return ::testing::AssertionFailure() << "the fixture is not what it claims: expected " << expected << " as user "
                                       << user << (nonDumpable ? ", non-dumpable" : "") << "; " << seen;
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
      ASSERT_TRUE(runsAs(running, executable, ::getuid()));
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
    ASSERT_TRUE(runsAs(running, executable, ::getuid()));
    EXPECT_TRUE(ProcessSafety::idle());
    expectCheck("{\"idle\":true,\"readOnly\":true}\n");
  }
}

TEST(ProcessCheck, AShortTerminalWidthCannotHideAProcess) {
  TemporaryFolder folder;
  const fs::path executable = copyProbeTo(folder / "a-rather-long-folder-name/Kavex.app/Contents/MacOS/Veilstride");
  BackgroundProcess running({executable.string(), "--sleep", "60"});
  ASSERT_TRUE(runsAs(running, executable, ::getuid()));
  const auto result = runChild({kInstaller.string(), "--check-processes"}, {}, {"COLUMNS=20", "PATH=/usr/bin:/bin"});
  EXPECT_EQ(result.standardOutput, "{\"idle\":false,\"readOnly\":true}\n");
  EXPECT_EQ(result.exitStatus, 0);
}

// The main executable of a bundle as the tests and the demo make it: it runs, and
// while it does, Kavex is not idle.
TEST(ProcessCheck, ATestBundlesMainExecutableCountsAsKavex) {
  TemporaryFolder folder;
  const fs::path bundle = folder / "Kavex.app";
  testing_support::makeTestApp(bundle, "1.0.0", "1");
  {
    BackgroundProcess running({(bundle / "Contents/MacOS/Veilstride").string()});
    ASSERT_TRUE(runsAs(running, bundle / "Contents/MacOS/Veilstride", ::getuid()));
    expectCheck("{\"idle\":false,\"readOnly\":true}\n");
  }
  const auto quick = runChild({(bundle / "Contents/MacOS/Veilstride").string(), "--seconds", "0"});
  EXPECT_EQ(quick.exitStatus, 0);
  EXPECT_EQ(quick.standardError, "");
  expectCheck("{\"idle\":true,\"readOnly\":true}\n");
}

std::string idleAs(uid_t user) {
  return runAs(user, [] { return std::string(ProcessSafety::idle() ? "idle" : "running"); });
}

// What /proc shows another process of `user` as the executable of `pid`, or the error.
std::string exeSeenBy(uid_t user, pid_t pid) {
  return runAs(user, [pid] {
    std::error_code error;
    const auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return error ? "error: " + error.message() : target.string();
  });
}

// A hardened Kavex makes itself non-dumpable: its user's ps then shows "-" for its
// executable. The command line still names it.
TEST(ProcessCheck, FindsANonDumpableKavexWhoseExecutablePsCannotRead) {
  TemporaryFolder base;
  const fs::path folder = testing_support::folderOwnedBy(base, "nobody", kNobody);
  const fs::path kavex = copyProbeTo(folder / "Kavex.app/Contents/MacOS/Veilstride");
  BackgroundProcess running({kavex.string(), "--nondumpable", "--sleep", "60"}, kNobody);
  ASSERT_TRUE(runsAs(running, kavex, kNobody, true));
  ASSERT_EQ(exeSeenBy(kNobody, running.pid()), "error: Permission denied")
      << "the fixture no longer hides the executable";
  EXPECT_EQ(idleAs(kNobody), "running");
}

TEST(ProcessCheck, AnUnrelatedNonDumpableProcessDoesNotBlockTheUpdate) {
  TemporaryFolder base;
  const fs::path folder = testing_support::folderOwnedBy(base, "nobody", kNobody);
  const fs::path agent = copyProbeTo(folder / "bin/agent");
  BackgroundProcess running({agent.string(), "--nondumpable", "--sleep", "60"}, kNobody);
  ASSERT_TRUE(runsAs(running, agent, kNobody, true));
  ASSERT_EQ(exeSeenBy(kNobody, running.pid()), "error: Permission denied");
  EXPECT_EQ(idleAs(kNobody), "idle");
}

// The kernel shows an executable with links resolved; the path it was started by
// holds the marker.
TEST(ProcessCheck, FindsAKavexStartedThroughASymbolicLink) {
  TemporaryFolder folder;
  const fs::path real = copyProbeTo(folder / "store/a1b2c3");
  fs::create_directories(folder / "Kavex.app/Contents/MacOS");
  const fs::path kavex = folder / "Kavex.app/Contents/MacOS/Veilstride";
  fs::create_symlink(real, kavex);
  BackgroundProcess running({kavex.string(), "--sleep", "60"});
  ASSERT_TRUE(runsAs(running, real, ::getuid()));
  EXPECT_FALSE(ProcessSafety::idle());
  expectCheck("{\"idle\":false,\"readOnly\":true}\n");
}

// With SIGCHLD ignored the kernel reaps ps at once, and waiting for its status fails.
TEST(ProcessCheck, WorksWhenStartedWithChildSignalsIgnored) {
  TemporaryFolder folder;
  const fs::path kavex = copyProbeTo(folder / "Kavex.app/Contents/MacOS/Veilstride");
  for (const bool kavexRuns : {false, true}) {
    SCOPED_TRACE(kavexRuns ? "Kavex runs" : "nothing runs");
    std::optional<BackgroundProcess> running;
    if (kavexRuns) {
      running.emplace(std::vector<std::string>{kavex.string(), "--sleep", "60"});
      ASSERT_TRUE(runsAs(*running, kavex, ::getuid()));
    }
    testing_support::ChildOptions options;
    options.ignoreChildSignals = true;
    const auto result = runChild({kInstaller.string(), "--check-processes"}, options);
    EXPECT_EQ(result.standardOutput,
              kavexRuns ? "{\"idle\":false,\"readOnly\":true}\n" : "{\"idle\":true,\"readOnly\":true}\n");
    EXPECT_EQ(result.standardError, "");
    EXPECT_EQ(result.exitStatus, 0);
  }
}

}  // namespace

namespace {

// A result nobody received is no success, and a reader that has gone is no reason to
// die without a word.
TEST(ProcessCheck, AResultThatCannotBeWrittenFails) {
  struct Row {
    std::string name;
    std::function<int()> output;  // gives the descriptor to write the result to
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"a full disk", [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); },
       "cannot write the result: No space left on device\n"},
      {"a pipe whose reader has gone",
       [] {
         int ends[2];
         if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
         ::close(ends[0]);
         return ends[1];
       },
       "cannot write the result: Broken pipe\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int output = row.output();
    ASSERT_GE(output, 0);
    const int errors = ::memfd_create("errors", MFD_CLOEXEC);
    const pid_t pid = Platform::spawn(kInstaller.string(), {"--check-processes"}, std::nullopt,
                                      {.input = -1, .output = output, .error = errors});
    const int status = Platform::waitForExit(pid);
    ::close(output);
    ::lseek(errors, 0, SEEK_SET);
    std::string written(4096, '\0');
    const ssize_t count = ::read(errors, written.data(), written.size());
    written.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    ::close(errors);
    EXPECT_EQ(written, row.expected);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
  }
}

}  // namespace

}  // namespace Kavex
