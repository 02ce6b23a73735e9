// The main window: the device name and the device-command status line from the status worker, the self-check
// report, and the buttons that start the configuration program, the self-check and the update check. Closing
// it hides it while a tray shows the tray icon; the tray icon and its menu bring it back or end the program.
#pragma once

#include "agent-core/result.hpp"
#include "status/status_worker.hpp"
#include "status/window_state.hpp"
#include "ui/print_check_window.hpp"

#include <QWidget>

#include <atomic>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QSystemTrayIcon;
class QTimer;

namespace brenvia::bridge {

struct MainWindowOptions {
  std::string title;              // "Brenvia Agent [正式环境]"
  std::string environment_label;  // "正式环境"
  std::string version;            // build::kProductVersion
  bool tray = true;               // add the tray icon (shown once the desktop has a tray)
};

class MainWindow : public QWidget {
 public:
  MainWindow(SharedWindowState& state, StatusWorkerFlags& flags, const MainWindowOptions& options);
  ~MainWindow() override;

  // The worker's events, on the UI thread.
  void show_device_command_status(std::uint8_t code);
  void maintenance_answered(bool granted);
  void fit_device_name_label();
  // Starts the self-checks: the first now, then every 30 s and on the button; `build_report` runs on a thread of
  // its own, at most one at a time.
  void start_self_checks(std::function<std::string()> build_report);
  void refresh_local_status();
  // The self-check's report (none: only the running flag is cleared).
  void show_local_status(const std::optional<std::string>& report);
  // Restore, raise and take the keyboard focus (a second start, the tray icon, another program's ACTIVATE).
  void bring_to_front();

  // The configuration program's launch (button 1002): the error text to show, or none.
  std::function<std::optional<std::string>(std::uint64_t window_id)> configure;

  // The update flow's outside calls: the check (run on a thread of its own), starting the updater with
  // arguments, whether the update window is up, and the message box.
  struct UpdateCalls {
    std::function<Result<bool, std::string>()> check;
    std::function<bool(std::vector<std::string> arguments)> start_updater;
    std::function<bool()> update_window_present;
    std::function<void(const std::string& text)> message;
  };
  // Starts the flow with the first, silent check.
  void start_update_flow(UpdateCalls calls);
  // Button 1003.
  void update_button_pressed();
  // A check's result (0 up to date, 1 available, 2 failed with `error`).
  void update_check_finished(int result, const std::string& error);
  // Ticks of the two update timers (for tests: driven by hand).
  void update_status_timer();
  void update_window_tick();

  PrintCheckWindow& print_check_window() { return print_checks_; }
  QLabel* device_name_label() const { return device_name_; }
  QLabel* device_command_label() const { return device_command_; }
  QPlainTextEdit* local_status_box() const { return local_status_; }
  QPushButton* self_check_button() const { return self_check_; }
  QPushButton* update_button() const { return update_; }
  QLabel* update_status_label() const { return update_status_; }
  bool has_tray_icon() const { return tray_ != nullptr; }
  // Whether closing the window hides it: the tray icon exists and a tray shows it now.
  bool closes_to_tray() const;
  // How often the name was measured and fitted (for tests).
  int name_fits() const { return name_fits_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void layout_controls();
  void add_tray_icon(const std::string& title);

  SharedWindowState& state_;
  StatusWorkerFlags& flags_;
  std::string title_;
  QLabel* title_label_;
  QLabel* device_name_;
  QLabel* environment_;
  QLabel* device_command_;
  QLabel* local_status_heading_;
  QPlainTextEdit* local_status_;
  QPushButton* configure_;
  QPushButton* self_check_;
  QPushButton* update_;
  QLabel* update_status_;
  QSystemTrayIcon* tray_ = nullptr;
  std::function<std::string()> build_report_;
  void start_update_check_thread();
  void start_interactive_update();
  void show_resting_update_text();
  UpdateCalls update_calls_;
  // What the name label and the status line show now: an unchanged status is neither measured nor repainted.
  std::string fitted_name_;
  int fitted_width_ = -1;
  int shown_code_ = -1;
  int name_fits_ = 0;
  bool update_available_ = false;
  bool manual_check_pending_ = false;
  std::atomic<bool> update_check_running_{false};
  int update_window_polls_ = 0;
  QTimer* up_to_date_timer_ = nullptr;
  QTimer* update_window_timer_ = nullptr;
  std::atomic<bool> self_check_running_{false};
  PrintCheckWindow print_checks_;
};

// The program's icon, drawn (there is no icon file).
QIcon program_icon();

}  // namespace brenvia::bridge
