/*
 * Watches a WindowChannelServer from the Qt event loop. A read notifier on the listening handle
 * calls accept(), which gives each admitted connection its own notifier, keyed by handle in
 * connections_. Readable connections go to server_.serve(). Once serve() returns false, that
 * connection's notifier is retired, and the destructor deletes whatever notifiers remain.
 */
#include "ui/window_channel_driver.hpp"

#include <QSocketNotifier>

namespace brenvia::bridge {

WindowChannelDriver::WindowChannelDriver(windows::WindowChannelServer server, QObject* owner)
    : server_(std::move(server)), owner_(owner) {
  listening_ = new QSocketNotifier(server_.listening_handle(), QSocketNotifier::Read, owner_);
  QObject::connect(listening_, &QSocketNotifier::activated, owner_, [this] { accept(); });
}

WindowChannelDriver::~WindowChannelDriver() {
  delete listening_;
  for (auto& [handle, notifier] : connections_) delete notifier;
}

void WindowChannelDriver::accept() {
  auto handle = server_.accept_waiting();
  if (!handle) return;
  auto* notifier = new QSocketNotifier(*handle, QSocketNotifier::Read, owner_);
  QObject::connect(notifier, &QSocketNotifier::activated, owner_, [this, h = *handle] { serve(h); });
  connections_[*handle] = notifier;
}

void WindowChannelDriver::serve(int handle) {
  if (server_.serve(handle)) return;
  // The connection is closed and its descriptor may be reused by the next accept: stop watching it now.
  auto found = connections_.find(handle);
  if (found == connections_.end()) return;
  found->second->setEnabled(false);
  // deleteLater rather than delete, since serve runs inside this notifier's own activated signal.
  found->second->deleteLater();
  connections_.erase(found);
}

}  // namespace brenvia::bridge
