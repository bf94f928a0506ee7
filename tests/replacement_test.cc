// The replacement with the real tools (hdiutil, codesign, ditto) from a mounted
// SquashFS image, and with fakes of the idle check, the runner and the file
// operations where a case needs a fault at one step.
#include "install/replacement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "install/identity.h"
#include "install/install_lock.h"
#include "install/runner.h"
#include "install/sibling_names.h"
#include "platform/folders.h"
#include "platform/moves.h"
#include "support/child_process.h"
#include "support/private_root.h"
#include "support/test_support.h"

namespace Kavex {

namespace {

namespace fs = std::filesystem;
using InstallerCore::ToolRunner;
using Platform::FileOperations;
using testing_support::kCodesign;
using testing_support::kHdiutil;
using testing_support::kRelease;
using testing_support::makeTestApp;
using testing_support::runChild;
using testing_support::TemporaryFolder;

const std::string kCodesignFailed = "Проверка или установка не завершилась (codesign).";
const std::string kDittoFailed = "Проверка или установка не завершилась (ditto).";

ApplicationVersion identity(const std::string& version, std::int64_t build) {
  return {"local.veilstride.mac", version, build};
}

Release release(const std::string& version = "2.1.0", std::int64_t build = 210) {
  return {version, build, "https://updates.kavex.test/downloads/Kavex-" + version + ".dmg", std::string(64, 'a'), 1};
}

bool sealHolds(const fs::path& bundle) {
  return runChild({kCodesign.string(), "--verify", "--deep", "--strict", bundle.string()}).exitStatus == 0;
}

mode_t modeOf(const fs::path& path) {
  struct stat attributes {};
  if (::lstat(path.c_str(), &attributes) != 0) return 0;
  return attributes.st_mode & 07777;
}

// A name with its UUID shown as "<uuid>", once the UUID has the 8-4-4-4-12 layout of
// lower-case hexadecimal digits.
std::string shown(const fs::path& path) {
  std::string name = path.filename().string();
  for (const std::string_view prefix : {InstallerCore::stagingPrefix, InstallerCore::backupPrefix}) {
    if (!name.starts_with(prefix) || !name.ends_with(".app") || name.size() != prefix.size() + 36 + 4) continue;
    const std::string uuid = name.substr(prefix.size(), 36);
    bool layout = true;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      layout = layout && (dash ? uuid[i] == '-'
                               : std::isxdigit(static_cast<unsigned char>(uuid[i])) != 0 &&
                                     !std::isupper(static_cast<unsigned char>(uuid[i])));
    }
    if (layout) name = std::string(prefix) + "<uuid>.app";
  }
  return name;
}

// What is in `folder`, sorted, UUIDs shown as "<uuid>".
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names = testing_support::entries(folder);
  for (auto& name : names) name = shown(name);
  std::sort(names.begin(), names.end());
  return names;
}

// The file operations of the platform, each noted in `trace` and preceded by `hook`,
// which may throw to make that operation fail.
class TracedFiles : public FileOperations {
 public:
  explicit TracedFiles(std::vector<std::string>& trace) : trace_(trace) {}
  std::function<void(const std::string& operation)> hook = [](const std::string&) {};

  void exchange(const fs::path& first, const fs::path& second) override {
    note("exchange " + shown(first) + " " + shown(second));
    FileOperations::exchange(first, second);
  }
  void move(const fs::path& from, const fs::path& to) override {
    note("move " + shown(from) + " " + shown(to));
    FileOperations::move(from, to);
  }
  void remove(const fs::path& path) override {
    note("remove " + shown(path));
    FileOperations::remove(path);
  }
  void removeFolder(Platform::HeldFolder& folder, const fs::path& path) override {
    note("remove " + shown(path));
    FileOperations::removeFolder(folder, path);
  }
  void syncFileSystem(const fs::path& path) override {
    note("syncFileSystem " + shown(path));
    FileOperations::syncFileSystem(path);
  }
  void syncFolder(const fs::path& folder) override {
    note("syncFolder " + shown(folder));
    FileOperations::syncFolder(folder);
  }

 private:
  void note(const std::string& operation) {
    trace_.push_back(operation);
    hook(operation);
  }
  std::vector<std::string>& trace_;
};

class Replacement : public ::testing::Test {
 protected:
  // One image for the whole suite, the release 2.1.0 (210), mounted read-only when
  // the first test starts. A failure here fails every test: none is skipped.
  static std::string mountSuiteImage() {
    suite_ = new TemporaryFolder;
    fs::create_directory(*suite_ / "release");
    try {
      makeTestApp(*suite_ / "release/Kavex.app", "2.1.0", "210");
    } catch (const std::exception& error) {
      return error.what();
    }
    const fs::path image = *suite_ / "Kavex.dmg";
    const auto built = runChild(
        {kRelease.string(), "image", "--app", (*suite_ / "release/Kavex.app").string(), "--output", image.string()});
    if (built.exitStatus != 0) return built.standardError;
    fs::create_directory(*suite_ / "volume");
    const auto attached = runChild({kHdiutil.string(), "attach", image.string(), "-readonly", "-nobrowse",
                                    "-noautoopen", "-mountpoint", (*suite_ / "volume").string()});
    if (attached.exitStatus != 0) return attached.standardError;
    mounted_ = true;
    return "";
  }
  // Made for each suite that runs, so that a derived suite or a repeated run never
  // finds what an earlier suite's tear-down removed.
  static void SetUpTestSuite() { problem_ = mountSuiteImage(); }
  inline static std::string problem_;
  static void TearDownTestSuite() {
    if (mounted_) runChild({kHdiutil.string(), "detach", (*suite_ / "volume").string()});
    mounted_ = false;
    delete suite_;
    suite_ = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(problem_, "") << "the release image could not be made and mounted";
    home = folder.path() / "home";
    fs::create_directory(home);
  }

  fs::path source() const { return *suite_ / "volume/Kavex.app"; }
  fs::path applications() const { return home / "Applications"; }
  fs::path target() const { return home / "Applications/Kavex.app"; }

  void installOld(const std::string& version = "2.0.0", const std::string& build = "200") {
    fs::create_directories(applications());
    makeTestApp(target(), version, build);
  }

  // The real tools at the build's paths, each call noted as "<tool> <last argument>".
  ToolRunner runner(
      std::function<void(const std::string& tool, const std::vector<std::string>& arguments)> before = {},
      std::function<void(const std::string& tool, const std::vector<std::string>& arguments)> after = {}) {
    return [this, before, after](const std::string& executable, const std::vector<std::string>& arguments) {
      const std::string tool = fs::path(executable).filename().string();
      trace.push_back(tool + " " + shown(arguments.back()));
      if (before) before(tool, arguments);
      InstallerCore::run(executable, arguments);
      if (after) after(tool, arguments);
    };
  }

  std::function<bool()> idleAnswers(std::vector<bool> answers, std::function<void()> second = {}) {
    return [this, answers, second, calls = std::size_t{0}]() mutable {
      trace.push_back("idle");
      if (calls == 1 && second) second();
      return answers.at(calls++);
    };
  }

  InstallationResult install(const Release& wanted, const std::function<bool()>& idle, const ToolRunner& execute,
                             FileOperations& operations) {
    return InstallerCore::install(source(), target(), wanted, home, idle, execute, operations);
  }
  InstallationResult install(const Release& wanted = release()) {
    return install(wanted, idleAnswers({true, true}), runner(), files);
  }

  // The message of whatever `work` throws, or "no failure".
  static std::string failureOf(const std::function<void()>& work) {
    try {
      work();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "no failure";
  }

  void expectUntouched(const std::string& version = "2.0.0", std::int64_t build = 200) {
    EXPECT_EQ(InstallerCore::version(target()), identity(version, build));
    EXPECT_EQ(modeOf(target()), 0755u);
    EXPECT_TRUE(sealHolds(target()));
  }

  static TemporaryFolder* suite_;
  static bool mounted_;
  TemporaryFolder folder;
  fs::path home;
  std::vector<std::string> trace;
  TracedFiles files{trace};
};

TemporaryFolder* Replacement::suite_ = nullptr;
bool Replacement::mounted_ = false;

TEST_F(Replacement, FirstInstallation) {
  const InstallationResult result = install();
  EXPECT_EQ(result.target, target());
  EXPECT_FALSE(result.backup);
  EXPECT_EQ(result.version, identity("2.1.0", 210));

  EXPECT_EQ(InstallerCore::version(target()), identity("2.1.0", 210));
  EXPECT_TRUE(sealHolds(target()));
  EXPECT_EQ(modeOf(applications()), 0700u);
  EXPECT_EQ(modeOf(target()), 0700u);
  EXPECT_EQ(entries(applications()), (std::vector<std::string>{".Kavex.install.lock", "Kavex.app"}));
  // The image's items belong to root; the installed ones to whoever installs.
  for (const auto& entry : fs::recursive_directory_iterator(target())) {
    struct stat attributes {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &attributes), 0);
    EXPECT_EQ(attributes.st_uid, ::getuid()) << entry.path();
  }
  EXPECT_EQ(trace, (std::vector<std::string>{
                       "idle",
                       "codesign Kavex.app",
                       "ditto .Kavex.install-<uuid>.app",
                       "codesign .Kavex.install-<uuid>.app",
                       "syncFileSystem .Kavex.install-<uuid>.app",
                       "idle",
                       "move .Kavex.install-<uuid>.app Kavex.app",
                       "syncFolder Applications",
                   }));
}

TEST_F(Replacement, UpdateKeepsThePreviousApplicationAsItWas) {
  installOld();
  const InstallationResult result = install();
  ASSERT_TRUE(result.backup);
  EXPECT_EQ(result.backup->parent_path(), applications());
  EXPECT_EQ(shown(*result.backup), ".Kavex.previous-<uuid>.app");
  EXPECT_EQ(result.version, identity("2.1.0", 210));

  EXPECT_EQ(InstallerCore::version(target()), identity("2.1.0", 210));
  EXPECT_EQ(modeOf(target()), 0700u);
  EXPECT_TRUE(sealHolds(target()));
  EXPECT_EQ(InstallerCore::version(*result.backup), identity("2.0.0", 200));
  EXPECT_EQ(modeOf(*result.backup), 0755u);
  EXPECT_TRUE(sealHolds(*result.backup));
  EXPECT_EQ(entries(applications()),
            (std::vector<std::string>{".Kavex.install.lock", ".Kavex.previous-<uuid>.app", "Kavex.app"}));
  // Both names of one call carry one UUID.
  const std::string uuid = result.backup->filename().string().substr(InstallerCore::backupPrefix.size(), 36);
  EXPECT_EQ(trace[2], "ditto .Kavex.install-<uuid>.app");
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "exchange .Kavex.install-<uuid>.app Kavex.app"), 1);
  EXPECT_EQ(trace.back(), "syncFolder Applications");
  EXPECT_EQ(trace[trace.size() - 2], "move .Kavex.install-<uuid>.app .Kavex.previous-<uuid>.app");
  EXPECT_FALSE(fs::exists(applications() / (std::string(InstallerCore::stagingPrefix) + uuid + ".app")));
}

// The shared folder serves every user of the machine: the installed application's top
// folder takes the mode it has in the image, less any write permission for group and
// others, and another user can then read the whole bundle. At the personal target it
// stays the user's alone. In a root of the test's own, so that the machine's
// "/Applications" is never touched.
TEST_F(Replacement, TheSharedTargetIsOpenToEveryUserThePersonalOneOnlyToItsOwner) {
  // A second image, whose bundle folder nobody may write: the mode comes from the image.
  const fs::path loose = folder / "loose";
  fs::create_directories(loose / "volume");
  makeTestApp(loose / "Kavex.app", "2.1.0", "210");
  ASSERT_EQ(::chmod((loose / "Kavex.app").c_str(), 0555), 0);
  const auto built = runChild({kRelease.string(), "image", "--app", (loose / "Kavex.app").string(), "--output",
                               (loose / "Kavex.dmg").string()});
  ASSERT_EQ(built.exitStatus, 0) << built.standardError;
  const auto attached = runChild({kHdiutil.string(), "attach", (loose / "Kavex.dmg").string(), "-readonly", "-nobrowse",
                                  "-noautoopen", "-mountpoint", (loose / "volume").string()});
  ASSERT_EQ(attached.exitStatus, 0) << attached.standardError;
  struct Detach {
    fs::path volume;
    ~Detach() { runChild({kHdiutil.string(), "detach", volume.string()}); }
  } detach{loose / "volume"};

  struct Row {
    std::string name;
    bool shared;
    bool update;
    fs::path source;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"personal, first installation", false, false, source(), "0700, private"},
      {"personal, update", false, true, source(), "0700, private"},
      {"shared, first installation", true, false, source(), "0755, readable by others"},
      {"shared, update", true, true, source(), "0755, readable by others"},
      {"shared, a bundle folder that nobody may write", true, true, loose / "volume/Kavex.app",
       "0555, readable by others"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TemporaryFolder scratch;
    const std::string outcome = testing_support::runInPrivateRoot(
        scratch.path(),
        [&] {
          fs::remove_all("/Applications");
          fs::remove_all(applications());
          const fs::path at = row.shared ? fs::path("/Applications/Kavex.app") : target();
          fs::create_directories(at.parent_path());
          ::chmod(at.parent_path().c_str(), 0755);
          if (row.update) makeTestApp(at, "2.0.0", "200");
          const InstallationResult result =
              InstallerCore::install(row.source, at, release(), home, idleAnswers({true, true}), runner(), files);
          if (InstallerCore::version(at) != identity("2.1.0", 210) || !sealHolds(at)) return std::string("not 2.1.0");
          if (row.update && (!result.backup || modeOf(*result.backup) != 0755))
            return std::string("no backup as it was");
          const std::string unreadable = testing_support::unreadableBy(testing_support::kNobody, at);
          char mode[8];
          std::snprintf(mode, sizeof mode, "%04o", modeOf(at));
          return std::string(mode) + (unreadable.empty() ? ", readable by others" : ", private");
        },
        {"/dev", suite_->path(), folder.path(), fs::path(KAVEX_BIN_DIR).parent_path()});
    EXPECT_EQ(outcome, row.expected);
  }
  EXPECT_FALSE(fs::exists("/Applications/Kavex.app")) << "the private root leaked";
}

TEST_F(Replacement, GoesAheadOnlyOverAnOlderBuild) {
  struct Row {
    std::string version;
    std::string build;
    bool goesAhead;
  };
  const std::vector<Row> rows = {
      {"2.1.0", "209", true},  {"2.0.9", "999", true},  {"1.99.99", "999999999", true},
      {"2.1.0", "210", false}, {"2.1.0", "211", false}, {"2.1.1", "1", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.version + " (" + row.build + ")");
    fs::remove_all(applications());
    trace.clear();
    installOld(row.version, row.build);
    const std::string outcome = failureOf([&] { install(); });
    if (row.goesAhead) {
      EXPECT_EQ(outcome, "no failure");
      EXPECT_EQ(InstallerCore::version(target()), identity("2.1.0", 210));
    } else {
      EXPECT_EQ(outcome, "У вас уже установлена эта или более новая сборка Kavex.");
      expectUntouched(row.version, std::stoll(row.build));
      EXPECT_EQ(entries(applications()), (std::vector<std::string>{".Kavex.install.lock", "Kavex.app"}));
      EXPECT_EQ(trace, std::vector<std::string>{"idle"});
    }
  }
}

// Refusals before anything is copied: the installed application is untouched and no
// copy is ever made.
TEST_F(Replacement, RefusesBeforeCopying) {
  struct Row {
    std::string name;
    std::function<void()> prepare;
    std::function<bool()> idle;
    ToolRunner execute;
    Release wanted;
    std::string expected;
    bool lockFile;
    std::vector<std::string> trace;
  };
  const auto codesignFails = [this](const std::string& executable, const std::vector<std::string>& arguments) {
    trace.push_back(fs::path(executable).filename().string() + " " + shown(arguments.back()));
    if (fs::path(executable).filename() == "codesign")
      throw InstallerFailure(InstallerCore::toolFailureMessage(executable));
  };
  std::optional<InstallerLock> otherInstaller;
  const std::vector<Row> rows = {
      {"Kavex runs",
       [] {},
       idleAnswers({false}),
       runner(),
       release(),
       "Закройте Kavex и все его профили, затем нажмите «Проверить снова».",
       false,
       {"idle"}},
      {"the idle check cannot tell",
       [] {},
       []() -> bool { throw std::system_error(ECHILD, std::system_category(), "cannot wait for a process"); },
       runner(),
       release(),
       "cannot wait for a process: No child processes",
       false,
       {}},
      {"a world-writable Applications folder",
       [this] { fs::permissions(applications(), fs::perms(0777)); },
       idleAnswers({true}),
       runner(),
       release(),
       "Папка установки имеет небезопасные права.",
       false,
       {"idle"}},
      {"another installer holds the lock",
       [&] { otherInstaller.emplace(applications()); },
       idleAnswers({true}),
       runner(),
       release(),
       "Другой установщик уже обновляет Kavex. Дождитесь его завершения.",
       true,
       {"idle"}},
      {"the image holds another build",
       [] {},
       idleAnswers({true}),
       runner(),
       release("2.1.0", 211),
       "Приложение не соответствует подписанному обновлению.",
       true,
       {"idle"}},
      {"the image holds another version",
       [] {},
       idleAnswers({true}),
       runner(),
       release("2.1.1", 210),
       "Приложение не соответствует подписанному обновлению.",
       true,
       {"idle"}},
      {"the image's seal is broken",
       [] {},
       idleAnswers({true}),
       codesignFails,
       release(),
       kCodesignFailed,
       true,
       {"idle", "codesign Kavex.app"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(applications());
    trace.clear();
    otherInstaller.reset();
    installOld();
    row.prepare();
    EXPECT_EQ(failureOf([&] { install(row.wanted, row.idle, row.execute, files); }), row.expected);
    otherInstaller.reset();
    EXPECT_EQ(trace, row.trace);
    expectUntouched();
    std::vector<std::string> expected{"Kavex.app"};
    if (row.lockFile) expected.insert(expected.begin(), ".Kavex.install.lock");
    EXPECT_EQ(entries(applications()), expected);
  }
}

// Failures once a copy exists: the copy is removed, the installed application is
// untouched and nothing was swapped.
TEST_F(Replacement, FailuresAfterTheCopyLeaveTheInstalledApplication) {
  const auto staging = [](const std::vector<std::string>& arguments) { return fs::path(arguments.back()); };
  struct Row {
    std::string name;
    bool installed;
    std::function<bool()> idle;
    ToolRunner execute;
    std::string expected;
  };
  const auto afterDitto = [&](std::function<void(const fs::path& copy)> change) {
    return runner({}, [=](const std::string& tool, const std::vector<std::string>& arguments) {
      if (tool == "ditto") change(staging(arguments));
    });
  };
  const std::vector<Row> rows = {
      {"ditto fails midway", true, idleAnswers({true, true}),
       [&](const std::string& executable, const std::vector<std::string>& arguments) {
         trace.push_back(fs::path(executable).filename().string());
         if (fs::path(executable).filename() != "ditto") return InstallerCore::run(executable, arguments);
         // As ditto leaves what it was making: private until it is complete.
         fs::create_directories(staging(arguments) / "Contents/MacOS");
         fs::permissions(staging(arguments), fs::perms::owner_all);
         testing_support::writeFile(staging(arguments) / "Contents/half", "x");
         fs::permissions(staging(arguments) / "Contents", fs::perms(0555));
         throw InstallerFailure(InstallerCore::toolFailureMessage(executable));
       },
       kDittoFailed},
      {"the copy names another build", true, idleAnswers({true, true}), afterDitto([](const fs::path& copy) {
         testing_support::writeBundleIdentity(copy, "local.veilstride.mac", "2.1.0", "211");
       }),
       "Проверка скопированного приложения не пройдена."},
      {"the copy's seal is broken", true, idleAnswers({true, true}), afterDitto([](const fs::path& copy) {
         testing_support::writeFile(copy / "Contents/Resources/extra", "planted");
       }),
       kCodesignFailed},
      {"Kavex started meanwhile", true, idleAnswers({true, false}), runner(),
       "Kavex был запущен во время подготовки. Закройте его и повторите установку."},
      {"the installed build changed meanwhile", true,
       idleAnswers({true, true},
                   [this] { testing_support::writeBundleIdentity(target(), "local.veilstride.mac", "2.0.0", "201"); }),
       runner(), "Установленное приложение изменилось. Повторите проверку."},
      {"the installed application went away meanwhile", true,
       idleAnswers({true, true}, [this] { fs::rename(target(), home / "Kavex.app"); }), runner(),
       "Установленное приложение изменилось. Повторите проверку."},
      {"an application appeared at the empty target meanwhile", false,
       idleAnswers({true, true}, [this] { makeTestApp(target(), "2.0.0", "200"); }), runner(),
       "Установленное приложение изменилось. Повторите проверку."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(applications());
    fs::remove_all(home / "Kavex.app");
    fs::create_directories(applications());
    trace.clear();
    if (row.installed) installOld();
    // The copy must go before the lock is given up.
    files.hook = [this](const std::string& operation) {
      if (operation.starts_with("remove ")) {
        trace.push_back(testing_support::runForked([&] {
          try {
            InstallerLock probe(applications());
            return "lock free";
          } catch (const InstallerFailure&) {
            return "lock held";
          }
        }));
      }
    };
    EXPECT_EQ(failureOf([&] { install(release(), row.idle, row.execute, files); }), row.expected);
    files.hook = [](const std::string&) {};
    ASSERT_GE(trace.size(), 2u);
    EXPECT_EQ(trace[trace.size() - 2], "remove .Kavex.install-<uuid>.app");
    EXPECT_EQ(trace.back(), "lock held");
    EXPECT_EQ(
        std::count_if(trace.begin(), trace.end(),
                      [](const std::string& step) { return step.starts_with("exchange") || step.starts_with("move"); }),
        0);
    const auto left = entries(applications());
    EXPECT_EQ(std::count_if(left.begin(), left.end(),
                            [](const std::string& name) { return name.starts_with(".Kavex.install-"); }),
              0);
    EXPECT_EQ(std::count_if(left.begin(), left.end(),
                            [](const std::string& name) { return name.starts_with(".Kavex.previous-"); }),
              0);
    if (row.installed && row.name.find("meanwhile") == std::string::npos) expectUntouched();
  }
}

// Where others may write the target's folder (a group-writable one passes), another
// user can put a folder of theirs, a valid copy of the release, under the copy's name
// at any moment, or rename the held lock file away so that a second installer takes
// a new one. Only the folder that ditto made is ever installed, the swap is never
// made without the lock, and the installed application stays whole.
TEST_F(Replacement, AnotherUsersFolderUnderTheCopysNameIsNeverInstalled) {
  const fs::path theirs = folder / "theirs.app";
  // Swaps the copy for a folder of another user, as one atomic exchange would.
  const auto swapIn = [&, this](const fs::path& copy) {
    fs::remove_all(theirs);
    fs::copy(source(), theirs, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    ASSERT_EQ(::chown(theirs.c_str(), testing_support::kNobody, testing_support::kNobody), 0);
    Platform::exchange(copy, theirs);
  };
  // Swaps the copy for a folder of the user's own, which nobody else could remove.
  const auto swapInNotes = [&, this](const fs::path& copy) {
    fs::create_directories(applications() / "Notes.app/Contents");
    testing_support::writeFile(applications() / "Notes.app/Contents/data", "the user's notes");
    Platform::exchange(copy, applications() / "Notes.app");
  };
  const auto stagingCopy = [this] {
    for (const auto& entry : fs::directory_iterator(applications())) {
      if (entry.path().filename().string().starts_with(".Kavex.install-")) return entry.path();
    }
    return fs::path();
  };
  const auto afterTool = [&, this](const std::string& which, int call, std::function<void(const fs::path&)> change) {
    return runner(
        {}, [=, count = std::make_shared<int>(0)](const std::string& tool, const std::vector<std::string>& arguments) {
          if (tool == which && ++*count == call) change(fs::path(arguments.back()));
        });
  };
  struct Row {
    std::string name;
    bool installed;
    ToolRunner execute;
    std::function<void(const std::string& operation)> hook;
    std::string expected;
  };
  const auto none = [](const std::string&) {};
  const std::vector<Row> rows = {
      {"swapped in right after the copy", true, afterTool("ditto", 1, swapIn), none,
       "Проверка скопированного приложения не пройдена."},
      {"swapped in after the copy's seal check", true, afterTool("codesign", 2, swapIn), none,
       "Проверка скопированного приложения не пройдена."},
      {"swapped in just before the exchange", true, runner(),
       [&, swapped = std::make_shared<bool>(false)](const std::string& operation) {
         if (operation.starts_with("exchange ") && !*swapped) {
           *swapped = true;
           swapIn(stagingCopy());
         }
       },
       "Проверка скопированного приложения не пройдена."},
      {"swapped in just before a first installation's move", false, runner(),
       [&](const std::string& operation) {
         if (operation == "move .Kavex.install-<uuid>.app Kavex.app") swapIn(stagingCopy());
       },
       "Проверка скопированного приложения не пройдена."},
      // The user's own folder, renamed in by someone else: the failed update must not
      // remove it, wherever it is then.
      {"the user's folder swapped in right after the copy", true, afterTool("ditto", 1, swapInNotes), none,
       "Проверка скопированного приложения не пройдена."},
      {"the user's folder swapped in after the copy's seal check", true, afterTool("codesign", 2, swapInNotes), none,
       "Проверка скопированного приложения не пройдена."},
      {"the lock file renamed away after the copy", true,
       afterTool("codesign", 2,
                 [&](const fs::path&) {
                   fs::rename(applications() / ".Kavex.install.lock", applications() / ".moved-lock");
                 }),
       none, "Другой установщик уже обновляет Kavex. Дождитесь его завершения."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(applications());
    fs::create_directories(applications());
    trace.clear();
    if (row.installed) installOld();
    files.hook = row.hook;
    EXPECT_EQ(failureOf([&] { install(release(), idleAnswers({true, true}), row.execute, files); }), row.expected);
    files.hook = [](const std::string&) {};
    if (row.installed) {
      expectUntouched();
    } else {
      EXPECT_FALSE(fs::exists(target()));
    }
    struct stat attributes {};
    if (::lstat(target().c_str(), &attributes) == 0) {
      EXPECT_EQ(attributes.st_uid, ::getuid());
    }
    if (row.name.starts_with("the user's folder")) {
      int kept = 0;
      for (const auto& entry : fs::directory_iterator(applications())) {
        if (fs::exists(entry.path() / "Contents/data") &&
            testing_support::readFile(entry.path() / "Contents/data") == "the user's notes") {
          ++kept;
        }
      }
      EXPECT_EQ(kept, 1);
    }
  }
}

// A copy of the release that the user made earlier, private and of this product, put
// under the copy's name while ditto runs, looks like the copy in every way but its
// age: only the folder ditto made may be installed.
TEST_F(Replacement, AnOlderCopyOfTheUsersOwnUnderTheCopysNameIsNeverInstalled) {
  const fs::path older = folder / "older.app";
  fs::copy(source(), older, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::permissions(older, fs::perms(0700));
  ASSERT_TRUE(sealHolds(older));
  // Older than the two seconds the check allows for the file system's clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  installOld();
  const ToolRunner swapInOlder = runner({}, [&, swapped = std::make_shared<bool>(false)](
                                                const std::string& tool, const std::vector<std::string>& arguments) {
    if (tool == "ditto" && !*swapped) {
      *swapped = true;
      Platform::exchange(fs::path(arguments.back()), older);
    }
  });
  EXPECT_EQ(failureOf([&] {
              install(release(), idleAnswers({true, true}), swapInOlder, files);
            }),
            "Проверка скопированного приложения не пройдена.");
  expectUntouched();
  // The folder ditto made, now at the older copy's place, is the user's to remove.
  EXPECT_TRUE(sealHolds(older));
}

// Faults at each file operation of the swap, on the exchange path and on the path of
// file systems that cannot exchange.
TEST_F(Replacement, FaultsAtTheSwap) {
  struct Row {
    std::string name;
    bool installed;
    std::function<void(const std::string& operation)> hook;
    std::string expected;           // "no failure" or the error's text
    std::vector<std::string> left;  // what the Applications folder holds afterwards
    std::string atTarget;           // the version at the target, or "" for nothing
  };
  const auto failAt = [](const std::string& failing, int error = EIO) {
    return [=](const std::string& operation) {
      if (operation == failing) throw std::system_error(error, std::system_category(), "cannot " + operation);
    };
  };
  const auto cannotExchange = [](std::function<void(const std::string&)> more = {}) {
    return [=](const std::string& operation) {
      if (operation.starts_with("exchange ")) {
        throw std::system_error(EINVAL, std::system_category(), "cannot " + operation);
      }
      if (more) more(operation);
    };
  };
  const std::string stagingToTarget = "move .Kavex.install-<uuid>.app Kavex.app";
  const std::string backupToTarget = "move .Kavex.previous-<uuid>.app Kavex.app";
  const std::vector<std::string> updated{".Kavex.install.lock", ".Kavex.previous-<uuid>.app", "Kavex.app"};
  const std::vector<std::string> single{".Kavex.install.lock", "Kavex.app"};
  const std::vector<Row> rows = {
      {"exchange fails", true, failAt("exchange .Kavex.install-<uuid>.app Kavex.app"),
       "cannot exchange .Kavex.install-<uuid>.app Kavex.app: Input/output error", single, "2.0.0"},
      {"the move to the backup name fails after the exchange",
       true,
       failAt("move .Kavex.install-<uuid>.app .Kavex.previous-<uuid>.app"),
       "no failure",
       {".Kavex.install-<uuid>.app", ".Kavex.install.lock", "Kavex.app"},
       "2.1.0"},
      {"the flush of the folder fails", true, failAt("syncFolder Applications"), "no failure", updated, "2.1.0"},
      {"the flush of the copy fails", true, failAt("syncFileSystem .Kavex.install-<uuid>.app"),
       "cannot syncFileSystem .Kavex.install-<uuid>.app: Input/output error", single, "2.0.0"},
      {"no exchange: two moves", true, cannotExchange(), "no failure", updated, "2.1.0"},
      {"no exchange: the first move fails", true, cannotExchange(failAt("move Kavex.app .Kavex.previous-<uuid>.app")),
       "cannot move Kavex.app .Kavex.previous-<uuid>.app: Input/output error", single, "2.0.0"},
      {"no exchange: the last move fails, the previous application moves back", true,
       cannotExchange(failAt(stagingToTarget)), "cannot " + stagingToTarget + ": Input/output error", single, "2.0.0"},
      {"no exchange: the last move and the move back fail",
       true,
       cannotExchange([=](const std::string& operation) {
         if (operation == stagingToTarget || operation == backupToTarget) {
           throw std::system_error(operation == stagingToTarget ? EIO : ENOSPC, std::system_category(),
                                   "cannot " + operation);
         }
       }),
       "cannot " + backupToTarget + ": No space left on device",
       {".Kavex.install.lock", ".Kavex.previous-<uuid>.app"},
       ""},
      {"first installation: the move fails",
       false,
       failAt(stagingToTarget),
       "cannot " + stagingToTarget + ": Input/output error",
       {".Kavex.install.lock"},
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(applications());
    fs::create_directories(applications());
    trace.clear();
    if (row.installed) installOld();
    files.hook = row.hook;
    std::optional<InstallationResult> result;
    EXPECT_EQ(failureOf([&] {
                result = install(release(), idleAnswers({true, true}), runner(), files);
              }),
              row.expected);
    files.hook = [](const std::string&) {};
    EXPECT_EQ(entries(applications()), row.left);
    if (row.atTarget.empty()) {
      EXPECT_FALSE(fs::exists(target()));
    } else {
      EXPECT_EQ(InstallerCore::version(target()).version, row.atTarget);
      EXPECT_TRUE(sealHolds(target()));
    }
    // Wherever the previous application is, the result or the folder names it, whole.
    for (const auto& entry : fs::directory_iterator(applications())) {
      const std::string name = shown(entry.path());
      if (name == ".Kavex.install.lock" || name == "Kavex.app") continue;
      EXPECT_TRUE(sealHolds(entry.path())) << name;
      EXPECT_EQ(InstallerCore::version(entry.path()), identity("2.0.0", 200)) << name;
      if (result) {
        ASSERT_TRUE(result->backup);
        EXPECT_EQ(*result->backup, entry.path());
      }
    }
    if (result && row.left == single) {
      EXPECT_FALSE(result->backup);
    }
  }
}

}  // namespace

namespace {

// Leftovers of dead installers and earlier updates beside the target, as a crash
// leaves them: a staging copy (a whole bundle, or one cut short) or a backup.
class Leftovers : public Replacement {
 protected:
  fs::path leftover(std::string_view prefix, const std::string& uuid) const {
    return applications() / (std::string(prefix) + uuid + ".app");
  }
  void leaveBundle(const fs::path& where, const std::string& version, const std::string& build) {
    makeTestApp(where, version, build);
  }
  // The items of the folder by their full names, each with the version it holds.
  std::vector<std::string> holdings() const {
    std::vector<std::string> found;
    for (const auto& name : testing_support::entries(applications())) {
      std::string line = name;
      try {
        line += " " + InstallerCore::version(applications() / name).version;
      } catch (...) {
      }
      found.push_back(line);
    }
    return found;
  }
};

const std::string kA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
const std::string kB = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
const std::string kC = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";
const std::string kD = "dddddddd-dddd-4ddd-8ddd-dddddddddddd";
const std::string kE = "eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee";

// Under the lock, before the copy: a staging copy that holds the installed build or a
// newer one, or no readable identity, was never swapped in and goes; one that holds
// an older build is the previous application that a crash between the exchange and
// the move to the backup name left there, and becomes the backup. After the update,
// only the backup it made stays. Nothing goes that is a link, another user's, or not
// named exactly so.
TEST_F(Leftovers, AnUpdateReclaimsDeadCopiesAndKeepsOnlyItsOwnBackup) {
  installOld();
  leaveBundle(leftover(InstallerCore::stagingPrefix, kA), "2.0.0", "200");  // the installed build: never swapped in
  leaveBundle(leftover(InstallerCore::stagingPrefix, kB), "2.1.0", "210");  // newer: never swapped in
  leaveBundle(leftover(InstallerCore::stagingPrefix, kC), "1.9.0", "190");  // older: the previous application
  // Cut short: ditto keeps the folder private until it is done.
  fs::create_directories(leftover(InstallerCore::stagingPrefix, kD) / "Contents");
  ASSERT_EQ(::chmod(leftover(InstallerCore::stagingPrefix, kD).c_str(), 0700), 0);
  leaveBundle(leftover(InstallerCore::backupPrefix, kE), "1.8.0", "180");  // an earlier update's backup
  // Never touched: a link, another user's copy, names that are not exactly so.
  fs::create_directory(folder / "elsewhere");
  fs::create_directory_symlink(folder / "elsewhere",
                               leftover(InstallerCore::stagingPrefix, "ffffffff-ffff-4fff-8fff-ffffffffffff"));
  leaveBundle(leftover(InstallerCore::backupPrefix, "99999999-9999-4999-8999-999999999999"), "1.7.0", "170");
  ASSERT_EQ(::chown(leftover(InstallerCore::backupPrefix, "99999999-9999-4999-8999-999999999999").c_str(),
                    testing_support::kNobody, testing_support::kNobody),
            0);
  fs::create_directory(applications() / ".Kavex.install-1.app");
  // Someone who may write the folder renamed the user's own folders to those names:
  // another application, a folder that is not a bundle, a private one with more in it.
  leaveBundle(leftover(InstallerCore::stagingPrefix, "10000000-0000-4000-8000-000000000001"), "1.0.0", "1");
  testing_support::writeBundleIdentity(leftover(InstallerCore::stagingPrefix, "10000000-0000-4000-8000-000000000001"),
                                       "com.example.notes", "1.0.0", "1");
  fs::create_directories(leftover(InstallerCore::backupPrefix, "10000000-0000-4000-8000-000000000002") / "Notes");
  fs::create_directories(leftover(InstallerCore::stagingPrefix, "10000000-0000-4000-8000-000000000003") / "Contents");
  testing_support::writeFile(
      leftover(InstallerCore::stagingPrefix, "10000000-0000-4000-8000-000000000003") / "diary.txt", "mine");
  ASSERT_EQ(::chmod(leftover(InstallerCore::stagingPrefix, "10000000-0000-4000-8000-000000000003").c_str(), 0700), 0);
  fs::create_directory(applications() / (".Kavex.previous-" + kA + ".app.old"));
  fs::create_directory(applications() / ".Kavex.previous-AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA.app");

  const InstallationResult result = install();
  ASSERT_TRUE(result.backup);
  const std::string backup = result.backup->filename().string();
  std::vector<std::string> expected{
      ".Kavex.install-1.app",
      ".Kavex.install-10000000-0000-4000-8000-000000000001.app 1.0.0",
      ".Kavex.install-10000000-0000-4000-8000-000000000003.app",
      ".Kavex.install-ffffffff-ffff-4fff-8fff-ffffffffffff.app",
      ".Kavex.previous-10000000-0000-4000-8000-000000000002.app",
      ".Kavex.install.lock",
      ".Kavex.previous-99999999-9999-4999-8999-999999999999.app 1.7.0",
      ".Kavex.previous-AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA.app",
      ".Kavex.previous-" + kA + ".app.old",
      backup + " 2.0.0",
      "Kavex.app 2.1.0",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(holdings(), expected);
  EXPECT_TRUE(fs::exists(folder / "elsewhere"));
  // The older copy became a backup first, and went with the other older backups once
  // the update was in place.
  const auto at = [&](const std::string& operation) {
    return std::find(trace.begin(), trace.end(), operation) - trace.begin();
  };
  EXPECT_LT(at("move .Kavex.install-<uuid>.app .Kavex.previous-<uuid>.app"), at("ditto .Kavex.install-<uuid>.app"));
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "remove .Kavex.install-<uuid>.app"), 3);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "remove .Kavex.previous-<uuid>.app"), 2);
}

// Where another user may rename items in the target's folder, or in a folder above it,
// no copy there is taken for a leftover: such a user could have renamed one of the
// user's own folders (another application, a private folder holding "Contents", a
// Kavex kept aside) to a copy's or a backup's name. Older backups still go there when
// their seal holds, so that updates do not pile up copies of Kavex: at worst such a
// user makes the user lose a redundant Kavex. Where only the user could have named
// them so, the same folders go, as leftovers do.
TEST_F(Leftovers, NothingIsReclaimedWhereOthersMayRenameTheUsersFolders) {
  struct Row {
    std::string name;
    mode_t applications;
    mode_t home;
    bool reclaimed;
  };
  const std::vector<Row> rows = {
      {"a private folder", 0755, 0755, true},
      {"a folder shared with a group", 0770, 0755, false},
      {"a folder shared with a group, with the sticky bit", 01770, 0755, true},
      {"a home shared with a group", 0755, 0770, false},
  };
  const std::string other = "20000000-0000-4000-8000-000000000001";
  const std::string broken = "20000000-0000-4000-8000-000000000002";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(applications());
    installOld();
    // Another product's private application: only "Contents", an identity that
    // cannot be read.
    fs::create_directories(leftover(InstallerCore::stagingPrefix, kA) / "Contents");
    testing_support::writeFile(leftover(InstallerCore::stagingPrefix, kA) / "Contents/Info.plist", "not a list");
    ASSERT_EQ(::chmod(leftover(InstallerCore::stagingPrefix, kA).c_str(), 0700), 0);
    leaveBundle(leftover(InstallerCore::stagingPrefix, kB), "3.0.0", "300");  // a newer Kavex kept aside
    leaveBundle(leftover(InstallerCore::stagingPrefix, kC), "1.0.0", "100");  // an older one
    leaveBundle(leftover(InstallerCore::backupPrefix, other), "1.5.0", "150");
    // A Kavex whose seal no longer holds: the user's own changes, perhaps.
    leaveBundle(leftover(InstallerCore::backupPrefix, broken), "1.4.0", "140");
    testing_support::writeFile(leftover(InstallerCore::backupPrefix, broken) / "Contents/Resources/notes.txt", "mine");
    // Folders of the user's that others may write, and so move in from elsewhere even
    // where the sticky bit keeps them from renaming the user's items: never the
    // installer's, which nobody else may write.
    leaveBundle(leftover(InstallerCore::stagingPrefix, kD), "3.0.0", "300");
    ASSERT_EQ(::chmod(leftover(InstallerCore::stagingPrefix, kD).c_str(), 0775), 0);
    leaveBundle(leftover(InstallerCore::backupPrefix, kE), "1.0.0", "100");
    ASSERT_EQ(::chmod(leftover(InstallerCore::backupPrefix, kE).c_str(), 0757), 0);
    ASSERT_EQ(::chmod(applications().c_str(), row.applications), 0);
    ASSERT_EQ(::chmod(home.c_str(), row.home), 0);

    const InstallationResult result = install();
    ASSERT_TRUE(result.backup);
    std::vector<std::string> expected{".Kavex.install.lock", result.backup->filename().string() + " 2.0.0",
                                      "Kavex.app 2.1.0",
                                      leftover(InstallerCore::stagingPrefix, kD).filename().string() + " 3.0.0",
                                      leftover(InstallerCore::backupPrefix, kE).filename().string() + " 1.0.0"};
    if (!row.reclaimed) {
      expected.insert(expected.end(), {leftover(InstallerCore::stagingPrefix, kA).filename().string(),
                                       leftover(InstallerCore::stagingPrefix, kB).filename().string() + " 3.0.0",
                                       leftover(InstallerCore::stagingPrefix, kC).filename().string() + " 1.0.0",
                                       leftover(InstallerCore::backupPrefix, broken).filename().string() + " 1.4.0"});
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(holdings(), expected);
    ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  }
}

// Where a group may rename items in the Applications folder, a member of it renames
// the application just installed, the backup just made, or both, to older backups'
// names right before older backups go: the update never removes what it keeps.
TEST_F(Leftovers, WhatAnUpdateKeepsNeverGoesUnderAnotherBackupsName) {
  struct Row {
    std::string name;
    bool renameInstalled;
    bool renameBackup;
  };
  const std::vector<Row> rows = {
      {"the installed application", true, false},
      {"the backup just made", false, true},
      {"both", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(applications());
    installOld();
    // The group of the Applications folder is nobody's; the folders above it let
    // nobody pass.
    for (const fs::path& above : {folder.path(), home}) ASSERT_EQ(::chmod(above.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(applications().c_str(), 0775), 0);
    ASSERT_EQ(::chown(applications().c_str(), 0, testing_support::kNobody), 0);
    bool swapped = false;
    files.hook = [&](const std::string& operation) {
      if (operation.starts_with("exchange ")) swapped = true;
      if (!swapped || !operation.starts_with("syncFolder ")) return;
      swapped = false;
      const std::string renamed = testing_support::runAs(testing_support::kNobody, [&] {
        std::string backup;
        for (const auto& name : testing_support::entries(applications())) {
          if (name.starts_with(InstallerCore::backupPrefix)) backup = name;
        }
        const bool moved = (!row.renameBackup || ::rename((applications() / backup).c_str(),
                                                          leftover(InstallerCore::backupPrefix, kA).c_str()) == 0) &&
                           (!row.renameInstalled ||
                            ::rename(target().c_str(), leftover(InstallerCore::backupPrefix, kB).c_str()) == 0);
        return std::string(moved ? "renamed" : "cannot rename");
      });
      ASSERT_EQ(renamed, "renamed");
    };
    install();
    files.hook = [](const std::string&) {};
    std::vector<std::string> versions;
    for (const auto& line : holdings()) {
      if (line.ends_with(" 2.0.0") || line.ends_with(" 2.1.0")) versions.push_back(line.substr(line.size() - 5));
    }
    std::sort(versions.begin(), versions.end());
    EXPECT_EQ(versions, (std::vector<std::string>{"2.0.0", "2.1.0"})) << testing::PrintToString(holdings());
  }
}

// A run that stops after the reclaim keeps the previous application that it found
// under a copy's name as the backup.
TEST_F(Leftovers, APreviousApplicationUnderACopysNameBecomesTheBackup) {
  installOld("2.1.0", "210");
  leaveBundle(leftover(InstallerCore::stagingPrefix, kC), "2.0.0", "200");
  EXPECT_EQ(failureOf([&] { install(); }), "У вас уже установлена эта или более новая сборка Kavex.");
  EXPECT_EQ(holdings(), (std::vector<std::string>{".Kavex.install.lock", ".Kavex.previous-" + kC + ".app 2.0.0",
                                                  "Kavex.app 2.1.0"}));
}

// A first installation makes no backup and removes none; a copy left there goes.
TEST_F(Leftovers, AFirstInstallationRemovesNoBackup) {
  fs::create_directories(applications());
  ASSERT_EQ(::chmod(applications().c_str(), 0700), 0);
  leaveBundle(leftover(InstallerCore::stagingPrefix, kA), "2.1.0", "210");
  leaveBundle(leftover(InstallerCore::backupPrefix, kE), "1.8.0", "180");
  const InstallationResult result = install();
  EXPECT_FALSE(result.backup);
  EXPECT_EQ(holdings(), (std::vector<std::string>{".Kavex.install.lock", ".Kavex.previous-" + kE + ".app 1.8.0",
                                                  "Kavex.app 2.1.0"}));
}

}  // namespace

}  // namespace Kavex
