/*
 * Sets the program-wide font before any window exists and keeps the program running when its last
 * window closes.
 */
#include "ui/desktop_application.hpp"

#include <QApplication>
#include <QFont>

namespace brenvia::bridge {

void set_up_desktop_application() {
  QFont font(QStringLiteral("Noto Sans CJK SC"));
  font.setPointSize(9);
  QApplication::setFont(font);
  QApplication::setQuitOnLastWindowClosed(false);
}

}  // namespace brenvia::bridge
