#include "desktop-focus/input_focus.hpp"

#include <QGuiApplication>
#include <xcb/xcb.h>

#include <cstdlib>

namespace brenvia::desktop {

void hand_input_focus(std::uint64_t window_id) {
  auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 == nullptr || x11->connection() == nullptr) return;
  xcb_connection_t* connection = x11->connection();
  // Checked, so that a BadMatch comes back here instead of reaching Qt's error handler as a warning.
  const auto request = xcb_set_input_focus_checked(connection, XCB_INPUT_FOCUS_PARENT,
                                                   static_cast<xcb_window_t>(window_id), XCB_CURRENT_TIME);
  std::free(xcb_request_check(connection, request));
}

}  // namespace brenvia::desktop
