// Test peer: the real vornhost started under the test supervisor in a temporary root and given its device token
// through the configuration socket, as a person would with the configuration program; the cloud it then talks to
// is the caller's (the fake on the build's cloud port). For the tests and benchmarks that need a running,
// authorized service.
//
//   auto service = start_configured_service({.program = bin / "vornhost", .root = root, .service_name = name,
//                                            .environment = {{"CUPS_SERVER", cups->socket_path()}}});
//   ASSERT_TRUE(service) << service.error();
#pragma once

#include "peers/service_supervisor.hpp"

#include "agent-instance/environment_identity.hpp"
#include "agent-platform/paths.hpp"
#include "agent-windows/configuration_pipe_records.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace brenvia::test_peers {

// The configuration socket of the build's identity under the current BRENVIA_ROOT.
inline Result<std::filesystem::path, std::string> configuration_socket() {
  const auto& identity = instance::build_identity();
  auto run = platform::run_folder(identity.DATA_DIRECTORY);
  if (!run) return fail(std::string("no run folder"));
  auto socket = platform::pipe_socket_path(*run, identity.CONFIGURATION_PIPE);
  if (!socket) return fail(std::string("no configuration socket path"));
  return std::move(*socket);
}

// Registers the unit (demand start), starts the program, waits for READY=1 and configures `token` as uid 1000 (an
// interactive user outside any recorded session). BRENVIA_ROOT must already name `options.root` in this process.
inline Result<std::unique_ptr<ServiceSupervisor>, std::string> start_configured_service(
    ServiceSupervisorOptions options, const std::string& token = "machine-token-1") {
  using namespace std::chrono_literals;
  if (auto registered = register_service_unit(options.service_name, options.program, false); !registered) {
    return fail(std::move(registered).error());
  }
  auto socket = configuration_socket();
  if (!socket) return fail(std::move(socket).error());
  auto service = ServiceSupervisor::start(std::move(options));
  if (!service) return fail(std::move(service).error());
  if (!(*service)->wait_for_report("READY=1", 30s)) return fail(std::string("the service never reported READY=1"));
  windows::DeviceConfigurationRequestV1 request(1, token);
  auto text = windows::write_device_configuration_request(request);
  if (!text) return fail(std::string("the configuration request was not written"));
  // READY=1 comes just before the configuration socket listens: a first connect may find nobody yet.
  auto reply = exchange_as_user(*socket, configuration_frame(*text), false, 1000, 1000, 60s);
  for (int attempt = 0; attempt < 50 && reply && !reply->connected; ++attempt) {
    std::this_thread::sleep_for(100ms);
    reply = exchange_as_user(*socket, configuration_frame(*text), false, 1000, 1000, 60s);
  }
  if (!reply) return fail(std::move(reply).error());
  if (!reply->connected || reply->received.find(R"("success":true)") == std::string::npos) {
    return fail("the configuration was refused: " + reply->received);
  }
  return std::move(*service);
}

}  // namespace brenvia::test_peers
