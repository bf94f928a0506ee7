// Whole updates against the local nginx update host, into a personal target in a
// test home, each with a temporary directory of its own, with the real process
// check, runner, hdiutil, codesign and ditto unless a case needs a fault. These
// tests run in a process table and a mount table of their own.
#include "install/runner.h"
#include "platform/mount_table.h"
#include "workflow/workflow.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "install/identity.h"
#include "network/update_host.h"
#include "platform/folders.h"
#include "support/child_process.h"
#include "support/test_support.h"
#include "trust/trust_key.h"

namespace Kavex {

namespace {

namespace fs = std::filesystem;
using InstallerWorkflow::Environment;
using testing_support::entries;
using testing_support::kRelease;
using testing_support::makeTestApp;
using testing_support::requestsFor;
using testing_support::runChild;
using testing_support::TemporaryFolder;

const fs::path kManifestKey = fs::path(KAVEX_SOURCE_DIR) / "demo/keys/manifest-demo-only.pem";

const std::string kUpToDate = "У вас уже установлена эта или более новая сборка Kavex. Обновление не требуется.";

class Workflow : public testing_support::TestReleasesSuite {
 protected:
  void SetUp() override {
    TestReleasesSuite::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directory(home);
    fs::create_directory(temporary);
  }

  // Publishes `version` into a site of this test and has the host serve it.
  fs::path publish(const std::string& version, const std::vector<std::string>& options = {}) {
    const fs::path site = folder / ("site-" + version);
    std::vector<std::string> command{
        kRelease.string(),     "publish",  "--app",      release(version).string(), "--key",
        kManifestKey.string(), "--output", site.string()};
    command.insert(command.end(), options.begin(), options.end());
    const auto published = runChild(command);
    if (published.exitStatus != 0) throw std::runtime_error("kavex-release publish: " + published.standardError);
    testing_support::serve(site);
    return site;
  }

  void installOld(const std::string& version = "2.0.0", const std::string& build = "200") {
    fs::create_directories(home / "Applications");
    makeTestApp(target, version, build);
  }

  Environment environment() const {
    Environment environment;
    environment.home = home;
    environment.temporaryDirectory = temporary;
    return environment;
  }

  InstallationResult perform(const Environment& environment) {
    return InstallerWorkflow::perform(
        target,
        [this](const std::string& text, std::optional<double> fraction) {
          reports.push_back(fraction ? text + " @" + std::to_string(*fraction) : text);
          if (onReport) onReport(text);
        },
        environment);
  }
  std::string failureOf(const Environment& environment) {
    try {
      perform(environment);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "no failure";
  }

  // The texts in order: one download, whose reports start at 0 and end at 1, in
  // between as they came, then the checks and the installation.
  void expectOneDownloadReported() {
    ASSERT_GE(reports.size(), 5u);
    EXPECT_EQ(reports[0], "Проверяем последнюю версию");
    EXPECT_EQ(reports[1], "Скачиваем Kavex 2.1.0 @0.000000");
    EXPECT_EQ(reports[reports.size() - 3], "Скачиваем Kavex 2.1.0 @1.000000");
    EXPECT_EQ(reports[reports.size() - 2], "Проверяем подпись и целостность");
    EXPECT_EQ(reports[reports.size() - 1], "Устанавливаем Kavex");
    for (std::size_t i = 2; i + 2 < reports.size(); ++i) {
      EXPECT_TRUE(reports[i].starts_with("Скачиваем Kavex 2.1.0 @")) << reports[i];
    }
  }

  void expectInstalled(const std::string& version, std::int64_t build) {
    EXPECT_EQ(InstallerCore::version(target), (ApplicationVersion{"local.veilstride.mac", version, build}));
  }

  TemporaryFolder folder;
  const fs::path home = folder / "home";
  const fs::path temporary = folder / "tmp";
  const fs::path target = home / "Applications/Kavex.app";
  std::vector<std::string> reports;
  std::function<void(const std::string& text)> onReport;
};

TEST_F(Workflow, FirstInstallation) {
  publish("2.1.0");
  const InstallationResult result = perform(environment());
  EXPECT_EQ(result.target, target);
  EXPECT_FALSE(result.backup);
  expectInstalled("2.1.0", 210);
  EXPECT_EQ(entries(home / "Applications"), (std::vector<std::string>{".Kavex.install.lock", "Kavex.app"}));
  EXPECT_EQ(entries(temporary), std::vector<std::string>{});
  EXPECT_EQ(testing_support::imageMountsBelow(folder.path()), 0u);

  expectOneDownloadReported();
}

TEST_F(Workflow, UpdateKeepsThePreviousApplication) {
  publish("2.1.0");
  installOld();
  const InstallationResult result = perform(environment());
  expectInstalled("2.1.0", 210);
  // The installed items bear the times the publisher's bundle has, not 1970.
  EXPECT_EQ(testing_support::modificationTimes(target), testing_support::modificationTimes(release("2.1.0")));
  ASSERT_TRUE(result.backup);
  EXPECT_EQ(InstallerCore::version(*result.backup).version, "2.0.0");
  EXPECT_EQ(entries(temporary), std::vector<std::string>{});
  EXPECT_EQ(testing_support::imageMountsBelow(folder.path()), 0u);
}

// With a delta for the installed build the run downloads the patch, never the image,
// and shows its download on the same texts and bar; the installed build is kept as
// the backup and the run leaves nothing.
TEST_F(Workflow, ADeltaUpdateDownloadsThePatchInsteadOfTheImage) {
  publish("2.1.0", {"--delta-from", release("2.0.0").string()});
  installOld();
  const std::size_t images = requestsFor("/downloads/Kavex-2.1.0.dmg");
  const std::size_t patches = requestsFor("/downloads/Kavex-2.1.0.from-200.kvxpatch");
  const InstallationResult result = perform(environment());
  expectInstalled("2.1.0", 210);
  // The items bear the publisher's times, as from the image.
  EXPECT_EQ(testing_support::modificationTimes(target), testing_support::modificationTimes(release("2.1.0")));
  EXPECT_EQ(requestsFor("/downloads/Kavex-2.1.0.dmg"), images);
  EXPECT_EQ(requestsFor("/downloads/Kavex-2.1.0.from-200.kvxpatch"), patches + 1);
  ASSERT_TRUE(result.backup);
  EXPECT_EQ(InstallerCore::version(*result.backup).version, "2.0.0");
  EXPECT_EQ(entries(temporary), std::vector<std::string>{});
  EXPECT_EQ(testing_support::imageMountsBelow(folder.path()), 0u);
  expectOneDownloadReported();

  // Another installed build than the patch's base takes the whole image.
  fs::remove_all(home / "Applications");
  installOld("2.0.0", "201");
  reports.clear();
  perform(environment());
  expectInstalled("2.1.0", 210);
  EXPECT_EQ(requestsFor("/downloads/Kavex-2.1.0.dmg"), images + 1);
  EXPECT_EQ(requestsFor("/updates/stable-macos-arm64.from-201.json"), 1u);
  EXPECT_EQ(entries(temporary), std::vector<std::string>{});
}

// Nothing to do: the run ends after the manifest, and the image is never asked for.
TEST_F(Workflow, KavexRunningStopsTheRunBeforeAnythingIsMade) {
  publish("2.1.0");
  const fs::path kavex = folder / "elsewhere/Kavex.app/Contents/MacOS/Veilstride";
  fs::create_directories(kavex.parent_path());
  fs::copy_file(testing_support::kProbe, kavex);
  testing_support::BackgroundProcess running({kavex.string(), "--sleep", "60"});
  const std::size_t manifests = requestsFor("/updates/stable-macos-arm64.json");
  EXPECT_EQ(failureOf(environment()),
            "Закройте Kavex через меню «Выход» и дождитесь закрытия профилей. Затем нажмите «Проверить снова».");
  EXPECT_EQ(requestsFor("/updates/stable-macos-arm64.json"), manifests);
  EXPECT_EQ(entries(temporary), std::vector<std::string>{});
  EXPECT_EQ(entries(home), std::vector<std::string>{});
  EXPECT_EQ(reports, std::vector<std::string>{});
}

// A run's checks come in their order whatever the environment: with $TMPDIR a folder
// anyone may rearrange, Kavex running is still what a run reports first.
TEST_F(Workflow, AnUnsafeTemporaryDirectoryIsReportedInItsPlace) {
  publish("2.1.0");
  const fs::path shared = folder / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  struct Row {
    bool kavexRunning;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {true, "Закройте Kavex через меню «Выход» и дождитесь закрытия профилей. Затем нажмите «Проверить снова»."},
      {false,
       "unsafe temporary directory " + fs::canonical(shared).string() +
           " (another user could rename what it holds; set TMPDIR to a private folder): Operation not permitted"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kavexRunning);
    EXPECT_EQ(testing_support::runForked([&] {
                ::setenv("TMPDIR", shared.c_str(), 1);
                Environment environment;  // the user's own temporary directory
                environment.home = home;
                environment.idle = [&] { return !row.kavexRunning; };
                return failureOf(environment);
              }),
              row.expected);
    EXPECT_EQ(entries(shared), std::vector<std::string>{});
  }
}

// The compiled-in key is checked when a build is configured; one damaged after that
// ends the run with its own sentence once the manifest is in, before the image is
// asked for, and the run leaves nothing.
TEST_F(Workflow, ADamagedKeyEndsTheRunAndLeavesNothing) {
  publish("2.1.0");
  installOld();
  const std::string key(InstallerTrust::publicKeySPKI);
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"a byte outside the alphabet", key.substr(0, 10) + "*" + key.substr(11)},
      {"cut short", key.substr(0, key.size() - 1)},
      {"padding inside", key.substr(0, 20) + "=" + key.substr(21)},
  };
  for (const auto& [name, text] : rows) {
    SCOPED_TRACE(name);
    Environment environment = this->environment();
    environment.manifestKeyText = text;
    const std::size_t manifests = requestsFor("/updates/stable-macos-arm64.json");
    const std::size_t images = requestsFor("/downloads/Kavex-2.1.0.dmg");
    EXPECT_EQ(failureOf(environment), "Повреждён ключ проверки установщика.");
    EXPECT_EQ(requestsFor("/updates/stable-macos-arm64.json"), manifests + 1);
    EXPECT_EQ(requestsFor("/downloads/Kavex-2.1.0.dmg"), images);
    expectInstalled("2.0.0", 200);
    EXPECT_EQ(entries(home / "Applications"), std::vector<std::string>{"Kavex.app"});
    EXPECT_EQ(entries(temporary), std::vector<std::string>{});
  }
}

TEST_F(Workflow, AFailedAttachIsNeverDetached) {
  publish("2.1.0");
  installOld();
  std::vector<std::string> calls;
  Environment environment = this->environment();
  environment.execute = [&](const std::string& executable, const std::vector<std::string>& arguments) {
    calls.push_back(fs::path(executable).filename().string() + " " + arguments.front());
    if (arguments.front() == "attach") throw InstallerFailure(InstallerCore::toolFailureMessage(executable));
    InstallerCore::run(executable, arguments);
  };
  EXPECT_EQ(failureOf(environment), "Проверка или установка не завершилась (hdiutil).");
  EXPECT_EQ(calls, std::vector<std::string>{"hdiutil attach"});
  expectInstalled("2.0.0", 200);
  EXPECT_EQ(entries(temporary), std::vector<std::string>{});
}

// A file held open inside the image makes both detaches fail (EBUSY): the update
// stands, the notice is shown, and the working folder stays with the image mounted.
TEST_F(Workflow, AnImageThatCannotBeDetachedStaysWithItsFolder) {
  // No mount may outlive the test, whichever way it ends.
  struct Unmount {
    fs::path below;
    ~Unmount() {
      for (const auto& mount : testing_support::mountsBelow(below)) {
        runChild({"/usr/bin/fusermount3", "-uz", mount.point.string()});
      }
    }
  } unmount{folder.path()};
  publish("2.1.0");
  installOld();
  int held = -1;
  onReport = [&](const std::string& text) {
    if (text != "Устанавливаем Kavex") return;
    const auto working = entries(temporary);
    ASSERT_EQ(working.size(), 1u);
    held = ::open((temporary / working.front() / "volume/Kavex.app/Contents/Info.plist").c_str(), O_RDONLY);
  };
  std::vector<std::string> detaches;
  Environment environment = this->environment();
  environment.execute = [&](const std::string& executable, const std::vector<std::string>& arguments) {
    if (arguments.front() == "detach") detaches.push_back(arguments.back());
    InstallerCore::run(executable, arguments);
  };
  const InstallationResult result = perform(environment);
  ASSERT_GE(held, 0);
  expectInstalled("2.1.0", 210);
  EXPECT_TRUE(result.backup);
  EXPECT_EQ(reports.back(), "Kavex установлен. Образ можно извлечь позже.");
  ASSERT_EQ(detaches.size(), 2u);
  EXPECT_EQ(detaches[0], detaches[1]);
  const auto working = entries(temporary);
  ASSERT_EQ(working.size(), 1u);
  EXPECT_TRUE(working.front().starts_with("kavex-installer-"));
  EXPECT_EQ(entries(temporary / working.front()),
            (std::vector<std::string>{"Kavex.dmg", "manifest.json", "run.lock", "volume"}));
  EXPECT_EQ(testing_support::imageMountsBelow(folder.path()), 1u);
  EXPECT_TRUE(fs::exists(temporary / working.front() / "volume/Kavex.app/Contents/Info.plist"));

  // Once the image is free, the next run detaches it and removes what the first left,
  // even though it stops early (nothing newer to install).
  ::close(held);
  detaches.clear();
  EXPECT_EQ(failureOf(environment), kUpToDate);
  EXPECT_EQ(detaches, std::vector<std::string>{(temporary / working.front() / "volume").string()});
  EXPECT_EQ(entries(temporary), std::vector<std::string>{});
  EXPECT_EQ(testing_support::imageMountsBelow(folder.path()), 0u);
}

// At its start a run removes the working folders of runs that died: only folders of
// its own name pattern and owner whose lock nobody holds, never through a link, and
// at any depth however few descriptors the run may open.
TEST_F(Workflow, ReclaimsTheWorkingFoldersOfDeadRunsAndNothingElse) {
  publish("2.1.0");
  installOld();
  const auto made = [&](const std::string& name, const std::vector<std::string>& files) {
    fs::create_directories(temporary / name);
    for (const auto& file : files) testing_support::writeFile(temporary / name / file, "left");
    return temporary / name;
  };
  // Dead: with its lock file, and without one (killed before it made it).
  made("kavex-installer-00000000-0000-4000-8000-000000000001", {"run.lock", "manifest.json", "Kavex.dmg"});
  made("kavex-installer-00000000-0000-4000-8000-000000000002", {"manifest.json"});
  // Alive: its lock is held.
  const fs::path alive = made("kavex-installer-00000000-0000-4000-8000-000000000003", {"run.lock"});
  const int lock = ::open((alive / "run.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  // Another user's, a link, and names that are not exactly a working folder's.
  const fs::path foreign = made("kavex-installer-00000000-0000-4000-8000-000000000004", {"run.lock"});
  ASSERT_EQ(::chown(foreign.c_str(), testing_support::kNobody, testing_support::kNobody), 0);
  made("elsewhere", {"precious"});
  fs::create_directory_symlink(temporary / "elsewhere",
                               temporary / "kavex-installer-00000000-0000-4000-8000-000000000005");
  made("kavex-installer-00000000-0000-4000-8000-00000000000a", {"lower-case"});
  made("kavex-installer-old", {"run.lock"});
  // Dead: its lock file a link to a file that is not a lock file (never followed), and
  // one whose tree is far deeper than the run may open descriptors.
  const fs::path linked = made("kavex-installer-00000000-0000-4000-8000-000000000006", {"manifest.json"});
  fs::create_symlink(temporary / "elsewhere/precious", linked / "run.lock");
  const fs::path deep = made("kavex-installer-00000000-0000-4000-8000-000000000007", {"run.lock"});
  {
    int at = ::open(deep.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int depth = 0; depth < 600 && at >= 0; ++depth) {
      const int next = ::mkdirat(at, "d", 0700) == 0 ? ::openat(at, "d", O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
      ::close(at);
      at = next;
    }
    ASSERT_GE(at, 0);
    ::close(at);
  }

  const std::string outcome = testing_support::runForked([&] {
    const rlimit few{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return std::string("cannot lower the limit");
    perform(environment());
    return std::string("installed");
  });
  ::close(lock);
  EXPECT_EQ(outcome, "installed");
  expectInstalled("2.1.0", 210);
  EXPECT_EQ(entries(temporary), (std::vector<std::string>{
                                    "elsewhere",
                                    "kavex-installer-00000000-0000-4000-8000-000000000003",
                                    "kavex-installer-00000000-0000-4000-8000-000000000004",
                                    "kavex-installer-00000000-0000-4000-8000-000000000005",
                                    "kavex-installer-00000000-0000-4000-8000-00000000000a",
                                    "kavex-installer-old",
                                }));
  EXPECT_EQ(entries(temporary / "elsewhere"), std::vector<std::string>{"precious"});
  EXPECT_EQ(testing_support::readFile(temporary / "elsewhere/precious"), "left");
  EXPECT_EQ(entries(alive), std::vector<std::string>{"run.lock"});
}

// An installer killed between its exchange and the move to the backup name leaves the
// new application installed and the previous one under its copy's name. The next run
// has nothing to install, yet it reclaims that copy: it becomes the backup.
TEST_F(Workflow, ARunWithNothingToInstallStillReclaimsADeadInstallersCopy) {
  publish("2.1.0");
  installOld("2.1.0", "210");
  const std::string uuid = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
  makeTestApp(home / "Applications" / (".Kavex.install-" + uuid + ".app"), "2.0.0", "200");
  EXPECT_EQ(failureOf(environment()), kUpToDate);
  EXPECT_EQ(entries(home / "Applications"),
            (std::vector<std::string>{".Kavex.install.lock", ".Kavex.previous-" + uuid + ".app", "Kavex.app"}));
  expectInstalled("2.1.0", 210);
  EXPECT_EQ(entries(temporary), std::vector<std::string>{});
}

// Both space checks at their exact bounds: room for the image + 512 MiB before the
// download, more than the application + 128 MiB before the swap.
TEST_F(Workflow, FreeSpaceAtEachBound) {
  const fs::path site = publish("2.1.0");
  const std::int64_t imageSize = static_cast<std::int64_t>(fs::file_size(site / "downloads/Kavex-2.1.0.dmg"));
  const std::int64_t applicationSize = *Platform::regularFileBytes(release("2.1.0"));
  ASSERT_GT(applicationSize, 0);
  struct Row {
    std::int64_t beforeDownload;
    std::int64_t beforeSwap;
    std::string expected;
  };
  const std::int64_t download = imageSize + 536'870'912;
  const std::int64_t swap = applicationSize + 134'217'728;
  const std::vector<Row> rows = {
      {download, swap + 1, "no failure"},
      {download - 1, swap + 1,
       "Для установки нужно больше свободного места. Освободите не менее 1,5 ГБ и повторите попытку."},
      {download, swap, "Недостаточно места для безопасной установки. Прежний Kavex сохранён."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.beforeDownload) + ", " + std::to_string(row.beforeSwap));
    fs::remove_all(home / "Applications");
    installOld();
    std::vector<fs::path> asked;
    Environment environment = this->environment();
    environment.freeSpace = [&](const fs::path& path) {
      asked.push_back(path);
      return asked.size() == 1 ? row.beforeDownload : row.beforeSwap;
    };
    const std::size_t images = requestsFor("/downloads/Kavex-2.1.0.dmg");
    EXPECT_EQ(failureOf(environment), row.expected);
    EXPECT_EQ(requestsFor("/downloads/Kavex-2.1.0.dmg"), images + (row.beforeDownload == download ? 1 : 0));
    for (const auto& path : asked) EXPECT_EQ(path, home / "Applications");
    expectInstalled(row.expected == "no failure" ? "2.1.0" : "2.0.0", row.expected == "no failure" ? 210 : 200);
    EXPECT_EQ(entries(temporary), std::vector<std::string>{});
    EXPECT_EQ(testing_support::imageMountsBelow(folder.path()), 0u);
  }
}

}  // namespace

}  // namespace Kavex
