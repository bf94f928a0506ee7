// Driving the installer window in tests and for screenshots: a workflow that the
// test scripts, a readable picture of what the window shows, and waiting for the
// main thread to catch up.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/installer_window.h"
#include "base/records.h"
#include "workflow/workflow.h"

namespace Kavex::testing_support {

// Stands in for the update workflow: records each target it is given and sends its
// reports in stages. It sends the first stage at once, then waits until the test
// releases it before each further stage and before its end, where it returns
// `result` or throws `failure`.
class ScriptedWorkflow {
 public:
  struct Report {
    std::string text;
    std::optional<double> fraction;
  };
  std::vector<std::vector<Report>> stages{{}};
  InstallationResult result{"/nowhere/Kavex.app", std::nullopt, {"local.veilstride.mac", "1.4.2", 57}};
  std::optional<std::string> failure;

  // The function to hand to the window as its `perform`.
  std::function<InstallationResult(const std::filesystem::path&, const InstallerWorkflow::Progress&)> perform();
  // Lets a waiting run go on by one stage, or to its end after the last.
  void release();
  std::vector<std::filesystem::path> targets() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  int releases_ = 0;
  int consumed_ = 0;
  std::vector<std::filesystem::path> targets_;
};

// Processes the main thread's events until `done` holds or `seconds` have passed;
// gives whether it holds.
bool waitUntil(const std::function<bool()>& done, double seconds = 10);

// One line a control, in the order of the window: what it shows and whether it is
// shown and enabled, e.g. "title: Обновить Kavex" or "bar: shown, 0..1000 at 420".
std::string describe(const InstallerAppDelegate& delegate);

// The home folder of the windows that inWindow makes.
inline const std::filesystem::path kWindowTestHome = "/home/kavex-window-test";

// Which folders hold a Kavex when the window starts.
struct Installed {
  bool personal;
  bool shared;
};

// Runs `scenario` in a child chrooted into an overlay of "/", with `home` and
// "/Applications" as `installed` says, an offscreen application, and a window on a
// scripted workflow; gives what the scenario returned. Needs root.
std::string inWindow(
    Installed installed, ScriptedWorkflow& workflow, const std::function<std::string(InstallerAppDelegate&)>& scenario,
    const std::function<void(const std::filesystem::path&)>& open = [](const std::filesystem::path&) {},
    const std::filesystem::path& home = kWindowTestHome);

// From now on, in this process and the children it forks, every OffscreenApplication
// is made as if a screen reader were listening: the toolkit then makes its accessible
// objects as soon as controls announce themselves, and tells of every change (to a
// handler that QAccessible::installUpdateHandler installs), as it tells the
// desktop's bridge once a reader is there.
void listenAsAScreenReader();

// A QApplication on the offscreen platform for the life of this object.
class OffscreenApplication {
 public:
  OffscreenApplication();
  ~OffscreenApplication();
  OffscreenApplication(const OffscreenApplication&) = delete;
  OffscreenApplication& operator=(const OffscreenApplication&) = delete;

 private:
  struct State;
  State* state_;
};

}  // namespace Kavex::testing_support
