// Stands in for the desktop window in the token window's end-to-end tests until those run the real desktop
// program: a window on the X display that serves its window socket (PING with its id, DISABLE/ENABLE holds,
// ACTIVATE) and writes what happens to it, one line each, to the file named by its one argument:
// "READY <id>", "ENABLED 0", "ENABLED 1", "ACTIVATE".
#include "agent-instance/environment_identity.hpp"
#include "agent-windows/desktop_window_channel.hpp"

#include <QApplication>
#include <QLabel>
#include <QSocketNotifier>
#include <QVBoxLayout>
#include <QWidget>

#include <fstream>
#include <map>
#include <memory>

int main(int argc, char** argv) {
  using namespace brenvia;
  QApplication application(argc, argv);
  if (argc != 2) return 2;
  std::ofstream log(argv[1], std::ios::app);
  auto note = [&log](const std::string& line) { log << line << std::endl; };

  QWidget window;
  window.setWindowTitle(QStringLiteral("Brenvia desktop stub"));
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(new QLabel(QStringLiteral("desktop"), &window));
  window.resize(400, 300);
  window.show();

  windows::WindowHandlers handlers;
  handlers.ping = [&window] {
    const QRect frame = window.geometry();
    return windows::WindowPing{static_cast<std::uint64_t>(window.winId()),
                               {frame.x(), frame.y(), frame.width(), frame.height()}};
  };
  handlers.set_enabled = [&window, &note](bool enabled) {
    window.setEnabled(enabled);
    note(enabled ? "ENABLED 1" : "ENABLED 0");
  };
  handlers.activate = [&window, &note] {
    window.showNormal();
    window.raise();
    window.activateWindow();
    note("ACTIVATE");
  };
  auto socket = windows::window_socket_path(instance::build_identity().BRIDGE_WINDOW_CLASS);
  if (!socket) return 3;
  auto server = windows::WindowChannelServer::listen(*socket, std::move(handlers));
  if (!server) return 4;

  std::map<int, std::unique_ptr<QSocketNotifier>> connections;
  QSocketNotifier listening(server->listening_handle(), QSocketNotifier::Read);
  QObject::connect(&listening, &QSocketNotifier::activated, [&] {
    auto handle = server->accept_waiting();
    if (!handle) return;
    auto notifier = std::make_unique<QSocketNotifier>(*handle, QSocketNotifier::Read);
    const int fd = *handle;
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [&, fd] {
      if (server->serve(fd)) return;
      // The notifier is the sender of this call: it goes once the call is over.
      auto ended = connections.find(fd);
      ended->second->setEnabled(false);
      ended->second.release()->deleteLater();
      connections.erase(ended);
    });
    connections[fd] = std::move(notifier);
  });
  note("READY " + std::to_string(window.winId()));
  return application.exec();
}
