/*
 * Starts two servers at once and checks that their display names differ. It then opens a raw Xlib
 * connection to the first server and shows a red window there. Search, name, frame, pixels, click,
 * key, close request and visibility are each checked against what that connection receives. Last,
 * the server is replaced and its old display must refuse connections.
 */
#include "peers/xvfb_display.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <thread>

namespace brenvia::test_peers {
namespace {

using namespace std::chrono_literals;

// Waits up to two seconds for an event of `type` on the connection.
std::optional<XEvent> next_event(Display* display, int type) {
  // Polls 200 times at 10 ms; XCheckTypedEvent never blocks and takes only the matching event, so
  // other events stay queued.
  for (int i = 0; i < 200; ++i) {
    XEvent event;
    if (XCheckTypedEvent(display, type, &event)) return event;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

TEST(XvfbFixture, ServesTheDriverAndIsGoneWhenDropped) {
  auto first = XvfbDisplay::start(640, 480);
  ASSERT_TRUE(first) << first.error();
  std::string name = first->name();
  {
    auto second = XvfbDisplay::start(320, 240);
    ASSERT_TRUE(second) << second.error();
    // The second server is stopped at the closing brace, before the first is used.
    EXPECT_NE(second->name(), name);
  }

  Display* display = XOpenDisplay(name.c_str());
  ASSERT_NE(display, nullptr);
  EXPECT_EQ(DisplayWidth(display, 0), 640);
  // A plain red window, as a program under test would show one.
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 30, 40, 100, 60, 0, 0, 0xFF0000);
  XStoreName(display, window, "peer-probe");
  Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(display, window, &delete_window, 1);
  XSelectInput(display, window, ButtonPressMask | KeyPressMask | ExposureMask);
  XMapWindow(display, window);
  XFlush(display);

  auto found = first->find_window("^peer-probe$", 5s);
  ASSERT_EQ(found, std::optional<std::uint64_t>(window));
  EXPECT_EQ(first->window_name(window), "peer-probe");
  EXPECT_FALSE(first->find_window("^no-such-window$", 100ms));
  EXPECT_EQ(first->window_frame(window), (ScreenRect{30, 40, 100, 60}));
  // Waiting for Expose means the red background is drawn before the grab reads the screen.
  ASSERT_TRUE(next_event(display, Expose));
  auto pixels = first->grab_window(window);
  ASSERT_TRUE(pixels);
  EXPECT_EQ(pixels->width, 100u);
  EXPECT_EQ(pixels->height, 60u);
  EXPECT_EQ((std::vector<std::uint8_t>(pixels->rgbx.begin(), pixels->rgbx.begin() + 3)),
            (std::vector<std::uint8_t>{255, 0, 0}));

  ASSERT_TRUE(first->click(40, 55));
  auto press = next_event(display, ButtonPress);
  ASSERT_TRUE(press);
  // The click at (40, 55) lands inside a window placed at (30, 40), so the press is reported at
  // (10, 15).
  EXPECT_EQ(press->xbutton.x, 10);
  EXPECT_EQ(press->xbutton.y, 15);
  // The test starts no window manager, so the window has to be focused by hand before a key can
  // reach it.
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  ASSERT_TRUE(first->key("a"));
  auto key = next_event(display, KeyPress);
  ASSERT_TRUE(key);
  EXPECT_EQ(XLookupKeysym(&key->xkey, 0), static_cast<KeySym>(XK_a));

  ASSERT_TRUE(first->request_close(window));
  auto close = next_event(display, ClientMessage);
  ASSERT_TRUE(close);
  EXPECT_EQ(static_cast<Atom>(close->xclient.data.l[0]), delete_window);

  XUnmapWindow(display, window);
  XSync(display, False);
  EXPECT_FALSE(first->window_visible(window));
  EXPECT_FALSE(first->grab_window(window));
  XCloseDisplay(display);

  first = XvfbDisplay::start(64, 64);  // the old server is stopped by the assignment
  ASSERT_TRUE(first);
  // Replacing the server must also free its old display, so the saved name no longer connects.
  EXPECT_EQ(XOpenDisplay(name.c_str()), nullptr);
}

}  // namespace
}  // namespace brenvia::test_peers
