/*
 * Drives the installer window for tests. ScriptedWorkflow hands the window a perform function that
 * may be called from another thread: it records the target, sends each stage's reports, and blocks
 * on a condition variable until release() has counted past that stage, with all shared counters
 * kept under one mutex. waitUntil pumps the main thread's events so queued reports reach the
 * widgets, and describe reads the named controls into text. inWindow lays out the home and
 * Applications folders in a private root, makes an OffscreenApplication and the delegate, runs the
 * scenario and then releases any waiting run. OffscreenApplication selects the offscreen platform
 * before QApplication exists and can switch on the platform's accessibility.
 */
#include "window/window_driver.h"

#include <stdlib.h>

#include <QApplication>
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QThread>
#include <QWidget>

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "support/private_root.h"
#include "support/test_support.h"

namespace Kavex::testing_support {

std::function<InstallationResult(const std::filesystem::path&, const InstallerWorkflow::Progress&)>
ScriptedWorkflow::perform() {
  // The lambda captures this, so the ScriptedWorkflow must outlive every call the window makes to
  // perform.
  return [this](const std::filesystem::path& target, const InstallerWorkflow::Progress& progress) {
    {
      const std::lock_guard lock(mutex_);
      targets_.push_back(target);
    }
    // The run waits after each stage, the last one included. The default stages {{}} therefore
    // send nothing and still need one release before the run returns.
    for (std::size_t stage = 0; stage < stages.size(); ++stage) {
      for (const auto& report : stages[stage]) progress(report.text, report.fraction);
      // A release that came first is kept for the wait it was meant for.
      std::unique_lock lock(mutex_);
      // Example: two release() calls made before the run reaches its first wait give releases_ 2
      // and consumed_ 0, so stage 0 passes at once (consumed_ becomes 1) and stage 1 passes too.
      released_.wait(lock, [this] { return releases_ > consumed_; });
      ++consumed_;
    }
    // The failure is thrown only after the final wait, so a failing run still needs every release
    // it would need to succeed.
    if (failure) throw std::runtime_error(*failure);
    return result;
  };
}

void ScriptedWorkflow::release() {
  const std::lock_guard lock(mutex_);
  ++releases_;
  released_.notify_all();
}

std::vector<std::filesystem::path> ScriptedWorkflow::targets() const {
  const std::lock_guard lock(mutex_);
  return targets_;
}

// Checks done before the clock, so a predicate that already holds returns true even with 0
// seconds. Seconds are truncated to milliseconds: 0.2 gives 200.
bool waitUntil(const std::function<bool()>& done, double seconds) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > static_cast<qint64>(seconds * 1000)) return false;
    // Handles events for at most 10 ms, then sleeps 1 ms, so a worker thread's queued updates are
    // applied between checks.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

namespace {

// A widget that is not visible reads "hidden", and ", disabled" is appended when it is not
// enabled, e.g. "hidden, disabled".
std::string visibility(const QWidget* widget) {
  std::string state = widget->isVisible() ? "shown" : "hidden";
  if (!widget->isEnabled()) state += ", disabled";
  return state;
}

}  // namespace

std::string describe(const InstallerAppDelegate& delegate) {
  const QWidget* window = delegate.window();
  std::ostringstream out;
  for (const char* name : {"title", "detail", "status"}) {
    const auto* label = window->findChild<QLabel*>(name);
    out << name << ": " << label->text().toStdString() << '\n';
  }
  const auto* locations = window->findChild<QComboBox*>("locations");
  out << "locations: " << visibility(locations);
  if (locations->isVisible()) {
    // Items are joined as " [first, second", and the closing bracket comes with the chosen index.
    for (int i = 0; i < locations->count(); ++i) out << (i == 0 ? " [" : ", ") << locations->itemText(i).toStdString();
    out << "], chosen " << locations->currentIndex();
  }
  out << '\n';
  const auto* bar = window->findChild<QProgressBar*>("bar");
  out << "bar: " << visibility(bar);
  if (bar->isVisible()) {
    // A maximum of 0 is shown as the busy indicator; otherwise the range and value are printed,
    // e.g. "0..1000 at 420".
    if (bar->maximum() == 0) {
      out << ", indeterminate";
    } else {
      out << ", " << bar->minimum() << ".." << bar->maximum() << " at " << bar->value();
    }
  }
  out << '\n';
  const auto* button = window->findChild<QPushButton*>("button");
  out << "button: " << button->text().toStdString() << ", " << visibility(button) << '\n';
  return out.str();
}

std::string inWindow(Installed installed, ScriptedWorkflow& workflow,
                     const std::function<std::string(InstallerAppDelegate&)>& scenario,
                     const std::function<void(const std::filesystem::path&)>& open, const std::filesystem::path& home) {
  namespace fs = std::filesystem;
  TemporaryFolder scratch;
  return runInPrivateRoot(scratch.path(), [&] {
    fs::remove_all("/Applications");
    // A home of "/" is neither removed nor recreated, since removing it would empty the whole
    // private root.
    if (home != "/") {
      fs::remove_all(home);
      fs::create_directories(home);
    }
    if (installed.personal) fs::create_directories(home / "Applications/Kavex.app");
    if (installed.shared) fs::create_directories("/Applications/Kavex.app");
    OffscreenApplication application;
    InstallerWindowEnvironment environment;
    environment.home = home;
    environment.perform = workflow.perform();
    environment.openApplication = open;
    InstallerAppDelegate delegate(environment);
    delegate.applicationDidFinishLaunching();
    const std::string outcome = scenario(delegate);
    // A run the scenario left waiting must end before the window goes.
    for (int i = 0; i < 8; ++i) workflow.release();
    return outcome;
  });
}

// argc and argv are declared before application, so they are initialized before QApplication reads
// them and are destroyed after it, because QApplication keeps referring to them.
struct OffscreenApplication::State {
  int argc = 1;
  // A writable char array, because argv must hold char* rather than pointers to string literals.
  char name[16] = "kavex-installer";
  char* argv[2] = {name, nullptr};
  QApplication application{argc, argv};
};

namespace {
// Process-wide; children forked after listenAsAScreenReader inherit the true value with their copy
// of memory.
bool screenReaderListening = false;
}  // namespace

void listenAsAScreenReader() { screenReaderListening = true; }

OffscreenApplication::OffscreenApplication() {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  state_ = new State;
  // The offscreen platform has no bridge to a reader; its stand-in can still be
  // switched on, which only the platform's own interface offers.
  if (screenReaderListening) {
    // accessibility() can be null, in which case nothing is switched on.
    if (QPlatformAccessibility* accessibility = QGuiApplicationPrivate::platformIntegration()->accessibility()) {
      accessibility->setActive(true);
    }
  }
}

// Deleting the state destroys the QApplication that it holds.
OffscreenApplication::~OffscreenApplication() { delete state_; }

}  // namespace Kavex::testing_support
