// machine-control-bench: what one idle machine-control cycle costs the service in CPU. An idle cycle is a
// heartbeat and a claim that finds nothing, sent through the typed operations exactly as the worker sends them:
// each operation goes through the request executor, which reads the device token from its protected credential
// file, decrypts it, checks it and wipes it again. The floor is the same two request bodies (written once)
// posted by the cloud request engine alone with the token held in memory, in the same run against the same fake
// cloud (HTTPS on loopback). Both sides read the reply; only the figure turns it into records.
//
// Prints CPU microseconds per cycle for both, their ratio beside the goal (at most 1.5x the floor; printed,
// never judged) and the process's peak resident memory.
//
//   machine-control-bench [cycles]      (default 500)
#include "machine_control/machine_agent_ops.hpp"
#include "machine_control/machine_control.hpp"
#include "host/service_flags.hpp"
#include "erp_sync/sync_signals.hpp"
#include "machine_control/worker_status.hpp"

#include "peers/fake_cloud.hpp"
#include "peers/temp_folder.hpp"

#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-cloud/cloud_request.hpp"
#include "agent-cloud/device_authorization.hpp"
#include "agent-cloud/erp_configuration.hpp"
#include "agent-cloud/machine_agent_commands.hpp"
#include "agent-cloud/machine_agent_preview.hpp"
#include "agent-cloud/staging_exchange.hpp"
#include "agent-json/codec.hpp"
#include "agent-windows/device_configuration_credentials.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace brenvia;

constexpr double kGoalRatio = 1.5;
constexpr std::string_view kToken = "bench-machine-device-token";

std::string ok_envelope(const std::string& data) {
  return R"({"success":true,"code":0,"message":"ok","data":)" + data + "}";
}

// User plus system CPU time of the whole process so far, in microseconds.
double cpu_microseconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

long peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// CPU microseconds per call of `cycle`, over `cycles` calls after a few unmeasured ones.
double measure(int cycles, const std::function<bool()>& cycle) {
  for (int i = 0; i < 5; ++i) {
    if (!cycle()) return -1;
  }
  const double before = cpu_microseconds();
  for (int i = 0; i < cycles; ++i) {
    if (!cycle()) return -1;
  }
  return (cpu_microseconds() - before) / cycles;
}

int give_up(const std::string& why) {
  std::fprintf(stderr, "machine-control-bench: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 500;
  if (cycles <= 0) return give_up("usage: machine-control-bench [cycles]");

  auto temp = test_peers::TempFolder::make("brenvia-mc-bench");
  if (!temp) return give_up("no temporary folder");
  ::setenv("BRENVIA_ROOT", temp->path().c_str(), 1);
  ::setenv("PROGRAMDATA", (temp->path() / "ProgramData").c_str(), 1);

  auto cloud = test_peers::FakeCloud::start();
  if (!cloud) return give_up("fake cloud: " + cloud.error());
  const std::string heartbeat_reply = ok_envelope(
      R"({"serverTime":"2026-12-14T08:00:00Z","heartbeatIntervalSeconds":15,"onlineWindowSeconds":45})");
  const std::string claim_reply = ok_envelope(R"({"items":[],"serverTime":"2026-12-14T08:00:00Z"})");
  if (!(*cloud)->set_replies({test_peers::FakeReply::json("POST", "/api/v1/machine-agent/heartbeat", 200, heartbeat_reply),
                              test_peers::FakeReply::json("POST", "/api/v1/machine-agent/commands/claim", 200,
                                                          claim_reply)})) {
    return give_up("cannot script the fake cloud");
  }

  cloud::CloudEndpoint endpoint;
  endpoint.base_url = (*cloud)->base_url();
  endpoint.environment = "test";
  endpoint.extra_ca_file = (*cloud)->ca_file();

  const std::filesystem::path token_path = windows::device_token_path();
  const std::vector<std::uint8_t> token_bytes(kToken.begin(), kToken.end());
  if (!windows::write_protected_credential(token_path, token_bytes, "S-1-5-18")) return give_up("cannot store the token");

  // The executor's view with what an idle cycle reaches: flags, the token file and the machine-agent client.
  service::ServiceFlags flags;
  flags.ready = true;
  flags.erp_sync = true;
  flags.shipping_print = true;
  service::ManualSyncSlot manual_sync;
  service::WorkerStatus worker_status;
  const service::StoreAccess no_store = []() -> Result<storage::LocalStore*, AgentError> {
    return fail(AgentError::of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));
  };
  const cloud::CloudMachineAgent machine_agent(endpoint);
  const cloud::CloudLabelPreview label_preview(endpoint);
  const cloud::CloudDeviceAuthorizer authorizer(endpoint);
  const cloud::CloudErpConfigurationSource erp_configuration(endpoint);
  const cloud::CloudStagingExchange staging(endpoint);
  const service::MachineControlDependencies dependencies{
      flags, token_path, no_store, manual_sync, worker_status, endpoint, machine_agent, label_preview, authorizer,
      erp_configuration, staging,
      service::DiagnosticCommandDependencies{flags, token_path, no_store, endpoint,
                                             [] { return std::chrono::system_clock::now(); }},
      []() -> Result<std::optional<std::string>, AgentError> { return std::optional<std::string>{}; }};
  const service::ExecutorMachineAgentOps ops(dependencies);

  MiddlewareDeviceHeartbeatInV1 heartbeat;
  heartbeat.bridge_session_id = "00000000-0000-4000-8000-000000000001";
  heartbeat.bridge_version = "0.1.20";
  heartbeat.printer_inventory_sha256 = std::string(64, 'a');
  const MiddlewareDeviceCommandClaimInV1 claim{heartbeat.bridge_session_id, 1};

  // The floor's two bodies, written once.
  const auto heartbeat_body = json::to_json(heartbeat);
  const auto claim_body = json::to_json(claim);
  if (!heartbeat_body || !claim_body) return give_up("cannot write the bodies");
  const std::string token(kToken);

  const auto typed_cycle = [&] { return ops.send_heartbeat(heartbeat).has_value() && ops.claim_commands(claim).has_value(); };
  const auto engine_cycle = [&] {
    const auto sent = cloud::machine_agent_request(endpoint, token, "POST", "/machine-agent/heartbeat",
                                                   cloud::body_bytes(*heartbeat_body), "application/json", 1 << 20);
    const auto claimed = cloud::machine_agent_request(endpoint, token, "POST", "/machine-agent/commands/claim",
                                                      cloud::body_bytes(*claim_body), "application/json", 1 << 20);
    return sent.has_value() && claimed.has_value();
  };

  // Floor, figure, floor again: the two floors show how steady the machine was.
  const double floor_before = measure(cycles, engine_cycle);
  const double figure = measure(cycles, typed_cycle);
  const double floor_after = measure(cycles, engine_cycle);
  if (floor_before < 0 || figure < 0 || floor_after < 0) return give_up("a request failed");
  const double floor = (floor_before + floor_after) / 2;
  const double ratio = figure / floor;

  std::printf("idle machine-control cycle (heartbeat + empty claim), %d cycles each, fake cloud (HTTPS) on loopback\n", cycles);
  std::printf("  figure  %8.1f us CPU per cycle  (typed operations, token read and decrypted per operation)\n", figure);
  std::printf("  floor   %8.1f us CPU per cycle  (cloud engine alone, token in memory; %.1f before, %.1f after)\n",
              floor, floor_before, floor_after);
  std::printf("  ratio   %8.2f x                 goal <= %.1f x   %s\n", ratio, kGoalRatio,
              ratio <= kGoalRatio ? "met" : "NOT MET");
  std::printf("  peak RSS %ld KiB\n", peak_kib());
  return 0;
}
