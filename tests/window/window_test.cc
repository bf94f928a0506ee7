// The installer window on the offscreen platform, with a scripted workflow. Each case
// runs in a child of its own with an application object of its own; the cases about
// "/Applications" run in a root file system of their own, never the machine's.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/private_root.h"
#include "support/test_support.h"
#include "window/window_driver.h"

namespace {

namespace fs = std::filesystem;
using testing_support::describe;
using testing_support::ScriptedWorkflow;
using testing_support::waitUntil;

const fs::path kHome = "/home/kavex-window-test";

// Which folders hold a Kavex when the window starts.
struct Installed {
  bool personal;
  bool shared;
};

// Runs `scenario` in a child chrooted into an overlay of "/", with kHome and
// "/Applications" as `installed` says, an offscreen application, and a window on a
// scripted workflow; gives what the scenario returned.
std::string inWindow(
    Installed installed, ScriptedWorkflow& workflow, const std::function<std::string(InstallerAppDelegate&)>& scenario,
    const std::function<void(const fs::path&)>& open = [](const fs::path&) {}) {
  testing_support::TemporaryFolder scratch;
  return testing_support::runInPrivateRoot(scratch.path(), [&] {
    fs::remove_all("/Applications");
    fs::remove_all(kHome);
    fs::create_directories(kHome);
    if (installed.personal) fs::create_directories(kHome / "Applications/Kavex.app");
    if (installed.shared) fs::create_directories("/Applications/Kavex.app");
    testing_support::OffscreenApplication application;
    InstallerWindowEnvironment environment;
    environment.home = kHome;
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

QPushButton* button(const InstallerAppDelegate& delegate) {
  return delegate.window()->findChild<QPushButton*>("button");
}
QComboBox* locations(const InstallerAppDelegate& delegate) {
  return delegate.window()->findChild<QComboBox*>("locations");
}

std::string targetsOf(const ScriptedWorkflow& workflow) {
  std::string text;
  for (const auto& target : workflow.targets()) text += " " + target.string();
  return text;
}

// Presses the button and waits until the run has ended.
std::string pressAndFinish(InstallerAppDelegate& delegate, ScriptedWorkflow& workflow) {
  QTest::mouseClick(button(delegate), Qt::LeftButton);
  workflow.release();
  if (!waitUntil([&] { return delegate.windowShouldClose(); })) return "the run never ended";
  return "";
}

const std::string kReadyToInstall =
    "title: Установить Kavex\n"
    "detail: \n"
    "status: Перед установкой закройте Kavex и его профили.\n"
    "locations: hidden\n"
    "bar: hidden\n"
    "button: Установить, shown\n";
const std::string kReadyToUpdate =
    "title: Обновить Kavex\n"
    "detail: \n"
    "status: Перед установкой закройте Kavex и его профили.\n"
    "locations: hidden\n"
    "bar: hidden\n"
    "button: Обновить, shown\n";
const std::string kReadyToUpdateBoth =
    "title: Обновить Kavex\n"
    "detail: \n"
    "status: Перед установкой закройте Kavex и его профили.\n"
    "locations: shown [Личная папка «Программы», Общая папка «Программы»], chosen 0\n"
    "bar: hidden\n"
    "button: Обновить, shown\n";

TEST(Window, OffersWhereKavexIsAndUpdatesTheFirstWithoutTouchingThePopUp) {
  struct Row {
    std::string name;
    Installed installed;
    std::string atLaunch;
    std::string target;
  };
  const std::vector<Row> rows = {
      {"nowhere", {false, false}, kReadyToInstall, " " + (kHome / "Applications/Kavex.app").string()},
      {"only in /Applications", {false, true}, kReadyToUpdate, " /Applications/Kavex.app"},
      {"only in the home's Applications",
       {true, false},
       kReadyToUpdate,
       " " + (kHome / "Applications/Kavex.app").string()},
      {"in both", {true, true}, kReadyToUpdateBoth, " " + (kHome / "Applications/Kavex.app").string()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedWorkflow workflow;
    const std::string outcome = inWindow(row.installed, workflow, [&](InstallerAppDelegate& delegate) {
      const std::string atLaunch = describe(delegate);
      const std::string ended = pressAndFinish(delegate, workflow);
      return atLaunch + "---" + ended + targetsOf(workflow);
    });
    EXPECT_EQ(outcome, row.atLaunch + "---" + row.target);
  }
}

// Return and Enter press the button wherever the focus is, the pop-up included.
TEST(Window, ReturnAndEnterStartAsAClickDoes) {
  struct Row {
    std::string name;
    Qt::Key key;
    bool popUpFocused;
  };
  const std::vector<Row> rows = {
      {"Return on the pop-up", Qt::Key_Return, true},
      {"Enter on the pop-up", Qt::Key_Enter, true},
      {"Return on the button", Qt::Key_Return, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedWorkflow workflow;
    const std::string outcome = inWindow({true, true}, workflow, [&](InstallerAppDelegate& delegate) {
      QWidget* focused = row.popUpFocused ? static_cast<QWidget*>(locations(delegate)) : button(delegate);
      focused->setFocus();
      if (!waitUntil([&] { return focused->hasFocus(); })) return std::string("no focus");
      QTest::keyClick(focused, row.key);
      waitUntil([&] { return !workflow.targets().empty(); }, 2);
      return std::string(delegate.windowShouldClose() ? "idle" : "busy") + targetsOf(workflow);
    });
    EXPECT_EQ(outcome, "busy " + (kHome / "Applications/Kavex.app").string());
  }
}

TEST(Window, ShowsEachReportAsItComes) {
  ScriptedWorkflow workflow;
  workflow.stages = {{{"Проверяем последнюю версию", std::nullopt}},
                     {{"Скачиваем Kavex 2.1.0", 0.0}},
                     {{"Скачиваем Kavex 2.1.0", 0.4567}, {"Проверяем подпись и целостность", std::nullopt}},
                     {}};
  const std::string outcome = inWindow({true, false}, workflow, [&](InstallerAppDelegate& delegate) {
    const auto* status = delegate.window()->findChild<QLabel*>("status");
    QTest::mouseClick(button(delegate), Qt::LeftButton);
    // Before the first report is applied, the status keeps what it showed.
    std::string pictures = describe(delegate) + "---\n";
    waitUntil([&] { return status->text() == "Проверяем последнюю версию"; });
    pictures += describe(delegate) + "---\n";
    workflow.release();
    waitUntil([&] { return status->text() == "Скачиваем Kavex 2.1.0"; });
    pictures += describe(delegate) + "---\n";
    workflow.release();
    waitUntil([&] { return status->text() == "Проверяем подпись и целостность"; });
    pictures += describe(delegate);
    return pictures;
  });
  const std::string busy = "title: Обновить Kavex\ndetail: \n";
  const std::string disabled = "locations: hidden, disabled\n";
  const std::string button = "button: Обновить, shown, disabled\n";
  EXPECT_EQ(outcome, busy + "status: Перед установкой закройте Kavex и его профили.\n" + disabled +
                         "bar: shown, indeterminate\n" + button + "---\n" + busy +
                         "status: Проверяем последнюю версию\n" + disabled + "bar: shown, indeterminate\n" + button +
                         "---\n" + busy + "status: Скачиваем Kavex 2.1.0\n" + disabled + "bar: shown, 0..1000 at 0\n" +
                         button + "---\n" + busy + "status: Проверяем подпись и целостность\n" + disabled +
                         "bar: shown, indeterminate\n" + button);
}

TEST(Window, AFailureKeepsTheWordingAndTheNextPressStartsAFreshRunForTheChosenTarget) {
  ScriptedWorkflow workflow;
  workflow.stages = {{{"Проверяем последнюю версию", std::nullopt}}};
  workflow.failure = "Сервер загрузки недоступен. Попробуйте позже.";
  const std::string outcome = inWindow({true, true}, workflow, [&](InstallerAppDelegate& delegate) {
    std::string pictures = pressAndFinish(delegate, workflow);
    pictures += describe(delegate) + "---\n";
    locations(delegate)->setCurrentIndex(1);
    workflow.failure.reset();
    pictures += pressAndFinish(delegate, workflow);
    pictures += describe(delegate);
    return pictures + "---" + targetsOf(workflow);
  });
  EXPECT_EQ(outcome,
            "title: Обновить Kavex\n"
            "detail: \n"
            "status: Сервер загрузки недоступен. Попробуйте позже.\n"
            "locations: shown [Личная папка «Программы», Общая папка «Программы»], chosen 0\n"
            "bar: hidden\n"
            "button: Проверить снова, shown\n"
            "---\n"
            "title: Kavex готов\n"
            "detail: Установлена версия 1.4.2, сборка 57.\n"
            "status: \n"
            "locations: shown [Личная папка «Программы», Общая папка «Программы»], chosen 1\n"
            "bar: hidden\n"
            "button: Открыть Kavex, shown\n"
            "---" +
                std::string(" ") + (kHome / "Applications/Kavex.app").string() + " /Applications/Kavex.app");
}

// The detach notice can come last; the success text replaces it.
TEST(Window, SuccessShowsTheVersionOverALateNotice) {
  ScriptedWorkflow workflow;
  workflow.stages = {{{"Устанавливаем Kavex", std::nullopt}},
                     {{"Kavex установлен. Образ можно извлечь позже.", std::nullopt}}};
  const std::string outcome = inWindow({false, false}, workflow, [&](InstallerAppDelegate& delegate) {
    QTest::mouseClick(button(delegate), Qt::LeftButton);
    workflow.release();
    workflow.release();
    waitUntil([&] { return delegate.windowShouldClose(); });
    return describe(delegate);
  });
  EXPECT_EQ(outcome,
            "title: Kavex готов\n"
            "detail: Установлена версия 1.4.2, сборка 57.\n"
            "status: \n"
            "locations: hidden\n"
            "bar: hidden\n"
            "button: Открыть Kavex, shown\n");
}

// After success the button opens the application and quits, even when opening fails.
TEST(Window, AfterSuccessThePressOpensTheApplicationAndQuits) {
  ScriptedWorkflow workflow;
  workflow.result.target = kHome / "Applications/Kavex.app";
  std::vector<fs::path> opened;
  const std::string outcome = inWindow(
      {false, false}, workflow,
      [&](InstallerAppDelegate& delegate) {
        pressAndFinish(delegate, workflow);
        QTimer::singleShot(0, [&] { QTest::mouseClick(button(delegate), Qt::LeftButton); });
        QTimer::singleShot(5000, [] { QCoreApplication::exit(7); });
        const int status = QApplication::exec();
        std::string text = "event loop ended with " + std::to_string(status);
        for (const auto& application : opened) text += ", opened " + application.string();
        return text;
      },
      [&](const fs::path& application) {
        opened.push_back(application);
        throw std::runtime_error("cannot open");
      });
  EXPECT_EQ(outcome, "event loop ended with 0, opened " + (kHome / "Applications/Kavex.app").string());
}

TEST(Window, ClosingAndQuittingAreRefusedWhileBusy) {
  ScriptedWorkflow workflow;
  const std::string outcome = inWindow({false, false}, workflow, [&](InstallerAppDelegate& delegate) {
    std::string log;
    QTest::mouseClick(button(delegate), Qt::LeftButton);
    log += std::string("close while busy: ") + (delegate.window()->close() ? "closed" : "refused") + "\n";
    QTimer::singleShot(0, [] { QCoreApplication::quit(); });
    QTimer::singleShot(300, [&] {
      log +=
          std::string("after a quit while busy: ") + (delegate.window()->isVisible() ? "still running" : "gone") + "\n";
      workflow.release();
    });
    QTimer::singleShot(600, [&] {
      log += std::string("idle: ") + (delegate.windowShouldClose() ? "yes" : "no") + "\n";
      QCoreApplication::quit();
    });
    QTimer::singleShot(5000, [] { QCoreApplication::exit(7); });
    const int status = QApplication::exec();
    log += "event loop ended with " + std::to_string(status) + "\n";
    return log;
  });
  EXPECT_EQ(outcome,
            "close while busy: refused\n"
            "after a quit while busy: still running\n"
            "idle: yes\n"
            "event loop ended with 0\n");
}

}  // namespace
