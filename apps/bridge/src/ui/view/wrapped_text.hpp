// A text broken into lines within a width the way the device-name label breaks it: at word boundaries, and
// inside a word only where the word alone is wider than the line (a name with no blank, a long Latin name).
// The label measures with it and draws with it, so the lines it fits are the lines it shows.
#pragma once

#include <QString>
#include <QTextLayout>

class QFont;
class QPainter;
class QPointF;

namespace brenvia::bridge::view {

class WrappedText {
 public:
  // `alignment`: where each line sits within the width (the label's horizontal alignment).
  WrappedText(const QString& text, const QFont& font, int width, Qt::Alignment alignment);
  WrappedText(const WrappedText&) = delete;
  WrappedText& operator=(const WrappedText&) = delete;

  // Whole pixels from the top of the first line to the bottom of the last.
  int height() const noexcept { return height_; }
  int line_count() const { return layout_.lineCount(); }
  // The text of line `index` (for tests and diagnostics).
  QString line(int index) const;
  // Draws the lines with their top left corner at `origin`, in the painter's pen.
  void draw(QPainter& painter, const QPointF& origin) const;

 private:
  QTextLayout layout_;
  int height_ = 0;
};

}  // namespace brenvia::bridge::view
