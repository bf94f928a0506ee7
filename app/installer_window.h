// The installer's one window: where Kavex goes, one button, and what the update is
// doing. Qt Widgets; only this part of the program sees the toolkit.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/records.h"
#include "platform/paths.h"
#include "workflow/workflow.h"

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

namespace Kavex {

namespace KavexInstallerWindow {

// Starts `application`/Contents/MacOS/Veilstride in a session of its own, with the
// installer's environment, and does not wait for it. Throws std::system_error when it
// cannot be started.
void openDetached(const std::filesystem::path& application);

}  // namespace KavexInstallerWindow

// What the window takes from the outside world. The defaults are the real ones; tests
// hand in others.
struct InstallerWindowEnvironment {
  std::filesystem::path home = Platform::homeDirectory();
  // Runs one update; called on a thread of its own.
  std::function<InstallationResult(const std::filesystem::path& target, const InstallerWorkflow::Progress&)> perform =
      [](const std::filesystem::path& target, const InstallerWorkflow::Progress& progress) {
        return InstallerWorkflow::perform(target, progress);
      };
  // Opens the installed application: starts its main executable detached.
  std::function<void(const std::filesystem::path& application)> openApplication = KavexInstallerWindow::openDetached;
};

class MainThreadMailbox;

// Builds the window once launching has finished, works out the install targets, and
// runs one update at a time off the main thread, showing its progress and then the
// installed version or the failure. Every operation runs on the main thread. While
// an update runs, the window refuses to close, which also refuses a request to quit.
// A screen reader meets a window ("Kavex") holding a heading, the detail line, the
// pop-up read by its choice, a named progress bar, a status bar whose every new text
// is announced, and the button; Tab moves between the pop-up and the button, Space
// and Return press it, and when a run ends the focus is back on the button.
class InstallerAppDelegate : public QObject {
 public:
  using Environment = InstallerWindowEnvironment;

  explicit InstallerAppDelegate(Environment environment = Environment());
  // Waits for a running update to end.
  ~InstallerAppDelegate() override;
  InstallerAppDelegate(const InstallerAppDelegate&) = delete;
  InstallerAppDelegate& operator=(const InstallerAppDelegate&) = delete;

  // Works out the targets, builds the window and shows it.
  void applicationDidFinishLaunching();

  // The button, by click, Return or Enter: opens the installed application and quits
  // after a successful update; otherwise starts an update of the chosen target,
  // unless one runs.
  void installAction();

  // False while an update runs.
  bool windowShouldClose() const { return !busy_; }

  // The window, once launching has finished.
  QWidget* window() const { return window_; }
  // The targets offered, in the order of the pop-up's items.
  const std::vector<std::filesystem::path>& targets() const { return targets_; }

 private:
  // The controls, their words for a screen reader, and the layout, for the targets
  // chosen (`installed`: an update, not a first installation).
  void buildWindow(bool installed);
  void report(const QString& text, std::optional<double> fraction);
  void succeed(const InstallationResult& result);
  void failWith(const QString& description);
  void end();

  Environment environment_;
  QWidget* window_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* detail_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* button_ = nullptr;
  QComboBox* locations_ = nullptr;
  QProgressBar* bar_ = nullptr;
  std::vector<std::filesystem::path> targets_;
  bool busy_ = false;
  std::optional<std::filesystem::path> installed_;
  // Carries the worker's reports and outcome to the main thread; made with the first
  // run, and it outlives the worker, which is joined first.
  std::unique_ptr<MainThreadMailbox> mailbox_;
  std::thread worker_;
};

namespace KavexInstallerWindow {

// The windowed installer: the application object, one delegate for the whole event
// loop, and the loop. Refuses with status 1 when no display is named at all.
int run(int argc, char** argv);

}  // namespace KavexInstallerWindow

}  // namespace Kavex
