#include "ui/print_check_window.hpp"

#include "ui/view/print_check_texts.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

namespace brenvia::bridge {
namespace {

QString text(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

constexpr auto kReshowAfter = std::chrono::seconds(300);

// A box that reads like the window's other texts (no frame, the window's colours, no caret, not in the tab
// order), whose lines wrap at the box's width, inside a word when a word alone is wider, and which scrolls
// vertically once the lines outgrow it.
QPlainTextEdit* make_details_box(QWidget* parent) {
  auto* box = new QPlainTextEdit(parent);
  box->setReadOnly(true);
  box->setTextInteractionFlags(Qt::NoTextInteraction);
  box->setFocusPolicy(Qt::NoFocus);
  box->setFrameShape(QFrame::NoFrame);
  box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  box->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  box->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  box->document()->setDocumentMargin(0);
  QPalette palette = box->palette();
  palette.setColor(QPalette::Base, palette.color(QPalette::Window));
  palette.setColor(QPalette::Text, palette.color(QPalette::WindowText));
  box->setPalette(palette);
  return box;
}

}  // namespace

PrintCheckWindow::PrintCheckWindow(SharedWindowState& state, const std::string& program_title, Clock clock)
    : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      state_(state),
      clock_(std::move(clock)) {
  setWindowTitle(text(view::print_check_title(program_title)));
  // No sizing border: the client area the controls were placed for.
  setFixedSize(510, 321);
  QFont font(QStringLiteral("Noto Sans CJK SC"));
  font.setPixelSize(18);
  setFont(font);
  auto label = [this](int x, int y, int width, int height) {
    auto* created = new QLabel(this);
    created->setGeometry(x, y, width, height);
    created->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    created->setTextFormat(Qt::PlainText);
    return created;
  };
  label(20, 16, 470, 26)->setText(text(view::kPrintCheckPrompt));
  details_ = make_details_box(this);
  details_->setGeometry(20, 50, 470, 110);
  count_ = label(20, 166, 470, 26);
  output_ = new QPushButton(text(view::kOutputButton), this);
  output_->setGeometry(20, 200, 150, 44);
  no_output_ = new QPushButton(text(view::kNoOutputButton), this);
  no_output_->setGeometry(186, 200, 150, 44);
  notice_ = label(20, 256, 470, 50);
  notice_->setWordWrap(true);
  connect(output_, &QPushButton::clicked, this, [this] { answer(PrintCheckOutcomeV1::OUTPUT_CONFIRMED); });
  connect(no_output_, &QPushButton::clicked, this, [this] { answer(PrintCheckOutcomeV1::NOT_OUTPUT); });
  reshow_timer_ = new QTimer(this);
  reshow_timer_->setInterval(15000);
  connect(reshow_timer_, &QTimer::timeout, this, [this] { reshow_tick(); });
  reshow_timer_->start();
}

void PrintCheckWindow::show_checks() {
  const PrintCheckState snapshot = state_.read_print_check_snapshot();
  if (snapshot.checks.empty()) {
    current_attempt_id_.reset();
    known_attempt_ids_.clear();
    minimized_at_.reset();
    shown_details_.clear();  // the next check shows from its first line
    hide();
    return;
  }
  const ShippingPrintCheckV1& first = snapshot.checks.front();
  const bool new_check = view::brings_new_check(known_attempt_ids_, snapshot.checks);
  known_attempt_ids_ = attempt_ids_of_checks(snapshot.checks);
  current_attempt_id_ = first.attempt_id;
  const bool busy = view::answer_in_flight(snapshot.notice, first.attempt_id);
  // The same lines again (a notice or the count changed) are left alone, so that a person scrolling through a
  // long name keeps their place.
  const QString details = text(view::print_check_details(first));
  if (details != shown_details_) {
    details_->setPlainText(details);
    shown_details_ = details;
  }
  count_->setText(text(view::print_check_count(snapshot.total)));
  notice_->setText(text(view::print_check_notice(snapshot.notice)));
  output_->setEnabled(!busy);
  no_output_->setEnabled(!busy);
  if (!isVisible() || new_check) bring_forward();
}

void PrintCheckWindow::answer(PrintCheckOutcomeV1 outcome) {
  if (!current_attempt_id_) return;
  state_.queue_print_check_answer(*current_attempt_id_, outcome);
  output_->setEnabled(false);
  no_output_->setEnabled(false);
  notice_->setText(text(view::kSubmittingText));
}

void PrintCheckWindow::reshow_tick() {
  if (state_.read_print_check_snapshot().checks.empty() || !isVisible() || !isMinimized()) return;
  if (!minimized_at_ || clock_() - *minimized_at_ >= kReshowAfter) bring_forward();
}

void PrintCheckWindow::bring_forward() {
  showNormal();
  raise();
  activateWindow();
  QApplication::alert(this);  // the caption flashes once
  minimized_at_.reset();
  ++brought_forward_;
}

void PrintCheckWindow::closeEvent(QCloseEvent* event) {
  // The person cannot dismiss a waiting check: closing minimises and starts the 300 s clock.
  event->ignore();
  minimized_at_ = clock_();
  showMinimized();
}

void PrintCheckWindow::changeEvent(QEvent* event) {
  // Every minimise starts the same 300 s clock as closing. X11 does not tell who minimised a window: the
  // caption's button, a click on the taskbar entry, "show desktop" or another program's request all reach this
  // program as the same change to the iconic state. So a window minimised by the shell also waits 300 s before
  // the timer brings it back, instead of coming back at the next 15 s tick; taking each minimise for the
  // person's own leaves a person who put the window away alone.
  if (event->type() == QEvent::WindowStateChange && isMinimized() && !minimized_at_) minimized_at_ = clock_();
  QWidget::changeEvent(event);
}

}  // namespace brenvia::bridge
