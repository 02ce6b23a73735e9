// control-pipe-bench: one request/reply round trip on a kept control-pipe connection, beside a bare
// Unix-socket echo that moves the same request and reply bytes in the same frames, in the same run. The
// figure is the server's own cost per exchange: the session re-read of the gate, the request cap, the
// handler call, the reply cap and the wiped buffers. The handler here is a trivial one that answers a
// fixed background status; the service's own handlers add their work on top.
//
//   build/test/bin/control-pipe-bench [round trips]      (default 20000; run as root: the server reads the
//                                                        client's credentials, and root is the elevated client)
#include "peers/env_override.hpp"
#include "peers/temp_folder.hpp"

#include "agent-platform/local_admission.hpp"
#include "agent-platform/local_socket.hpp"
#include "agent-windows/machine_control_pipe.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace brenvia;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kRequest =
    R"({"protocolVersion":1,"operation":{"kind":"BACKGROUND_STATUS","request":)"
    R"({"bridgeSessionId":"7f9c2ba4-e88f-4e1a-9d0b-3c6a5e2f8a11"}}})";
const std::string kReply =
    R"({"protocolVersion":1,"result":{"kind":"BACKGROUND_STATUS","response":{"serviceState":"RUNNING",)"
    R"("configured":true,"capabilities":["SHIPPING_PRINT","ERP_SYNC"],"maintenanceRequested":false,)"
    R"("maintenanceGranted":false,"autoRunId":null,"lastSyncAt":"2026-12-14T08:00:00Z","printChecks":[]}}})";

class FixedRequest : public windows::ControlRequest {
 public:
  FixedRequest() {
    facts_.protocol_version = 1;
    facts_.bridge_session_id = "7f9c2ba4-e88f-4e1a-9d0b-3c6a5e2f8a11";
    facts_.operation_kind = 0;
    facts_.written_size = kRequest.size();
  }
  const windows::ControlRequestFacts& facts() const noexcept override { return facts_; }

 private:
  windows::ControlRequestFacts facts_;
};

class FixedHandler : public windows::ControlPipeHandler {
 public:
  std::unique_ptr<windows::ControlRequest> read_request(std::string_view payload) override {
    if (payload != kRequest) return nullptr;
    return std::make_unique<FixedRequest>();
  }
  windows::ControlReply handle_request(const windows::ControlCaller&, windows::ControlRequest&) override {
    windows::ControlReply reply;
    reply.response = SecretBuffer(std::string_view(kReply));
    return reply;
  }
  windows::ControlReply handle_source_chunk(const windows::ControlCaller& caller,
                                            windows::ControlRequest& request) override {
    return handle_request(caller, request);
  }
  windows::ControlReply handle_artifact_chunk(const windows::ControlCaller& caller, windows::ControlRequest& request,
                                              SecretBuffer) override {
    return handle_request(caller, request);
  }
};

struct Figures {
  double p50_us = 0;
  double p99_us = 0;
};

// Round trips of the request on one kept connection: the 50th and 99th percentiles.
Figures measure(const fs::path& socket, int rounds) {
  auto stream = platform::connect_local(socket, platform::deadline_after(30s));
  if (!stream) {
    std::fprintf(stderr, "connect failed: %s\n", stream.error().describe().c_str());
    std::exit(1);
  }
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(rounds));
  const int warmup = std::max(rounds / 20, 100);
  for (int i = 0; i < warmup + rounds; ++i) {
    const auto began = std::chrono::steady_clock::now();
    const auto deadline = platform::deadline_after(30s);
    auto wrote = platform::write_frame(*stream, kRequest, deadline);
    auto reply = wrote ? platform::read_frame(*stream, 1 << 20, deadline)
                       : Result<SecretBuffer, platform::PlatformError>(fail(wrote.error()));
    if (!reply || reply->view() != kReply) {
      std::fprintf(stderr, "round trip %d failed\n", i);
      std::exit(1);
    }
    const auto took = std::chrono::steady_clock::now() - began;
    if (i >= warmup) samples.push_back(std::chrono::duration<double, std::micro>(took).count());
  }
  std::sort(samples.begin(), samples.end());
  auto at = [&](double share) { return samples[static_cast<std::size_t>(share * (samples.size() - 1))]; };
  return Figures{at(0.50), at(0.99)};
}

// The floor: a bare listener on the same kind of socket that reads each request frame and writes the
// same reply frame, without checks or handler.
void run_echo(platform::LocalServer& server, std::stop_token stop) {
  auto stream = server.accept(platform::deadline_after(30s));
  if (!stream) return;
  while (!stop.stop_requested()) {
    auto request = platform::read_frame(*stream, 589824, platform::deadline_after(30s));
    if (!request) return;
    if (!platform::write_frame(*stream, kReply, platform::deadline_after(30s))) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
  if (rounds <= 0) return 2;
  if (::geteuid() != 0) {
    std::fprintf(stderr, "control-pipe-bench runs as root (the elevated client of the pipe)\n");
    return 2;
  }
  test_peers::TempFolder root("brenvia-control-pipe-bench");
  test_peers::EnvOverride root_env("BRENVIA_ROOT", root.path().string());
  // logind runs in this root and root owns an active session: root is an interactive, elevated client.
  fs::create_directories(root.path() / "run/systemd/seats");
  fs::create_directories(root.path() / "run/systemd/users");
  std::ofstream(root.path() / "run/systemd/users/0") << "STATE=active\n";

  FixedHandler handler;
  windows::ControlPipeHooks hooks;
  hooks.read_configured_user = []() -> Result<std::optional<std::string>, AgentError> {
    return std::optional<std::string>("S-1-22-1-1000");
  };
  hooks.record_event = [](std::string_view event, std::string_view detail) {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(event.size()), event.data(),
                 static_cast<int>(detail.size()), detail.data());
  };
  windows::ControlPipeOptions options;
  options.socket_path = root.path() / "run/BrenviaAgent-test/BrenviaAgent-test.Control.v1";
  std::jthread server([&](std::stop_token stop) { windows::run_control_pipe_server(handler, hooks, options, stop); });
  for (int i = 0; i < 1000 && !fs::exists(options.socket_path); ++i) std::this_thread::sleep_for(10ms);

  const fs::path echo_path = root.path() / "echo.sock";
  auto echo_server = platform::LocalServer::listen(echo_path);
  if (!echo_server) {
    std::fprintf(stderr, "echo listener failed: %s\n", echo_server.error().describe().c_str());
    return 1;
  }
  std::jthread echo([&](std::stop_token stop) { run_echo(*echo_server, stop); });

  // Alternate the two so that both see the same machine state; report the better of two passes each.
  const Figures pipe_1 = measure(options.socket_path, rounds);
  const Figures echo_1 = measure(echo_path, rounds);
  std::jthread echo_again([&](std::stop_token stop) { run_echo(*echo_server, stop); });
  const Figures pipe_2 = measure(options.socket_path, rounds);
  const Figures echo_2 = measure(echo_path, rounds);
  auto best = [](const Figures& a, const Figures& b) {
    return Figures{std::min(a.p50_us, b.p50_us), std::min(a.p99_us, b.p99_us)};
  };
  const Figures pipe = best(pipe_1, pipe_2);
  const Figures floor = best(echo_1, echo_2);
  std::printf("request %zu bytes, reply %zu bytes, %d round trips per pass on one kept connection\n", kRequest.size(),
              kReply.size(), rounds);
  std::printf("control pipe (trivial handler)  p50 %8.1f us   p99 %8.1f us\n", pipe.p50_us, pipe.p99_us);
  std::printf("bare socket echo (floor)        p50 %8.1f us   p99 %8.1f us\n", floor.p50_us, floor.p99_us);
  std::printf("ratio to the floor              p50 %8.2fx   p99 %8.2fx   (goal: at most 3x)\n",
              pipe.p50_us / floor.p50_us, pipe.p99_us / floor.p99_us);
  server.request_stop();
  return 0;
}
