// The small always-on-top window that shows the first waiting print check and takes the person's answer. It
// reads the shared print-check state and queues the answer for the status worker; it never talks to the service.
// Closing it only minimises it: while checks wait it comes back 300 s later.
#pragma once

#include "status/window_state.hpp"

#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace brenvia::bridge {

class PrintCheckWindow : public QWidget {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  PrintCheckWindow(SharedWindowState& state, const std::string& program_title, Clock clock = &std::chrono::steady_clock::now);

  // A change of the shared print-check state (the worker's notice): refresh, show, hide or bring forward.
  void show_checks();
  // The 15 s timer's tick: a minimised window with checks waiting comes back after 300 s.
  void reshow_tick();
  void answer(PrintCheckOutcomeV1 outcome);

  // For the tests: what a person reads and can press, and how often the window was brought forward.
  QPlainTextEdit* details_box() const { return details_; }
  QLabel* count_label() const { return count_; }
  QLabel* notice_label() const { return notice_; }
  QPushButton* output_button() const { return output_; }
  QPushButton* no_output_button() const { return no_output_; }
  int brought_forward() const { return brought_forward_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void bring_forward();

  SharedWindowState& state_;
  Clock clock_;
  std::vector<std::string> known_attempt_ids_;
  std::optional<std::string> current_attempt_id_;
  std::optional<std::chrono::steady_clock::time_point> minimized_at_;
  // The check's lines. A long pharmacy name (or waybill or order number) wraps within the box's width, breaking
  // inside a word when it must; what the box cannot hold is scrolled to, never cut.
  QPlainTextEdit* details_;
  QString shown_details_;
  QLabel* count_;
  QLabel* notice_;
  QPushButton* output_;
  QPushButton* no_output_;
  QTimer* reshow_timer_;
  int brought_forward_ = 0;
};

}  // namespace brenvia::bridge
