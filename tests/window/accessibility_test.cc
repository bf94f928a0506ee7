// The installer window as a screen reader meets it: through Qt's accessibility
// interfaces, the ones the platform's bridge reads, on the offscreen platform with a
// scripted workflow. Each case runs in a child of its own (see inWindow).
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleEvent>
#include <QAccessibleInterface>
#include <QAccessibleStateChangeEvent>
#include <QAccessibleTextInterface>
#include <QAccessibleTextUpdateEvent>
#include <QAccessibleValueInterface>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QObject>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QTest>
#include <QVariant>
#include <QWidget>
#include <Qt>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/installer_window.h"
#include "window/window_driver.h"

namespace Kavex {

namespace {

using testing_support::Installed;
using testing_support::inWindow;
using testing_support::ScriptedWorkflow;
using testing_support::waitUntil;

const std::string kPersonalTarget = (testing_support::kWindowTestHome / "Applications/Kavex.app").string();

std::string utf8(const QString& text) { return text.toStdString(); }

// The names AT-SPI gives these roles; a role missing here is shown by its number.
std::string roleName(QAccessible::Role role) {
  static const std::map<QAccessible::Role, std::string> names = {
      {QAccessible::Client, "filler"},
      {QAccessible::Window, "frame"},
      {QAccessible::Dialog, "dialog"},
      {QAccessible::Heading, "heading"},
      {QAccessible::StaticText, "label"},
      {QAccessible::ComboBox, "combo box"},
      {QAccessible::ProgressBar, "progress bar"},
      {QAccessible::StatusBar, "status bar"},
      {QAccessible::Button, "push button"},
  };
  const auto found = names.find(role);
  return found != names.end() ? found->second : "role " + std::to_string(static_cast<int>(role));
}

// One line of what a reader learns about an object: role, name, description, value,
// and the states that matter here.
std::string readAloud(QAccessibleInterface* object) {
  std::string line = roleName(object->role()) + " \"" + utf8(object->text(QAccessible::Name)) + "\"";
  const QString description = object->text(QAccessible::Description);
  if (!description.isEmpty()) line += " (" + utf8(description) + ")";
  const QAccessible::State state = object->state();
  // A hidden bar's value is nobody's business.
  const QAccessibleValueInterface* value = state.invisible ? nullptr : object->valueInterface();
  if (value != nullptr) {
    const int minimum = value->minimumValue().toInt();
    const int maximum = value->maximumValue().toInt();
    line += minimum == maximum ? ", no measure"
                               : ", " + std::to_string(value->currentValue().toInt()) + " of " +
                                     std::to_string(minimum) + ".." + std::to_string(maximum);
  } else if (object->role() == QAccessible::ComboBox) {
    line += ", chosen \"" + utf8(object->text(QAccessible::Value)) + "\"";
  }
  if (const QAccessibleTextInterface* text = object->textInterface()) {
    const QString all = text->text(0, text->characterCount());
    if (all != object->text(QAccessible::Name)) line += ", walked as \"" + utf8(all) + "\"";
  }
  if (state.invisible) line += ", invisible";
  if (state.disabled) line += ", disabled";
  if (state.focusable) line += ", focusable";
  return line;
}

// The window and its children, in the order a reader walks them.
std::string readWindow(const InstallerAppDelegate& delegate) {
  QAccessibleInterface* window = QAccessible::queryAccessibleInterface(delegate.window());
  if (window == nullptr) return "no accessible window";
  std::string text = readAloud(window) + "\n";
  for (int i = 0; i < window->childCount(); ++i) text += "  " + readAloud(window->child(i)) + "\n";
  return text;
}

QPushButton* button(const InstallerAppDelegate& delegate) {
  return delegate.window()->findChild<QPushButton*>("button");
}
QComboBox* locations(const InstallerAppDelegate& delegate) {
  return delegate.window()->findChild<QComboBox*>("locations");
}
const QLabel* status(const InstallerAppDelegate& delegate) { return delegate.window()->findChild<QLabel*>("status"); }

std::string targetsOf(const ScriptedWorkflow& workflow) {
  std::string text;
  for (const auto& target : workflow.targets()) text += " " + target.string();
  return text;
}

const std::string kWindowLine = "frame \"Kavex\" (Установка и обновление Kavex)\n";
const std::string kStatusDescription = " (Что сейчас делает установщик)";
const std::string kStartsAnUpdate = " (Скачать последнюю версию Kavex и установить её)";

TEST(Accessibility, EachStateReadsAsTheWindowShowsIt) {
  testing_support::listenAsAScreenReader();
  struct Row {
    std::string name;
    Installed installed;
    std::optional<std::string> failure;
    std::vector<ScriptedWorkflow::Report> reports;
    // Up to which point the scenario goes: "ready", "busy" (the last report shown) or
    // "ended".
    std::string until;
    std::string heard;
  };
  const std::vector<Row> rows = {
      {"ready to install",
       {false, false},
       std::nullopt,
       {},
       "ready",
       kWindowLine +
           "  heading \"Установить Kavex\"\n  label \"\"\n"
           "  combo box \"Личная папка «Программы»\" (Куда установить Kavex), chosen \"Личная папка "
           "«Программы»\", invisible, focusable\n"
           "  progress bar \"Ход установки\", invisible\n"
           "  status bar \"Перед установкой закройте Kavex и его профили.\"" +
           kStatusDescription + "\n  push button \"Установить\"" + kStartsAnUpdate + ", focusable\n"},
      {"ready to update in either folder",
       {true, true},
       std::nullopt,
       {},
       "ready",
       kWindowLine +
           "  heading \"Обновить Kavex\"\n  label \"\"\n"
           "  combo box \"Личная папка «Программы»\" (Куда установить Kavex), chosen \"Личная папка "
           "«Программы»\", focusable\n"
           "  progress bar \"Ход установки\", invisible\n"
           "  status bar \"Перед установкой закройте Kavex и его профили.\"" +
           kStatusDescription + "\n  push button \"Обновить\"" + kStartsAnUpdate + ", focusable\n"},
      {"busy, nothing measured yet",
       {true, true},
       std::nullopt,
       {{"Проверяем последнюю версию", std::nullopt}},
       "busy",
       kWindowLine +
           "  heading \"Обновить Kavex\"\n  label \"\"\n"
           "  combo box \"Личная папка «Программы»\" (Куда установить Kavex), chosen \"Личная папка "
           "«Программы»\", disabled, focusable\n"
           "  progress bar \"Ход установки\" (Проверяем последнюю версию), no measure\n"
           "  status bar \"Проверяем последнюю версию\"" +
           kStatusDescription + "\n  push button \"Обновить\"" + kStartsAnUpdate + ", disabled, focusable\n"},
      {"busy downloading",
       {true, false},
       std::nullopt,
       {{"Проверяем последнюю версию", std::nullopt},
        {"Скачиваем Kavex 2.1.0", 0.0},
        {"Скачиваем Kavex 2.1.0", 0.4567}},
       "busy",
       kWindowLine +
           "  heading \"Обновить Kavex\"\n  label \"\"\n"
           "  combo box \"Личная папка «Программы»\" (Куда установить Kavex), chosen \"Личная папка "
           "«Программы»\", invisible, disabled, focusable\n"
           "  progress bar \"Ход установки\" (Скачиваем Kavex 2.1.0), 457 of 0..1000\n"
           "  status bar \"Скачиваем Kavex 2.1.0\"" +
           kStatusDescription + "\n  push button \"Обновить\"" + kStartsAnUpdate + ", disabled, focusable\n"},
      {"done",
       {true, false},
       std::nullopt,
       {{"Устанавливаем Kavex", std::nullopt}},
       "ended",
       kWindowLine +
           "  heading \"Kavex готов\"\n  label \"Установлена версия 1.4.2, сборка 57.\"\n"
           "  combo box \"Личная папка «Программы»\" (Куда установить Kavex), chosen \"Личная папка "
           "«Программы»\", invisible, focusable\n"
           "  progress bar \"Ход установки\" (Устанавливаем Kavex), invisible\n"
           "  status bar \"\"" +
           kStatusDescription + "\n  push button \"Открыть Kavex\" (Открыть Kavex и закрыть установщик), focusable\n"},
      {"failed",
       {true, true},
       "Сервер загрузки недоступен. Попробуйте позже.",
       {},
       "ended",
       kWindowLine +
           "  heading \"Обновить Kavex\"\n  label \"\"\n"
           "  combo box \"Личная папка «Программы»\" (Куда установить Kavex), chosen \"Личная папка "
           "«Программы»\", focusable\n"
           "  progress bar \"Ход установки\", invisible\n"
           "  status bar \"Сервер загрузки недоступен. Попробуйте позже.\"" +
           kStatusDescription + "\n  push button \"Проверить снова\"" + kStartsAnUpdate + ", focusable\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedWorkflow workflow;
    workflow.stages = {row.reports, {}};
    workflow.failure = row.failure;
    const std::string heard = inWindow(row.installed, workflow, [&](InstallerAppDelegate& delegate) {
      if (row.until == "ready") return readWindow(delegate);
      QTest::mouseClick(button(delegate), Qt::LeftButton);
      if (!row.reports.empty()) {
        const QString last = QString::fromStdString(row.reports.back().text);
        if (!waitUntil([&] { return status(delegate)->text() == last; })) return std::string("no report shown");
      }
      if (row.until == "ended") {
        workflow.release();
        workflow.release();
        if (!waitUntil([&] { return delegate.windowShouldClose(); })) return std::string("the run never ended");
      }
      return readWindow(delegate);
    });
    EXPECT_EQ(heard, row.heard);
  }
}

TEST(Accessibility, ThePopUpReadsTheChoiceMade) {
  testing_support::listenAsAScreenReader();
  ScriptedWorkflow workflow;
  const std::string heard = inWindow({true, true}, workflow, [&](InstallerAppDelegate& delegate) {
    locations(delegate)->setCurrentIndex(1);
    return readAloud(QAccessible::queryAccessibleInterface(locations(delegate)));
  });
  EXPECT_EQ(heard,
            "combo box \"Общая папка «Программы»\" (Куда установить Kavex), chosen \"Общая папка «Программы»\", "
            "focusable");
}

// What the platform's bridge is told while a run goes on, in order: the bridge sends
// these on to a screen reader, which speaks the status line's new text.
std::vector<std::string>* heardEvents = nullptr;

void hear(QAccessibleEvent* event) {
  QAccessibleInterface* object = event->accessibleInterface();
  if (heardEvents == nullptr || object == nullptr) return;
  const std::string who = roleName(object->role());
  switch (event->type()) {
    case QAccessible::NameChanged:
      heardEvents->push_back(who + " named \"" + utf8(object->text(QAccessible::Name)) + "\"");
      break;
    case QAccessible::TextUpdated:
      heardEvents->push_back(who + " says \"" + utf8(static_cast<QAccessibleTextUpdateEvent*>(event)->textInserted()) +
                             "\" instead of \"" + utf8(static_cast<QAccessibleTextUpdateEvent*>(event)->textRemoved()) +
                             "\"");
      break;
    case QAccessible::DescriptionChanged:
      heardEvents->push_back(who + " described \"" + utf8(object->text(QAccessible::Description)) + "\"");
      break;
    case QAccessible::ValueChanged:
      heardEvents->push_back(who + " at " + std::to_string(object->valueInterface()->currentValue().toInt()));
      break;
    case QAccessible::StateChanged: {
      const QAccessible::State changed = static_cast<QAccessibleStateChangeEvent*>(event)->changedStates();
      if (changed.disabled) {
        heardEvents->push_back(who + (object->state().disabled ? " disabled" : " enabled"));
      }
      break;
    }
    case QAccessible::ObjectShow:
      heardEvents->push_back(who + " shown");
      break;
    case QAccessible::ObjectHide:
      heardEvents->push_back(who + " hidden");
      break;
    case QAccessible::Focus:
      // Qt tells of a focus taken away as well, on the object that lost it.
      heardEvents->push_back(who + (object->state().focused ? " focused" : " lost the focus"));
      break;
    default:
      break;
  }
}

TEST(Accessibility, AReaderIsToldOfEveryChangeOfARun) {
  testing_support::listenAsAScreenReader();
  ScriptedWorkflow workflow;
  workflow.stages = {{{"Проверяем последнюю версию", std::nullopt}, {"Скачиваем Kavex 2.1.0", 0.0}},
                     {{"Скачиваем Kavex 2.1.0", 0.5}, {"Скачиваем Kavex 2.1.0", 1.0}}};
  workflow.failure = "Файл обновления повреждён.";
  const std::string heard = inWindow({true, false}, workflow, [&](InstallerAppDelegate& delegate) {
    std::vector<std::string> events;
    heardEvents = &events;
    const QAccessible::UpdateHandler bridge = QAccessible::installUpdateHandler(hear);
    // The window's own arrival (its focus on the button) is not part of the run.
    waitUntil([&] { return delegate.window()->isActiveWindow() && button(delegate)->hasFocus(); });
    QCoreApplication::processEvents();
    events.clear();
    QAccessibleInterface* pressed = QAccessible::queryAccessibleInterface(button(delegate));
    if (pressed == nullptr || pressed->actionInterface() == nullptr) return std::string("no button to press");
    pressed->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    waitUntil([&] { return status(delegate)->text() == "Скачиваем Kavex 2.1.0"; });
    events.push_back("--- the first stage shown");
    workflow.release();
    workflow.release();
    waitUntil([&] { return delegate.windowShouldClose(); });
    QAccessible::installUpdateHandler(bridge);
    heardEvents = nullptr;
    std::string text;
    for (const auto& event : events) text += event + "\n";
    return text;
  });
  EXPECT_EQ(heard,
            "push button lost the focus\n"
            "push button disabled\n"
            "combo box disabled\n"
            "progress bar shown\n"
            "status bar named \"Проверяем последнюю версию\"\n"
            "status bar says \"Проверяем последнюю версию\" instead of \"Перед установкой закройте Kavex и его "
            "профили.\"\n"
            "progress bar described \"Проверяем последнюю версию\"\n"
            "status bar named \"Скачиваем Kavex 2.1.0\"\n"
            "status bar says \"Скачиваем Kavex 2.1.0\" instead of \"Проверяем последнюю версию\"\n"
            "progress bar described \"Скачиваем Kavex 2.1.0\"\n"
            "progress bar at 0\n"
            "--- the first stage shown\n"
            "progress bar at 500\n"
            "progress bar at 1000\n"
            "status bar named \"Файл обновления повреждён.\"\n"
            "status bar says \"Файл обновления повреждён.\" instead of \"Скачиваем Kavex 2.1.0\"\n"
            "push button named \"Проверить снова\"\n"
            "push button enabled\n"
            "combo box enabled\n"
            "progress bar hidden\n"
            "push button focused\n");
}

// Every way a keyboard or a reader presses the button starts the run, and after it
// the focus is back on the button, so that the next press needs no search.
TEST(Accessibility, TheKeyboardAndAReaderReachAndPressTheButton) {
  testing_support::listenAsAScreenReader();
  struct Row {
    std::string name;
    std::function<void(InstallerAppDelegate&)> press;
  };
  const auto focus = [](QWidget* widget) {
    widget->setFocus();
    waitUntil([&] { return widget->hasFocus(); });
  };
  const std::vector<Row> rows = {
      {"Space on the button",
       [&](InstallerAppDelegate& delegate) {
         focus(button(delegate));
         QTest::keyClick(button(delegate), Qt::Key_Space);
       }},
      {"Tab from the pop-up, then Space",
       [&](InstallerAppDelegate& delegate) {
         focus(locations(delegate));
         QTest::keyClick(locations(delegate), Qt::Key_Tab);
         QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
       }},
      {"Shift+Tab from the pop-up, around to the button, then Return",
       [&](InstallerAppDelegate& delegate) {
         focus(locations(delegate));
         QTest::keyClick(locations(delegate), Qt::Key_Backtab, Qt::ShiftModifier);
         QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
       }},
      {"the reader's Press action",
       [&](InstallerAppDelegate& delegate) {
         QAccessibleInterface* pressed = QAccessible::queryAccessibleInterface(button(delegate));
         QAccessibleActionInterface* actions = pressed != nullptr ? pressed->actionInterface() : nullptr;
         if (actions != nullptr) actions->doAction(QAccessibleActionInterface::pressAction());
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedWorkflow workflow;
    workflow.failure = "Сервер загрузки недоступен. Попробуйте позже.";
    const std::string outcome = inWindow({true, true}, workflow, [&](InstallerAppDelegate& delegate) {
      row.press(delegate);
      waitUntil([&] { return !workflow.targets().empty(); }, 2);
      std::string log = std::string(delegate.windowShouldClose() ? "idle" : "busy") + targetsOf(workflow) + "\n";
      workflow.release();
      waitUntil([&] { return delegate.windowShouldClose(); });
      QWidget* focused = QApplication::focusWidget();
      if (focused == nullptr) return log + "then the focus on nothing";
      log += "then the focus on " + utf8(focused->objectName()) + "\n";
      workflow.failure.reset();
      QTest::keyClick(focused, Qt::Key_Space);
      workflow.release();
      waitUntil([&] { return delegate.windowShouldClose() && workflow.targets().size() == 2; });
      waitUntil([&] { return delegate.windowShouldClose(); });
      log += "Space again: " + std::to_string(workflow.targets().size()) + " runs, button " +
             utf8(button(delegate)->text());
      return log;
    });
    EXPECT_EQ(outcome,
              "busy " + kPersonalTarget + "\nthen the focus on button\nSpace again: 2 runs, button Открыть Kavex");
  }
}

}  // namespace

}  // namespace Kavex
