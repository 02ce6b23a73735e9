#include "ui/main_window.hpp"

#include "ui/view/main_layout.hpp"
#include "ui/view/status_texts.hpp"
#include "ui/view/wrapped_text.hpp"

#include "desktop-focus/input_focus.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

#include <thread>

namespace brenvia::bridge {
namespace {

QString text(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

// The device name's label: right-aligned and wrapped as the name was measured (view::WrappedText). QLabel's own
// word wrap never breaks inside a word, so a name without a break opportunity would run past the label's edge
// and be cut there without "…".
class DeviceNameLabel final : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  void paintEvent(QPaintEvent* /*event*/) override {
    QPainter painter(this);
    const QRect area = contentsRect();
    painter.setClipRect(area);
    painter.setPen(palette().color(foregroundRole()));
    view::WrappedText(text(), font(), area.width(), alignment()).draw(painter, area.topLeft());
  }
};

// Leaves the event loop. Not QApplication::quit(): that first asks every window to close, and the main window
// refuses while the tray icon exists (closing only hides it), which silently cancels the quit.
void end_program() { QCoreApplication::exit(0); }

}  // namespace

QIcon program_icon() {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(0, 64, 128));
  painter.setPen(Qt::NoPen);
  painter.drawRoundedRect(1, 1, 30, 30, 6, 6);
  painter.setPen(Qt::white);
  QFont font(QStringLiteral("Noto Sans CJK SC"));
  font.setPixelSize(20);
  font.setBold(true);
  painter.setFont(font);
  painter.drawText(QRect(0, 0, 32, 32), Qt::AlignCenter, QStringLiteral("B"));
  painter.end();
  return QIcon(pixmap);
}

MainWindow::MainWindow(SharedWindowState& state, StatusWorkerFlags& flags, const MainWindowOptions& options)
    : state_(state), flags_(flags), title_(options.title), print_checks_(state, options.title) {
  setWindowTitle(text(options.title));
  setWindowIcon(program_icon());
  setMinimumSize(view::kMainWindowMinimum, view::kMainWindowMinimum);
  resize(view::kMainWindowSize, view::kMainWindowSize);
  auto label = [this](std::string_view initial) {
    auto* created = new QLabel(text(initial), this);
    created->setTextFormat(Qt::PlainText);
    created->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return created;
  };
  title_label_ = label(view::title_label_text(options.title, options.version));
  device_name_ = new DeviceNameLabel(text(view::kNoDeviceName), this);
  device_name_->setTextFormat(Qt::PlainText);
  device_name_->setAlignment(Qt::AlignRight | Qt::AlignTop);
  environment_ = label(options.environment_label);
  environment_->setAlignment(Qt::AlignRight | Qt::AlignTop);
  QPalette environment_palette = environment_->palette();
  environment_palette.setColor(QPalette::WindowText, QColor(0, 64, 128));
  environment_->setPalette(environment_palette);
  device_command_ = label(view::kConnectingText);
  local_status_heading_ = label(view::kLocalStatusHeading);
  local_status_ = new QPlainTextEdit(text(view::kReadingLocalStatus), this);
  local_status_->setReadOnly(true);
  configure_ = new QPushButton(text(view::kConfigureButton), this);
  self_check_ = new QPushButton(text(view::kSelfCheckButton), this);
  update_ = new QPushButton(text(view::kUpdateButton), this);
  update_status_ = label("");
  connect(configure_, &QPushButton::clicked, this, [this] {
    if (!configure) return;
    if (auto error = configure(static_cast<std::uint64_t>(winId()))) {
      QMessageBox::critical(nullptr, text(title_), text(*error));
    }
  });
  connect(self_check_, &QPushButton::clicked, this, [this] { refresh_local_status(); });
  connect(update_, &QPushButton::clicked, this, [this] { update_button_pressed(); });
  layout_controls();
  // Added whether or not a tray is there yet: started at logon before the desktop's tray, the icon appears once
  // the tray does (closing the window decides from the tray at that moment).
  if (options.tray) add_tray_icon(options.title);
}

MainWindow::~MainWindow() {
  // The worker ends at its next cycle; the print-check window goes with this object.
  flags_.stop.store(true);
  if (tray_ != nullptr) tray_->hide();
}

void MainWindow::add_tray_icon(const std::string& title) {
  tray_ = new QSystemTrayIcon(program_icon(), this);
  tray_->setToolTip(text(title).left(127));
  auto* menu = new QMenu(this);
  menu->addAction(text("打开 " + title), this, [this] { bring_to_front(); });
  menu->addSeparator();
  // Ends the program at once, without asking the service anything.
  menu->addAction(QStringLiteral("退出"), qApp, [] { end_program(); });
  tray_->setContextMenu(menu);
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) bring_to_front();
  });
  tray_->show();
}

void MainWindow::bring_to_front() {
  showNormal();
  raise();
  activateWindow();
  // Qt's activation carries the time of this program's last input, which X11 refuses once another program has
  // taken the focus since: the focus is handed over at the server's current time as well.
  desktop::hand_input_focus(winId());
}

void MainWindow::layout_controls() {
  auto layout = view::layout_main_controls(width(), height());
  if (!layout) return;
  QWidget* controls[] = {title_label_,           device_name_,   environment_, device_command_,
                         local_status_heading_, local_status_,  configure_,   self_check_,
                         update_,               update_status_};
  for (std::size_t i = 0; i < view::kMainControlCount; ++i) {
    const auto& rect = (*layout)[i];
    controls[i]->setGeometry(rect.x, rect.y, rect.width, rect.height);
  }
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layout_controls();
  fit_device_name_label();
}

bool MainWindow::closes_to_tray() const { return tray_ != nullptr && QSystemTrayIcon::isSystemTrayAvailable(); }

void MainWindow::closeEvent(QCloseEvent* event) {
  if (closes_to_tray()) {
    event->ignore();
    hide();
    return;
  }
  end_program();
  event->accept();
}

void MainWindow::fit_device_name_label() {
  const std::string name = state_.read_device_name();
  const int width = device_name_->contentsRect().width();
  if (name == fitted_name_ && width == fitted_width_) return;
  fitted_name_ = name;
  fitted_width_ = width;
  ++name_fits_;
  if (width <= 0) {
    device_name_->setText(text(name));
    return;
  }
  const QFont font = device_name_->font();
  const Qt::Alignment alignment = device_name_->alignment();
  // One line of "国" is one line however it wraps: both measurements use the label's own wrap.
  device_name_->setText(text(view::fit_device_name(name, [&](const std::string& value, bool /*single_line*/) {
    return view::WrappedText(text(value), font, width, alignment).height();
  })));
}

void MainWindow::show_device_command_status(std::uint8_t code) {
  fit_device_name_label();
  if (code == shown_code_) return;
  shown_code_ = code;
  device_command_->setText(text(view::device_command_text(code)));
}

void MainWindow::maintenance_answered(bool granted) {
  if (granted) {
    end_program();
    return;
  }
  QMessageBox::critical(nullptr, text(title_), text(view::kMaintenanceRefused));
}

void MainWindow::start_self_checks(std::function<std::string()> build_report) {
  build_report_ = std::move(build_report);
  auto* timer = new QTimer(this);
  connect(timer, &QTimer::timeout, this, [this] { refresh_local_status(); });
  timer->start(30000);
  refresh_local_status();
}

void MainWindow::refresh_local_status() {
  if (!build_report_ || self_check_running_.exchange(true)) return;
  local_status_->setPlainText(text(view::kReadingLocalStatus));
  self_check_->setEnabled(false);
  // The report's calls block (service manager, file system, scheduler): never on this thread.
  std::thread([build = build_report_, window = QPointer<MainWindow>(this)] {
    std::optional<std::string> report = build();
    QMetaObject::invokeMethod(qApp, [window, report = std::move(report)] {
      if (window) window->show_local_status(report);
    }, Qt::QueuedConnection);
  }).detach();
}

void MainWindow::show_local_status(const std::optional<std::string>& report) {
  self_check_running_.store(false);
  if (!report) return;
  local_status_->setPlainText(text(*report));
  self_check_->setEnabled(true);
}

}  // namespace brenvia::bridge

namespace brenvia::bridge {

void MainWindow::start_update_flow(UpdateCalls calls) {
  update_calls_ = std::move(calls);
  up_to_date_timer_ = new QTimer(this);
  up_to_date_timer_->setSingleShot(true);
  up_to_date_timer_->setInterval(5000);
  connect(up_to_date_timer_, &QTimer::timeout, this, [this] { update_status_timer(); });
  update_window_timer_ = new QTimer(this);
  update_window_timer_->setInterval(250);
  connect(update_window_timer_, &QTimer::timeout, this, [this] { update_window_tick(); });
  start_update_check_thread();
}

void MainWindow::start_update_check_thread() {
  if (!update_calls_.check || update_check_running_.exchange(true)) return;
  std::thread([check = update_calls_.check, window = QPointer<MainWindow>(this)] {
    auto result = check();
    const int code = result ? (*result ? 1 : 0) : 2;
    std::string error = result ? std::string() : result.error();
    QMetaObject::invokeMethod(qApp, [window, code, error = std::move(error)] {
      if (window) window->update_check_finished(code, error);
    }, Qt::QueuedConnection);
  }).detach();
}

void MainWindow::show_resting_update_text() {
  update_status_->setText(update_available_ ? QStringLiteral("有可用更新，点击“检查更新”安装") : QString());
}

void MainWindow::update_button_pressed() {
  if (up_to_date_timer_ != nullptr) up_to_date_timer_->stop();
  if (update_available_ && !update_check_running_.load()) {
    start_interactive_update();
    return;
  }
  manual_check_pending_ = true;
  update_->setEnabled(false);
  update_status_->setText(QStringLiteral("正在检查更新…"));
  start_update_check_thread();
}

void MainWindow::update_check_finished(int result, const std::string& error) {
  update_check_running_.store(false);
  const bool asked = std::exchange(manual_check_pending_, false);
  if (result == 0) {
    update_available_ = false;
    update_->setEnabled(true);
    if (asked) {
      update_status_->setText(QStringLiteral("已是最新版本"));
      if (up_to_date_timer_ != nullptr) up_to_date_timer_->start();
    } else {
      show_resting_update_text();
    }
  } else if (result == 1) {
    update_available_ = true;
    if (asked) {
      start_interactive_update();
    } else {
      update_->setEnabled(true);
      show_resting_update_text();
    }
  } else {
    update_->setEnabled(true);
    show_resting_update_text();
    // The updater reports a failure the user asked about itself; only when it cannot start is it shown here.
    if (asked && !update_calls_.start_updater({"--check-failed", error})) {
      update_calls_.message("检查更新失败，且无法启动已安装的更新工具，请检查安装文件。\n\n错误代码：" + error);
    }
  }
}

void MainWindow::start_interactive_update() {
  update_->setEnabled(false);
  update_status_->setText(QStringLiteral("发现新版本，正在打开更新窗口…"));
  if (update_calls_.start_updater({"--interactive"})) {
    update_window_polls_ = 0;
    if (update_window_timer_ != nullptr) update_window_timer_->start();
    return;
  }
  update_->setEnabled(true);
  show_resting_update_text();
  update_calls_.message("无法启动已安装的更新工具，请检查安装文件。");
}

void MainWindow::update_status_timer() { show_resting_update_text(); }

void MainWindow::update_window_tick() {
  // The button stays off until the update window is up, for at most 80 ticks without it.
  if (!update_calls_.update_window_present() && ++update_window_polls_ < 80) return;
  if (update_window_timer_ != nullptr) update_window_timer_->stop();
  update_->setEnabled(true);
  show_resting_update_text();
}

}  // namespace brenvia::bridge
