/*
 * Drives InstallerCore::run against a probe program, copied under the names of real tools, and
 * checks what each outcome becomes. A zero status returns normally. A nonzero status or a signal
 * throws an InstallerFailure whose message names the tool. A tool that cannot start throws
 * std::system_error carrying its path. One case has the probe write a report from inside the
 * child: its environment, what it read from standard input and which descriptors it holds. That
 * report is how the test sees the child's set-up.
 */
#include "install/runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/failure.h"
#include "support/test_support.h"

namespace Kavex {

namespace {

using testing_support::TemporaryFolder;
namespace fs = std::filesystem;
using testing_support::kProbe;

// The probe copied under the name of the tool it stands in for.
fs::path probeNamed(const TemporaryFolder& folder, const std::string& name) {
  // copy_file throws if the target already exists, so each name may be used only once per folder;
  // the rows below all use different names.
  const fs::path tool = folder / name;
  fs::copy_file(kProbe, tool);
  return tool;
}

// Returns the failure's message; if run returns normally it records a test failure and returns an
// empty string, and any other exception type propagates and fails the test.
std::string expectFailure(const std::string& executable, const std::vector<std::string>& arguments) {
  try {
    InstallerCore::run(executable, arguments);
  } catch (const InstallerFailure& failure) {
    return failure.message();
  }
  ADD_FAILURE() << "no failure from " << executable;
  return {};
}

TEST(Runner, SucceedsOnStatusZero) {
  TemporaryFolder folder;
  // The name codesign is only a file name here; the probe exits 0 because of its arguments.
  EXPECT_NO_THROW(InstallerCore::run(probeNamed(folder, "codesign").string(), {"--exit", "0"}));
}

TEST(Runner, NamesTheToolOnAFailingStatusOrASignal) {
  TemporaryFolder folder;
  struct Row {
    std::string tool;
    std::vector<std::string> arguments;
    std::string message;
  };
  // The message carries the executable's file name, not its full path: "my tool" sits in a
  // temporary folder, yet only "my tool" appears. Statuses 1, 3 and 255 and a signal all give the
  // same text.
  const std::vector<Row> rows = {
      {"ditto", {"--exit", "3"}, "Проверка или установка не завершилась (ditto)."},
      {"codesign", {"--exit", "1"}, "Проверка или установка не завершилась (codesign)."},
      {"hdiutil", {"--exit", "255"}, "Проверка или установка не завершилась (hdiutil)."},
      {"my tool", {"--signal"}, "Проверка или установка не завершилась (my tool)."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tool);
    EXPECT_EQ(expectFailure(probeNamed(folder, row.tool).string(), row.arguments), row.message);
  }
}

TEST(Runner, ChildSeesOnlyPathAndHomeReadsEndOfFileAndInheritsNoDescriptor) {
  TemporaryFolder folder;
  const fs::path report = folder / "report";
  // A descriptor left open without close-on-exec must still not reach the tool.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // At least 3, so an inherited copy would add an extra fd line to the report rather than hide
  // behind standard input, output or error.
  ASSERT_GE(leaked, 3);
  // Its absence from the report shows that the parent's environment is not passed on.
  setenv("KAVEX_TEST_SECRET", "leak", 1);
  const char* home = std::getenv("HOME");
  // Keeps unset apart from empty, so the restore below puts back exactly what was there.
  const std::optional<std::string> savedHome = home != nullptr ? std::optional<std::string>(home) : std::nullopt;
  setenv("HOME", folder.path().c_str(), 1);
  InstallerCore::run(kProbe.string(), {"--report", report.string()});
  // Later tests of this process read the real home.
  if (savedHome) {
    setenv("HOME", savedHome->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  unsetenv("KAVEX_TEST_SECRET");
  ::close(leaked);

  const std::string text = testing_support::readFile(report);
  std::vector<std::string> lines;
  // A trailing newline ends the last line without adding an empty one: for "a\nb\n", end is 1 and
  // then 3, giving "a" and "b", and start reaches 4, the size.
  for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
  }
  // Exact set: any extra variable or descriptor line fails, as does a nonzero count of bytes read
  // from standard input.
  EXPECT_THAT(lines, testing::UnorderedElementsAre("env PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                                   "env HOME=" + folder.path().string(), "stdin-read 0",
                                                   "fd 0 /dev/null", "fd 1 /dev/null", "fd 2 /dev/null"));
}

TEST(Runner, LargeOutputOnBothStreamsNeverBlocks) {
  // 64 << 20 is 67108864 bytes on each stream; a runner that drained one pipe at a time, or waited
  // for exit first, would stall once a pipe buffer filled.
  EXPECT_NO_THROW(InstallerCore::run(kProbe.string(), {"--spew", std::to_string(64 << 20)}));
}

TEST(Runner, AToolThatCannotStartGivesTheSystemError) {
  TemporaryFolder folder;
  const fs::path notExecutable = folder / "codesign";
  // Written without being made executable, so starting it fails with permission denied rather than
  // no such file.
  testing_support::writeFile(notExecutable, "#!/bin/sh\nexit 0\n");
  struct Row {
    fs::path path;
    std::errc error;
  };
  for (const auto& row : {Row{folder / "missing", std::errc::no_such_file_or_directory},
                          Row{notExecutable, std::errc::permission_denied}}) {
    SCOPED_TRACE(row.path);
    try {
      InstallerCore::run(row.path.string(), {});
      ADD_FAILURE() << "started";
    } catch (const std::system_error& error) {
      // std::errc compares by equivalence, so a system_category code for the same errno matches.
      EXPECT_TRUE(error.code() == row.error) << error.code().message();
      // The path in what() tells which tool failed to start.
      EXPECT_THAT(error.what(), testing::HasSubstr(row.path.string()));
    }
  }
}

}  // namespace

}  // namespace Kavex
