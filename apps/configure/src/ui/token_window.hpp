// The token window: the person types the device token and presses "验证并保存"; a worker thread hands
// it to the service and the window shows the organisation and device it binds, or why it was
// refused. States: input, busy (both buttons off, closing refused), done ("完成" closes).
#pragma once

#include "configuration_outcome.hpp"
#include "owner_window.hpp"
#include "token_input.hpp"

#include <QWidget>

#include <atomic>
#include <memory>

class QLabel;
class QPushButton;

namespace brenvia::configure {

class TokenEdit;
struct OutcomeMailbox;

inline constexpr std::string_view kBusyCloseText = "本机配置正在应用中，请等待结果后再关闭。Token 验证/保存不能中途取消。";
inline constexpr std::string_view kInvalidLengthText = "请输入有效的授权码。原有配置未更改。 ";
inline constexpr std::string_view kInvalidEncodingText = "授权码格式无效，原有配置未更改。 ";
inline constexpr std::string_view kVerifyingText = "正在验证授权并保存，请稍候…";

// "Brenvia Agent [<environment label>] - 设备授权", also the caption of every message box.
QString token_window_title();

class TokenWindow : public QWidget {
  Q_OBJECT

 public:
  // `owner` (none in tests) is disabled now and given back when the window goes away.
  TokenWindow(ConfigurationExchange exchange, OwnerWindow* owner, QWidget* parent = nullptr);
  ~TokenWindow() override;

  TokenEdit* tokenEdit() const { return tokenEdit_; }
  QLabel* statusLabel() const { return statusLabel_; }
  QLabel* introLabel() const { return introLabel_; }
  QPushButton* verifyButton() const { return verifyButton_; }
  QPushButton* cancelButton() const { return cancelButton_; }
  bool busy() const { return configurationBusy_.load(std::memory_order_acquire); }

 signals:
  // An outcome was shown (tests wait for it).
  void outcomeShown();
  // The window was closed and has given its owner back: the program ends.
  void closed();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void verify();
  Result<SecretBuffer, TokenInputError> take_token_input();
  void set_status_text(std::string_view text);
  void spawn_configuration_worker(SecretBuffer token);
  void show_outcome(ConfigurationOutcome outcome);
  void layout_controls();
  void give_owner_back();

  ConfigurationExchange exchange_;
  OwnerWindow* owner_ = nullptr;
  QLabel* introLabel_ = nullptr;
  TokenEdit* tokenEdit_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  QPushButton* verifyButton_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
  std::atomic<bool> configurationBusy_{false};
  bool configurationDone_ = false;
  std::shared_ptr<OutcomeMailbox> mailbox_;
};

}  // namespace brenvia::configure
