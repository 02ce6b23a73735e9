/*
 * Tests the window channel between desktop programs. It resolves socket paths by user and class,
 * parses ping replies strictly and serves messages through a WindowChannelServer. WindowLoop
 * drives that server from a thread with poll(): it accepts waiting clients, calls serve() on each
 * readable connection and drops the ones serve() rejects. Recorded handler events and the
 * connection count show what the server did for clients connecting from this process, from forked
 * children and from another uid.
 */
#include "agent-windows/desktop_window_channel.hpp"

#include "peers/env_override.hpp"
#include "peers/temp_folder.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

namespace brenvia::windows {
namespace {

using namespace std::chrono_literals;

// Each client call gets its own fresh two-second deadline.
platform::Deadline soon() { return platform::deadline_after(2s); }

// A raw stream sees the window's close as the end of the stream, or as a reset when its own bytes went unread.
bool closed(const platform::PlatformError& error) {
  // Which of the two errors appears depends on whether the peer still had unread bytes of ours
  // when it closed.
  return error.errno_value == EPIPE || error.errno_value == ECONNRESET;
}

// A window's event loop: polls the listening socket and every connection, as the Qt program's socket notifiers do.
class WindowLoop {
 public:
  // The default handlers record each callback's name in order, and ping returns a fixed window id
  // and rectangle. The two 100 ms limits bound how long the server waits on a connection's
  // messages.
  explicit WindowLoop(const std::filesystem::path& path) {
    WindowHandlers handlers;
    handlers.activate = [this] { record("activate"); };
    handlers.ask_exit = [this] { record("ask_exit"); };
    handlers.withdraw = [this] { record("withdraw"); };
    handlers.set_enabled = [this](bool enabled) { record(enabled ? "enabled" : "disabled"); };
    handlers.ping = [] { return WindowPing{0x3a00007, {10, -20, 640, 480}}; };
    auto server = WindowChannelServer::listen(path, std::move(handlers), {100ms, 100ms});
    EXPECT_TRUE(server) << server.error().describe();
    // The socket exists from construction on, even before start(), which lets a test check
    // presence while nothing is being served.
    if (server) server_.emplace(std::move(*server));
  }
  // Takes the caller's handlers as given. A handler left unset makes its message close the
  // connection, as the update-window test shows.
  WindowLoop(const std::filesystem::path& path, WindowHandlers handlers) {
    auto server = WindowChannelServer::listen(path, std::move(handlers), {100ms, 100ms});
    EXPECT_TRUE(server);
    if (server) server_.emplace(std::move(*server));
  }
  // The loop thread is stopped before the server it uses is destroyed.
  ~WindowLoop() { stop(); }

  // Starting is a separate step, so a test can keep a socket listening whose loop never runs.
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits until the loop has seen `count` events.
  bool wait_for(std::size_t count) {
    for (int i = 0; i < 200; ++i) {
      if (events().size() >= count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool wait_connections(std::size_t count) {
    for (int i = 0; i < 200; ++i) {
      if (connections_ == count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  WindowChannelServer& server() { return *server_; }

 private:
  void record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // The pollfd list is rebuilt on each pass, with the listening socket at index 0. The 10 ms poll
  // timeout means stop_ is checked about every 10 ms. A connection that serve() rejects is removed
  // from the watch list.
  void run() {
    std::vector<int> watched;
    while (!stop_) {
      std::vector<pollfd> fds{{server_->listening_handle(), POLLIN, 0}};
      for (int fd : watched) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
      if (fds[0].revents != 0) {
        if (auto handle = server_->accept_waiting()) watched.push_back(*handle);
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        if (!server_->serve(fds[i].fd)) std::erase(watched, fds[i].fd);
      }
      // The count is copied after every pass, so wait_connections can see it drop to 0 once a
      // closed peer has been served.
      connections_ = server_->connection_count();
    }
  }

  std::optional<WindowChannelServer> server_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// A user's own path comes from XDG_RUNTIME_DIR, while another user's path lies under the root's
// run/user/<uid>. An empty class, ".." or a class containing a slash gives EINVAL in both forms.
TEST(DesktopWindowChannel, SocketPathsFollowTheRuntimeFolderAndRefuseBadClasses) {
  test_peers::TempFolder root;
  test_peers::EnvOverride env{{"BRENVIA_ROOT", root.path().string()}, {"XDG_RUNTIME_DIR", "/run/user/1234"}};
  EXPECT_EQ(*window_socket_path("BrenviaVornpanelWindow"), "/run/user/1234/BrenviaVornpanelWindow");
  EXPECT_EQ(*window_socket_path_for_user(1001, "BrenviaAgentUpdateWindow"),
            root.path() / "run/user/1001/BrenviaAgentUpdateWindow");
  for (std::string_view bad : {"", "..", "a/b"}) {
    EXPECT_EQ(window_socket_path(bad).error().errno_value, EINVAL) << bad;
    EXPECT_EQ(window_socket_path_for_user(0, bad).error().errno_value, EINVAL) << bad;
  }
}

TEST(DesktopWindowChannel, PingReplyIsReadStrictly) {
  // The largest 64-bit window id and a negative x survive the round trip. The refused texts show
  // that the reader wants exactly five fields with single spaces and no sign on the id, width or
  // height. It also refuses trailing space, non-digits and a height beyond its range.
  const WindowPing ping{18446744073709551615u, {-5, 7, 800, 600}};
  EXPECT_EQ(read_window_ping(write_window_ping(ping)), ping);
  for (std::string_view bad : {"", "1 2 3 4", "1 2 3 4 5 6", "1  2 3 4 5", "-1 2 3 4 5", "+1 2 3 4 5",
                               "1 2 3 -4 5", "1 2 3 4 5 ", "x 2 3 4 5", "1 2 3 4 99999999999"}) {
    EXPECT_FALSE(read_window_ping(bad)) << bad;
  }
}

TEST(DesktopWindowChannel, EachMessageIsAnsweredAndHandled) {
  test_peers::TempFolder folder;
  const auto path = folder.path() / "BrenviaVornpanelWindow-test";
  WindowLoop loop(path);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The socket file is created with mode 0600, so only its owner and root can connect.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  loop.start();

  // With the default handlers, ACTIVATE answers 0 while ASK_EXIT and WITHDRAW answer 1.
  const std::vector<std::pair<WindowMessage, int>> table = {
      {WindowMessage::activate, 0}, {WindowMessage::ask_exit, 1}, {WindowMessage::withdraw, 1}};
  for (const auto& [message, answer] : table) {
    auto sent = send_window_message(path, message, soon());
    ASSERT_TRUE(sent) << window_message_name(message) << ": " << sent.error().describe();
    EXPECT_EQ(*sent, answer) << window_message_name(message);
  }
  auto ping = ping_window(path, soon());
  ASSERT_TRUE(ping) << ping.error().describe();
  EXPECT_EQ(*ping, (WindowPing{0x3a00007, {10, -20, 640, 480}}));
  // The ping called no recording handler, so only the three messages appear.
  EXPECT_EQ(loop.events(), (std::vector<std::string>{"activate", "ask_exit", "withdraw"}));

  // Several messages on one connection.
  auto client = WindowChannelClient::connect(path, soon());
  ASSERT_TRUE(client);
  EXPECT_EQ(*client->send(WindowMessage::withdraw, soon()), 1);
  EXPECT_TRUE(client->ping(soon()));
  EXPECT_EQ(*client->send(WindowMessage::activate, soon()), 0);
}

// The update window's presence is looked for from the desktop window's thread every 250 ms: the answer must not
// depend on the other program serving its socket.
TEST(DesktopWindowChannel, WindowExistsAsLongAsItListensEvenWhenItNeverAnswers) {
  test_peers::TempFolder folder;
  const auto path = folder.path() / "BrenviaAgentUpdateWindow";
  EXPECT_FALSE(window_exists(path));
  {
    WindowLoop loop(path);  // listening, but its loop never runs: nobody accepts or answers
    // More connects than its listen queue holds: a full queue is a window that is there and busy.
    for (int attempt = 0; attempt < 300; ++attempt) ASSERT_TRUE(window_exists(path)) << "attempt " << attempt;
  }
  EXPECT_FALSE(window_exists(path));

  // A socket file left behind by a window that is gone.
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(stale, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(stale);
  EXPECT_FALSE(window_exists(path));
}

// DISABLE takes at most one hold per connection, and only the first hold fires the handler. ENABLE
// releases only the calling connection's own hold. The window is enabled again when the last hold
// goes, whether through ENABLE or through the connection closing.
TEST(DesktopWindowChannel, DisableHoldsUntilItsConnectionEndsOrEnables) {
  test_peers::TempFolder folder;
  const auto path = folder.path() / "window";
  WindowLoop loop(path);
  loop.start();

  std::optional<WindowChannelClient> first;
  if (auto connected = WindowChannelClient::connect(path, soon())) first.emplace(std::move(*connected));
  auto second = WindowChannelClient::connect(path, soon());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first->send(WindowMessage::disable, soon()), 0);
  EXPECT_EQ(*first->send(WindowMessage::disable, soon()), 0);  // one hold per connection
  EXPECT_EQ(*second->send(WindowMessage::disable, soon()), 0);
  EXPECT_EQ(loop.events(), std::vector<std::string>{"disabled"});
  // An ENABLE of a connection that holds nothing changes nothing.
  auto third = WindowChannelClient::connect(path, soon());
  EXPECT_EQ(*third->send(WindowMessage::enable, soon()), 0);
  EXPECT_EQ(*second->send(WindowMessage::enable, soon()), 0);
  EXPECT_EQ(loop.events(), std::vector<std::string>{"disabled"});

  // The last holder goes away without ENABLE (a killed installer): the window is enabled again.
  first.reset();
  ASSERT_TRUE(loop.wait_for(2));
  EXPECT_EQ(loop.events(), (std::vector<std::string>{"disabled", "enabled"}));
}

TEST(DesktopWindowChannel, KilledHolderGivesTheWindowBack) {
  test_peers::TempFolder folder;
  const auto path = folder.path() / "window";
  WindowLoop loop(path);
  loop.start();
  // The child disables and then pauses. SIGKILL closes its socket without ENABLE, which must both
  // release the hold and remove the connection.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto client = WindowChannelClient::connect(path, soon());
    if (!client || !client->send(WindowMessage::disable, soon())) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ASSERT_TRUE(loop.wait_for(1));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(loop.wait_for(2));
  EXPECT_EQ(loop.events(), (std::vector<std::string>{"disabled", "enabled"}));
  EXPECT_TRUE(loop.wait_connections(0));
}

// Only activate and ping handlers are set, so ASK_EXIT and DISABLE close their connection. Unknown
// text, a lowercase name, a 17-byte body, a 1 MiB body and a stalled frame are also closed, while
// the bystander connection is still answered afterwards.
TEST(DesktopWindowChannel, UnknownOversizedOrUntakenMessagesCloseOnlyTheirConnection) {
  test_peers::TempFolder folder;
  const auto path = folder.path() / "update-window";
  // An update window: it answers ACTIVATE and PING only.
  WindowHandlers handlers;
  handlers.activate = [] {};
  handlers.ping = [] { return WindowPing{7, {0, 0, 1, 1}}; };
  WindowLoop loop(path, std::move(handlers));
  loop.start();

  auto bystander = WindowChannelClient::connect(path, soon());
  ASSERT_TRUE(bystander);
  EXPECT_EQ(send_window_message(path, WindowMessage::ask_exit, soon()).error().errno_value, EPIPE);
  EXPECT_EQ(send_window_message(path, WindowMessage::disable, soon()).error().errno_value, EPIPE);
  for (std::string body : {std::string("HELLO"), std::string("activate"), std::string(17, 'A'),
                           std::string(1 << 20, 'A')}) {
    auto stream = platform::connect_local(path, soon());
    ASSERT_TRUE(stream);
    (void)platform::write_frame(*stream, body, soon());
    auto reply = platform::read_frame(*stream, 64, soon());
    ASSERT_FALSE(reply) << body.substr(0, 20);
    EXPECT_TRUE(closed(reply.error())) << body.substr(0, 20);
  }
  // A peer that starts a frame and stops is closed at the message deadline.
  auto stalled = platform::connect_local(path, soon());
  ASSERT_TRUE(stalled);
  // Only two of the four length-prefix bytes are sent, so the server waits for a complete frame
  // until its deadline and then closes.
  ASSERT_TRUE(stalled->write_all(std::string_view("\x08\x00", 2), soon()));
  EXPECT_TRUE(closed(platform::read_frame(*stalled, 64, soon()).error()));
  EXPECT_EQ(bystander->ping(soon())->window_id, 7u);
}

TEST(DesktopWindowChannel, AnotherUsersProcessIsClosedUnread) {
  test_peers::TempFolder folder;
  const auto path = folder.path() / "window";
  WindowLoop loop(path);
  // Let the other user reach the socket, so that the peer check alone refuses it.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
  loop.start();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child changes uid to 1999 and exits 0 only when its message meets a closed connection.
    // No handler may run as a result.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(1999, 1999, 1999) != 0) ::_exit(2);
    auto result = send_window_message(path, WindowMessage::activate, soon());
    ::_exit(!result && result.error().errno_value == EPIPE ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(loop.events().empty());
  // Root and the window's own user are let in.
  EXPECT_EQ(*send_window_message(path, WindowMessage::activate, soon()), 0);
}

}  // namespace
}  // namespace brenvia::windows
