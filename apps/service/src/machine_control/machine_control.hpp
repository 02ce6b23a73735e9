// The one place where a machine-control operation becomes a response: the request executor, the two control-pipe
// callbacks (the four desktop operations, the refused chunk operations) and the ERROR builders' users.
//
// The executor never fails as a function: every failure is an ERROR result. It checks readiness and
// capabilities, reads the device token from its credential file for each operation that needs it (never cached,
// wiped on every path), and makes one cloud call, one store operation or one local handler call.
#pragma once

#include "host/diagnostic_query.hpp"
#include "host/service_flags.hpp"
#include "host/store_access.hpp"
#include "erp_sync/sync_signals.hpp"
#include "machine_control/worker_status.hpp"

#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-cloud/device_authorization.hpp"
#include "agent-cloud/erp_configuration.hpp"
#include "agent-cloud/machine_agent_commands.hpp"
#include "agent-cloud/machine_agent_preview.hpp"
#include "agent-cloud/machine_shipping_cloud.hpp"
#include "agent-cloud/staging_exchange.hpp"
#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-protocol/machine_control_operation.hpp"
#include "agent-protocol/machine_control_result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brenvia::service {

// The SID text of the configuring user, none when nobody has configured the device, or the record's error.
using ConfiguringUserReader = std::function<Result<std::optional<std::string>, AgentError>()>;

// Everything the executor reaches: a view of the composition root. Tests build their own over temporary folders,
// the fake cloud and the private MariaDB.
struct MachineControlDependencies {
  ServiceFlags& flags;
  std::filesystem::path token_path;
  StoreAccess store;
  ManualSyncSlot& manual_sync;
  WorkerStatus& worker_status;
  // The endpoint of the per-test connection-test source (built per call with its test id).
  const cloud::CloudEndpoint& endpoint;
  const cloud::MachineAgentCloud& machine_agent;
  const cloud::LabelPreviewCloud& label_preview;
  // Uncached: the manual sync's authorization check, the tests and the preview must see the cloud's answer now.
  const cloud::DeviceAuthorizer& authorizer;
  const cloud::ErpConfigurationSource& erp_configuration;
  const cloud::StagingExchangeCloud& staging;
  DiagnosticCommandDependencies diagnostics;
  ConfiguringUserReader read_configuring_user;
  // The machine-shipping client the SHIPPING operation calls. None: shipping is not wired here, and SHIPPING
  // answers INVALID_SERVER_RESPONSE once the token is read.
  const cloud::MachineShippingCloud* machine_shipping = nullptr;
};

// Exactly 26 characters, each an ASCII digit or an upper-case letter.
bool is_staging_test_id(std::string_view text) noexcept;

// The code the executor refuses an operation of this kind with before running it (ready flag clear, a needed
// capability missing); none when it may run. Roads that bypass the executor for one of its kinds apply it too.
std::optional<AgentErrorCode> executor_refusal(const MachineControlDependencies& dependencies,
                                               MachineControlRpcOperationKind kind);

// Runs one operation. Blocking; returns when its one call has returned.
MachineControlRpcResponseV1 execute_machine_control_request(const MachineControlDependencies& dependencies,
                                                            MachineControlRpcOperationV1 operation);

// The control pipe's request callback: the four desktop operations for the configuring user, answered with the
// background status taken afterwards; everything else AUTHORIZATION_REJECTED.
MachineControlRpcResponseV1 handle_control_request(const MachineControlDependencies& dependencies,
                                                   std::string_view client_sid, MachineControlRpcRequestV1 request);

// The control pipe's chunk callback: always AUTHORIZATION_REJECTED, no reply chunk. The chunk is wiped.
MachineControlRpcResponseV1 reject_control_request(std::string_view client_sid, MachineControlRpcRequestV1 request,
                                                   std::span<std::uint8_t> chunk);

}  // namespace brenvia::service
