// What the real vornhost leaves behind and how it ends, under the test supervisor against the fake cloud:
// - the device token leaves no copy behind: after heartbeats, claims, printer publishing, print-check refreshes
//   and the authorization check, the token is found nowhere in the service's writable memory (read through
//   /proc/<pid>/mem), freed heap blocks included; the positive control finds it the same way while a heartbeat
//   the cloud holds back keeps it in use;
// - a print scheduler that takes connections and never answers does not hold the service's stop.
#include "service_root.hpp"
#include "service_test_cloud.hpp"

#include "peers/fake_cloud.hpp"
#include "peers/service_supervisor.hpp"
#include "peers/silent_server.hpp"
#include "peers/temp_folder.hpp"

#include "agent-core/crypto.hpp"
#include "agent-core/encoding.hpp"
#include "agent-instance/environment_identity.hpp"
#include "agent-platform/paths.hpp"
#include "agent-windows/configuration_pipe_records.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace brenvia {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_peers::FakeCloud;
using test_peers::FakeReply;
using integration::kAgent;

using cloud::testing::ok_envelope;

std::string heartbeat_reply(int interval_seconds) {
  return ok_envelope(R"({"serverTime":"2026-12-14T08:00:00Z","heartbeatIntervalSeconds":)" +
                     std::to_string(interval_seconds) + R"(,"onlineWindowSeconds":30,"signals":[]})");
}

// How often `needle` occurs in the writable mappings of process `pid`; none when its memory cannot be read.
std::optional<std::size_t> count_in_writable_memory(pid_t pid, const std::string& needle) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (!maps || mem < 0) {
    if (mem >= 0) ::close(mem);
    return std::nullopt;
  }
  std::size_t found = 0;
  std::size_t readable_bytes = 0;
  std::string line;
  std::vector<char> chunk;
  constexpr std::size_t kChunk = 1u << 20;
  while (std::getline(maps, line)) {
    unsigned long long start = 0;
    unsigned long long end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %4s", &start, &end, perms) != 3) continue;
    if (perms[0] != 'r' || perms[1] != 'w') continue;
    if (line.find("[vvar]") != std::string::npos) continue;
    // Reservations of many gigabytes are a sanitizer's shadow, never the program's own data.
    if (end - start > (4ull << 30)) continue;
    // Chunks overlap by the needle's length less one, so a copy across a chunk edge is counted once.
    for (unsigned long long at = start; at < end;) {
      const std::size_t want = static_cast<std::size_t>(std::min<unsigned long long>(kChunk, end - at));
      chunk.resize(want);
      const ssize_t got = ::pread(mem, chunk.data(), want, static_cast<off_t>(at));
      if (got <= 0) break;
      readable_bytes += static_cast<std::size_t>(got);
      const std::string_view view(chunk.data(), static_cast<std::size_t>(got));
      const bool last = static_cast<std::size_t>(got) < want || at + want >= end;
      const std::size_t step = last ? view.size() : view.size() - (needle.size() - 1);
      for (std::size_t hit = view.find(needle); hit != std::string_view::npos && hit < step;
           hit = view.find(needle, hit + 1)) {
        ++found;
      }
      if (last) break;
      at += step;
    }
  }
  ::close(mem);
  if (readable_bytes == 0) return std::nullopt;
  return found;
}

class ServiceHardening : public ::testing::Test {
 protected:
  ServiceHardening() {
    const auto& identity = instance::build_identity();
    socket_ = *platform::pipe_socket_path(*platform::run_folder(identity.DATA_DIRECTORY), identity.CONFIGURATION_PIPE);
    service_root_.register_unit(fs::path(BRENVIA_BIN_DIR) / "vornhost");
    service_root_.start_cloud();
  }
  void SetUp() override { ASSERT_NE(cloud_, nullptr) << "no fake cloud on the build's cloud port"; }

  // Starts vornhost with its print scheduler at `cups_server` and gives it `token` through the configuration
  // socket.
  void start_and_configure(const std::string& cups_server, const std::string& token) {
    ASSERT_NO_FATAL_FAILURE(
        service_root_.start_service(fs::path(BRENVIA_BIN_DIR) / "vornhost", {{"CUPS_SERVER", cups_server}}, 30s));
    windows::DeviceConfigurationRequestV1 request(1, token);
    auto reply = test_peers::exchange_as_user(
        socket_, test_peers::configuration_frame(*windows::write_device_configuration_request(request)), false,
        1000, 1000, 60s);
    ASSERT_TRUE(reply && reply->connected) << (reply ? "" : reply.error());
    ASSERT_NE(reply->received.find(R"("success":true)"), std::string::npos) << reply->received;
  }

  // Requests received so far, and how many of them are still waiting for their reply.
  std::pair<std::size_t, std::size_t> received(const std::string& prefix) {
    auto log = cloud_->log(0);
    if (!log) return {0, 0};
    std::size_t count = 0;
    std::size_t pending = 0;
    for (const auto& request : log->requests) {
      if (request.request_line.rfind(prefix, 0) == 0) ++count;
      if (request.response_state == "pending") ++pending;
    }
    return {count, pending};
  }

  bool wait_for(const std::string& prefix, std::size_t count, std::chrono::seconds timeout) {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < give_up) {
      if (received(prefix).first >= count) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  integration::ServiceRoot service_root_{"brenvia-service-hardening"};
  fs::path root_ = service_root_.path();
  fs::path socket_;
  std::unique_ptr<FakeCloud>& cloud_ = service_root_.cloud;
  std::unique_ptr<test_peers::ServiceSupervisor>& service_ = service_root_.service;
};

TEST_F(ServiceHardening, TheDeviceTokenIsFoundInTheServicesMemoryOnlyWhileARequestHoldsIt) {
  // A token no other process or file of the run has seen: 32 random bytes in hex.
  auto random = random_bytes(32);
  ASSERT_TRUE(random);
  const std::string canary = "canary" + hex_encode(*random);

  // Shipping only (no ERP threads); the first heartbeat is held back 2 s, the next cycles follow 2 s apart,
  // and the fifth heartbeat sends the worker to sleep for a minute.
  FakeReply held = FakeReply::json("POST", kAgent + "/heartbeat", 200, heartbeat_reply(2));
  held.delay_ms = 2000;
  held.times = 1;
  FakeReply quick = FakeReply::json("POST", kAgent + "/heartbeat", 200, heartbeat_reply(2));
  quick.times = 3;
  ASSERT_TRUE(cloud_->set_replies({
      FakeReply::json("GET", integration::kAuthorizationPath, 200, integration::kShippingOnlyAuthorizationBody),
      held,
      quick,
      FakeReply::json("POST", kAgent + "/heartbeat", 200, heartbeat_reply(60)),
      FakeReply::json("POST", kAgent + "/printers", 200, ok_envelope(R"({"observedAt":"2026-12-14T08:00:00Z"})")),
      FakeReply::json("POST", kAgent + "/commands/claim", 200,
                      ok_envelope(R"({"items":[],"serverTime":"2026-12-14T08:00:00Z"})")),
  }));

  // No print scheduler: the catalogue is empty at once.
  ASSERT_NO_FATAL_FAILURE(start_and_configure((root_ / "no-cups.sock").string(), canary));
  const pid_t pid = service_->pid();

  // Positive control: while the first heartbeat waits for its reply, its request holds the token.
  ASSERT_TRUE(wait_for("POST " + kAgent + "/heartbeat ", 1, 30s));
  const auto held_copies = count_in_writable_memory(pid, canary);
  ASSERT_TRUE(held_copies) << "the service's memory cannot be read";
  EXPECT_GT(*held_copies, 0u) << "the scan does not see the token in use";

  // Five cycles of heartbeat and claim, then a minute's sleep with nothing in flight.
  ASSERT_TRUE(wait_for("POST " + kAgent + "/commands/claim ", 5, 60s));
  const auto log = cloud_->log();
  ASSERT_TRUE(log) << log.error();
  for (const auto& r : log->requests) {
    const bool bearer = std::any_of(r.header_lines.begin(), r.header_lines.end(), [&](const std::string& h) {
      return h == "Authorization: Bearer " + canary;
    });
    EXPECT_TRUE(bearer) << r.request_line;
  }

  // Another thread may still be between reading the token and dropping it; a copy left in freed memory stays
  // in every scan.
  std::optional<std::size_t> copies;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  do {
    std::this_thread::sleep_for(200ms);
    copies = count_in_writable_memory(pid, canary);
    ASSERT_TRUE(copies);
  } while (*copies != 0 && std::chrono::steady_clock::now() < give_up);
  EXPECT_EQ(*copies, 0u) << "copies of the device token stay in the service's memory";

  auto stopped = service_->stop(30s);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->exit_code, 0);
}

TEST_F(ServiceHardening, AWedgedPrintSchedulerDoesNotHoldTheStop) {
  ASSERT_TRUE(cloud_->set_replies({
      FakeReply::json("GET", integration::kAuthorizationPath, 200, integration::kAuthorizationBody),
      FakeReply::json("POST", kAgent + "/heartbeat", 200, heartbeat_reply(2)),
      FakeReply::json("POST", kAgent + "/commands/claim", 200,
                      ok_envelope(R"({"items":[],"serverTime":"2026-12-14T08:00:00Z"})")),
  }));
  test_peers::SilentServer wedged;
  ASSERT_NO_FATAL_FAILURE(start_and_configure("127.0.0.1:" + std::to_string(wedged.port()), "machine-token-1"));

  // The worker's first cycle reads the printer catalogue and waits for the scheduler, far from its deadline.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!wedged.was_dialled() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(wedged.was_dialled());
  std::this_thread::sleep_for(500ms);

  const auto start = std::chrono::steady_clock::now();
  auto stopped = service_->stop(30s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->exit_code, 0);
  // Well within the unit's stop limit (30 s), and within the spooler call's own deadline (30 s) too: the stop
  // ended the wait.
  EXPECT_LT(took, 10s);
}

}  // namespace
}  // namespace brenvia
