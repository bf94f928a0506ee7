// The installer window with the real workflow, as a user meets it: the offscreen
// platform, the local update host, the real tools. Each case runs in a child of its
// own, in a root file system of its own where it needs "/Applications".
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/installer_window.h"
#include "install/identity.h"
#include "network/update_host.h"
#include "support/child_process.h"
#include "support/private_root.h"
#include "support/test_support.h"
#include "window/window_driver.h"
#include "workflow/workflow.h"

namespace {

namespace fs = std::filesystem;
using testing_support::runChild;
using testing_support::TemporaryFolder;

const fs::path kManifestKey = fs::path(KAVEX_SOURCE_DIR) / "demo/keys/manifest-demo-only.pem";

class WindowUpdate : public testing_support::TestReleasesSuite {
 protected:
  void publish(const std::string& version) {
    const fs::path site = folder / ("site-" + version);
    const auto published = runChild({testing_support::kRelease.string(), "publish", "--app",
                                     release(version).string(), "--key", kManifestKey.string(), "--output",
                                     site.string()});
    if (published.exitStatus != 0) throw std::runtime_error("kavex-release publish: " + published.standardError);
    testing_support::serve(site);
  }

  // Opens the window on the real workflow (with `home`, a temporary directory of the
  // test's own and `idle`), presses its button once, and gives what the window shows
  // when the run has ended.
  std::string pressOnce(const fs::path& home, const std::function<bool()>& idle = [] { return true; }) {
    testing_support::OffscreenApplication application;
    InstallerWindowEnvironment environment;
    environment.home = home;
    environment.perform = [this, home, idle](const fs::path& target, const InstallerWorkflow::Progress& progress) {
      InstallerWorkflow::Environment run;
      run.home = home;
      run.temporaryDirectory = temporary;
      run.idle = idle;
      return InstallerWorkflow::perform(target, progress, run);
    };
    environment.openApplication = [](const fs::path&) {};
    InstallerAppDelegate delegate(environment);
    delegate.applicationDidFinishLaunching();
    delegate.installAction();
    const bool ended = testing_support::waitUntil([&] { return delegate.windowShouldClose(); }, 120);
    return (ended ? "" : "still running\n") + testing_support::describe(delegate);
  }

  TemporaryFolder folder;
  const fs::path temporary = folder / "tmp";
};

// The shared Kavex, updated through the window by an administrator, stays open to every
// user of the machine: another user can list and read the whole new bundle.
TEST_F(WindowUpdate, TheSharedKavexStaysOpenToEveryUser) {
  publish("2.1.0");
  fs::create_directory(temporary);
  TemporaryFolder scratch;
  const std::string outcome = testing_support::runInPrivateRoot(
      scratch.path(),
      [&] {
        fs::remove_all("/Applications");
        fs::create_directory("/Applications");
        ::chmod("/Applications", 0755);
        testing_support::makeTestApp("/Applications/Kavex.app", "2.0.0", "200");
        const std::string shown = pressOnce(folder / "no-home");
        if (InstallerCore::version("/Applications/Kavex.app").version != "2.1.0") return "not installed:\n" + shown;
        const std::string unreadable =
            testing_support::unreadableBy(testing_support::kNobody, "/Applications/Kavex.app");
        return unreadable.empty() ? std::string("every user can read Kavex 2.1.0") : "unreadable:\n" + unreadable;
      },
      {"/dev", folder.path(), fs::path(KAVEX_BIN_DIR).parent_path()});
  EXPECT_EQ(outcome, "every user can read Kavex 2.1.0");
  EXPECT_FALSE(fs::exists("/Applications/Kavex.app")) << "the private root leaked";
}

}  // namespace
