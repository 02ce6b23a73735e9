// The updater's one window (Qt Widgets standing in for the owner-drawn Win32 window): a progress view or a
// question with an icon and buttons, filled by a worker thread and painted by the GUI thread from one state
// behind one lock. The worker changes the state only through set_update_progress and ask_update_choice and
// closes the window with close_update_window; each change reaches the GUI thread as a queued call (the window
// messages WM_APP+1 and WM_APP+2). The person cannot close the window (close and Alt+F4 are ignored); Enter
// chooses the first button, Escape the last.
//
// While the window is up the desktop program's window is disabled through its socket (DISABLE, given back
// when the run ends or the connection closes); the window is centred on the desktop window's frame (PING), or
// on the screen without one. The window answers ACTIVATE and PING on its own socket, named after its class.
#pragma once

#include "agent-core/result.hpp"
#include "update_layout.hpp"

#include <QTimer>
#include <QWidget>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia::updater {

class UpdateWindow;

// What the GUI thread and the worker share.
struct UpdateWindowShared {
  std::mutex mutex;
  UpdateViewState state;
  // The choice channel: indices the window sends, the worker takes.
  std::deque<std::size_t> choices;
  bool channel_open = true;
  std::condition_variable chosen;
  UpdateWindow* window = nullptr;  // lives until the worker has ended
  std::atomic<std::uint32_t> posted_changes{0};
};

struct UpdateWindowHandle {
  std::shared_ptr<UpdateWindowShared> shared;
};

// Worker side. A progress view; nothing is posted when title, text and fraction are unchanged.
void set_update_progress(const UpdateWindowHandle& handle, std::string title, std::string text,
                         std::optional<float> fraction);
// A question; blocks until a button is chosen and gives its index (0 the leftmost). A window that is gone
// answers with the last button.
std::size_t ask_update_choice(const UpdateWindowHandle& handle, UpdateIcon icon, std::string title, std::string text,
                              std::string detail, std::string footnote, std::vector<std::string> buttons);
// Closes the window, which ends the run's event loop.
void close_update_window(const UpdateWindowHandle& handle);

class UpdateWindow : public QWidget {
 public:
  UpdateWindow(std::shared_ptr<UpdateWindowShared> shared, const QString& title);

  // The state changed (queued from the worker): fit, show or arm the show timer, repaint.
  void state_changed();
  // The worker is done: hide for good and end the event loop.
  void finish();
  UpdateLayout current_layout();
  void choose_button(std::size_t index);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void fit();
  void show_now();

  std::shared_ptr<UpdateWindowShared> shared_;
  QTimer animation_;
  QTimer show_timer_;
  bool finished_ = false;
};

// The screen's logical dpi, at least 96.
int update_window_dpi();
// The measurer of the window's two fonts (Noto Sans CJK SC, 17 and 14 × dpi/96 pixels, weights 600 and 400).
TextMeasurer qt_text_measurer(int dpi);
// Paints the state into a client-sized image (what the window shows).
QImage render_update_window(const UpdateViewState& state);

using UpdateWorker = std::function<std::uint32_t(const UpdateWindowHandle&)>;
// Shows the window, runs the worker beside the event loop and gives the worker's status once the window has
// closed and the worker has ended; "UPDATE_PROCESS_FAILED" when the window cannot be made or the worker ended
// abnormally.
Result<std::uint32_t, std::string> run_update_window(std::string_view title, UpdateWorker worker);

}  // namespace brenvia::updater
