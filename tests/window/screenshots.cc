// kavex-window-screenshots FOLDER: draws the installer window in each of its states
// into FOLDER as PNG files, from a scripted workflow and on the offscreen platform.
// "Both targets" needs a "/Applications/Kavex.app": the states are drawn in a root
// file system of their own (an overlay of "/"), never touching the machine's.
// Needs root. Run by scripts/screenshots.sh.
#include <fcntl.h>
#include <unistd.h>

#include <QBuffer>
#include <QByteArray>
#include <QIODevice>
#include <QLabel>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/installer_window.h"
#include "base/records.h"
#include "support/private_root.h"
#include "support/test_support.h"
#include "window/window_driver.h"

namespace Kavex {

namespace {

namespace fs = std::filesystem;
using testing_support::ScriptedWorkflow;

// One picture to draw: the file it goes to, which of the two Applications folders hold a Kavex
// before launch, the reports its single stage sends, and how far the run goes before the grab.
// kReady never presses the button, kBusy stops while the run waits after its reports, and kDone
// and kFailed let the run end.
struct State {
  std::string file;
  bool personal;  // Kavex in the home's Applications folder
  bool shared;    // and in "/Applications"
  std::vector<ScriptedWorkflow::Report> reports;
  enum { kReady, kBusy, kDone, kFailed } stage;
};

// Writes through the descriptor of the output folder opened in main, so the PNG lands in the
// caller's folder even while draw runs inside the private root. O_TRUNC replaces an earlier
// picture of the same name, and a short write is reported only after the descriptor is closed.
void writeAt(int folder, const std::string& name, const QByteArray& bytes) {
  const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + name);
  const bool written = ::write(fd, bytes.constData(), static_cast<std::size_t>(bytes.size())) == bytes.size();
  ::close(fd);
  if (!written) throw std::runtime_error("cannot write " + name);
}

// Each state starts from an empty home and no /Applications, so folders made for one state never
// carry into the next. Returns the file name followed by the describe text of the window as it was
// grabbed.
std::string draw(int folder, const State& state) {
  const fs::path home = "/home/kavex-screenshots";
  fs::remove_all(home);
  fs::remove_all("/Applications");
  fs::create_directories(home);
  if (state.personal) fs::create_directories(home / "Applications/Kavex.app");
  if (state.shared) fs::create_directories("/Applications/Kavex.app");

  ScriptedWorkflow workflow;
  // All reports go in one stage: the run sends them at once, then waits for a single release
  // before it returns the result or throws the failure.
  workflow.stages = {state.reports};
  workflow.result.version = {"local.veilstride.mac", "2.1.0", 210};
  if (state.stage == State::kFailed) workflow.failure = "Сервер загрузки недоступен. Попробуйте позже.";
  InstallerWindowEnvironment environment;
  environment.home = home;
  environment.perform = workflow.perform();
  environment.openApplication = [](const fs::path&) {};
  InstallerAppDelegate delegate(environment);
  delegate.applicationDidFinishLaunching();
  if (state.stage != State::kReady) {
    delegate.installAction();
    const auto* status = delegate.window()->findChild<QLabel*>("status");
    // With no reports there is no status text to wait for; otherwise, seeing the last report's
    // text shows that every report has reached the window.
    if (!state.reports.empty()) {
      const QString last = QString::fromStdString(state.reports.back().text);
      testing_support::waitUntil([&] { return status->text() == last; });
    }
    if (state.stage != State::kBusy) {
      // One release ends the run's only wait; windowShouldClose turning true marks the run as
      // over, with the success or failure wording in place.
      workflow.release();
      testing_support::waitUntil([&] { return delegate.windowShouldClose(); });
    }
  }
  // A predicate that never holds turns waitUntil into a 0.2 second spin of the event loop.
  testing_support::waitUntil([] { return false; }, 0.2);  // let the last layout settle
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  delegate.window()->grab().save(&buffer, "PNG");
  writeAt(folder, state.file, png);
  const std::string picture = testing_support::describe(delegate);
  // For kBusy, this is the release that lets the still-waiting run finish before the delegate goes
  // out of scope; for the other states it only raises the release count.
  workflow.release();
  return state.file + "\n" + picture;
}

}  // namespace

}  // namespace Kavex

int main(int argc, char** argv) {
  using namespace Kavex;
  if (argc != 2) {
    std::cerr << "usage: kavex-window-screenshots FOLDER\n";
    return 2;
  }
  // Opened before the private root is entered, so the child keeps writing to the caller's folder
  // through this descriptor.
  const int folder = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    std::cerr << "kavex-window-screenshots: cannot open " << argv[1] << '\n';
    return 1;
  }
  const std::vector<State> states = {
      {"ready-to-install.png", false, false, {}, State::kReady},
      {"ready-to-update-both-targets.png", true, true, {}, State::kReady},
      {"busy-indeterminate.png", true, false, {{"Проверяем последнюю версию", std::nullopt}}, State::kBusy},
      {"busy-determinate.png",
       true,
       false,
       {{"Проверяем последнюю версию", std::nullopt}, {"Скачиваем Kavex 2.1.0", 0.0}, {"Скачиваем Kavex 2.1.0", 0.42}},
       State::kBusy},
      {"done.png", true, false, {{"Устанавливаем Kavex", std::nullopt}}, State::kDone},
      {"failed.png", true, false, {{"Проверяем последнюю версию", std::nullopt}}, State::kFailed},
  };
  testing_support::TemporaryFolder scratch;
  // All six states share one offscreen application, made inside the child.
  const std::string outcome = testing_support::runInPrivateRoot(scratch.path(), [&] {
    testing_support::OffscreenApplication application;
    std::string pictures;
    for (const auto& state : states) pictures += draw(folder, state) + "\n";
    return pictures;
  });
  std::cout << outcome;
  // Output with no ".png" in it means no state was drawn, so the exit status is 1.
  return outcome.find(".png") == std::string::npos ? 1 : 0;
}
