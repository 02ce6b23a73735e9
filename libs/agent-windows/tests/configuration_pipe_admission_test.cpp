// Who may use the configuration pipe, over a real socket with clients in processes of their own
// uids: refused clients are dropped before anything of theirs is read, so a flood of them cannot
// keep the configuring user out.
#include "agent-windows/configuration_pipe.hpp"
#include "agent-windows/configuration_pipe_frame.hpp"

#include "peers/crash_child.hpp"
#include "peers/device_configuration_test_support.hpp"

#include "peers/system_accounts.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

namespace brenvia::windows {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kUser = 1000;  // the interactive user who configures
constexpr uid_t kNobody = 65534;
constexpr uid_t kDaemon = 1;
constexpr std::string_view kNotInteractive = "配置请求必须来自本机交互式用户会话。";
const std::string kValidBody = R"({"protocolVersion":1,"accessToken":"token-1"})";

// Clients run as held children of their own uid and gid, every one forked before the server's thread starts:
// the server allocates all through a flood, and a child forked meanwhile could inherit the sanitizers'
// allocator locked.
using test_peers::held_child_as;

// The configuring user's side: one request, the reply read whole; 0 when it says success.
int configure_once(const fs::path& socket_path) {
  const auto deadline = platform::deadline_after(30s);
  auto stream = platform::connect_local(socket_path, deadline);
  if (!stream) return 20;
  if (!write_pipe_frame(*stream, kValidBody, deadline)) return 21;
  auto body = read_pipe_frame(*stream, deadline);
  if (!body) return 22;
  auto reply = read_device_configuration_response(body->view());
  if (!reply) return 23;
  return reply->success ? 0 : 24;
}

// What a refused client sees: the end of the stream, with nothing before it. 0 when that came
// before the client's own deadline.
int expect_dropped(const fs::path& socket_path, bool send_request) {
  const auto deadline = platform::deadline_after(20s);
  auto stream = platform::connect_local(socket_path, deadline);
  if (!stream) return 30;
  // The server may have dropped the client before its request went out: a write that finds the
  // connection closed is the same refusal.
  if (send_request) {
    if (!write_pipe_frame(*stream, kValidBody, deadline)) return 0;
  }
  char byte = 0;
  auto read = stream->read_some(&byte, 1, deadline);
  if (read) return 32;                          // the server sent something
  if (read.error().timed_out()) return 33;      // the server held the client
  return 0;
}

class ConfigurationPipeAdmission : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "clients of other uids need root";
    ::chmod(root.path().c_str(), 0755);  // the clients must reach the socket
    options.socket_path = root.path() / "run/BrenviaAgent-test/BrenviaAgent-test.Configure.v1";
  }

  void start(std::chrono::milliseconds io_timeout, std::chrono::milliseconds record_gap,
             std::chrono::milliseconds failure_pause = 10ms) {
    options.io_timeout = io_timeout;
    options.failure_pause = failure_pause;
    options.record_gap = record_gap;
    ConfigurationPipeHooks hooks;
    hooks.configure = [this](std::string_view sid, DeviceConfigurationRequestV1&& request) {
      std::lock_guard lock(mutex);
      calls.emplace_back(std::string(sid), request.accessToken);
      DeviceConfigurationResponseV1 reply;
      reply.success = true;
      return reply;
    };
    hooks.record_event = [this](std::string_view event, std::string_view detail) {
      std::lock_guard lock(mutex);
      events.emplace_back(std::string(event), std::string(detail));
    };
    hooks.configuration_applied = [this] { ++applied; };
    // Released clients connect at once: the socket must listen, not merely exist.
    hooks.listening = [this] { listening = true; };
    server = std::jthread([hooks, this](std::stop_token stop) { run_configuration_pipe_server(hooks, options, stop); });
    for (int i = 0; i < 3000 && !listening; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(listening) << "the configuration pipe never listened";
  }

  std::size_t event_count() {
    std::lock_guard lock(mutex);
    return events.size();
  }

  testing::TempRoot root;
  ConfigurationPipeOptions options;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> calls;
  std::vector<std::pair<std::string, std::string>> events;
  std::atomic<int> applied{0};
  std::atomic<bool> listening{false};
  std::jthread server;
};

TEST_F(ConfigurationPipeAdmission, AccountsThatAreNotInteractiveAreDroppedAtOnce) {
  // The server would wait a minute for a request: a refusal that waited for one would reach the
  // client after its own 20 s deadline.
  test_peers::TemporaryAccount no_login("/usr/sbin/nologin", "brenvia-pipe-");
  ASSERT_TRUE(no_login.created());
  const uid_t no_login_uid = no_login.uid();

  struct Case {
    const char* what;
    uid_t uid;
    gid_t gid;
    bool send_request;
  };
  const Case cases[] = {
      {"nobody, silent", kNobody, kNobody, false},
      {"nobody, with a request", kNobody, kNobody, true},
      {"system uid, silent", kDaemon, kDaemon, false},
      {"uid >= 1000 with a nologin shell, silent", no_login_uid, kNobody, false},
      {"uid >= 1000 with a nologin shell, with a request", no_login_uid, kNobody, true},
  };
  std::vector<test_peers::HeldChild> clients;
  for (const Case& c : cases) {
    clients.push_back(
        held_child_as(c.uid, c.gid, [&] { return expect_dropped(options.socket_path, c.send_request); }));
  }
  test_peers::HeldChild user = held_child_as(kUser, kUser, [&] { return configure_once(options.socket_path); });
  ASSERT_NO_FATAL_FAILURE(start(60s, 0ms));

  std::size_t recorded = 0;
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    SCOPED_TRACE(cases[n].what);
    clients[n].release();
    EXPECT_EQ(clients[n].wait(), 0);
    for (int i = 0; i < 500 && event_count() <= recorded; ++i) std::this_thread::sleep_for(10ms);
    std::lock_guard lock(mutex);
    ASSERT_EQ(events.size(), ++recorded);
    EXPECT_EQ(events.back(), (std::pair<std::string, std::string>{"service_start_error", std::string(kNotInteractive)}));
  }

  // The configuring user gets through, and only that user reached the callback.
  user.release();
  EXPECT_EQ(user.wait(), 0);
  std::lock_guard lock(mutex);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::pair<std::string, std::string>{"S-1-22-1-1000", "token-1"}));
}

TEST_F(ConfigurationPipeAdmission, FloodOfRefusedClientsDoesNotKeepTheConfiguringUserOut) {
  // The service's own deadlines: each refused client that the server waited on would cost 5 s.
  constexpr int kAttackers = 20;
  constexpr auto kAttackLimit = 30s;           // attackers stop by themselves after this at the latest
  constexpr long kConnectionsEach = 200000;    // ... or after this many connections

  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<long> dropped{0};
  };
  void* memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  auto* shared = new (memory) Shared();

  std::vector<test_peers::HeldChild> attackers;
  for (int i = 0; i < kAttackers; ++i) {
    attackers.push_back(held_child_as(kNobody, kNobody, [&] {
      const auto until = std::chrono::steady_clock::now() + kAttackLimit;
      for (long n = 0; n < kConnectionsEach && !shared->stop.load() && std::chrono::steady_clock::now() < until; ++n) {
        // Connect and stay silent until the server lets go.
        auto stream = platform::connect_local(options.socket_path, platform::deadline_after(1s));
        if (!stream) continue;
        char byte = 0;
        auto read = stream->read_some(&byte, 1, platform::deadline_after(10s));
        if (!read && !read.error().timed_out()) shared->dropped.fetch_add(1);
      }
      return 0;
    }));
  }
  test_peers::HeldChild user = held_child_as(kUser, kUser, [&] { return configure_once(options.socket_path); });
  ASSERT_NO_FATAL_FAILURE(start(5000ms, 1000ms));
  for (auto& attacker : attackers) attacker.release();
  // The flood is on once its first refusal is recorded.
  for (int i = 0; i < 1000 && event_count() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(event_count(), 0u);
  std::this_thread::sleep_for(1s);  // and has been on a while

  const auto began = std::chrono::steady_clock::now();
  user.release();
  const int user_result = user.wait();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  const long dropped_meanwhile = shared->dropped.load();

  shared->stop.store(true);
  for (auto& attacker : attackers) EXPECT_EQ(attacker.wait(), 0);
  std::cout << "configuration under a flood of " << kAttackers << " refused clients took " << took.count()
            << " ms; refused connections so far " << dropped_meanwhile << ", recorded " << event_count() << "\n";

  EXPECT_EQ(user_result, 0);
  EXPECT_GT(shared->dropped.load(), kAttackers);  // the flood was real
  // Refusals of the same text are recorded about once a second, not once per client.
  EXPECT_LT(event_count(), static_cast<std::size_t>(shared->dropped.load()));
  for (int i = 0; i < 500 && applied.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(applied.load(), 1);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, "S-1-22-1-1000");
    for (const auto& [event, detail] : events) EXPECT_EQ(detail, kNotInteractive);
  }
  shared->~Shared();
  ::munmap(memory, sizeof(Shared));
}

TEST_F(ConfigurationPipeAdmission, VanishingAndSilentClientsCostNoPauseAndAFewRows) {
  // A pause after these endings would outlast the configuring user's 30 s deadline.
  test_peers::HeldChild user = held_child_as(kUser, kUser, [&] {
    for (int i = 0; i < 200; ++i) {
      auto stream = platform::connect_local(options.socket_path, platform::deadline_after(30s));
      if (!stream) return 40;
    }
    auto silent = platform::connect_local(options.socket_path, platform::deadline_after(30s));
    if (!silent) return 41;
    char byte = 0;
    auto read = silent->read_some(&byte, 1, platform::deadline_after(30s));
    if (read || read.error().timed_out()) return 42;  // the server let the silent client go
    return configure_once(options.socket_path);
  });
  ASSERT_NO_FATAL_FAILURE(start(300ms, 60s, 60s));
  user.release();
  EXPECT_EQ(user.wait(), 0);
  std::lock_guard lock(mutex);
  EXPECT_EQ(calls.size(), 1u);
  std::map<std::string, int> rows;
  for (const auto& [event, detail] : events) ++rows[detail];
  EXPECT_LE(rows["读取本机配置请求失败（Win32 109）。"], 1);
  EXPECT_EQ(rows["读取本机配置请求失败（Win32 1460）。"], 1);
  EXPECT_LE(events.size(), 2u);
}

}  // namespace
}  // namespace brenvia::windows
