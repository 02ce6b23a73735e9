// Test helper: a private X server (Xvfb) for the desktop programs' tests, and the things a person does on it,
// through xdotool (click, type, keys, window search) and Xlib (a window's frame and pixels, the window
// manager's close request). The server runs on a display it picks itself (-displayfd), so tests running side
// by side never meet, and it is stopped with the object.
#pragma once

#include "agent-core/result.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brenvia::test_peers {

struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// A window's pixels: 4 bytes a pixel in R, G, B, X order, rows top to bottom without padding.
struct WindowPixels {
  std::vector<std::uint8_t> rgbx;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class XvfbDisplay {
 public:
  // Starts Xvfb with one screen of width × height × 24 bits and no TCP listener; the error says why not.
  static Result<XvfbDisplay, std::string> start(int width = 1280, int height = 800);

  XvfbDisplay(XvfbDisplay&& other) noexcept;
  XvfbDisplay& operator=(XvfbDisplay&& other) noexcept;
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;
  // Stops the server (SIGTERM, then SIGKILL after a second).
  ~XvfbDisplay();

  // ":<n>", the value of DISPLAY for the programs under test.
  const std::string& name() const noexcept { return name_; }
  // "DISPLAY=:<n>", an entry of a child's environment.
  std::string environment_entry() const { return "DISPLAY=" + name_; }

  // xdotool at absolute screen coordinates; each returns whether xdotool succeeded.
  bool click(int x, int y, int button = 1) const;
  bool type(const std::string& text) const;
  bool key(const std::string& keys) const;  // xdotool key names: "Return", "ctrl+a"
  // The first visible window whose name (or, with by_class, WM_CLASS) matches the regular expression, waited
  // for up to `timeout`; none when none appeared. xdotool compares the name in the X server's encoding, so
  // only ASCII in a pattern matches reliably.
  std::optional<std::uint64_t> find_window(const std::string& pattern, std::chrono::milliseconds timeout,
                                           bool by_class = false) const;
  // Every visible window whose name (or, with by_class, WM_CLASS) matches, now.
  std::vector<std::uint64_t> windows_named(const std::string& pattern, bool by_class = false) const;
  // The window's name (WM_NAME/_NET_WM_NAME as xdotool reads it); none when it is gone.
  std::optional<std::string> window_name(std::uint64_t window) const;

  // A window's client area on the screen; none when the window is gone.
  std::optional<ScreenRect> window_frame(std::uint64_t window) const;
  // Whether the window is mapped (shown) now.
  bool window_visible(std::uint64_t window) const;
  // The window's pixels as a person sees them on the screen; none when it is gone or not shown.
  std::optional<WindowPixels> grab_window(std::uint64_t window) const;
  // What a window manager sends when its close button is pressed (WM_PROTOCOLS / WM_DELETE_WINDOW).
  bool request_close(std::uint64_t window) const;
  // The atoms the window's _NET_WM_STATE holds, by name ("_NET_WM_STATE_ABOVE", ...); empty when it has none.
  std::vector<std::string> window_states(std::uint64_t window) const;
  // Whether `upper` lies above `lower` in the screen's stacking order (both top-level windows).
  bool stacked_above(std::uint64_t upper, std::uint64_t lower) const;
  // The window that has the keyboard focus now (the one a window manager would show in front); none when the
  // focus is on no window or on the root.
  std::optional<std::uint64_t> focused_window() const;
  // Puts the keyboard focus on the root window at the server's current time, as a click on another program
  // would take it away: every earlier focus request becomes stale.
  bool focus_root() const;

 private:
  XvfbDisplay(pid_t pid, std::string name) : pid_(pid), name_(std::move(name)) {}
  std::optional<std::string> xdotool(const std::vector<std::string>& arguments) const;
  void stop() noexcept;

  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace brenvia::test_peers
