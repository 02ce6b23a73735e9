/*
 * Keeps to one update window per user by taking a named mutex without waiting. When another
 * process already holds it, this code sends that process's window an activate message over its
 * socket. Both public functions derive the mutex path the same way from the build identity. When
 * no path or mutex can be made, acquire_update_instance returns an instance with no flag and no
 * mutex, and is_update_window_running reports false, so neither failure stops a start.
 */
#include "update_instance.hpp"

#include "agent-instance/environment_identity.hpp"
#include "agent-platform/paths.hpp"
#include "agent-windows/desktop_window_channel.hpp"

namespace brenvia::updater {
namespace {

using namespace std::chrono_literals;

std::optional<std::filesystem::path> update_mutex_path() {
  const auto& identity = instance::build_identity();
  auto run = platform::run_folder(identity.DATA_DIRECTORY);
  if (!run) return std::nullopt;
  auto path = platform::mutex_lock_path(*run, identity.UPDATE_MUTEX);
  if (!path) return std::nullopt;
  return *path;
}

void activate_existing_update_window() {
  auto socket = windows::window_socket_path(instance::build_identity().UPDATE_WINDOW_CLASS);
  // The reply is ignored and the wait is bounded to one second, so a window that does not answer
  // cannot hold up this start.
  if (socket) (void)windows::send_window_message(*socket, windows::WindowMessage::activate, platform::deadline_after(1s));
}

}  // namespace

UpdateInstance acquire_update_instance() {
  UpdateInstance instance;
  auto path = update_mutex_path();
  if (!path) return instance;
  platform::NamedMutexOptions options;
  // Owner-only access for any folder the mutex needs to create.
  options.folder_mode = 0700;
  auto taken = platform::NamedMutex::try_acquire(*path, options);
  if (!taken) return instance;
  // An empty inner value means the mutex is held elsewhere; only that case marks another window.
  if (!*taken) {
    instance.other_window = true;
    activate_existing_update_window();
    return instance;
  }
  instance.mutex.emplace(std::move(**taken));
  return instance;
}

bool is_update_window_running() {
  auto path = update_mutex_path();
  if (!path) return false;
  auto taken = platform::NamedMutex::try_acquire(*path);
  // Only a clear held-elsewhere answer counts as running; an error or a successful take both
  // report false.
  if (!taken || *taken) return false;
  activate_existing_update_window();
  return true;
}

}  // namespace brenvia::updater
