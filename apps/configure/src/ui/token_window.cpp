#include "ui/token_window.hpp"

#include "agent-core/build_config.hpp"
#include "agent-core/stack_wipe.hpp"
#include "agent-instance/instance_configuration.hpp"
#include "ui/controls/token_edit.hpp"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace brenvia::configure {

namespace {

QString qt_text(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The worker's result on its way to the UI thread (the queued counterpart of a posted window message).
class OutcomeEvent final : public QEvent {
 public:
  static QEvent::Type type() {
    static const auto registered = static_cast<QEvent::Type>(QEvent::registerEventType());
    return registered;
  }
  explicit OutcomeEvent(ConfigurationOutcome outcome) : QEvent(type()), outcome(std::move(outcome)) {}
  ConfigurationOutcome outcome;
};

constexpr std::string_view kWorkerFailedText = "无法启动设备授权线程；原有配置未更改。";

}  // namespace

// Where the worker posts its outcome: the window while it exists, nothing after.
struct OutcomeMailbox {
  std::mutex mutex;
  TokenWindow* window = nullptr;
};

QString token_window_title() {
  const auto label = instance::environment_label(build::kEnvironment).value_or("");
  return qt_text("Brenvia Agent [") + qt_text(label) + qt_text("] - 设备授权");
}

TokenWindow::TokenWindow(ConfigurationExchange exchange, OwnerWindow* owner, QWidget* parent)
    : QWidget(parent), exchange_(std::move(exchange)), owner_(owner), mailbox_(std::make_shared<OutcomeMailbox>()) {
  mailbox_->window = this;
  setWindowTitle(token_window_title());
  introLabel_ = new QLabel(qt_text("请输入管理员提供的本机授权码。验证成功后会自动保存。"), this);
  tokenEdit_ = new TokenEdit(this);
  statusLabel_ = new QLabel(qt_text("请输入本机授权码。"), this);
  verifyButton_ = new QPushButton(qt_text("验证并保存"), this);
  cancelButton_ = new QPushButton(qt_text("取消"), this);
  for (QLabel* label : {introLabel_, statusLabel_}) {
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  }
  verifyButton_->setAutoDefault(false);
  cancelButton_->setAutoDefault(false);
  connect(verifyButton_, &QPushButton::clicked, this, &TokenWindow::verify);
  connect(cancelButton_, &QPushButton::clicked, this, &QWidget::close);
  setMinimumSize(620, 410);
  resize(680, 430);
  layout_controls();
  tokenEdit_->setFocus();
  if (owner_ != nullptr) owner_->disable();
}

TokenWindow::~TokenWindow() {
  {
    const std::lock_guard lock(mailbox_->mutex);
    mailbox_->window = nullptr;
  }
  give_owner_back();
}

void TokenWindow::give_owner_back() {
  if (owner_ == nullptr) return;
  std::exchange(owner_, nullptr)->give_back();
}

void TokenWindow::set_status_text(std::string_view text) {
  if (statusLabel_ == nullptr) return;
  // The texts keep their "\r\n"; a label breaks lines at "\n".
  statusLabel_->setText(qt_text(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
}

Result<SecretBuffer, TokenInputError> TokenWindow::take_token_input() {
  if (tokenEdit_ == nullptr) return fail(TokenInputError::NoTokenControl);
  const std::size_t length = tokenEdit_->length();
  if (length == 0 || length > kTokenUnitLimit) return fail(TokenInputError::InvalidLength);
  SecretBuffer units((length + 1) * sizeof(char16_t));
  const std::span<char16_t> view(reinterpret_cast<char16_t*>(units.data()), length + 1);
  const std::size_t read = tokenEdit_->take(view);
  return utf8_from_utf16(view.first(read));  // `units` is wiped on the way out, whatever the result
}

void TokenWindow::verify() {
  if (configurationBusy_.exchange(true, std::memory_order_acq_rel)) return;
  if (configurationDone_) {
    configurationBusy_.store(false, std::memory_order_release);
    close();
    return;
  }
  auto token = take_token_input();
  if (!token) {
    configurationBusy_.store(false, std::memory_order_release);
    if (token.error() == TokenInputError::InvalidLength) set_status_text(kInvalidLengthText);
    if (token.error() == TokenInputError::InvalidEncoding) set_status_text(kInvalidEncodingText);
    return;
  }
  set_status_text(kVerifyingText);
  verifyButton_->setEnabled(false);
  cancelButton_->setEnabled(false);
  spawn_configuration_worker(std::move(*token));
  // Taking the token out of the box copied all of it through the vector registers, which the calls since may
  // have saved on the stack.
  wipe_stack_below_caller();
}

void TokenWindow::spawn_configuration_worker(SecretBuffer token) {
  try {
    std::thread([token = std::move(token), exchange = exchange_, mailbox = mailbox_]() mutable {
      ConfigurationOutcome outcome = describe_configuration_result(std::move(token), exchange);
      // The exchange wrote the token into its frame and sent it; the C library keeps this thread's stack for the
      // next thread, unwiped.
      wipe_stack_below_caller();
      const std::lock_guard lock(mailbox->mutex);
      if (mailbox->window == nullptr) return;  // the window is gone: the outcome is dropped
      QCoreApplication::postEvent(mailbox->window, new OutcomeEvent(std::move(outcome)));
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the token (inside the dropped closure) is already wiped; the window stays usable.
    show_outcome({std::string(kWorkerFailedText), true});
  }
}

bool TokenWindow::event(QEvent* event) {
  if (event->type() == OutcomeEvent::type()) {
    show_outcome(std::move(static_cast<OutcomeEvent*>(event)->outcome));
    return true;
  }
  return QWidget::event(event);
}

void TokenWindow::show_outcome(ConfigurationOutcome outcome) {
  configurationBusy_.store(false, std::memory_order_release);
  set_status_text(outcome.message);
  if (!outcome.retryAllowed) {
    configurationDone_ = true;
    tokenEdit_->setEnabled(false);
    verifyButton_->setText(qt_text("完成"));
  } else {
    verifyButton_->setText(qt_text("验证并保存"));
  }
  verifyButton_->setEnabled(true);
  cancelButton_->setEnabled(true);
  emit outcomeShown();
}

void TokenWindow::closeEvent(QCloseEvent* event) {
  if (busy()) {
    QMessageBox box(QMessageBox::NoIcon, token_window_title(), qt_text(kBusyCloseText), QMessageBox::Ok, this);
    box.exec();
    event->ignore();
    return;
  }
  event->accept();
  give_owner_back();
  emit closed();
}

void TokenWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layout_controls();
}

void TokenWindow::layout_controls() {
  const int wide = std::max(width() - 40, 120);
  introLabel_->setGeometry(20, 16, wide, 68);
  tokenEdit_->setGeometry(20, 96, wide, 32);
  statusLabel_->setGeometry(20, 140, wide, 160);
  verifyButton_->setGeometry(20, 322, 132, 36);
  cancelButton_->setGeometry(164, 322, 96, 36);
}

}  // namespace brenvia::configure
