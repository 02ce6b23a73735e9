/*
 * Carries short request and reply frames over a local socket so another process of the same user,
 * or root, can make a desktop window activate, ask to exit, withdraw, disable or enable itself, or
 * report its id and frame. WindowChannelServer::listen creates the socket; accept_waiting admits
 * one peer and returns its handle; serve takes that handle and answers one message per call,
 * dropping the connection on any failure. Disable holds are kept per connection and counted across
 * all connections in holds_, so the window is enabled again only after the last holder enables or
 * goes away. WindowChannelClient writes a message name and reads one reply; send_window_message
 * and ping_window open a fresh connection per call.
 */
#include "agent-windows/desktop_window_channel.hpp"

#include "agent-platform/paths.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <string>
#include <utility>

namespace brenvia::windows {
namespace {

using platform::PlatformError;

// Wire names for each message; both lookups scan this table and compare exactly, so names are
// case-sensitive and each must appear once.
constexpr std::array<std::pair<WindowMessage, std::string_view>, 6> kNames{{
    {WindowMessage::activate, "ACTIVATE"},
    {WindowMessage::ask_exit, "ASK_EXIT"},
    {WindowMessage::withdraw, "WITHDRAW"},
    {WindowMessage::disable, "DISABLE"},
    {WindowMessage::enable, "ENABLE"},
    {WindowMessage::ping, "PING"},
}};

// Parses a decimal T from the front of text and consumes it; no digits or a value outside T's
// range fails, and text is then left as it was.
template <class T>
bool read_number(std::string_view& text, T& value) {
  const char* end = text.data() + text.size();
  auto [next, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || next == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(next - text.data()));
  return true;
}

// Consumes exactly one space, so "7  1" fails: after the first blank the number read sees a space
// and finds no digits.
bool read_blank(std::string_view& text) {
  if (text.empty() || text.front() != ' ') return false;
  text.remove_prefix(1);
  return true;
}

// Only joins the two paths and never fails; the Result matches the type both callers return.
Result<std::filesystem::path, PlatformError> socket_in(const std::filesystem::path& folder,
                                                       std::string_view window_class) {
  return folder / std::filesystem::path(window_class);
}

}  // namespace

// A value missing from kNames yields an empty view.
std::string_view window_message_name(WindowMessage message) noexcept {
  for (const auto& [value, name] : kNames) {
    if (value == message) return name;
  }
  return {};
}

std::optional<WindowMessage> window_message_from_name(std::string_view name) noexcept {
  for (const auto& [value, known] : kNames) {
    if (known == name) return value;
  }
  return std::nullopt;
}

// Example: window 7 with frame x 10, y 20, width 300, height 200 gives "7 10 20 300 200", the only
// shape read_window_ping accepts.
std::string write_window_ping(const WindowPing& ping) {
  return std::to_string(ping.window_id) + ' ' + std::to_string(ping.frame.x) + ' ' + std::to_string(ping.frame.y) +
         ' ' + std::to_string(ping.frame.width) + ' ' + std::to_string(ping.frame.height);
}

// Accepts exactly five numbers separated by single blanks, nothing before or after, with width and
// height not negative; "7 -5 0 300 200" gives x = -5, while "7 1 2 -1 5" or "7 1 2 3 4 " fails.
std::optional<WindowPing> read_window_ping(std::string_view text) {
  WindowPing ping;
  // A sign before the window id is refused; the frame fields may still carry a leading '-', which
  // from_chars accepts for signed types, but never a '+'.
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  if (!read_number(text, ping.window_id)) return std::nullopt;
  for (std::int32_t* field : {&ping.frame.x, &ping.frame.y, &ping.frame.width, &ping.frame.height}) {
    if (!read_blank(text) || !read_number(text, *field)) return std::nullopt;
  }
  if (!text.empty() || ping.frame.width < 0 || ping.frame.height < 0) return std::nullopt;
  return ping;
}

// A class name rejected by is_plain_file_name fails with EINVAL before the runtime folder is
// looked up; an error from user_runtime_folder is passed on unchanged.
Result<std::filesystem::path, PlatformError> window_socket_path(std::string_view window_class) {
  if (!platform::is_plain_file_name(window_class)) {
    return fail(PlatformError{EINVAL, "window class is not one plain file name"});
  }
  auto folder = platform::user_runtime_folder();
  if (!folder) return fail(std::move(folder).error());
  return socket_in(*folder, window_class);
}

// Builds the socket path inside /run/user/<uid> for another uid without checking that the folder
// exists.
Result<std::filesystem::path, PlatformError> window_socket_path_for_user(uid_t uid, std::string_view window_class) {
  if (!platform::is_plain_file_name(window_class)) {
    return fail(PlatformError{EINVAL, "window class is not one plain file name"});
  }
  return socket_in(platform::system_path("/run/user") / std::to_string(uid), window_class);
}

// The socket is created with mode 0600 so only its owner can reach it through the file system;
// handlers and deadlines are kept for every later connection.
Result<WindowChannelServer, PlatformError> WindowChannelServer::listen(const std::filesystem::path& socket_path,
                                                                       WindowHandlers handlers,
                                                                       WindowChannelDeadlines deadlines) {
  platform::LocalServerOptions options;
  options.socket_mode = 0600;
  auto server = platform::LocalServer::listen(socket_path, options);
  if (!server) return fail(std::move(server).error());
  return WindowChannelServer(std::move(*server), std::move(handlers), deadlines);
}

std::optional<int> WindowChannelServer::accept_waiting() {
  // The message deadline fills the first two slots of FrameDeadlines and the reply deadline the
  // third.
  const platform::FrameDeadlines frame_deadlines{deadlines_.message, deadlines_.message, deadlines_.reply};
  // Any failure to accept yields nullopt, with no way for the caller to tell the reasons apart.
  auto arriving = platform::accept_client(server_, std::chrono::steady_clock::now(), frame_deadlines);
  if (!arriving) return std::nullopt;
  const auto& identity = arriving->identity();
  // Only peers running as uid 0 or as this process's effective uid are admitted; a peer whose
  // identity cannot be read is refused too.
  if (!identity || (identity->uid != 0 && identity->uid != ::geteuid())) {
    // Another user's process: closed without a byte of it read.
    (void)std::move(*arriving).refuse();
    return std::nullopt;
  }
  // The admitted client is stored under its native handle, which is the key serve later looks up.
  platform::AdmittedClient client = std::move(*arriving).admit();
  const int handle = client.native_handle();
  connections_.emplace(handle, Connection{std::move(client)});
  return handle;
}

// Answers one message on an accepted connection: true when a reply was written and the connection
// stays, false when the handle is unknown or the connection has just been dropped.
bool WindowChannelServer::serve(int connection_handle) {
  auto found = connections_.find(connection_handle);
  if (found == connections_.end()) return false;
  // A frame longer than kWindowMessageLimit fails the read and so ends the connection.
  auto body = found->second.client.read_frame(kWindowMessageLimit);
  std::optional<WindowMessage> message;
  if (body) message = window_message_from_name(body->view());
  std::optional<std::string> reply;
  if (message) reply = answer(*message, found->second);
  if (!reply || !found->second.client.write_frame(*reply)) {
    // Gone, too slow, too long, unknown or not taken here: the connection ends and its hold with it.
    drop(found);
    return false;
  }
  return true;
}

// A message whose handler is empty yields nullopt, which makes serve drop the connection;
// activate, disable and enable reply "0", ask_exit and withdraw reply "1", and ping replies with
// its formatted frame.
std::optional<std::string> WindowChannelServer::answer(WindowMessage message, Connection& connection) {
  switch (message) {
    case WindowMessage::activate:
      if (!handlers_.activate) return std::nullopt;
      handlers_.activate();
      return "0";
    case WindowMessage::ask_exit:
      if (!handlers_.ask_exit) return std::nullopt;
      handlers_.ask_exit();
      return "1";
    case WindowMessage::withdraw:
      if (!handlers_.withdraw) return std::nullopt;
      handlers_.withdraw();
      return "1";
    case WindowMessage::disable:
    case WindowMessage::enable:
      if (!handlers_.set_enabled) return std::nullopt;
      // Disable and enable never call set_enabled directly; they go through the shared hold count.
      set_hold(connection, message == WindowMessage::disable);
      return "0";
    case WindowMessage::ping:
      if (!handlers_.ping) return std::nullopt;
      return write_window_ping(handlers_.ping());
  }
  return std::nullopt;
}

// Calls set_enabled only when the count crosses zero: A disables (0 to 1, disabled), B disables (1
// to 2), A enables (2 to 1), B drops (1 to 0, enabled). A repeated disable from one connection
// changes nothing, and a hold is set only when set_enabled exists, so it is never called empty.
void WindowChannelServer::set_hold(Connection& connection, bool hold) {
  if (connection.holds_disable == hold) return;
  connection.holds_disable = hold;
  if (hold) {
    if (holds_++ == 0) handlers_.set_enabled(false);
  } else {
    if (--holds_ == 0) handlers_.set_enabled(true);
  }
}

// The hold is released before erasing so holds_ stays equal to the number of connections holding a
// disable.
void WindowChannelServer::drop(std::map<int, Connection>::iterator connection) {
  set_hold(connection->second, false);
  connections_.erase(connection);
}

Result<WindowChannelClient, PlatformError> WindowChannelClient::connect(const std::filesystem::path& socket_path,
                                                                        platform::Deadline deadline) {
  auto stream = platform::connect_local(socket_path, deadline);
  if (!stream) return fail(std::move(stream).error());
  return WindowChannelClient(std::move(*stream));
}

// Sends one message frame and reads one reply frame, both under the same deadline; errors are
// passed on after the reset mapping below.
Result<std::string, PlatformError> WindowChannelClient::exchange(WindowMessage message, platform::Deadline deadline) {
  // A window that closes a connection unread makes the kernel reset it: for the caller that is the same end.
  auto ended = [](PlatformError error) {
    if (error.errno_value == ECONNRESET) error.errno_value = EPIPE;
    return error;
  };
  if (auto wrote = platform::write_frame(stream_, window_message_name(message), deadline); !wrote) {
    return fail(ended(std::move(wrote).error()));
  }
  // The longest answer is a ping reply: five decimal numbers and four blanks.
  auto reply = platform::read_frame(stream_, 64, deadline);
  if (!reply) return fail(ended(std::move(reply).error()));
  return std::string(reply->view());
}

// Only for messages answered with "0" or "1"; ping is refused with EINVAL, and any other reply
// text fails with EPROTO.
Result<int, PlatformError> WindowChannelClient::send(WindowMessage message, platform::Deadline deadline) {
  if (message == WindowMessage::ping) return fail(PlatformError{EINVAL, "send a window message"});
  auto reply = exchange(message, deadline);
  if (!reply) return fail(std::move(reply).error());
  if (*reply == "0") return 0;
  if (*reply == "1") return 1;
  return fail(PlatformError{EPROTO, "read the window's answer"});
}

// A reply that read_window_ping refuses fails with EPROTO.
Result<WindowPing, PlatformError> WindowChannelClient::ping(platform::Deadline deadline) {
  auto reply = exchange(WindowMessage::ping, deadline);
  if (!reply) return fail(std::move(reply).error());
  auto ping = read_window_ping(*reply);
  if (!ping) return fail(PlatformError{EPROTO, "read the window's ping answer"});
  return *ping;
}

// Opens a new connection for one message; connect and exchange share the single deadline.
Result<int, PlatformError> send_window_message(const std::filesystem::path& socket_path, WindowMessage message,
                                               platform::Deadline deadline) {
  auto client = WindowChannelClient::connect(socket_path, deadline);
  if (!client) return fail(std::move(client).error());
  return client->send(message, deadline);
}

// Tries a connect with a deadline that has already passed; success or a failure with EAGAIN counts
// as a listening window, any other error as none.
bool window_exists(const std::filesystem::path& socket_path) {
  auto stream = platform::connect_local(socket_path, std::chrono::steady_clock::now());
  return stream || stream.error().errno_value == EAGAIN;
}

// Opens a new connection for one ping; connect and exchange share the single deadline.
Result<WindowPing, PlatformError> ping_window(const std::filesystem::path& socket_path, platform::Deadline deadline) {
  auto client = WindowChannelClient::connect(socket_path, deadline);
  if (!client) return fail(std::move(client).error());
  return client->ping(deadline);
}

}  // namespace brenvia::windows
