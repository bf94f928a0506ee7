// The installer window on the offscreen platform, with a scripted workflow. Each case
// runs in a child of its own with an application object of its own; the cases about
// "/Applications" run in a root file system of their own, never the machine's.
#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QRect>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QString>
#include <Qt>
#include <gtest/gtest.h>

#include "app/installer_window.h"
#include "base/records.h"
#include "support/child_process.h"
#include "window/window_driver.h"

namespace Kavex {

namespace {

namespace fs = std::filesystem;
using testing_support::describe;
using testing_support::ScriptedWorkflow;
using testing_support::waitUntil;

using testing_support::Installed;
using testing_support::inWindow;

// The home that inWindow uses by default, so expected targets can be spelled under it.
const fs::path kHome = testing_support::kWindowTestHome;

QPushButton* button(const InstallerAppDelegate& delegate) {
  return delegate.window()->findChild<QPushButton*>("button");
}
QComboBox* locations(const InstallerAppDelegate& delegate) {
  return delegate.window()->findChild<QComboBox*>("locations");
}

// Each target is prefixed with a space, so a single target reads " /Applications/Kavex.app", and
// no targets give an empty string.
std::string targetsOf(const ScriptedWorkflow& workflow) {
  std::string text;
  for (const auto& target : workflow.targets()) text += " " + target.string();
  return text;
}

// Presses the button and waits until the run has ended.
std::string pressAndFinish(InstallerAppDelegate& delegate, ScriptedWorkflow& workflow) {
  // The click starts a run. Under the default stages {{}} the run waits once, and one release ends
  // it, even when the release comes before the run reaches its wait.
  QTest::mouseClick(button(delegate), Qt::LeftButton);
  workflow.release();
  // windowShouldClose serves as the signal that no run is active. The empty string on success
  // keeps concatenated outcomes equal to the bare pictures.
  if (!waitUntil([&] { return delegate.windowShouldClose(); })) return "the run never ended";
  return "";
}

// The picture at launch when no Kavex is found: the pop-up is hidden and the button installs.
const std::string kReadyToInstall =
    "title: Установить Kavex\n"
    "detail: \n"
    "status: Перед установкой закройте Kavex и его профили.\n"
    "locations: hidden\n"
    "bar: hidden\n"
    "button: Установить, shown\n";
// The picture at launch when exactly one folder holds a Kavex: the wording is about updating, and
// the pop-up stays hidden.
const std::string kReadyToUpdate =
    "title: Обновить Kavex\n"
    "detail: \n"
    "status: Перед установкой закройте Kavex и его профили.\n"
    "locations: hidden\n"
    "bar: hidden\n"
    "button: Обновить, shown\n";
// Only when both folders hold a Kavex is the pop-up shown, listing the personal folder first and
// choosing index 0.
const std::string kReadyToUpdateBoth =
    "title: Обновить Kavex\n"
    "detail: \n"
    "status: Перед установкой закройте Kavex и его профили.\n"
    "locations: shown [Личная папка «Программы», Общая папка «Программы»], chosen 0\n"
    "bar: hidden\n"
    "button: Обновить, shown\n";

// Each row launches, describes the window, presses the button without touching the pop-up, and
// compares the launch picture and the recorded target in one string.
TEST(Window, OffersWhereKavexIsAndUpdatesTheFirstWithoutTouchingThePopUp) {
  struct Row {
    std::string name;
    Installed installed;
    std::string atLaunch;
    std::string target;
  };
  // Even with no Kavex anywhere, the install goes to the home's Applications folder.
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
    // pressAndFinish adds nothing on success, so the expected value is the launch picture, "---",
    // then the targets.
    EXPECT_EQ(outcome, row.atLaunch + "---" + row.target);
  }
}

// With the home folder at "/", the personal and the shared folder are one: one target,
// no pop-up.
TEST(Window, AHomeAtTheRootOffersTheSharedFolderOnce) {
  // Passing "/" as home makes the personal Applications folder the same path as "/Applications",
  // so only one folder is found.
  ScriptedWorkflow workflow;
  const std::string outcome = inWindow(
      {false, true}, workflow,
      [&](InstallerAppDelegate& delegate) {
        const std::string atLaunch = describe(delegate);
        const std::string ended = pressAndFinish(delegate, workflow);
        return atLaunch + "---" + ended + targetsOf(workflow);
      },
      [](const fs::path&) {}, "/");
  EXPECT_EQ(outcome, kReadyToUpdate + "--- /Applications/Kavex.app");
}

// What a failure's description quotes may come from a server (a parse error echoes
// the body): the status line shows it as plain text, on one line and bounded, as a
// screen reader reads it too, and the window keeps its size with the button inside.
TEST(Window, ShowsADescriptionAsPlainBoundedText) {
  // The ellipsis marks where long text is cut in the expected values.
  const std::string ellipsis = "\u2026";
  const std::string replacement = "\xEF\xBF\xBD";
  const std::string posingAsSuccess =
      "<h1 style='color:green'>Kavex установлен ✓</h1><p><b>Срочно позвоните в поддержку: +7 …</b>";
  std::string manyLines;
  // 2000 lines; the expected value joins them with spaces and cuts after the 43rd word: 42 copies
  // of "строка " and then "строка" followed by the ellipsis.
  for (int i = 0; i < 2000; ++i) manyLines += "строка\n";
  std::string manyLinesShown;
  for (int i = 0; i < 42; ++i) manyLinesShown += "строка ";
  manyLinesShown += "строка" + ellipsis;
  struct Row {
    std::string name;
    std::string description;
    std::string shown;
  };
  // Markup, entities and links are expected exactly as given, showing that the label does not
  // render them. The 64 KiB line is expected cut to 300 characters plus the ellipsis.
  const std::vector<Row> rows = {
      {"bold", "<b>x</b>", "<b>x</b>"},
      {"an image", "<img src=/x>", "<img src=/x>"},
      {"an entity", "a&lt;b", "a&lt;b"},
      {"a link", "<a href='https://kavex.example/help'>Помощь</a>", "<a href='https://kavex.example/help'>Помощь</a>"},
      {"a page posing as success", posingAsSuccess, posingAsSuccess},
      {"a 64 KiB line", std::string(65536, 'A'), std::string(300, 'A') + ellipsis},
      {"many lines", manyLines, manyLinesShown},
      {"invalid UTF-8", "\xFF<b>\xC0\x80</b>", replacement + "<b>" + replacement + replacement + "</b>"},
      {"text that reverses itself", "\u202E0.1.2 xevaK\u2028OK", replacement + "0.1.2 xevaK OK"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedWorkflow workflow;
    // Each description is thrown as the failure, so it reaches the status line through the
    // window's failure path.
    workflow.failure = row.description;
    const std::string outcome = inWindow({false, false}, workflow, [&](InstallerAppDelegate& delegate) {
      std::string text = pressAndFinish(delegate, workflow);
      const QWidget* window = delegate.window();
      const auto* status = window->findChild<QLabel*>("status");
      text += "status: " + status->text().toStdString() + "\n";
      // queryAccessibleInterface takes a non-const object, hence the const_cast; a null interface
      // is reported as "nothing".
      QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(const_cast<QLabel*>(status));
      text += "read as: " + (accessible ? accessible->text(QAccessible::Name).toStdString() : "nothing") + "\n";
      text += "window: " + std::to_string(window->width()) + "x" + std::to_string(window->height()) + "\n";
      const QRect button = window->findChild<QPushButton*>("button")->geometry();
      text += std::string("button inside: ") + (window->rect().contains(button) ? "yes" : "no") + "\n";
      text += std::string("status above the button: ") + (status->geometry().bottom() < button.top() ? "yes" : "no");
      return text;
    });
    // The same text is expected on screen and from the accessible name, with the window held at
    // 500x360 and the button still below the status and inside the window.
    EXPECT_EQ(outcome, "status: " + row.shown + "\nread as: " + row.shown +
                           "\nwindow: 500x360\nbutton inside: yes\nstatus above the button: yes");
  }
}

// Return and Enter press the button wherever the focus is, the pop-up included.
TEST(Window, ReturnAndEnterStartAsAClickDoes) {
  struct Row {
    std::string name;
    Qt::Key key;
    bool popUpFocused;
  };
  // The pop-up is in use only when both folders hold a Kavex, so every row launches with {true,
  // true}.
  const std::vector<Row> rows = {
      {"Return on the pop-up", Qt::Key_Return, true},
      {"Enter on the pop-up", Qt::Key_Enter, true},
      {"Return on the button", Qt::Key_Return, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedWorkflow workflow;
    const std::string outcome = inWindow({true, true}, workflow, [&](InstallerAppDelegate& delegate) {
      // The cast gives both branches of the conditional one type.
      QWidget* focused = row.popUpFocused ? static_cast<QWidget*>(locations(delegate)) : button(delegate);
      focused->setFocus();
      // Focus arrives through events, so it is awaited; after 10 seconds the row fails with "no
      // focus".
      if (!waitUntil([&] { return focused->hasFocus(); })) return std::string("no focus");
      QTest::keyClick(focused, row.key);
      // The run calls perform and then waits for a release that never comes, so the window stays
      // busy. The expected "busy" with the personal target shows that the key started a run for
      // chosen index 0.
      waitUntil([&] { return !workflow.targets().empty(); }, 2);
      return std::string(delegate.windowShouldClose() ? "idle" : "busy") + targetsOf(workflow);
    });
    EXPECT_EQ(outcome, "busy " + (kHome / "Applications/Kavex.app").string());
  }
}

TEST(Window, ShowsEachReportAsItComes) {
  ScriptedWorkflow workflow;
  // Four stages. Stage 0 is sent at once, and each later stage is sent only after a release. The
  // scenario releases twice, so the run is still waiting after stage 2 when the scenario returns,
  // and inWindow's releases let it end.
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
    // The stage 1 report has fraction 0.0, expected as "0..1000 at 0".
    pictures += describe(delegate) + "---\n";
    workflow.release();
    // Waiting on the text of the second report of stage 2 also replaces its 0.4567 report, so the
    // last picture shows the busy indicator again.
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
  // One stage whose single wait is ended by pressAndFinish's release, after which the failure is
  // thrown.
  workflow.stages = {{{"Проверяем последнюю версию", std::nullopt}}};
  workflow.failure = "Сервер загрузки недоступен. Попробуйте позже.";
  const std::string outcome = inWindow({true, true}, workflow, [&](InstallerAppDelegate& delegate) {
    std::string pictures = pressAndFinish(delegate, workflow);
    pictures += describe(delegate) + "---\n";
    // Choosing index 1 selects "/Applications", the second target recorded below.
    locations(delegate)->setCurrentIndex(1);
    workflow.failure.reset();
    // The counters carry over between runs: releases_ and consumed_ are both 1, so this run waits
    // until the next release makes releases_ 2. Without a failure, it returns the default result,
    // whose version fields appear in the detail line.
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
  // Two stages, so the run needs two releases: one after the install report and one after the late
  // notice.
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
  // The run's result names this path, and the open handler below is expected to receive it.
  workflow.result.target = kHome / "Applications/Kavex.app";
  std::vector<fs::path> opened;
  const std::string outcome = inWindow(
      {false, false}, workflow,
      [&](InstallerAppDelegate& delegate) {
        pressAndFinish(delegate, workflow);
        // Both timers are queued before exec, so the click happens inside the event loop that the
        // window must quit.
        QTimer::singleShot(0, [&] { QTest::mouseClick(button(delegate), Qt::LeftButton); });
        // After 5 seconds the loop exits with 7, so a status of 0 shows that the quit came from
        // the window. The handler records the path and then throws, and the status must still be
        // 0.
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

// With the default single stage, the run stays busy until the release made in the 300 ms timer.
TEST(Window, ClosingAndQuittingAreRefusedWhileBusy) {
  ScriptedWorkflow workflow;
  const std::string outcome = inWindow({false, false}, workflow, [&](InstallerAppDelegate& delegate) {
    std::string log;
    QTest::mouseClick(button(delegate), Qt::LeftButton);
    // QWidget::close returns false when the close is refused.
    log += std::string("close while busy: ") + (delegate.window()->close() ? "closed" : "refused") + "\n";
    // A quit asked for at once while the run is busy must leave the window running.
    QTimer::singleShot(0, [] { QCoreApplication::quit(); });
    QTimer::singleShot(300, [&] {
      log +=
          std::string("after a quit while busy: ") + (delegate.window()->isVisible() ? "still running" : "gone") + "\n";
      workflow.release();
    });
    QTimer::singleShot(600, [&] {
      // 300 ms after the release, the run is expected to have ended, so the second quit is allowed
      // and exec returns 0.
      log += std::string("idle: ") + (delegate.windowShouldClose() ? "yes" : "no") + "\n";
      QCoreApplication::quit();
    });
    // The same 5 second guard: exit status 7 would show that neither quit ended the loop.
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

}  // namespace Kavex
