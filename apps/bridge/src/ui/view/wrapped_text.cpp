/*
 * Lays a text out once at a fixed width and keeps the layout, so the height, the line texts and
 * the drawing all come from the same line breaks.
 */
#include "ui/view/wrapped_text.hpp"

#include <QFont>
#include <QPainter>
#include <QTextOption>
#include <QtMath>

namespace brenvia::bridge::view {

WrappedText::WrappedText(const QString& text, const QFont& font, int width, Qt::Alignment alignment)
    : layout_(text, font) {
  // Only the horizontal bits of the alignment reach the text option.
  QTextOption option(alignment & Qt::AlignHorizontal_Mask);
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout_.setTextOption(option);
  layout_.setCacheEnabled(true);
  qreal top = 0;
  layout_.beginLayout();
  for (QTextLine line = layout_.createLine(); line.isValid(); line = layout_.createLine()) {
    line.setLineWidth(width);
    // Lines start on whole pixels, so that a line's height is the same wherever it falls.
    line.setPosition(QPointF(0, top));
    top = qCeil(top + line.height());
  }
  layout_.endLayout();
  height_ = static_cast<int>(top);
}

QString WrappedText::line(int index) const {
  const QTextLine found = layout_.lineAt(index);
  // An index outside the lines gives an empty string.
  return found.isValid() ? layout_.text().mid(found.textStart(), found.textLength()) : QString();
}

void WrappedText::draw(QPainter& painter, const QPointF& origin) const { layout_.draw(&painter, origin); }

}  // namespace brenvia::bridge::view
