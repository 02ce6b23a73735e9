// Stands in for the window messages between the desktop programs (FindWindowW by class, SendMessageW and
// PostMessageW of the private messages, EnableWindow, IsWindow and GetWindowRect of another program's window):
// each window that others look for listens on a Unix-domain socket named after its window class in its
// user's runtime folder, and the messages travel as frames over it (local_admission.hpp's framing).
//
// Messages (a frame holding the name in ASCII) and their replies (one frame each):
//   ACTIVATE  restore and raise the window                          → "0"
//   ASK_EXIT  the updater asks the program to exit safely           → "1"
//   WITHDRAW  the updater withdraws that request                    → "1"
//   DISABLE   disable the window for as long as this connection
//             holds it (EnableWindow false)                         → "0"
//   ENABLE    give this connection's hold back                      → "0"
//   PING      is the window there, and where                        → "<id> <x> <y> <width> <height>"
// Unlike EnableWindow, a hold belongs to the connection: when the connection closes (its process killed
// included) the hold is given back, so a crashed installer never leaves the desktop window disabled. The window
// is enabled again once no connection holds it.
//
// The socket file has mode 0600; a peer that is neither root nor the window's own user is closed unread
// (SO_PEERCRED), as is a peer that sends an unknown message, one this window does not answer, or one longer
// than any message. A window that does not take a message leaves its handler empty.
#pragma once

#include "agent-core/result.hpp"
#include "agent-platform/local_admission.hpp"
#include "agent-platform/local_socket.hpp"
#include "agent-platform/platform_error.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string_view>

namespace brenvia::windows {

enum class WindowMessage : std::uint8_t { activate, ask_exit, withdraw, disable, enable, ping };

// The message's name on the wire ("ACTIVATE" …) and back; none for any other text.
std::string_view window_message_name(WindowMessage message) noexcept;
std::optional<WindowMessage> window_message_from_name(std::string_view name) noexcept;

// A window's place on the screen, in the screen's pixels (GetWindowRect).
struct WindowFrame {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const WindowFrame&, const WindowFrame&) = default;
};

// A PING's answer: the window's native id (what `--owner-window` passes) and its frame.
struct WindowPing {
  std::uint64_t window_id = 0;
  WindowFrame frame;
  friend bool operator==(const WindowPing&, const WindowPing&) = default;
};

// "<id> <x> <y> <width> <height>" in decimal, and its strict reader (one blank between fields, no sign on
// the id and the sizes, nothing else).
std::string write_window_ping(const WindowPing& ping);
std::optional<WindowPing> read_window_ping(std::string_view text);

// The socket of a window class in the caller's runtime folder: <user_runtime_folder()>/<window_class>.
// EINVAL when the class is not one plain file name.
Result<std::filesystem::path, platform::PlatformError> window_socket_path(std::string_view window_class);
// The same for the runtime folder of another user as logind lays it out: <root>/run/user/<uid>/<window_class>
// (the installer, running as root, looking for the desktop window of the user who started it).
Result<std::filesystem::path, platform::PlatformError> window_socket_path_for_user(uid_t uid,
                                                                                   std::string_view window_class);

// What the window does with each message; an empty handler means the window does not take that message.
struct WindowHandlers {
  std::function<void()> activate;
  std::function<void()> ask_exit;
  std::function<void()> withdraw;
  // Called with false when the first hold begins and with true when the last one ends.
  std::function<void(bool enabled)> set_enabled;
  std::function<WindowPing()> ping;
};

struct WindowChannelDeadlines {
  // A message is read once its connection reads ready, so it is all there at once; a peer that sends only part
  // of one is given this long before it is closed (the window's thread waits meanwhile).
  std::chrono::milliseconds message{500};
  std::chrono::milliseconds reply{500};
};

// The longest message name, and so the longest frame a window reads.
inline constexpr std::size_t kWindowMessageLimit = 16;

// The window's side, driven by its event loop: watch listening_handle() and each connection handle returned by
// accept_waiting() for reading (QSocketNotifier), and call accept_waiting() or serve() when one reads ready.
// Single-threaded: every call and every handler runs on the caller's thread.
class WindowChannelServer {
 public:
  // Listens at `socket_path` (mode 0600; a stale socket of a window that is gone is replaced, a live one fails
  // with EADDRINUSE).
  static Result<WindowChannelServer, platform::PlatformError> listen(const std::filesystem::path& socket_path,
                                                                     WindowHandlers handlers,
                                                                     WindowChannelDeadlines deadlines = {});

  WindowChannelServer(WindowChannelServer&&) noexcept = default;
  WindowChannelServer& operator=(WindowChannelServer&&) noexcept = default;
  // Removes the socket file; holds end with the window, so set_enabled is not called.
  ~WindowChannelServer() = default;

  int listening_handle() const noexcept { return server_.native_handle(); }
  const std::filesystem::path& socket_path() const noexcept { return server_.socket_path(); }

  // Takes one waiting peer. The handle of the admitted connection to watch; none when nobody waited or the
  // peer was refused (closed unread).
  std::optional<int> accept_waiting();
  // Reads and answers one message of a connection that reads ready. False when the connection has ended and is
  // closed (its hold given back): stop watching its handle before the next accept_waiting(), which may reuse it.
  bool serve(int connection_handle);

  std::size_t connection_count() const noexcept { return connections_.size(); }
  // True while some connection holds the window disabled.
  bool disabled() const noexcept { return holds_ > 0; }

 private:
  struct Connection {
    platform::AdmittedClient client;
    bool holds_disable = false;
  };
  WindowChannelServer(platform::LocalServer server, WindowHandlers handlers, WindowChannelDeadlines deadlines)
      : server_(std::move(server)), handlers_(std::move(handlers)), deadlines_(deadlines) {}
  std::optional<std::string> answer(WindowMessage message, Connection& connection);
  void drop(std::map<int, Connection>::iterator connection);
  void set_hold(Connection& connection, bool hold);

  platform::LocalServer server_;
  WindowHandlers handlers_;
  WindowChannelDeadlines deadlines_;
  std::map<int, Connection> connections_;
  std::size_t holds_ = 0;
};

// The other programs' side: one connection to a window. Keep it open for as long as a DISABLE should hold.
class WindowChannelClient {
 public:
  // ENOENT or ECONNREFUSED when no such window exists (FindWindowW found nothing).
  static Result<WindowChannelClient, platform::PlatformError> connect(const std::filesystem::path& socket_path,
                                                                      platform::Deadline deadline);

  // Sends a message other than PING and returns the window's answer (1 for ASK_EXIT and WITHDRAW, else 0).
  // EPIPE when the window closed the connection (it does not take that message).
  Result<int, platform::PlatformError> send(WindowMessage message, platform::Deadline deadline);
  // EPROTO when the answer is not a ping reply.
  Result<WindowPing, platform::PlatformError> ping(platform::Deadline deadline);

 private:
  explicit WindowChannelClient(platform::LocalStream stream) : stream_(std::move(stream)) {}
  Result<std::string, platform::PlatformError> exchange(WindowMessage message, platform::Deadline deadline);
  platform::LocalStream stream_;
};

// One message on a connection of its own (SendMessageW): connect, send, read the answer, close.
Result<int, platform::PlatformError> send_window_message(const std::filesystem::path& socket_path,
                                                         WindowMessage message, platform::Deadline deadline);
// FindWindowW: whether a window listens at the socket. One connect attempt and nothing sent, so it never waits
// on the window's program (a window whose listen queue is full is there, only busy).
bool window_exists(const std::filesystem::path& socket_path);
// IsWindow and GetWindowRect in one (ENOENT or ECONNREFUSED when no window listens there).
Result<WindowPing, platform::PlatformError> ping_window(const std::filesystem::path& socket_path,
                                                        platform::Deadline deadline);

}  // namespace brenvia::windows
