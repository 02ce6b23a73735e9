// What the desktop program sets on its QApplication before any window exists; the tests set up their offscreen
// application the same way.
#pragma once

namespace brenvia::bridge {

// The system font the windows are laid out for, and no end of the program when its last visible window closes:
// the main window hides behind the tray icon while the program runs on, and the program ends only where it
// says so itself ("退出", a granted maintenance request, closing the window with no tray to hide in). Closing a
// message box shown while the main window is hidden would otherwise end it.
void set_up_desktop_application();

}  // namespace brenvia::bridge
