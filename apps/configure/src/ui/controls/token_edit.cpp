#include "ui/controls/token_edit.hpp"

#include "agent-core/stack_wipe.hpp"
#include "agent-core/unicode.hpp"
#include "desktop-clipboard/clipboard_text.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

#include <algorithm>
#include <cstring>

namespace brenvia::configure {
namespace {

constexpr int kDotAdvance = 9;   // logical pixels per character
constexpr int kDotDiameter = 6;
constexpr int kTextMargin = 6;

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Accessibility learns that this is an editable password field, and nothing of its contents.
class TokenEditAccessible final : public QAccessibleWidget {
 public:
  explicit TokenEditAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::EditableText) {}
  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.passwordEdit = true;
    state.editable = true;
    return state;
  }
  QString text(QAccessible::Text) const override { return {}; }
};

QAccessibleInterface* token_edit_accessible(const QString& class_name, QObject* object) {
  if (object != nullptr && object->isWidgetType() && class_name == QLatin1String("brenvia::configure::TokenEdit")) {
    return new TokenEditAccessible(static_cast<QWidget*>(object));
  }
  return nullptr;
}

}  // namespace

TokenEdit::TokenEdit(QWidget* parent) : QWidget(parent) {
  static const bool accessible_installed = [] {
    QAccessible::installFactory(token_edit_accessible);
    return true;
  }();
  (void)accessible_installed;
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_InputMethodEnabled, false);
  setCursor(Qt::IBeamCursor);
  setBackgroundRole(QPalette::Base);
  setAcceptDrops(false);
}

std::size_t TokenEdit::take(std::span<char16_t> out) {
  const std::size_t count = std::min(out.size(), size_);
  std::memcpy(out.data(), units(), count * sizeof(char16_t));
  clear();
  return count;
}

void TokenEdit::clear() {
  secure_zero(buffer_.data(), size_ * sizeof(char16_t));
  size_ = cursor_ = anchor_ = 0;
  scroll_ = 0;
  update();
}

bool TokenEdit::insert(std::u16string_view text) {
  const std::size_t from = std::min(cursor_, anchor_);
  const std::size_t to = std::max(cursor_, anchor_);
  if (size_ - (to - from) + text.size() > kCapacity) {
    QApplication::beep();
    return false;
  }
  remove_selection();
  char16_t* u = units();
  std::memmove(u + cursor_ + text.size(), u + cursor_, (size_ - cursor_) * sizeof(char16_t));
  std::memcpy(u + cursor_, text.data(), text.size() * sizeof(char16_t));
  size_ += text.size();
  cursor_ += text.size();
  anchor_ = cursor_;
  update();
  return true;
}

void TokenEdit::remove(std::size_t from, std::size_t to) {
  char16_t* u = units();
  std::memmove(u + from, u + to, (size_ - to) * sizeof(char16_t));
  size_ -= to - from;
  secure_zero(u + size_, (to - from) * sizeof(char16_t));  // the tail the move left behind
  cursor_ = anchor_ = from;
  update();
}

bool TokenEdit::remove_selection() {
  if (cursor_ == anchor_) return false;
  remove(std::min(cursor_, anchor_), std::max(cursor_, anchor_));
  return true;
}

std::size_t TokenEdit::previous_boundary(std::size_t at) const noexcept {
  if (at == 0) return 0;
  --at;
  if (at > 0 && is_low_surrogate(units()[at]) && is_high_surrogate(units()[at - 1])) --at;
  return at;
}

std::size_t TokenEdit::next_boundary(std::size_t at) const noexcept {
  if (at >= size_) return size_;
  ++at;
  if (at < size_ && is_high_surrogate(units()[at - 1]) && is_low_surrogate(units()[at])) ++at;
  return at;
}

std::size_t TokenEdit::characters_before(std::size_t count) const noexcept {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < count; i = next_boundary(i)) ++characters;
  return characters;
}

void TokenEdit::move_cursor(std::size_t to, bool extend) {
  cursor_ = to;
  if (!extend) anchor_ = cursor_;
  update();
}

// A pasted token travels through more hands than a typed one. What this program holds is wiped: the bytes read
// from the clipboard (read_clipboard_text: on X11 over a connection of its own, whose reply buffer and input
// buffer are wiped, since Qt's clipboard frees its QByteArray, QString and reply copies unwiped) and the UTF-16
// units decoded here. What stays is outside the program: the owner's copy (the program the person copied from,
// and a clipboard manager if one runs), the X server's copy of the property it passed through (freed by the
// server, not wiped), and the socket buffers of the kernel. On a platform other than X11 (the offscreen tests)
// Qt's own clipboard object holds the text, which this program cannot reach.
void TokenEdit::paste() {
  const SecretBuffer text = desktop::read_clipboard_text();
  // One line, as a single-line box takes it; ill-formed bytes become U+FFFD, as Qt would show them.
  SecretBuffer decoded;
  decoded.reserve(text.size() * sizeof(char16_t));  // never more units than bytes: no growth, no stale copy
  auto push = [&decoded](char16_t unit) {
    decoded.append(std::span(reinterpret_cast<const std::uint8_t*>(&unit), sizeof(unit)));
  };
  for (std::size_t at = 0; at < text.size();) {
    const auto character = decode_utf8_at(text.view(), at);
    const char32_t c = character ? character->value : U'\uFFFD';
    if (c == U'\r' || c == U'\n') break;
    at += character ? character->length : 1;
    if (c >= 0x10000) {
      push(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      push(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      push(static_cast<char16_t>(c));
    }
  }
  insert(std::u16string_view(reinterpret_cast<const char16_t*>(decoded.data()), decoded.size() / sizeof(char16_t)));
  // The box's units passed through the vector registers and the calls that drew them may have saved those.
  wipe_stack_below_caller();
}

void TokenEdit::keyPressEvent(QKeyEvent* event) {
  const bool shift = event->modifiers().testFlag(Qt::ShiftModifier);
  if (event->matches(QKeySequence::Paste)) return paste();
  if (event->matches(QKeySequence::SelectAll)) {
    anchor_ = 0;
    return move_cursor(size_, true);
  }
  // Nothing leaves the box, and there is no history to step through.
  if (event->matches(QKeySequence::Copy) || event->matches(QKeySequence::Cut) ||
      event->matches(QKeySequence::Undo) || event->matches(QKeySequence::Redo)) {
    return;
  }
  switch (event->key()) {
    case Qt::Key_Backspace:
      if (!remove_selection() && cursor_ > 0) remove(previous_boundary(cursor_), cursor_);
      return;
    case Qt::Key_Delete:
      if (!remove_selection() && cursor_ < size_) remove(cursor_, next_boundary(cursor_));
      return;
    case Qt::Key_Left:
      return move_cursor(previous_boundary(cursor_), shift);
    case Qt::Key_Right:
      return move_cursor(next_boundary(cursor_), shift);
    case Qt::Key_Home:
      return move_cursor(0, shift);
    case Qt::Key_End:
      return move_cursor(size_, shift);
    default:
      break;
  }
  const QString text = event->text();
  const bool command = (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) != 0;
  const bool printable =
      !text.isEmpty() && std::none_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7F; });
  if (printable && !command) {
    insert(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())));
    wipe_stack_below_caller();  // as after a paste: moving the box's tail moves the typed token
    return;
  }
  QWidget::keyPressEvent(event);
}

void TokenEdit::mousePressEvent(QMouseEvent* event) {
  setFocus(Qt::MouseFocusReason);
  const int x = static_cast<int>(event->position().x()) - kTextMargin + scroll_;
  const std::size_t wanted = static_cast<std::size_t>(std::max(0, (x + kDotAdvance / 2) / kDotAdvance));
  std::size_t at = 0;
  for (std::size_t characters = 0; characters < wanted && at < size_; ++characters) at = next_boundary(at);
  move_cursor(at, event->modifiers().testFlag(Qt::ShiftModifier));
}

void TokenEdit::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  update();
}

void TokenEdit::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  update();
}

void TokenEdit::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::EnabledChange) update();
}

QVariant TokenEdit::inputMethodQuery(Qt::InputMethodQuery query) const {
  if (query == Qt::ImHints) {
    return static_cast<int>(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                            Qt::ImhNoAutoUppercase);
  }
  if (query == Qt::ImEnabled) return false;
  return QWidget::inputMethodQuery(query);
}

QSize TokenEdit::sizeHint() const { return {200, 32}; }

void TokenEdit::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QStyleOptionFrame frame;
  frame.initFrom(this);
  frame.rect = rect();
  frame.lineWidth = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &frame, this);
  frame.midLineWidth = 0;
  frame.state |= QStyle::State_Sunken;
  style()->drawPrimitive(QStyle::PE_PanelLineEdit, &frame, &painter, this);

  const QRect area = rect().adjusted(kTextMargin, 2, -kTextMargin, -2);
  const int cursor_x = static_cast<int>(characters_before(cursor_)) * kDotAdvance;
  if (cursor_x - scroll_ > area.width() - 1) scroll_ = cursor_x - area.width() + 1;
  if (cursor_x < scroll_) scroll_ = cursor_x;
  painter.setClipRect(area);
  painter.setRenderHint(QPainter::Antialiasing);

  const auto group = isEnabled() ? QPalette::Active : QPalette::Disabled;
  const std::size_t selection_from = characters_before(std::min(cursor_, anchor_));
  const std::size_t selection_to = characters_before(std::max(cursor_, anchor_));
  if (selection_to > selection_from && hasFocus()) {
    painter.fillRect(QRect(area.left() - scroll_ + static_cast<int>(selection_from) * kDotAdvance, area.top() + 2,
                           static_cast<int>(selection_to - selection_from) * kDotAdvance, area.height() - 4),
                     palette().brush(group, QPalette::Highlight));
  }
  const int y = area.center().y() - kDotDiameter / 2 + 1;
  std::size_t character = 0;
  painter.setPen(Qt::NoPen);
  for (std::size_t i = 0; i < size_; i = next_boundary(i), ++character) {
    const int x = area.left() - scroll_ + static_cast<int>(character) * kDotAdvance + (kDotAdvance - kDotDiameter) / 2;
    if (x > area.right()) break;
    const bool selected = hasFocus() && character >= selection_from && character < selection_to;
    painter.setBrush(palette().brush(group, selected ? QPalette::HighlightedText : QPalette::Text));
    painter.drawEllipse(QRect(x, y, kDotDiameter, kDotDiameter));
  }
  if (hasFocus() && isEnabled()) {
    painter.setPen(palette().color(QPalette::Text));
    const int x = area.left() - scroll_ + cursor_x;
    painter.drawLine(x, area.top() + 4, x, area.bottom() - 4);
  }
}

}  // namespace brenvia::configure
