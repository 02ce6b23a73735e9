/*
 * Starts Xvfb as a child process and drives it two ways: xdotool, run with DISPLAY set to this
 * server's name, for input and window search, and short-lived Xlib connections for geometry,
 * pixels, properties, stacking and focus. Each query opens its own connection through
 * DisplayHandle, which closes it on return, so no X state is shared between calls. Only pid_ and
 * name_ persist. stop() is the single place the child is ended and reaped, and it runs from the
 * destructor and the move assignment.
 */
#include "peers/xvfb_display.hpp"

#include "agent-platform/process.hpp"
#include "peers/peer_process.hpp"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <thread>

namespace brenvia::test_peers {
namespace {

using namespace std::chrono_literals;

// Lets unique_ptr close a connection with XCloseDisplay on every return path.
struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

// Holds null when the server cannot be reached; callers test the handle before using it.
DisplayHandle open_display(const std::string& name) { return DisplayHandle(XOpenDisplay(name.c_str())); }

// A window that went away between two calls makes Xlib report BadWindow to this handler, not exit the test.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Parses xdotool's output of one decimal window id per line, skipping empty lines;
// "4194305\n4194310\n" gives two ids, in xdotool's order.
std::vector<std::uint64_t> read_ids(const std::string& text) {
  std::vector<std::uint64_t> ids;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) ids.push_back(std::stoull(line));
  }
  return ids;
}

}  // namespace

// Installed before any connection is opened; the Xlib error handler is process-wide, so it also
// covers the test's own connections.
Result<XvfbDisplay, std::string> XvfbDisplay::start(int width, int height) {
  XSetErrorHandler(ignore_x_error);
  // The process id in the name keeps parallel test processes from sharing one log file.
  const std::string stderr_path = "/tmp/brenvia-xvfb-" + std::to_string(::getpid()) + ".log";
  // -displayfd: Xvfb takes the first free display and writes its number on standard output once it listens.
  auto started = start_peer({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0",
                             std::to_string(width) + "x" + std::to_string(height) + "x24"},
                            stderr_path, "", 10s);
  ::unlink(stderr_path.c_str());
  // The log file is unlinked before either return, whether start_peer succeeded or not.
  if (!started) return fail("Xvfb did not start: " + started.error());
  // The display name is a colon before the ready line start_peer reports: a ready line of "3"
  // gives ":3".
  return XvfbDisplay(started->pid, ":" + started->ready_line);
}

// The source's pid_ becomes -1, so its destructor's stop() returns at once and leaves the server
// to this object.
XvfbDisplay::XvfbDisplay(XvfbDisplay&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), name_(std::move(other.name_)) {}

XvfbDisplay& XvfbDisplay::operator=(XvfbDisplay&& other) noexcept {
  if (this != &other) {
    // The server this object holds is stopped first, so it is never left running unowned.
    stop();
    pid_ = std::exchange(other.pid_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

XvfbDisplay::~XvfbDisplay() { stop(); }

// A pid of 0 or less means moved-from or already stopped.
void XvfbDisplay::stop() noexcept {
  if (pid_ <= 0) return;
  // SIGTERM lets Xvfb remove its lock file and socket, so the display number is free again.
  ::kill(pid_, SIGTERM);
  // Polls up to 100 times at 10 ms, about a second; waitpid also reaps the child, so no zombie
  // remains.
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Reached only when Xvfb has not exited within that second.
  kill_peer(pid_);
  pid_ = -1;
}

// Gives xdotool's standard output only when it ran and exited successfully; any failure is none.
std::optional<std::string> XvfbDisplay::xdotool(const std::vector<std::string>& arguments) const {
  platform::ProcessOptions options;
  options.arguments = arguments;
  options.environment = platform::environment_with({{"DISPLAY", name_}});
  auto ran = platform::run_process("/usr/bin/xdotool", options, 10s);
  if (!ran || !ran->status.success()) return std::nullopt;
  return ran->standard_output.text;
}

bool XvfbDisplay::click(int x, int y, int button) const {
  // "mousemove --sync" waits for the pointer to move, which it never does when it is there already.
  auto at = xdotool({"getmouselocation", "--shell"});
  const std::string here = "X=" + std::to_string(x) + "\nY=" + std::to_string(y) + "\n";
  // Compares a prefix of getmouselocation's output. The newline after each number matters: for x =
  // 4, "X=4\n" is not a prefix of "X=40\n".
  if (at && at->rfind(here, 0) == 0) return xdotool({"click", std::to_string(button)}).has_value();
  return xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", std::to_string(button)})
      .has_value();
}

bool XvfbDisplay::type(const std::string& text) const {
  // Waits 20 ms between keystrokes. "--" keeps text that begins with '-' from being read as an
  // option.
  return xdotool({"type", "--delay", "20", "--", text}).has_value();
}

bool XvfbDisplay::key(const std::string& keys) const { return xdotool({"key", "--", keys}).has_value(); }

std::vector<std::uint64_t> XvfbDisplay::windows_named(const std::string& pattern, bool by_class) const {
  auto found = xdotool({"search", "--onlyvisible", by_class ? "--class" : "--name", pattern});
  // A failed search and a search with no matches both give an empty list.
  return found ? read_ids(*found) : std::vector<std::uint64_t>{};
}

std::optional<std::uint64_t> XvfbDisplay::find_window(const std::string& pattern, std::chrono::milliseconds timeout,
                                                      bool by_class) const {
  // The deadline is checked only after a search, so a zero timeout still searches once.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto found = xdotool({"search", "--onlyvisible", by_class ? "--class" : "--name", pattern});
    if (found) {
      auto ids = read_ids(*found);
      if (!ids.empty()) return ids.front();
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Re-searches every 50 ms; a 100 ms timeout gives about three searches.
    std::this_thread::sleep_for(50ms);
  }
}

std::optional<std::string> XvfbDisplay::window_name(std::uint64_t window) const {
  auto name = xdotool({"getwindowname", std::to_string(window)});
  if (!name) return std::nullopt;
  // Drops the one newline xdotool ends the name with.
  if (!name->empty() && name->back() == '\n') name->pop_back();
  return name;
}

std::optional<ScreenRect> XvfbDisplay::window_frame(std::uint64_t window) const {
  auto display = open_display(name_);
  if (!display) return std::nullopt;
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display.get(), window, &attributes) == 0) return std::nullopt;
  int x = 0;
  int y = 0;
  Window child = 0;
  // Maps the window's own (0, 0) to root coordinates. Width and height come from the attributes
  // and leave out the border: a window made at 30,40, size 100×60 with no border, gives {30, 40,
  // 100, 60}.
  if (!XTranslateCoordinates(display.get(), window, attributes.root, 0, 0, &x, &y, &child)) return std::nullopt;
  return ScreenRect{x, y, attributes.width, attributes.height};
}

bool XvfbDisplay::window_visible(std::uint64_t window) const {
  auto display = open_display(name_);
  XWindowAttributes attributes{};
  // IsViewable requires the window and all of its ancestors to be mapped; a window that is gone
  // fails XGetWindowAttributes and counts as not visible.
  return display && XGetWindowAttributes(display.get(), window, &attributes) != 0 &&
         attributes.map_state == IsViewable;
}

std::optional<WindowPixels> XvfbDisplay::grab_window(std::uint64_t window) const {
  auto frame = window_frame(window);
  auto display = open_display(name_);
  // Zero or negative sizes are refused before they are cast to unsigned for XGetImage.
  if (!frame || !display || !window_visible(window) || frame->width <= 0 || frame->height <= 0) return std::nullopt;
  // From the root window: what is on the screen there, as a person sees it.
  XImage* image = XGetImage(display.get(), DefaultRootWindow(display.get()), frame->x, frame->y,
                            static_cast<unsigned>(frame->width), static_cast<unsigned>(frame->height), AllPlanes,
                            ZPixmap);
  if (image == nullptr) return std::nullopt;
  WindowPixels pixels;
  pixels.width = static_cast<std::uint32_t>(frame->width);
  pixels.height = static_cast<std::uint32_t>(frame->height);
  pixels.rgbx.resize(static_cast<std::size_t>(pixels.width) * pixels.height * 4);
  for (int y = 0; y < frame->height; ++y) {
    for (int x = 0; x < frame->width; ++x) {
      // Shifting and casting to uint8_t keeps one 8-bit channel each: 0xFF0000 becomes 255, 0, 0,
      // 0.
      const unsigned long value = XGetPixel(image, x, y);  // 24-bit TrueColor: 0xRRGGBB
      // Rows are packed with no padding: pixel (2, 1) in a 100-wide image starts at byte (1 × 100
      // + 2) × 4 = 408.
      std::uint8_t* out = &pixels.rgbx[(static_cast<std::size_t>(y) * pixels.width + x) * 4];
      out[0] = static_cast<std::uint8_t>(value >> 16);
      out[1] = static_cast<std::uint8_t>(value >> 8);
      out[2] = static_cast<std::uint8_t>(value);
      out[3] = 0;
    }
  }
  XDestroyImage(image);
  return pixels;
}

bool XvfbDisplay::request_close(std::uint64_t window) const {
  auto display = open_display(name_);
  if (!display) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask, the X server delivers a sent event to the client that created the
  // window. The result only says the request was sent, not that the program handled it.
  const bool sent = XSendEvent(display.get(), window, False, NoEventMask, &event) != 0;
  // Flushes the request to the server before the handle closes the connection.
  XSync(display.get(), False);
  return sent;
}

std::vector<std::string> XvfbDisplay::window_states(std::uint64_t window) const {
  std::vector<std::string> states;
  auto display = open_display(name_);
  if (!display) return states;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  const Atom property = XInternAtom(display.get(), "_NET_WM_STATE", False);
  // Asks for 64 32-bit units from offset 0, so at most 64 atoms are read; a missing property
  // succeeds with no data and leaves the list empty.
  if (XGetWindowProperty(display.get(), window, property, 0, 64, False, XA_ATOM, &type, &format, &count, &remaining,
                         &data) != Success) {
    return states;
  }
  if (data != nullptr && type == XA_ATOM && format == 32) {
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      if (char* name = XGetAtomName(display.get(), atoms[i])) {
        states.emplace_back(name);
        XFree(name);
      }
    }
  }
  if (data != nullptr) XFree(data);
  return states;
}

bool XvfbDisplay::stacked_above(std::uint64_t upper, std::uint64_t lower) const {
  auto display = open_display(name_);
  if (!display) return false;
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // Only direct children of the root are listed, so a window that is not one is never found and
  // the result is false.
  if (XQueryTree(display.get(), DefaultRootWindow(display.get()), &root, &parent, &children, &count) == 0) return false;
  // Bottom to top.
  std::optional<unsigned int> upper_at;
  std::optional<unsigned int> lower_at;
  for (unsigned int i = 0; i < count; ++i) {
    if (children[i] == upper) upper_at = i;
    if (children[i] == lower) lower_at = i;
  }
  if (children != nullptr) XFree(children);
  // XQueryTree lists children bottom to top: with [A, B, C], upper C and lower A give 2 > 0, true.
  return upper_at && lower_at && *upper_at > *lower_at;
}

std::optional<std::uint64_t> XvfbDisplay::focused_window() const {
  auto display = open_display(name_);
  if (!display) return std::nullopt;
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display.get(), &focus, &revert);
  // PointerRoot and the root itself count as no window.
  if (focus == None || focus == PointerRoot || focus == DefaultRootWindow(display.get())) return std::nullopt;
  return static_cast<std::uint64_t>(focus);
}

bool XvfbDisplay::focus_root() const {
  auto display = open_display(name_);
  if (!display) return false;
  // XSync makes the server process the focus change before true is returned.
  XSetInputFocus(display.get(), PointerRoot, RevertToPointerRoot, CurrentTime);
  XSync(display.get(), False);
  return true;
}

}  // namespace brenvia::test_peers
