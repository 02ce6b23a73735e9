#include "configure_main.hpp"

#include "command_line.hpp"
#include "configuration_outcome.hpp"
#include "owner_window.hpp"
#include "ui/token_window.hpp"

#include <QApplication>
#include <QFont>
#include <QMessageBox>
#include <QWindow>

#include <algorithm>
#include <memory>
#include <vector>

namespace brenvia::configure {

void apply_program_font(QApplication& application) {
  QFont font(QStringLiteral("Noto Sans CJK SC"));
  font.setPixelSize(14);
  application.setFont(font);
}

void show_startup_error(std::string_view text) {
  QMessageBox box(QMessageBox::Critical, token_window_title(),
                  QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), QMessageBox::Ok);
  box.exec();
}

int configure_main(int argc, char** argv) {
  // The whole command line is checked before Qt sees it: Qt would take its own options (-platform, --style,
  // -display, ...) out of it unasked. Qt gets the program name only.
  std::vector<std::string_view> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  auto owner_id = parse_command_line(arguments);
  int qt_argc = std::min(argc, 1);
  QApplication application(qt_argc, argv);
  apply_program_font(application);

  if (!owner_id) {
    show_startup_error(owner_id.error());
    return 0;
  }
  auto owner = open_owner_window(*owner_id);
  if (owner == nullptr) {
    show_startup_error(kOwnerGoneText);
    return 0;
  }

  // The foreign window object goes last: the token window is transient for it to the end.
  std::unique_ptr<QWindow> foreign(QWindow::fromWinId(static_cast<WId>(*owner_id)));
  TokenWindow window(service_configuration_exchange(), owner.get());
  // An owned window: on X11 only a dialog-type window carries WM_TRANSIENT_FOR. It keeps the frame of an
  // ordinary window (title, minimise, maximise, close).
  window.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                        Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
  window.winId();  // the native window exists before it is tied to its owner
  if (QWindow* handle = window.windowHandle(); handle != nullptr && foreign != nullptr) {
    handle->setTransientParent(foreign.get());
  }
  // The program ends with the token window, whatever other windows Qt counts (the owner's foreign window).
  application.setQuitOnLastWindowClosed(false);
  QObject::connect(&window, &TokenWindow::closed, &application, &QCoreApplication::quit, Qt::QueuedConnection);
  window.show();
  window.activateWindow();
  application.exec();
  return 0;
}

}  // namespace brenvia::configure
