// One update window per user: the mutex UPDATE_MUTEX (a lock file in the user's runtime folder, where the
// session-local mutex namespace lands) taken without waiting, and the window's socket, through which a second start brings
// the first window forward.
#pragma once

#include "agent-platform/named_mutex.hpp"

#include <optional>

namespace brenvia::updater {

struct UpdateInstance {
  // Another update window holds the mutex: it was asked to come forward, and this start ends.
  bool other_window = false;
  // The mutex, held until the mode ends; none when it could not be made (the mode goes on without it).
  std::optional<platform::NamedMutex> mutex;
};

UpdateInstance acquire_update_instance();
// True when an update window runs for this user (it is asked to come forward).
bool is_update_window_running();

}  // namespace brenvia::updater
