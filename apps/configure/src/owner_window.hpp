// The desktop window that owns the token window. It stays disabled while the token window is open
// and is enabled, restored and brought to the front when the token window goes away.
#pragma once

#include <cstdint>
#include <memory>

namespace brenvia::configure {

class OwnerWindow {
 public:
  virtual ~OwnerWindow() = default;
  virtual void disable() = 0;
  // Enables the owner again and brings it to the front; only the first call after disable() acts.
  virtual void give_back() = 0;
};

// The desktop window with this id, disabled for the token window's life; none when there is no
// such window.
std::unique_ptr<OwnerWindow> open_owner_window(std::int64_t window_id);

}  // namespace brenvia::configure
