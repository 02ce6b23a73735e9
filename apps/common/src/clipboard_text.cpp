#include "desktop-clipboard/clipboard_text.hpp"

#include "agent-core/stack_wipe.hpp"
#include "agent-platform/descriptor_wait.hpp"

#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>

namespace brenvia::desktop {
namespace {

// Far beyond the longest token a box takes (16384 UTF-16 units of at most three UTF-8 bytes each).
constexpr std::uint32_t kLongestText = 64 * 1024;
// libxcb reads what the server sends into a 4096-byte buffer of the connection first; a reply of that length,
// header included, covers it.
constexpr std::uint32_t kScrubBytes = 4096 - 32;
constexpr std::size_t kScrubReply = 4096;

struct FreeReply {
  void operator()(void* reply) const noexcept { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

// A property reply whose whole block (header and value) is wiped before it goes back.
struct WipeReply {
  void operator()(xcb_get_property_reply_t* reply) const noexcept {
    secure_zero(reply, sizeof(*reply) + std::size_t{reply->length} * 4);
    std::free(reply);
  }
};
using PropertyReply = std::unique_ptr<xcb_get_property_reply_t, WipeReply>;

struct Disconnect {
  void operator()(xcb_connection_t* connection) const noexcept { xcb_disconnect(connection); }
};

xcb_atom_t intern(xcb_connection_t* connection, std::string_view name) {
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// Waits for the owner's answer to the conversion: whether it put the text into the property.
bool owner_answered(xcb_connection_t* connection, xcb_window_t window, std::chrono::milliseconds timeout) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (xcb_connection_has_error(connection) == 0) {
    Reply<xcb_generic_event_t> event(xcb_poll_for_event(connection));
    if (event != nullptr) {
      if ((event->response_type & 0x7F) != XCB_SELECTION_NOTIFY) continue;
      const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event.get());
      if (notify->requestor == window) return notify->property != XCB_ATOM_NONE;
      continue;
    }
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

SecretBuffer read_x11_clipboard(std::chrono::milliseconds timeout) {
  std::unique_ptr<xcb_connection_t, Disconnect> owned(xcb_connect(nullptr, nullptr));
  xcb_connection_t* connection = owned.get();
  if (xcb_connection_has_error(connection) != 0) return {};
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  if (screen == nullptr) return {};
  const xcb_window_t window = xcb_generate_id(connection);
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  const xcb_atom_t clipboard = intern(connection, "CLIPBOARD");
  const xcb_atom_t utf8 = intern(connection, "UTF8_STRING");
  const xcb_atom_t property = intern(connection, "BRENVIA_CLIPBOARD_TEXT");
  if (clipboard == XCB_ATOM_NONE || utf8 == XCB_ATOM_NONE || property == XCB_ATOM_NONE) return {};

  xcb_convert_selection(connection, window, clipboard, utf8, property, XCB_CURRENT_TIME);
  xcb_flush(connection);
  SecretBuffer text;
  if (owner_answered(connection, window, timeout)) {
    // Deleted as it is read, so the server does not keep it on the window until the connection closes.
    PropertyReply reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, kLongestText / 4),
        nullptr));
    // Anything but the whole text in one reply (an incremental transfer, another type) is left alone.
    if (reply != nullptr && reply->type == utf8 && reply->format == 8 && reply->bytes_after == 0) {
      const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
      text.assign(std::span(static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get())), length));
    }
  }
  // The text also passed through the connection's input buffer, which libxcb frees unwiped with the connection:
  // a reply of zeros as long as that buffer is read through it last. The X server writes a reply's header and
  // its value with two writes; a reader that wakes between them (on a busy machine) takes the header alone into
  // the buffer and the value straight into the reply, and the buffer past the header keeps what it held. So
  // libxcb reads only once the whole reply is waiting: its one read then fills the buffer from the start.
  static const std::array<std::uint8_t, kScrubBytes> zeros{};
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, property, XCB_ATOM_STRING, 8, kScrubBytes,
                      zeros.data());
  const xcb_get_property_cookie_t scrub_request =
      xcb_get_property(connection, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, kScrubBytes / 4);
  xcb_flush(connection);
  // Not waited for further when the server is too slow: the text is still handed on.
  (void)platform::wait_pending_input(xcb_get_file_descriptor(connection), kScrubReply,
                                     std::chrono::steady_clock::now() + timeout);
  PropertyReply scrub(xcb_get_property_reply(connection, scrub_request, nullptr));
  return text;
}

SecretBuffer read_qt_clipboard() {
  const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
  if (mime == nullptr || !mime->hasText()) return {};
  QByteArray bytes = mime->data(QStringLiteral("text/plain"));
  SecretBuffer text(std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                              static_cast<std::size_t>(bytes.size())));
  // Wiped in place only when nothing else shares the block (writing into a shared one would copy it first).
  if (bytes.isDetached()) secure_zero(bytes.data(), static_cast<std::size_t>(bytes.size()));
  return text;
}

}  // namespace

SecretBuffer read_clipboard_text(std::chrono::milliseconds timeout) {
  if (qGuiApp == nullptr) return {};
  SecretBuffer text = QGuiApplication::platformName() == QLatin1String("xcb") ? read_x11_clipboard(timeout)
                                                                               : read_qt_clipboard();
  // The libraries the text passed through may have left it on the stack (a first-use symbol binding saves the
  // vector registers there), and the optimized build's copies sit in those registers.
  wipe_stack_below_caller();
  return text;
}

}  // namespace brenvia::desktop
