#include "agent-platform/local_socket.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

namespace brenvia::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

const fs::path& own_executable() {
  static const fs::path path = fs::read_symlink("/proc/self/exe");
  return path;
}

// Leaves a socket file behind as a server that died would.
void leave_stale_socket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

TEST(LocalSocket, BothSidesSeeTheOtherProcess) {
  struct Case {
    const char* name;
    std::optional<uid_t> client_uid;  // the client drops to this uid first
  };
  std::vector<Case> cases = {{"same user", std::nullopt}};
  if (::geteuid() == 0) cases.push_back({"other user", uid_t{1000}});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path socket_path = dir / "BrenviaAgent-test.Configure.v1";
    auto server = LocalServer::listen(socket_path, {0666, std::nullopt, std::nullopt, 4});
    ASSERT_TRUE(server) << server.error().describe();
    const pid_t server_pid = ::getpid();
    const uid_t server_uid = ::geteuid();

    pid_t client_pid = testing::fork_child([&] {
      if (c.client_uid) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(*c.client_uid) != 0 || ::setuid(*c.client_uid) != 0) return 10;
      }
      auto stream = connect_local(socket_path, deadline_after(5s));
      if (!stream) return 11;
      auto peer = stream->peer();
      if (!peer || peer->pid != server_pid || peer->uid != server_uid) {
        return 12;
      }
      // Another user's process does not show its executable (as OpenProcess would fail).
      if (c.client_uid ? peer->executable.has_value() : peer->executable != own_executable()) return 13;
      if (!stream->write_all("ping", deadline_after(5s))) return 14;
      char reply[4];
      if (!stream->read_exact(reply, sizeof reply, deadline_after(5s)) || std::memcmp(reply, "pong", 4) != 0) return 15;
      return 0;
    });

    auto stream = server->accept(deadline_after(10s));
    ASSERT_TRUE(stream) << stream.error().describe();
    auto peer = stream->peer();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->pid, client_pid);
    EXPECT_EQ(peer->uid, c.client_uid.value_or(::geteuid()));
    EXPECT_EQ(peer->sid_text(), sid_text_for_uid(c.client_uid.value_or(::geteuid())));
    EXPECT_EQ(peer->executable, own_executable());
    char request[4];
    ASSERT_TRUE(stream->read_exact(request, sizeof request, deadline_after(5s)));
    EXPECT_EQ(std::string(request, 4), "ping");
    ASSERT_TRUE(stream->write_all("pong", deadline_after(5s)));
    EXPECT_EQ(testing::wait_child(client_pid), 0);
  }
}

TEST(LocalSocket, DeadlinesEndWaitsWithTimedOut) {
  TempDir dir;
  auto server = LocalServer::listen(dir / "s");
  ASSERT_TRUE(server);
  auto idle = server->accept(deadline_after(30ms));
  ASSERT_FALSE(idle);
  EXPECT_TRUE(idle.error().timed_out());
  EXPECT_EQ(idle.error().win32_error(), 1460u);

  auto client = connect_local(dir / "s", deadline_after(1s));
  ASSERT_TRUE(client);
  auto accepted = server->accept(deadline_after(1s));
  ASSERT_TRUE(accepted);

  // A silent peer: the read ends at its deadline with nothing consumed.
  char byte;
  auto silent = accepted->read_exact(&byte, 1, deadline_after(30ms));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().errno_value, ETIMEDOUT);

  // A peer that does not read: the write ends at its deadline once the buffers are full.
  const std::string big(16 * 1024 * 1024, 'x');
  auto stuck = client->write_all(big, deadline_after(50ms));
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().errno_value, ETIMEDOUT);
}

TEST(LocalSocket, PeerThatGoesAwayIsEndOfStream) {
  TempDir dir;
  auto server = LocalServer::listen(dir / "s");
  ASSERT_TRUE(server);
  auto client = connect_local(dir / "s", deadline_after(1s));
  ASSERT_TRUE(client);
  auto accepted = server->accept(deadline_after(1s));
  ASSERT_TRUE(accepted);

  // Half a frame, then the client closes: the reader gets broken pipe (Win32 109).
  ASSERT_TRUE(client->write_all("ab", deadline_after(1s)));
  client->close();
  char frame[4];
  auto read = accepted->read_exact(frame, sizeof frame, deadline_after(1s));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().errno_value, EPIPE);
  EXPECT_EQ(read.error().win32_error(), 109u);
  // Writing to it fails the same way, without SIGPIPE ending the test.
  auto written = accepted->write_all("reply", deadline_after(1s));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().win32_error(), 109u);
}

TEST(LocalSocket, StaleSocketFileIsReplacedButLiveServersAndOtherFilesAreNot) {
  TempDir dir;
  const fs::path path = dir / "BrenviaAgent.Control.v1";
  leave_stale_socket(path);
  auto refused = connect_local(path, deadline_after(1s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().errno_value, ECONNREFUSED);
  EXPECT_EQ(refused.error().win32_error(), 2u);

  auto server = LocalServer::listen(path, {0600, std::nullopt, std::nullopt, 4});
  ASSERT_TRUE(server) << server.error().describe();
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  auto second = LocalServer::listen(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().errno_value, EADDRINUSE);
  // The live server still serves (its file was left alone; the probe was just a client).
  ASSERT_TRUE(server->accept(deadline_after(1s)));
  ASSERT_TRUE(connect_local(path, deadline_after(1s)));

  const fs::path plain = dir / "plain";
  std::ofstream(plain) << "keep";
  auto over_file = LocalServer::listen(plain);
  ASSERT_FALSE(over_file);
  EXPECT_EQ(over_file.error().errno_value, EADDRINUSE);
  EXPECT_TRUE(fs::is_regular_file(plain));
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"BrenviaAgent.Control.v1", "plain"}));
}

// A client that tries to connect over and over while the server starts is never refused by the new file and
// never finds it under another mode: the file appears only once the server listens. A dead server's file is
// replaced in one step, so the client never finds the name missing either.
TEST(LocalSocket, TheFileAppearsOnlyOnceTheServerListens) {
  TempDir dir;
  const fs::path path = dir / "BrenviaAgent.Control.v1";
  for (int round = 0; round < 200; ++round) {
    const bool over_stale = round % 2 == 1;
    SCOPED_TRACE(std::string("round ") + std::to_string(round) + (over_stale ? ", over a stale file" : ""));
    ino_t stale_inode = 0;
    if (over_stale) {
      ASSERT_NO_FATAL_FAILURE(leave_stale_socket(path));
      struct stat info {};
      ASSERT_EQ(::lstat(path.c_str(), &info), 0);
      stale_inode = info.st_ino;
    }

    struct Seen {
      bool connected = false;
      bool refused = false;       // the new file refused a connect
      bool went_missing = false;  // the dead server's file was gone before the new one came
      mode_t first_mode = 0;      // of the new file, when first seen
      std::optional<PlatformError> failure;
    } seen;
    std::atomic<bool> trying{false};
    std::thread client([&] {
      const auto until = std::chrono::steady_clock::now() + 10s;
      trying.store(true);
      while (std::chrono::steady_clock::now() < until) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && info.st_ino != stale_inode && seen.first_mode == 0) {
          seen.first_mode = info.st_mode & 07777;
        }
        auto stream = connect_local(path, std::chrono::steady_clock::now());
        if (stream) {
          seen.connected = true;
          if (seen.first_mode == 0 && ::lstat(path.c_str(), &info) == 0) seen.first_mode = info.st_mode & 07777;
          return;
        }
        const int error = stream.error().errno_value;
        if (error == ENOENT) {
          if (over_stale) seen.went_missing = true;
        } else if (error == ECONNREFUSED) {
          if (!over_stale) seen.refused = true;  // over a stale file, the dead server's refuses until replaced
        } else {
          seen.failure = stream.error();
          return;
        }
      }
    });
    while (!trying.load()) std::this_thread::yield();
    auto server = LocalServer::listen(path, {0640, std::nullopt, std::nullopt, 4});
    client.join();
    ASSERT_TRUE(server) << server.error().describe();
    ASSERT_FALSE(seen.failure.has_value()) << seen.failure->describe();
    EXPECT_TRUE(seen.connected);
    EXPECT_FALSE(seen.refused);
    EXPECT_FALSE(seen.went_missing);
    EXPECT_EQ(seen.first_mode, 0640u);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{path.filename().string()});
  }
}

// Two servers that start at once at a free name: one listens there, the other fails as at a live server,
// and neither leaves its temporary name behind.
TEST(LocalSocket, OfTwoServersStartingAtOnceOneTakesTheName) {
  TempDir dir;
  const fs::path path = dir / "BrenviaAgent.Control.v1";
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> ready{0};
    std::optional<Result<LocalServer, PlatformError>> results[2];
    auto start = [&](int index) {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      results[index].emplace(LocalServer::listen(path));
    };
    std::thread first(start, 0);
    std::thread second(start, 1);
    first.join();
    second.join();
    const int listening = (*results[0] ? 1 : 0) + (*results[1] ? 1 : 0);
    ASSERT_EQ(listening, 1);
    for (auto& result : results) {
      if (!*result) {
        EXPECT_EQ(result->error().errno_value, EADDRINUSE);
      }
    }
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{path.filename().string()});
    EXPECT_TRUE(connect_local(path, deadline_after(1s)));
  }
}

// A failure after the bind (here: an owner this process may not give) takes the temporary name away again.
TEST(LocalSocket, AFailureAfterTheBindLeavesNothingInTheFolder) {
  TempDir dir;
  constexpr uid_t kNobody = 65534;
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
  }
  const pid_t child = testing::fork_child([&] {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      return 10;
    }
    auto server = LocalServer::listen(dir / "BrenviaAgent.Control.v1", {0600, uid_t{0}, std::nullopt, 4});
    if (server) return 11;
    return server.error().errno_value == EPERM ? 0 : 12;
  });
  ASSERT_EQ(testing::wait_child(child), 0);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(LocalSocket, ServerRemovesOnlyItsOwnSocketFile) {
  TempDir dir;
  const fs::path path = dir / "s";
  {
    auto server = LocalServer::listen(path);
    ASSERT_TRUE(server);
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));

  auto old_server = LocalServer::listen(path);
  ASSERT_TRUE(old_server);
  // Someone removed the file and another server now serves the name.
  fs::remove(path);
  auto new_server = LocalServer::listen(path);
  ASSERT_TRUE(new_server);
  *old_server = std::move(*new_server);  // the old one closes; the file is the new one's
  EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
  ASSERT_TRUE(connect_local(path, deadline_after(1s)));
}

TEST(LocalSocket, ConnectFailuresCarryThePipeNumbers) {
  TempDir dir;
  auto missing = connect_local(dir / "nobody", deadline_after(1s));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().errno_value, ENOENT);
  EXPECT_EQ(missing.error().win32_error(), 2u);

  auto too_long = connect_local(dir / std::string(200, 'n'), deadline_after(1s));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().errno_value, ENAMETOOLONG);
  EXPECT_FALSE(LocalServer::listen(dir / std::string(200, 'n')));

  // A server that does not accept: once its queue is full, clients get "all pipe instances busy".
  auto server = LocalServer::listen(dir / "busy", {0600, std::nullopt, std::nullopt, 0});
  ASSERT_TRUE(server);
  std::vector<LocalStream> queued;
  std::optional<PlatformError> busy;
  for (int i = 0; i < 8 && !busy; ++i) {
    auto client = connect_local(dir / "busy", deadline_after(20ms));
    if (client) {
      queued.push_back(std::move(*client));
    } else {
      busy = client.error();
    }
  }
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->errno_value, EAGAIN);
  EXPECT_EQ(busy->win32_error(), 231u);
  // Once the server takes a client, the next one gets in.
  ASSERT_TRUE(server->accept(deadline_after(1s)));
  EXPECT_TRUE(connect_local(dir / "busy", deadline_after(1s)));
}

}  // namespace
}  // namespace brenvia::platform
