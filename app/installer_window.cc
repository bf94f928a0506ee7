#include "app/installer_window.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QAccessibleTextInterface>
#include <QAccessibleTextUpdateEvent>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFont>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLabel>
#include <QMessageLogContext>
#include <QMetaObject>
#include <QPalette>
#include <QPoint>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRect>
#include <QScreen>
#include <QShortcut>
#include <QSocketNotifier>
#include <QString>
#include <QSize>
#include <QVBoxLayout>
#include <QWidget>
#include <QtMessageHandler>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <exception>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "text/shown_text.h"
#include "install/target.h"

#include "platform/messages.h"
#include "platform/spawn.h"
#include "platform/wake_pipe.h"

namespace Kavex {

namespace {

// QProgressBar counts in whole numbers: a fraction is shown in thousandths.
constexpr int kBarSteps = 1000;

const QString kPersonalTitle = QStringLiteral("Личная папка «Программы»");
const QString kSharedTitle = QStringLiteral("Общая папка «Программы»");

// What a screen reader says about the button beside its title.
const QString kStartsAnUpdate = QStringLiteral("Скачать последнюю версию Kavex и установить её");
const QString kOpensKavex = QStringLiteral("Открыть Kavex и закрыть установщик");

QString text(const std::string& utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

// AppKit's points are logical pixels; Qt's points are 4/3 larger at 96 dpi.
QFont pixelFont(const QFont& base, int pixels, QFont::Weight weight = QFont::Normal) {
  QFont font = base;
  font.setPixelSize(pixels);
  font.setWeight(weight);
  return font;
}

void useSecondaryColour(QLabel* label) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
  label->setPalette(palette);
}

// A window that asks before it closes: closing it quits the application, and a
// window that refuses also refuses the application's quit.
class InstallerWindow : public QWidget {
 public:
  explicit InstallerWindow(std::function<bool()> mayClose) : mayClose_(std::move(mayClose)) {}

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (mayClose_()) {
      event->accept();
    } else {
      event->ignore();
    }
  }

 private:
  std::function<bool()> mayClose_;
};

// A label that a screen reader announces in a role of its own (a heading, a status
// line) and reads by the text it shows.
class RoleLabel : public QLabel {
 public:
  // The text is set once the object is whole: QLabel's own constructor announces it,
  // and an interface made then, for a mere QLabel, would be kept for good.
  RoleLabel(const QString& text, QAccessible::Role role) : role_(role) { setText(text); }
  QAccessible::Role accessibleRole() const { return role_; }

 private:
  QAccessible::Role role_;
};

// Read by name and, as a text that a reader can walk, by its characters: a change of
// text then reaches the reader with the new text itself (see showText), not as a
// bare "the name changed" that a reader answers by asking, by when the text may have
// moved on.
class RoleLabelAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
 public:
  explicit RoleLabelAccessible(RoleLabel* label) : QAccessibleWidget(label, label->accessibleRole()) {}

  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Name && widget()->accessibleName().isEmpty()) return shown();
    return QAccessibleWidget::text(kind);
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }

  // Read-only, without selection or caret.
  void selection(int /*index*/, int* start, int* end) const override { *start = *end = 0; }
  int selectionCount() const override { return 0; }
  void addSelection(int /*start*/, int /*end*/) override {}
  void removeSelection(int /*index*/) override {}
  void setSelection(int /*index*/, int /*start*/, int /*end*/) override {}
  int cursorPosition() const override { return 0; }
  void setCursorPosition(int /*position*/) override {}
  QString text(int start, int end) const override {
    const QString all = shown();
    const qsizetype from = std::clamp<qsizetype>(start, 0, all.size());
    const qsizetype to = end < 0 ? all.size() : std::clamp<qsizetype>(end, from, all.size());
    return all.mid(from, to - from);
  }
  int characterCount() const override { return static_cast<int>(shown().size()); }
  QRect characterRect(int /*offset*/) const override { return {}; }
  int offsetAtPoint(const QPoint& /*point*/) const override { return -1; }
  void scrollToSubstring(int /*start*/, int /*end*/) override {}
  QString attributes(int /*offset*/, int* start, int* end) const override {
    *start = 0;
    *end = characterCount();
    return {};
  }

 private:
  QString shown() const { return static_cast<const QLabel*>(widget())->text(); }
};

// Sets what a label shows; for a label with a role of its own, also tells a screen
// reader the text that went and the text that came.
void showText(QLabel* label, const QString& text) {
  const QString before = label->text();
  if (before == text) return;
  label->setText(text);
  if (dynamic_cast<RoleLabel*>(label) != nullptr) {
    QAccessibleTextUpdateEvent event(label, 0, before, text);
    QAccessible::updateAccessibility(&event);
  }
}

// Without this a plain top-level widget is announced as a "filler", not as a window.
QAccessibleInterface* accessibleFor(const QString& /*className*/, QObject* object) {
  if (auto* window = dynamic_cast<InstallerWindow*>(object)) return new QAccessibleWidget(window, QAccessible::Window);
  if (auto* label = dynamic_cast<RoleLabel*>(object)) return new RoleLabelAccessible(label);
  return nullptr;
}

// The large push button: the room around its title, and its height, whatever the
// title it shows.
class LargeButton : public QPushButton {
 public:
  using QPushButton::QPushButton;
  QSize sizeHint() const override {
    const QSize hint = QPushButton::sizeHint();
    return {hint.width() + 28, std::max(hint.height(), 32)};
  }
};

}  // namespace

// What the worker hands to the main thread, in the order posted. The tasks pass through
// a queue under a std::mutex, and one byte through a pipe wakes the main thread: both
// hand-offs are ones ThreadSanitizer sees. Qt's own cross-thread event queue would
// carry the same, but under locks it cannot see in an uninstrumented Qt.
class MainThreadMailbox {
 public:
  // Made on the main thread, which then runs every task posted.
  MainThreadMailbox() : wake_("the window") {
    notifier_ = std::make_unique<QSocketNotifier>(wake_.readEnd(), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { runPosted(); });
  }
  ~MainThreadMailbox() { notifier_.reset(); }
  MainThreadMailbox(const MainThreadMailbox&) = delete;
  MainThreadMailbox& operator=(const MainThreadMailbox&) = delete;

  // From any thread.
  void post(const QPointer<InstallerAppDelegate>& delegate, std::function<void(InstallerAppDelegate&)> apply) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back({delegate, std::move(apply)});
    }
    // A wake-up already waiting runs this task too.
    wake_.wake();
  }

 private:
  struct Task {
    QPointer<InstallerAppDelegate> delegate;
    std::function<void(InstallerAppDelegate&)> apply;
  };

  void runPosted() {
    wake_.drain();
    for (;;) {
      Task task;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      if (task.delegate) task.apply(*task.delegate);
    }
  }

  std::mutex mutex_;
  std::deque<Task> tasks_;
  Platform::WakePipe wake_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

InstallerAppDelegate::InstallerAppDelegate(Environment environment) : environment_(std::move(environment)) {}

InstallerAppDelegate::~InstallerAppDelegate() {
  if (worker_.joinable()) worker_.join();
  delete window_;
}

void KavexInstallerWindow::openDetached(const std::filesystem::path& application) {
  Platform::SpawnStreams streams;
  streams.newSession = true;
  Platform::spawn((application / "Contents/MacOS/Veilstride").string(), {}, std::nullopt, streams);
}

void InstallerAppDelegate::applicationDidFinishLaunching() {
  // Before any control exists: an interface once made for an object is kept.
  static const bool accessibleRolesInstalled = [] {
    QAccessible::installFactory(accessibleFor);
    return true;
  }();
  (void)accessibleRolesInstalled;

  const InstallerCore::OfferedTargets offered = InstallerCore::offeredTargets(environment_.home);
  targets_ = offered.targets;
  buildWindow(offered.installed);
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void InstallerAppDelegate::buildWindow(bool installed) {
  window_ = new InstallerWindow([this] { return windowShouldClose(); });
  title_ = new RoleLabel(QStringLiteral("Установить Kavex"), QAccessible::Heading);
  detail_ = new QLabel(QString());
  status_ = new RoleLabel(QStringLiteral("Перед установкой закройте Kavex и его профили."), QAccessible::StatusBar);
  button_ = new LargeButton(QStringLiteral("Установить"));
  locations_ = new QComboBox;
  bar_ = new QProgressBar;
  title_->setObjectName(QStringLiteral("title"));
  detail_->setObjectName(QStringLiteral("detail"));
  status_->setObjectName(QStringLiteral("status"));
  button_->setObjectName(QStringLiteral("button"));
  locations_->setObjectName(QStringLiteral("locations"));
  bar_->setObjectName(QStringLiteral("bar"));
  detail_->setWordWrap(true);
  status_->setWordWrap(true);
  // A label takes what looks like markup for rich text unless told otherwise, and
  // the status line shows what a server sent.
  for (QLabel* label : {title_, detail_, status_}) {
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    label->setOpenExternalLinks(false);
  }

  // A screen reader reads the labels and the button by the text they show; the rest
  // by these words.
  window_->setAccessibleDescription(QStringLiteral("Установка и обновление Kavex"));
  status_->setAccessibleDescription(QStringLiteral("Что сейчас делает установщик"));
  // Qt reads a pop-up on Linux by its choice, as the name; what it is for, beside.
  locations_->setAccessibleDescription(QStringLiteral("Куда установить Kavex"));
  bar_->setAccessibleName(QStringLiteral("Ход установки"));
  button_->setAccessibleDescription(kStartsAnUpdate);

  const std::string homePrefix = environment_.home.string() + "/";
  for (const auto& target : targets_) {
    locations_->addItem(target.string().starts_with(homePrefix) ? kPersonalTitle : kSharedTitle);
  }
  locations_->setVisible(targets_.size() >= 2);
  if (installed) {
    title_->setText(QStringLiteral("Обновить Kavex"));
    button_->setText(QStringLiteral("Обновить"));
  }

  const QFont base = QApplication::font();
  title_->setFont(pixelFont(base, 25, QFont::DemiBold));
  detail_->setFont(pixelFont(base, 14));
  status_->setFont(pixelFont(base, 13));
  useSecondaryColour(detail_);
  useSecondaryColour(status_);

  button_->setDefault(true);
  button_->setAutoDefault(true);
  QObject::connect(button_, &QPushButton::clicked, this, [this] { installAction(); });
  // A default button does not answer Return while another control, the pop-up, has
  // the focus: the whole window does.
  for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* shortcut = new QShortcut(QKeySequence(key), window_);
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, this, [this] {
      if (button_->isEnabled()) installAction();
    });
  }

  bar_->setTextVisible(false);
  bar_->setRange(0, 0);
  bar_->setVisible(false);

  auto* stack = new QVBoxLayout(window_);
  stack->setContentsMargins(34, 35, 34, 30);
  stack->setSpacing(19);
  stack->addWidget(title_, 0, Qt::AlignLeft);
  stack->addWidget(detail_);
  stack->addWidget(locations_, 0, Qt::AlignLeft);
  stack->addWidget(bar_);
  stack->addWidget(status_);
  stack->addWidget(button_, 0, Qt::AlignLeft);
  stack->addStretch(1);
  QWidget::setTabOrder(locations_, button_);

  window_->setWindowTitle(QStringLiteral("Kavex"));
  window_->setFixedSize(500, 360);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    window_->move(screen->availableGeometry().center() - window_->rect().center());
  }
}

void InstallerAppDelegate::installAction() {
  if (installed_) {
    try {
      environment_.openApplication(*installed_);
    } catch (...) {
      // Its answer is ignored: the installer quits either way.
    }
    QCoreApplication::quit();
    return;
  }
  if (busy_) return;
  busy_ = true;
  button_->setEnabled(false);
  locations_->setEnabled(false);
  bar_->setVisible(true);
  const int index = std::max(locations_->currentIndex(), 0);
  const std::filesystem::path target = targets_.at(static_cast<std::size_t>(index));

  if (worker_.joinable()) worker_.join();  // the run before, already ended
  // The worker holds the window weakly: every report and the outcome are posted to
  // the main thread, in order, and dropped when the window is gone.
  if (!mailbox_) mailbox_ = std::make_unique<MainThreadMailbox>();
  const QPointer<InstallerAppDelegate> weak(this);
  const auto post = [weak, mailbox = mailbox_.get()](std::function<void(InstallerAppDelegate&)> apply) {
    mailbox->post(weak, std::move(apply));
  };
  worker_ = std::thread([perform = environment_.perform, target, post] {
    const InstallerWorkflow::Progress progress = [&post](const std::string& status, std::optional<double> fraction) {
      post([status = text(status), fraction](InstallerAppDelegate& delegate) { delegate.report(status, fraction); });
    };
    try {
      const InstallationResult result = perform(target, progress);
      post([result](InstallerAppDelegate& delegate) { delegate.succeed(result); });
    } catch (const std::exception& error) {
      post([description = text(Text::shownDescription(error.what()))](InstallerAppDelegate& delegate) {
        delegate.failWith(description);
      });
    } catch (...) {
      post([](InstallerAppDelegate& delegate) { delegate.failWith(QStringLiteral("Unknown error")); });
    }
  });
}

void InstallerAppDelegate::report(const QString& status, std::optional<double> fraction) {
  showText(status_, status);
  // What the bar measures, for a reader that comes to the bar rather than the status;
  // told once, not with every fraction of a download.
  if (bar_->accessibleDescription() != status) bar_->setAccessibleDescription(status);
  if (!fraction) {
    bar_->setRange(0, 0);  // indeterminate: Qt animates it
    return;
  }
  bar_->setRange(0, kBarSteps);
  bar_->setValue(static_cast<int>(std::lround(std::clamp(*fraction, 0.0, 1.0) * kBarSteps)));
}

void InstallerAppDelegate::succeed(const InstallationResult& result) {
  installed_ = result.target;
  showText(title_, QStringLiteral("Kavex готов"));
  showText(status_, QString());
  detail_->setText(QStringLiteral("Установлена версия ") + text(result.version.version) + QStringLiteral(", сборка ") +
                   QString::number(result.version.build) + QStringLiteral("."));
  button_->setText(QStringLiteral("Открыть Kavex"));
  button_->setAccessibleDescription(kOpensKavex);
  end();
}

void InstallerAppDelegate::failWith(const QString& description) {
  showText(status_, description);
  button_->setText(QStringLiteral("Проверить снова"));
  end();
}

void InstallerAppDelegate::end() {
  busy_ = false;
  button_->setEnabled(true);
  locations_->setEnabled(true);
  bar_->setRange(0, kBarSteps);  // stops the animation
  bar_->setVisible(false);
  // Disabling the focused button left the window without focus: give it back, so that
  // Space presses the button again and a screen reader says what it does now.
  if (window_->focusWidget() == nullptr) button_->setFocus(Qt::OtherFocusReason);
}

namespace KavexInstallerWindow {

namespace {

// The toolkit's messages while the application object is made: held back, so that a
// start that fails says one clear thing instead of the toolkit's advice, and shown as
// they came once it has started.
std::mutex heldMessagesMutex;  // the toolkit may log from a thread of its own
std::vector<QString> heldMessages;
std::string displaysNamed;

void holdStartMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg) {
    // No display could be reached, or no platform loaded: the toolkit would abort.
    std::cerr << "kavex-installer: "
              << Text::shownDescription(Platform::filledIn(
                     Platform::translated("cannot open the window: the display cannot be reached (%s)"),
                     {displaysNamed}))
              << '\n';
    std::_Exit(1);
  }
  const std::lock_guard lock(heldMessagesMutex);
  heldMessages.push_back(qFormatLogMessage(type, context, message));
}

}  // namespace

int run(int argc, char** argv) {
  for (const char* variable : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || value[0] == '\0') continue;
    displaysNamed += (displaysNamed.empty() ? "" : ", ") + std::string(variable) + "=" + value;
  }
  if (displaysNamed.empty()) {
    std::cerr << "kavex-installer: " << Platform::translated("no display to show the window on (DISPLAY is not set)")
              << '\n';
    return 1;
  }
  const QtMessageHandler toolkitHandler = qInstallMessageHandler(holdStartMessages);
  QApplication application(argc, argv);
  qInstallMessageHandler(toolkitHandler);
  {
    const std::lock_guard lock(heldMessagesMutex);
    for (const QString& message : heldMessages) std::cerr << message.toStdString() << '\n';
    heldMessages.clear();
  }
  // Qt takes the user's locale for everything; only messages may follow it, so
  // that a number reads and prints the same in the window as on the command line.
  Platform::keepUserLanguageForMessagesOnly();
  // The desktop finds the window's icon and name through the installed desktop entry.
  QGuiApplication::setDesktopFileName(QStringLiteral("kavex-installer"));
  InstallerAppDelegate delegate;
  delegate.applicationDidFinishLaunching();
  return QApplication::exec();
}

}  // namespace KavexInstallerWindow

}  // namespace Kavex
