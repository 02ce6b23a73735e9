// The password box. A QLineEdit keeps QString copies of its text and an undo history that cannot
// be wiped, so this box keeps the typed UTF-16 units in one wiping buffer, reserved once and never
// moved, and shows a dot per character. It offers no copy, cut, undo or drag out, and tells
// accessibility only that it is a password field. Pasting works and leaves no copy in the program (see
// paste()); the clipboard owner's copy is outside it. Input methods are off, as for a Windows password box.
#pragma once

#include "agent-core/secret.hpp"

#include <QWidget>

#include <cstddef>
#include <span>

namespace brenvia::configure {

class TokenEdit : public QWidget {
  Q_OBJECT

 public:
  // Room past the longest token, so that an over-long one can still be typed and refused.
  static constexpr std::size_t kCapacity = 16384;

  explicit TokenEdit(QWidget* parent = nullptr);
  ~TokenEdit() override = default;  // the buffer wipes itself

  // UTF-16 units held.
  std::size_t length() const noexcept { return size_; }
  // Copies the units into `out` (at least length() units) and empties the box: the count copied.
  std::size_t take(std::span<char16_t> out);
  // Wipes the units.
  void clear();
  // Inserts at the cursor (replacing a selection); nothing when it would not fit. For key input and paste.
  bool insert(std::u16string_view units);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void changeEvent(QEvent* event) override;
  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

 private:
  char16_t* units() noexcept { return reinterpret_cast<char16_t*>(buffer_.data()); }
  const char16_t* units() const noexcept { return reinterpret_cast<const char16_t*>(buffer_.data()); }
  void remove(std::size_t from, std::size_t to);
  bool remove_selection();
  // Cursor moves by characters: a surrogate pair is one step.
  std::size_t previous_boundary(std::size_t at) const noexcept;
  std::size_t next_boundary(std::size_t at) const noexcept;
  void move_cursor(std::size_t to, bool extend);
  void paste();
  // Characters (pairs counted once) before `units`.
  std::size_t characters_before(std::size_t units) const noexcept;

  SecretBuffer buffer_{kCapacity * sizeof(char16_t)};
  std::size_t size_ = 0;
  std::size_t cursor_ = 0;
  std::size_t anchor_ = 0;
  int scroll_ = 0;  // pixels of dots scrolled out to the left
};

}  // namespace brenvia::configure
