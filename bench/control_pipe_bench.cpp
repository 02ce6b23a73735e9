// control-pipe-bench: one request/reply round trip on a kept control-pipe connection, beside a bare
// Unix-socket echo that moves the same request and reply bytes in the same frames, in the same run. The
// figure is the server's own cost per exchange: the session re-read of the gate, the request cap, the
// handler call, the reply cap and the wiped buffers. By default the handler is a trivial one that answers a
// fixed background status; with --service the server is the real vornhost (under the test supervisor in a
// temporary root, configured, against the fake cloud on the build's cloud port), whose answer includes the
// configured-user read and the worker's status of every request, and the echo moves that answer's bytes.
//
//   build/test/bin/control-pipe-bench [--service] [round trips]
//       (default 20000; run as root: the server reads the client's credentials, and root is the elevated
//       client; --service needs the build's cloud port free and a plain-http loopback cloud base URL)
#include "peers/env_override.hpp"
#include "peers/fake_cloud.hpp"
#include "peers/service_supervisor.hpp"
#include "peers/temp_folder.hpp"

#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-core/build_config.hpp"
#include "agent-instance/environment_identity.hpp"
#include "agent-platform/local_admission.hpp"
#include "agent-platform/local_socket.hpp"
#include "agent-platform/paths.hpp"
#include "agent-protocol/machine_control_pipe_records.hpp"
#include "agent-windows/configuration_pipe_records.hpp"
#include "agent-windows/machine_control_pipe.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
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

// The bytes of one exchange. `reply` is what the echo sends back; the measured server's reply must equal it,
// or with `same_kind_only` merely be a background status (the real service's status may change between
// requests).
struct Exchange {
  std::string request;
  std::string reply;
  bool same_kind_only = false;
};

bool reply_fits(const Exchange& exchange, std::string_view reply) {
  if (!exchange.same_kind_only) return reply == exchange.reply;
  static const std::string kStatusPrefix = R"({"protocolVersion":1,"result":{"kind":"BACKGROUND_STATUS",)";
  return reply.substr(0, kStatusPrefix.size()) == kStatusPrefix;
}

// Round trips of the request on one kept connection: the 50th and 99th percentiles.
Figures measure(const fs::path& socket, const Exchange& exchange, int rounds) {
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
    auto wrote = platform::write_frame(*stream, exchange.request, deadline);
    auto reply = wrote ? platform::read_frame(*stream, 1 << 20, deadline)
                       : Result<SecretBuffer, platform::PlatformError>(fail(wrote.error()));
    if (!reply || !reply_fits(exchange, reply->view())) {
      std::fprintf(stderr, "round trip %d failed%s%.*s\n", i, reply ? ": " : "",
                   reply ? static_cast<int>(reply->view().size()) : 0, reply ? reply->view().data() : "");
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
void run_echo(platform::LocalServer& server, const std::string& reply, std::stop_token stop) {
  auto stream = server.accept(platform::deadline_after(30s));
  if (!stream) return;
  while (!stop.stop_requested()) {
    auto request = platform::read_frame(*stream, 589824, platform::deadline_after(30s));
    if (!request) return;
    if (!platform::write_frame(*stream, reply, platform::deadline_after(30s))) return;
  }
}

int give_up(const std::string& why) {
  std::fprintf(stderr, "control-pipe-bench: %s\n", why.c_str());
  return 1;
}

// logind runs in this root and root owns an active session: root is an interactive, elevated client.
void make_root_interactive(const fs::path& root) {
  fs::create_directories(root / "run/systemd/seats");
  fs::create_directories(root / "run/systemd/users");
  std::ofstream(root / "run/systemd/users/0") << "STATE=active\n";
}

// The measured server beside the echo of the same bytes in `folder`, alternated so that both see the same
// machine state; reports the better of two passes each.
int compare(const fs::path& socket, const Exchange& exchange, const char* label, const fs::path& folder,
            int rounds) {
  const fs::path echo_path = folder / "echo.sock";
  auto echo_server = platform::LocalServer::listen(echo_path);
  if (!echo_server) return give_up("echo listener failed: " + echo_server.error().describe());
  std::jthread echo([&](std::stop_token stop) { run_echo(*echo_server, exchange.reply, stop); });

  const Figures pipe_1 = measure(socket, exchange, rounds);
  const Figures echo_1 = measure(echo_path, exchange, rounds);
  std::jthread echo_again([&](std::stop_token stop) { run_echo(*echo_server, exchange.reply, stop); });
  const Figures pipe_2 = measure(socket, exchange, rounds);
  const Figures echo_2 = measure(echo_path, exchange, rounds);
  auto best = [](const Figures& a, const Figures& b) {
    return Figures{std::min(a.p50_us, b.p50_us), std::min(a.p99_us, b.p99_us)};
  };
  const Figures pipe = best(pipe_1, pipe_2);
  const Figures floor = best(echo_1, echo_2);
  std::printf("request %zu bytes, reply %zu bytes, %d round trips per pass on one kept connection\n",
              exchange.request.size(), exchange.reply.size(), rounds);
  std::printf("%-31s p50 %8.1f us   p99 %8.1f us\n", label, pipe.p50_us, pipe.p99_us);
  std::printf("bare socket echo (floor)        p50 %8.1f us   p99 %8.1f us\n", floor.p50_us, floor.p99_us);
  const double p50_ratio = pipe.p50_us / floor.p50_us;
  const double p99_ratio = pipe.p99_us / floor.p99_us;
  std::printf("ratio to the floor              p50 %8.2fx   p99 %8.2fx   (goal: at most 3x, %s)\n", p50_ratio,
              p99_ratio, p50_ratio <= 3 && p99_ratio <= 3 ? "met" : "NOT MET");
  return 0;
}

int run_with_test_handler(int rounds) {
  test_peers::TempFolder root("brenvia-control-pipe-bench");
  test_peers::EnvOverride root_env("BRENVIA_ROOT", root.path().string());
  // A production build run by root ignores the variable: the bench would use the machine's own run folder.
  if (platform::brenvia_root() != root.path()) return give_up("this build ignores BRENVIA_ROOT as root");
  make_root_interactive(root.path());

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
  // The socket file appears only once the server listens (it is renamed into place after listen).
  for (int i = 0; i < 1000 && !fs::exists(options.socket_path); ++i) std::this_thread::sleep_for(10ms);

  const int outcome = compare(options.socket_path, Exchange{kRequest, kReply}, "control pipe (trivial handler)",
                              root.path(), rounds);
  server.request_stop();
  return outcome;
}

const std::string kAuthorizationBody =
    R"({"success":true,"code":200,"message":"ok","data":{"organizationUniqueId":"org-1",)"
    R"("organizationName":"示例医药有限公司","externalDatabaseSourceUniqueId":"erp-1","boundUserUniqueId":"u-1",)"
    R"("boundUserAccount":"warehouse","boundUserRole":"ADMIN","deviceUniqueId":"device-1","clientId":"client-1",)"
    R"("deviceName":"一号仓前台","capabilities":["SHIPPING_PRINT","ERP_SYNC"],"status":"NORMAL"}})";

std::string ok_envelope(const std::string& data) {
  return R"({"success":true,"code":0,"message":"ok","data":)" + data + "}";
}

// The request once on a fresh connection: the reply's bytes when they are a background status whose worker is
// online and waiting.
std::optional<std::string> online_status(const fs::path& socket, const std::string& request) {
  auto stream = platform::connect_local(socket, platform::deadline_after(30s));
  if (!stream || !platform::write_frame(*stream, request, platform::deadline_after(30s))) return std::nullopt;
  auto frame = platform::read_frame(*stream, 1 << 20, platform::deadline_after(30s));
  if (!frame) return std::nullopt;
  auto reply = read_machine_control_response(frame->view());
  if (!reply) return std::nullopt;
  const auto* status = reply->result.body_if<ServiceBackgroundStatusV1>();
  if (status == nullptr || status->status_code != kStatusOnlineWaiting) return std::nullopt;
  return std::string(frame->view());
}

int run_with_service(int rounds) {
  const auto base = cloud::validate_cloud_base_url(build::kApiBaseUrl, build::kEnvironment);
  if (!base || base->secure) return give_up("--service needs a build whose cloud base URL is plain http on loopback");
  test_peers::TempFolder root("brenvia-control-pipe-bench");
  ::chmod(root.path().c_str(), 0755);
  test_peers::EnvOverride env{{"BRENVIA_ROOT", root.path().string()},
                              {"PROGRAMDATA", (root.path() / "ProgramData").string()}};
  const auto& identity = instance::build_identity();

  test_peers::FakeCloudOptions cloud_options;
  cloud_options.tls = test_peers::FakeCloudTls::None;
  cloud_options.port = base->port;
  auto cloud = test_peers::FakeCloud::start(cloud_options);
  if (!cloud) return give_up("fake cloud: " + cloud.error());
  const std::string agent = "/api/v1/machine-agent";
  if (!(*cloud)->set_replies({
          test_peers::FakeReply::json("GET", "/api/v1/middleware-devices/authorization", 200, kAuthorizationBody),
          test_peers::FakeReply::json("POST", agent + "/heartbeat", 200,
                                      ok_envelope(R"({"serverTime":"2026-12-14T08:00:00Z","heartbeatIntervalSeconds":)"
                                                  R"(30,"onlineWindowSeconds":90,"signals":[]})")),
          test_peers::FakeReply::json("POST", agent + "/commands/claim", 200,
                                      ok_envelope(R"({"items":[],"serverTime":"2026-12-14T08:00:00Z"})")),
      })) {
    return give_up("cannot script the fake cloud");
  }
  const auto program = fs::path(BRENVIA_BIN_DIR) / "vornhost";
  if (auto registered = test_peers::register_service_unit(identity.SERVICE_NAME, program, false); !registered) {
    return give_up(registered.error());
  }
  test_peers::ServiceSupervisorOptions options;
  options.program = program;
  options.root = root.path();
  options.service_name = identity.SERVICE_NAME;
  auto service = test_peers::ServiceSupervisor::start(options);
  if (!service) return give_up(service.error());
  if (!(*service)->wait_for_report("READY=1", 30s)) return give_up("the service did not become ready");

  const auto run = platform::run_folder(identity.DATA_DIRECTORY);
  if (!run) return give_up("no run folder");
  windows::DeviceConfigurationRequestV1 configuration(1, "control-pipe-bench-token");
  auto configured = test_peers::exchange_as_user(
      *platform::pipe_socket_path(*run, identity.CONFIGURATION_PIPE),
      test_peers::configuration_frame(*windows::write_device_configuration_request(configuration)), false, 1000, 1000,
      30s);
  if (!configured || !configured->connected || configured->received.find("\"success\":true") == std::string::npos) {
    return give_up("configuration failed: " + (configured ? configured->received : configured.error()));
  }
  // After the configuration, whose client is a user outside any recorded session.
  make_root_interactive(root.path());

  const auto socket = platform::pipe_socket_path(*run, identity.CONTROL_PIPE);
  auto request = write_machine_control_request({1, machine_control::BackgroundStatus{
                                                       "7f9c2ba4-e88f-4e1a-9d0b-3c6a5e2f8a11"}});
  if (!socket || !request) return give_up("no control socket path or request");
  std::optional<std::string> reply;
  const auto give_up_at = std::chrono::steady_clock::now() + 60s;
  while (!(reply = online_status(*socket, *request)) && std::chrono::steady_clock::now() < give_up_at) {
    std::this_thread::sleep_for(200ms);
  }
  if (!reply) return give_up("the worker never reported online through the control pipe");

  const int outcome = compare(*socket, Exchange{*request, *reply, true}, "control pipe (vornhost)", root.path(),
                              rounds);
  (void)(*service)->stop(30s);
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  bool service = false;
  int rounds = 20000;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument == "--service") {
      service = true;
    } else {
      rounds = std::atoi(argv[i]);
    }
  }
  if (rounds <= 0) return give_up("usage: control-pipe-bench [--service] [round trips]");
  if (::geteuid() != 0) return give_up("runs as root (the elevated client of the pipe)");
  return service ? run_with_service(rounds) : run_with_test_handler(rounds);
}
