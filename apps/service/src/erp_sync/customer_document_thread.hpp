// The customer-document thread: serves the cloud's requests for customer document images on demand. It waits
// for the service to be ready, then looks at the customer-document wake flag that the machine-control worker
// sets from heartbeat replies each time a flag changes (the service's sleeper is woken by every flag change, so
// the thread does not look once a second for a signal that comes rarely); when the flag was set and the device
// holds ERP_SYNC it runs one document pass, and writes one SYNC / CUSTOMER_DOCUMENTS event about it.
//
// Signals between two looks count as one; a signal during a pass sets the flag again and gives one more pass
// at the next look; a signal while ERP_SYNC is clear is dropped. A failed pass is not retried here.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "agent-cloud/customer_document_cloud.hpp"
#include "agent-cloud/device_authorization.hpp"
#include "agent-cloud/erp_configuration.hpp"
#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-core/secret.hpp"
#include "agent-storage/diagnostic_events.hpp"
#include "agent-windows/erp_image_download.hpp"
#include "host/service_flags.hpp"
#include "host/store_access.hpp"
#include "erp_sync/sync_signals.hpp"

namespace brenvia::service {

inline constexpr std::chrono::milliseconds kDocumentReadyPoll{500};
// The longest sleep between two looks once the service is ready: a raised wake flag ends it at once.
inline constexpr std::chrono::milliseconds kDocumentIdleSleep{60'000};

// The device token's bytes as stored, read afresh for every pass; any failure means "unreadable".
using DeviceTokenReader = std::function<Result<SecretBuffer, AgentError>()>;
// Reads and decrypts the protected device-token file at `token_path` (the root's windows::device_token_path()).
DeviceTokenReader protected_device_token_reader(std::filesystem::path token_path);

struct CustomerDocumentThreadDeps {
  ServiceFlags& flags;
  MachineHeartbeatHints& hints;
  DeviceTokenReader read_token;
  StoreAccess store;
  const cloud::DeviceAuthorizer& authorizer;
  const cloud::ErpConfigurationSource& configuration_source;
  const cloud::CustomerDocumentCloud& cloud;
  const windows::ErpImageDownloader& downloader;
  // How the thread waits between looks (in the service: ended early by every flag change), and the wall clock
  // of its events (Unix seconds).
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::int64_t()> unix_clock;
};

// The thread body; returns at the first look that finds the ready flag clear after one that found it set.
void run_customer_document_thread(const CustomerDocumentThreadDeps& deps);

// One pass: token read (wiped afterwards on every path), documents served, the event written. Gives the
// event it wrote; none when the pass served no customer.
std::optional<storage::DiagnosticEvent> run_customer_document_pass(const CustomerDocumentThreadDeps& deps);

// Builds the event (ERROR with a code, INFO without) and hands it to the store; a store that cannot be opened
// or refuses the row is ignored. Gives the event built.
storage::DiagnosticEvent record_customer_document_event(const StoreAccess& store, std::int64_t now_unix,
                                                        std::string_view result,
                                                        std::optional<AgentErrorCode> error_code,
                                                        std::optional<std::string> detail);

}  // namespace brenvia::service
