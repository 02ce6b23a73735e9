// The main window: the device name and the device-command status line from the status worker, the self-check
// report, and the buttons that start the configuration program, the self-check and the update check. Closing
// it hides it while the tray icon exists; the tray icon and its menu bring it back or end the program.
#pragma once

#include "status/status_worker.hpp"
#include "status/window_state.hpp"
#include "ui/print_check_window.hpp"

#include <QWidget>

#include <atomic>

#include <functional>
#include <optional>
#include <string>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QSystemTrayIcon;

namespace brenvia::bridge {

struct MainWindowOptions {
  std::string title;              // "Brenvia Agent [正式环境]"
  std::string environment_label;  // "正式环境"
  std::string version;            // "0.1.20"
  bool tray = true;               // add the tray icon when the desktop has a tray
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
  // Restore and raise (a second start, the tray icon).
  void bring_to_front();

  // Hooks of the launches (button ids 1002 and 1003).
  std::function<void()> on_configure;
  std::function<void()> on_update;

  PrintCheckWindow& print_check_window() { return print_checks_; }
  QLabel* device_name_label() const { return device_name_; }
  QLabel* device_command_label() const { return device_command_; }
  QPlainTextEdit* local_status_box() const { return local_status_; }
  QPushButton* self_check_button() const { return self_check_; }
  QPushButton* update_button() const { return update_; }
  QLabel* update_status_label() const { return update_status_; }
  bool has_tray_icon() const { return tray_ != nullptr; }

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
  std::atomic<bool> self_check_running_{false};
  PrintCheckWindow print_checks_;
};

// The program's icon, drawn (there is no icon file).
QIcon program_icon();

}  // namespace brenvia::bridge
