// Handing the keyboard focus to a top-level window on X11.
#pragma once

#include <cstdint>

namespace brenvia::desktop {

// Gives the keyboard focus to `window_id` (an X11 window id) at the server's current time, on this Qt program's
// own X connection, so that it lands after any show or raise this program has already asked for.
//
// X11 moves the focus only for a request no older than the last focus change, and Qt stamps its own activation
// with the time of the program's last input: a program that has had none since another one took the focus is
// refused and the focus falls to the root window. Bringing a window to the front is what the person asked for
// (a second start, the tray, another program's request), so the current time is the honest one.
//
// A window that is not viewable keeps things as they are (the X error is read and dropped); on a platform other
// than X11, or before the application exists, nothing happens.
void hand_input_focus(std::uint64_t window_id);

}  // namespace brenvia::desktop
