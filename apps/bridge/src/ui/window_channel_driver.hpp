// Drives the main window's channel (desktop_window_channel.hpp) from the Qt event loop: one socket notifier for
// the listening socket and one per admitted connection.
#pragma once

#include "agent-windows/desktop_window_channel.hpp"

#include <QObject>

#include <map>

class QSocketNotifier;

namespace brenvia::bridge {

class WindowChannelDriver {
 public:
  WindowChannelDriver(windows::WindowChannelServer server, QObject* owner);
  ~WindowChannelDriver();
  WindowChannelDriver(const WindowChannelDriver&) = delete;
  WindowChannelDriver& operator=(const WindowChannelDriver&) = delete;

 private:
  void accept();
  void serve(int handle);

  windows::WindowChannelServer server_;
  QObject* owner_;
  QSocketNotifier* listening_;
  std::map<int, QSocketNotifier*> connections_;
};

}  // namespace brenvia::bridge
