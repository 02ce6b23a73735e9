#include "agent-platform/stop_signal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

namespace brenvia::platform {
namespace {

// Written by the handler, read by the watcher; set once and never closed (the watcher lives as long as the
// process).
std::atomic<int> g_wake_write{-1};

void on_sigterm(int) {
  const int saved = errno;
  const int fd = g_wake_write.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = 1;
    (void)!::write(fd, &byte, 1);  // a full pipe already holds a pending wake-up
  }
  errno = saved;
}

struct Watcher {
  std::mutex mutex;
  std::function<void()> callback;
  bool installed = false;
};

Watcher& watcher() {
  static Watcher* instance = new Watcher();  // the watcher thread may outlive main
  return *instance;
}

void watch(int read_fd) {
  char buffer[64];
  while (true) {
    const ssize_t got = ::read(read_fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    std::function<void()> callback;
    {
      std::lock_guard lock(watcher().mutex);
      callback = watcher().callback;
    }
    if (callback) callback();
  }
}

}  // namespace

Result<void, PlatformError> watch_stop_signal(std::function<void()> on_stop) {
  auto& state = watcher();
  std::lock_guard lock(state.mutex);
  if (state.installed) {
    state.callback = std::move(on_stop);
    return {};
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(last_error("create the stop-signal pipe"));
  // The handler must never block on a full pipe.
  if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    auto error = last_error("configure the stop-signal pipe");
    ::close(fds[0]);
    ::close(fds[1]);
    return fail(std::move(error));
  }
  try {
    std::thread(watch, fds[0]).detach();
  } catch (const std::system_error& error) {
    ::close(fds[0]);
    ::close(fds[1]);
    return fail(PlatformError{error.code().value(), "start the stop-signal watcher"});
  }
  g_wake_write.store(fds[1], std::memory_order_relaxed);
  struct sigaction action {};
  action.sa_handler = on_sigterm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &action, nullptr) != 0) {
    // The watcher keeps its (silent) pipe; nothing will ever write to it.
    g_wake_write.store(-1, std::memory_order_relaxed);
    return fail(last_error("install the SIGTERM handler"));
  }
  state.callback = std::move(on_stop);
  state.installed = true;
  return {};
}

}  // namespace brenvia::platform
