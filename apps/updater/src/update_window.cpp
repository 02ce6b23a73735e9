/*
 * Runs the update window on the Qt event loop while a worker thread drives the update through
 * UpdateWindowShared. The worker changes the shared view state under its mutex and posts a queued
 * state_changed call. The window copies that state, computes the layout and paints it, and records
 * the button choices that ask_update_choice waits for on the condition variable. run_update_window
 * sets everything up, disables the desktop program's window, serves the window's socket, starts
 * the worker and enters the event loop until the worker calls close_update_window. It then closes
 * the choice channel, wakes any waiting question, joins the worker and returns its status or a
 * failure code.
 */
#include "update_window.hpp"

#include "agent-instance/environment_identity.hpp"
#include "agent-platform/local_socket.hpp"
#include "agent-windows/desktop_window_channel.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QSocketNotifier>

#include <cmath>
#include <map>
#include <thread>

namespace brenvia::updater {
namespace {

using namespace std::chrono_literals;

// Converts by explicit byte length, so the text need not end in a zero.
QString qt(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QFont update_font(UpdateFont font, int dpi) {
  QFont chosen(QStringLiteral("Noto Sans CJK SC"));
  // Title 17 units and body 14, scaled by the same integer rule as the layout: at 144 dpi they are
  // 25 and 21 pixels.
  chosen.setPixelSize(scaled(font == UpdateFont::title ? 17 : 14, dpi));
  chosen.setWeight(font == UpdateFont::title ? QFont::Weight(600) : QFont::Weight(400));
  chosen.setStyleStrategy(QFont::PreferAntialias);
  return chosen;
}

constexpr int kTextFlags = Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop;

QRect rect_of(const PixelBox& box) { return QRect(box.left, box.top, box.width(), box.height()); }

QColor icon_colour(UpdateIcon icon) {
  switch (icon) {
    case UpdateIcon::success: return QColor(15, 123, 15);
    case UpdateIcon::error: return QColor(196, 43, 28);
    case UpdateIcon::information: break;
  }
  // Information, and any value outside the enumerators, falls through to blue.
  return QColor(0, 103, 192);
}

// Drawn at four times its size and reduced smoothly, which softens the edges.
QImage icon_image(UpdateIcon icon, int size) {
  const int big = size * 4;
  // An opaque white background lets the smooth reduction blend the circle's edge into the window's
  // white fill.
  QImage image(big, big, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(icon_colour(icon));
  painter.drawEllipse(QRectF(0, 0, big, big));
  QPen pen(Qt::white, big / 9.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  const auto at = [big](double x, double y) { return QPointF(x * big, y * big); };
  // Glyph coordinates are fractions of the big image's side; the dot radius is 1/16 of it and the
  // stroke width 1/9.
  const double dot = big / 16.0;
  painter.setBrush(Qt::white);
  switch (icon) {
    case UpdateIcon::information:
      painter.setPen(Qt::NoPen);
      painter.drawEllipse(at(0.5, 0.27), dot, dot);
      painter.setPen(pen);
      painter.drawLine(at(0.5, 0.48), at(0.5, 0.74));
      break;
    case UpdateIcon::success: {
      painter.setPen(pen);
      painter.setBrush(Qt::NoBrush);
      const QPointF points[] = {at(0.29, 0.52), at(0.44, 0.67), at(0.72, 0.37)};
      painter.drawPolyline(points, 3);
      break;
    }
    case UpdateIcon::error:
      painter.setPen(pen);
      painter.drawLine(at(0.5, 0.26), at(0.5, 0.52));
      painter.setPen(Qt::NoPen);
      painter.drawEllipse(at(0.5, 0.74), dot, dot);
      break;
  }
  painter.end();
  return image.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

void draw_text(QPainter& painter, const PixelBox& box, const std::string& text, const QFont& font, QColor colour) {
  if (text.empty() || box.height() <= 0) return;
  painter.save();
  // The clip keeps text taller than its capped box, such as a long body or detail, from spilling
  // into the next part.
  painter.setClipRect(rect_of(box));
  painter.setFont(font);
  painter.setPen(colour);
  painter.drawText(rect_of(box), kTextFlags, qt(text));
  painter.restore();
}

void paint_update_window(QPainter& painter, const UpdateViewState& state, const UpdateLayout& layout) {
  const int dpi = state.dpi;
  const QFont title_font = update_font(UpdateFont::title, dpi);
  const QFont body_font = update_font(UpdateFont::body, dpi);
  painter.fillRect(QRect(0, 0, layout.client_width, layout.client_height), Qt::white);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  if (layout.icon) painter.drawImage(layout.icon->left, layout.icon->top, icon_image(state.icon, layout.icon->width()));
  draw_text(painter, layout.title, state.title, title_font, QColor(26, 26, 26));
  draw_text(painter, layout.body, state.text, body_font, QColor(96, 96, 96));
  if (layout.detail_box) {
    painter.setPen(QPen(QColor(234, 234, 234), 1));
    painter.setBrush(QColor(247, 247, 247));
    painter.drawRoundedRect(QRectF(rect_of(*layout.detail_box)).adjusted(0.5, 0.5, -0.5, -0.5), scaled(6, dpi),
                            scaled(6, dpi));
    draw_text(painter, *layout.detail_text, state.detail, body_font, QColor(26, 26, 26));
  }
  if (layout.footnote) draw_text(painter, *layout.footnote, state.footnote, body_font, QColor(128, 128, 128));
  if (layout.progress_bar) {
    const PixelBox& bar = *layout.progress_bar;
    const double radius = bar.height() / 2.0;
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(229, 229, 229));
    painter.drawRoundedRect(rect_of(bar), radius, radius);
    int from = bar.left;
    int to = bar.left;
    if (state.fraction) {
      // Determinate fill from the left: a fraction of 0.5 on a 332-pixel bar fills 166 pixels.
      to = bar.left + static_cast<int>(std::trunc(bar.width() * static_cast<double>(*state.fraction)));
    } else {
      const int width = bar.width();
      // Indeterminate: a segment a third of the bar wide sweeps across, and its head runs over the
      // width plus a third so the segment leaves on the right before wrapping; with width 300 and
      // phase 350, the fill runs from left+250 to the right edge, 50 pixels.
      const int period = width + width / 3;
      if (period > 0) {
        // The double modulo keeps the head inside the period even when the phase is negative.
        const int head = bar.left + ((state.animation_phase % period) + period) % period;
        from = std::max(bar.left, head - width / 3);
        to = std::min(head, bar.right);
      }
    }
    // A fill shorter than the bar is high would not look like a bar.
    if (to - from >= bar.height()) {
      painter.setBrush(QColor(0, 103, 192));
      painter.drawRoundedRect(QRect(from, bar.top, to - from, bar.height()), radius, radius);
    }
  }
  if (layout.button_bar) {
    const PixelBox& bar = *layout.button_bar;
    painter.setPen(Qt::NoPen);
    painter.fillRect(rect_of(bar), QColor(246, 246, 246));
    painter.fillRect(QRect(bar.left, bar.top, bar.width(), 1), QColor(234, 234, 234));
    // Draws only up to the shorter of the box list and the label list.
    for (std::size_t i = 0; i < layout.buttons.size() && i < state.buttons.size(); ++i) {
      const bool hovered = state.hovered_button == i;
      const QRectF box = QRectF(rect_of(layout.buttons[i])).adjusted(0.5, 0.5, -0.5, -0.5);
      QColor text_colour(26, 26, 26);
      // The first button is the filled default, the one Enter chooses in keyPressEvent; the others
      // are outlined.
      if (i == 0) {
        const QColor fill = hovered ? QColor(25, 117, 197) : QColor(0, 103, 192);
        painter.setPen(QPen(fill, 1));
        painter.setBrush(fill);
        text_colour = Qt::white;
      } else {
        painter.setPen(QPen(QColor(212, 212, 212), 1));
        painter.setBrush(hovered ? QColor(246, 246, 246) : QColor(Qt::white));
      }
      painter.drawRoundedRect(box, scaled(4, dpi), scaled(4, dpi));
      painter.setFont(body_font);
      painter.setPen(text_colour);
      painter.drawText(rect_of(layout.buttons[i]), Qt::AlignCenter | Qt::TextSingleLine, qt(state.buttons[i]));
    }
  }
}

void post_change(UpdateWindowShared& shared) {
  shared.posted_changes.fetch_add(1);
  // A queued call makes state_changed run on the window's thread; with no window attached, only
  // the counter moves.
  if (UpdateWindow* window = shared.window) {
    QMetaObject::invokeMethod(window, [window] { window->state_changed(); }, Qt::QueuedConnection);
  }
}

std::string trimmed(std::string_view text) {
  // Trimming goes through QString, so Unicode whitespace at both ends is removed, not just ASCII
  // spaces.
  const QString cut = qt(std::string(text)).trimmed();
  const QByteArray bytes = cut.toUtf8();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace

void set_update_progress(const UpdateWindowHandle& handle, std::string title, std::string text,
                         std::optional<float> fraction) {
  // An out-of-range fraction is pinned to the bar's ends: 1.3 becomes 1 and −0.2 becomes 0.
  if (fraction) fraction = std::clamp(*fraction, 0.0f, 1.0f);
  UpdateWindowShared& shared = *handle.shared;
  {
    std::lock_guard lock(shared.mutex);
    UpdateViewState& state = shared.state;
    // An identical progress report posts nothing, so frequent reports do not flood the event loop;
    // a switch away from a question always applies.
    if (!state.question && state.title == title && state.text == text && state.fraction == fraction) return;
    state.title = std::move(title);
    state.text = std::move(text);
    // Clearing detail, footnote and buttons returns the layout to the progress view; wide and icon
    // keep their earlier values.
    state.detail.clear();
    state.footnote.clear();
    state.buttons.clear();
    state.question = false;
    state.hovered_button.reset();
    state.fraction = fraction;
  }
  post_change(shared);
}

std::size_t ask_update_choice(const UpdateWindowHandle& handle, UpdateIcon icon, std::string title, std::string text,
                              std::string detail, std::string footnote, std::vector<std::string> buttons) {
  UpdateWindowShared& shared = *handle.shared;
  // The last button is the answer if the window goes away unanswered, or 0 when there are no
  // buttons.
  const std::size_t last = buttons.empty() ? 0 : buttons.size() - 1;
  {
    std::lock_guard lock(shared.mutex);
    UpdateViewState& state = shared.state;
    state.title = std::move(title);
    state.text = std::move(text);
    state.detail = trimmed(detail);
    state.footnote = std::move(footnote);
    // A detail makes the window wide for the rest of the run; nothing shown here sets it back.
    if (!state.detail.empty()) state.wide = true;
    state.buttons = std::move(buttons);
    state.question = true;
    state.hovered_button.reset();
    state.answered = false;
    state.icon = icon;
    // Stale choices from an earlier question are dropped, so only a choice made for this question
    // is returned.
    shared.choices.clear();
  }
  post_change(shared);
  std::unique_lock lock(shared.mutex);
  // Blocks the worker thread until the window records a choice, or until run_update_window closes
  // the channel after the event loop ends.
  shared.chosen.wait(lock, [&] { return !shared.choices.empty() || !shared.channel_open; });
  if (shared.choices.empty()) return last;
  const std::size_t index = shared.choices.front();
  shared.choices.pop_front();
  return index;
}

void close_update_window(const UpdateWindowHandle& handle) {
  if (UpdateWindow* window = handle.shared->window) {
    // Queued to the GUI thread, since finish hides the window and quits the loop.
    QMetaObject::invokeMethod(window, [window] { window->finish(); }, Qt::QueuedConnection);
  }
}

int update_window_dpi() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  const int dpi = screen != nullptr ? static_cast<int>(std::lround(screen->logicalDotsPerInch())) : 96;
  // Rounded logical dpi, never below 96: a screen reporting 72 still lays out at 96, and 120 stays
  // 120.
  return dpi < 97 ? 96 : dpi;
}

TextMeasurer qt_text_measurer(int dpi) {
  auto title = std::make_shared<QFontMetrics>(update_font(UpdateFont::title, dpi));
  auto body = std::make_shared<QFontMetrics>(update_font(UpdateFont::body, dpi));
  return [title, body](std::string_view text, UpdateFont font, int width) {
    const QFontMetrics& metrics = font == UpdateFont::title ? *title : *body;
    // A width of at least 1 and a height of 2^20 leave room to wrap with practically no height
    // limit, so the bounding rectangle's height is the wrapped text's height.
    return metrics.boundingRect(QRect(0, 0, std::max(width, 1), 1 << 20), kTextFlags, qt(std::string(text))).height();
  };
}

QImage render_update_window(const UpdateViewState& state) {
  // Renders a state off screen with no window, through the same layout and paint path as
  // paintEvent.
  const UpdateLayout layout = compute_update_layout(state, qt_text_measurer(state.dpi));
  QImage image(layout.client_width, layout.client_height, QImage::Format_RGB32);
  QPainter painter(&image);
  paint_update_window(painter, state, layout);
  return image;
}

UpdateWindow::UpdateWindow(std::shared_ptr<UpdateWindowShared> shared, const QString& title)
    : QWidget(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), shared_(std::move(shared)) {
  setWindowTitle(title);
  setMouseTracking(true);
  // paintEvent covers every pixel, so Qt need not erase the background first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  animation_.setInterval(30);
  connect(&animation_, &QTimer::timeout, this, [this] {
    bool moving = false;
    {
      std::lock_guard lock(shared_->mutex);
      moving = !shared_->state.question && !shared_->state.fraction;
      // The phase advances 4 units every 30 ms tick, and only while an indeterminate progress view
      // is showing.
      if (moving) shared_->state.animation_phase += scaled(4, shared_->state.dpi);
    }
    if (moving) update();
  });
  show_timer_.setSingleShot(true);
  show_timer_.setInterval(400);
  connect(&show_timer_, &QTimer::timeout, this, [this] {
    // Shows only if nothing has made the window visible yet and the run has not finished.
    if (!isVisible() && !finished_) show_now();
  });
  fit();
  animation_.start();
}

UpdateLayout UpdateWindow::current_layout() {
  UpdateViewState state;
  {
    std::lock_guard lock(shared_->mutex);
    state = shared_->state;
  }
  // Works on a copy, so measuring text does not happen while the shared mutex is held.
  return compute_update_layout(state, qt_text_measurer(state.dpi));
}

void UpdateWindow::fit() {
  const UpdateLayout layout = current_layout();
  // An unchanged size returns early, so repeated progress updates do not move the window.
  if (size() == QSize(layout.client_width, layout.client_height)) return;
  // Grow or shrink around the centre.
  const QPoint centre = geometry().center();
  setFixedSize(layout.client_width, layout.client_height);
  // Clamped at zero so a window near the top-left corner stays on screen.
  if (isVisible()) move(std::max(centre.x() - width() / 2, 0), std::max(centre.y() - height() / 2, 0));
}

void UpdateWindow::show_now() {
  show();
  raise();
  activateWindow();
}

void UpdateWindow::state_changed() {
  // Calls still queued after finish are dropped.
  if (finished_) return;
  fit();
  if (isVisible()) {
    update();
    return;
  }
  bool unanswered_question = false;
  bool arm = false;
  {
    std::lock_guard lock(shared_->mutex);
    unanswered_question = shared_->state.question && !shared_->state.answered;
    if (!unanswered_question && !shared_->state.show_timer_armed) {
      shared_->state.show_timer_armed = true;
      arm = true;
    }
  }
  if (unanswered_question) {
    // A question is shown at once, since the worker is blocked waiting for its answer.
    show_now();
  } else if (arm) {
    // A progress view is shown only if it is still up after 400 ms: a quick flow shows nothing.
    show_timer_.start();
  }
  update();
}

void UpdateWindow::finish() {
  finished_ = true;
  animation_.stop();
  show_timer_.stop();
  hide();
  QCoreApplication::quit();
}

void UpdateWindow::choose_button(std::size_t index) {
  {
    std::lock_guard lock(shared_->mutex);
    UpdateViewState& state = shared_->state;
    // Rejects a second answer, an index past the buttons, and a choice arriving after the view
    // turned to progress.
    if (!state.question || state.answered || index >= state.buttons.size()) return;
    state.answered = true;
    state.hovered_button.reset();
    // With the channel closed the answer is not queued, and ask_update_choice falls back to its
    // last button.
    if (shared_->channel_open) shared_->choices.push_back(index);
  }
  // Notified after the lock is released, so the woken worker can take the mutex at once.
  shared_->chosen.notify_all();
  update();
}

void UpdateWindow::paintEvent(QPaintEvent*) {
  UpdateViewState state;
  {
    std::lock_guard lock(shared_->mutex);
    state = shared_->state;
  }
  const UpdateLayout layout = compute_update_layout(state, qt_text_measurer(state.dpi));
  // Painted off screen and copied in one go.
  QImage frame(std::max(layout.client_width, 1), std::max(layout.client_height, 1), QImage::Format_RGB32);
  {
    QPainter painter(&frame);
    paint_update_window(painter, state, layout);
  }
  QPainter painter(this);
  painter.drawImage(0, 0, frame);
}

void UpdateWindow::closeEvent(QCloseEvent* event) {
  // Only the worker closes the window; a person's close (the title bar, Alt+F4) is ignored.
  if (!finished_) event->ignore();
}

void UpdateWindow::keyPressEvent(QKeyEvent* event) {
  std::optional<std::size_t> index;
  {
    std::lock_guard lock(shared_->mutex);
    const UpdateViewState& state = shared_->state;
    if (state.question && !state.answered) {
      // Enter picks the first button and Escape the last, the same answer ask_update_choice gives
      // when no choice comes.
      if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) index = 0;
      if (event->key() == Qt::Key_Escape) index = state.buttons.empty() ? 0 : state.buttons.size() - 1;
    }
  }
  if (index) choose_button(*index);
}

void UpdateWindow::mouseMoveEvent(QMouseEvent* event) {
  const UpdateLayout layout = current_layout();
  const QPoint point = event->position().toPoint();
  bool changed = false;
  std::optional<std::size_t> hovered;
  {
    std::lock_guard lock(shared_->mutex);
    UpdateViewState& state = shared_->state;
    // No hover in the progress view; the early return also leaves the cursor as it was.
    if (!state.question) return;
    hovered = hit_test_update_buttons(state, layout, point.x(), point.y());
    changed = hovered != state.hovered_button;
    state.hovered_button = hovered;
  }
  setCursor(hovered ? Qt::PointingHandCursor : Qt::ArrowCursor);
  if (changed) update();
}

void UpdateWindow::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  const UpdateLayout layout = current_layout();
  std::optional<std::size_t> index;
  {
    std::lock_guard lock(shared_->mutex);
    index = hit_test_update_buttons(shared_->state, layout, event->position().toPoint().x(),
                                    event->position().toPoint().y());
  }
  if (index) choose_button(*index);
}

namespace {

// The window's own socket: ACTIVATE raises it, PING tells where it is. Served from the event loop.
class WindowSocket {
 public:
  // Without a socket path or a listening server the window has no socket, and a second start then
  // cannot raise it.
  explicit WindowSocket(QWidget& window) : window_(window) {
    auto path = windows::window_socket_path(instance::build_identity().UPDATE_WINDOW_CLASS);
    if (!path) return;
    windows::WindowHandlers handlers;
    handlers.activate = [this] {
      // A window still hidden is not raised, so a quick progress flow stays invisible even when a
      // second start asks.
      if (window_.isVisible()) {
        window_.raise();
        window_.activateWindow();
      }
    };
    handlers.ping = [this] {
      const QRect frame = window_.frameGeometry();
      // PING replies with the native window id and the frame rectangle.
      return windows::WindowPing{static_cast<std::uint64_t>(window_.winId()),
                                 {frame.x(), frame.y(), frame.width(), frame.height()}};
    };
    auto server = windows::WindowChannelServer::listen(*path, std::move(handlers));
    if (!server) return;
    server_.emplace(std::move(*server));
    // The event loop watches the listening handle, and each readable event accepts one waiting
    // connection.
    listening_ = std::make_unique<QSocketNotifier>(server_->listening_handle(), QSocketNotifier::Read);
    QObject::connect(listening_.get(), &QSocketNotifier::activated, [this] { accept(); });
  }

 private:
  void accept() {
    auto handle = server_->accept_waiting();
    if (!handle) return;
    auto notifier = std::make_unique<QSocketNotifier>(*handle, QSocketNotifier::Read);
    const int fd = *handle;
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [this, fd] {
      // A failed serve drops that connection's notifier; other connections stay.
      if (!server_->serve(fd)) connections_.erase(fd);
    });
    // Keyed by descriptor, so a reused descriptor replaces the old notifier.
    connections_[fd] = std::move(notifier);
  }

  QWidget& window_;
  std::optional<windows::WindowChannelServer> server_;
  std::unique_ptr<QSocketNotifier> listening_;
  std::map<int, std::unique_ptr<QSocketNotifier>> connections_;
};

// The desktop program's window, disabled while this run lasts (the hold ends with the connection).
struct DesktopHold {
  std::optional<windows::WindowChannelClient> client;
  std::optional<windows::WindowFrame> frame;

  // Each step may fail without effect; with no connection, no disable is sent and the destructor
  // sends nothing.
  DesktopHold() {
    auto path = windows::window_socket_path(instance::build_identity().BRIDGE_WINDOW_CLASS);
    if (!path) return;
    auto connected = windows::WindowChannelClient::connect(*path, platform::deadline_after(1s));
    if (!connected) return;
    client.emplace(std::move(*connected));
    // When the ping answers, the desktop window's frame is used to centre the update window over
    // it.
    if (auto ping = client->ping(platform::deadline_after(1s))) frame = ping->frame;
    (void)client->send(windows::WindowMessage::disable, platform::deadline_after(1s));
  }
  ~DesktopHold() {
    // Runs as run_update_window returns, after the worker has been joined and the window
    // destroyed, and re-enables the desktop window.
    if (client) (void)client->send(windows::WindowMessage::enable, platform::deadline_after(1s));
  }
};

}  // namespace

Result<std::uint32_t, std::string> run_update_window(std::string_view title, UpdateWorker worker) {
  // Static because QApplication keeps references to argc and argv for as long as it lives.
  static int argc = 1;
  static char name[] = "vornrefit";
  static char* argv[] = {name, nullptr};
  std::unique_ptr<QApplication> own_application;
  // An application created earlier by the caller is reused; one is created and owned here only if
  // none exists.
  if (QApplication::instance() == nullptr) own_application = std::make_unique<QApplication>(argc, argv);

  DesktopHold desktop;
  auto shared = std::make_shared<UpdateWindowShared>();
  shared->state.dpi = update_window_dpi();
  UpdateWindow window(shared, qt(std::string(title)));
  // Set before the worker starts, so the worker's first change already reaches the window.
  shared->window = &window;
  WindowSocket socket(window);

  // Centred on the desktop window when it runs, else on the screen.
  QRect reference = QGuiApplication::primaryScreen() != nullptr ? QGuiApplication::primaryScreen()->geometry()
                                                                 : QRect(0, 0, 0, 0);
  if (desktop.frame) reference = QRect(desktop.frame->x, desktop.frame->y, desktop.frame->width, desktop.frame->height);
  // Centres using the size fit gave the window in its constructor, with both coordinates clamped
  // at zero.
  window.move(std::max(reference.x() + (reference.width() - window.width()) / 2, 0),
              std::max(reference.y() + (reference.height() - window.height()) / 2, 0));

  std::atomic<bool> worker_failed{false};
  // Written by the worker and read only after join.
  std::uint32_t status = 0;
  UpdateWindowHandle handle{shared};
  std::thread thread([&] {
    try {
      // If the worker throws, status stays 0 and the run reports UPDATE_PROCESS_FAILED after the
      // loop.
      status = worker(handle);
    } catch (...) {
      worker_failed = true;
    }
    // Whatever happened, the window must not stay open without its worker.
    close_update_window(handle);
  });
  // Returns once finish calls quit, which follows the worker's close_update_window.
  QApplication::exec();
  {
    // A question still waiting once the window is gone is answered with its last button.
    std::lock_guard lock(shared->mutex);
    // Closing the channel makes ask_update_choice stop waiting and return its last button, so the
    // join below cannot hang on a question.
    shared->channel_open = false;
  }
  shared->chosen.notify_all();
  thread.join();
  // Cleared before the window is destroyed at the end of this scope.
  shared->window = nullptr;
  // An exception from the worker takes priority over any status.
  if (worker_failed) return fail(std::string("UPDATE_PROCESS_FAILED"));
  return status;
}

}  // namespace brenvia::updater
