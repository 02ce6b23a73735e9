/*
 * Runs the service's customer-document work: a loop waits for the ready flag, consumes the
 * customer-document wake signal, and runs one pass when the device holds ERP_SYNC. A pass reads
 * the protected device token, checks that it is UTF-8, serves documents through the sync ports,
 * wipes the token and records one diagnostic event. Event building does not depend on the store,
 * so the event is returned even when it could not be written.
 */
#include "erp_sync/customer_document_thread.hpp"

#include <string>
#include <utility>

#include "agent-core/unicode.hpp"
#include "agent-sync/customer_documents.hpp"
#include "agent-windows/device_configuration_credentials.hpp"

namespace brenvia::service {
namespace {

constexpr std::string_view kModule = "SYNC";
constexpr std::string_view kStage = "CUSTOMER_DOCUMENTS";

}  // namespace

DeviceTokenReader protected_device_token_reader(std::filesystem::path token_path) {
  // The path is moved into the closure, and each call reads the file again, so a replaced token is
  // picked up at the next pass.
  return [path = std::move(token_path)] { return windows::read_protected_credential(path); };
}

storage::DiagnosticEvent record_customer_document_event(const StoreAccess& store, std::int64_t now_unix,
                                                        std::string_view result,
                                                        std::optional<AgentErrorCode> error_code,
                                                        std::optional<std::string> detail) {
  storage::DiagnosticEvent event;
  event.occurred_at_unix = now_unix;
  // Severity follows the code alone: ERROR whenever a code is given, INFO otherwise.
  event.severity = error_code ? storage::kDiagnosticSeverityError : storage::kDiagnosticSeverityInfo;
  event.module = std::string(kModule);
  event.stage = std::string(kStage);
  event.result = std::string(result);
  if (error_code) event.error_code = std::string(agent_error_code_text(*error_code));
  event.detail = std::move(detail);
  // The event is a diagnostic aid only: a store that cannot be used never fails the pass.
  if (!store) return event;
  // A failed open and an open that yields null both skip the write; the write's own result is
  // discarded.
  if (auto opened = store(); opened && *opened != nullptr) (void)storage::record_diagnostic_event(**opened, event);
  return event;
}

std::optional<storage::DiagnosticEvent> run_customer_document_pass(const CustomerDocumentThreadDeps& deps) {
  // Each event takes the clock when it is recorded, not when the pass began.
  auto record = [&](std::string_view result, std::optional<AgentErrorCode> code, std::optional<std::string> detail) {
    return record_customer_document_event(deps.store, deps.unix_clock(), result, code, std::move(detail));
  };
  // The buffer wipes the token when it goes, on every path out of this function.
  auto token = deps.read_token();
  // An unreadable token is recorded as AUTHORIZATION with CONFIGURATION_MISSING, and non-UTF-8
  // bytes as FAILED with INVALID_SERVER_RESPONSE; neither reaches the cloud.
  if (!token) return record("AUTHORIZATION", AgentErrorCode::CONFIGURATION_MISSING, std::nullopt);
  if (!is_valid_utf8(token->view())) return record("FAILED", AgentErrorCode::INVALID_SERVER_RESPONSE, std::nullopt);

  const sync::CustomerDocumentPorts ports{deps.authorizer, deps.configuration_source, deps.cloud, deps.downloader};
  auto summary = sync::read_customer_documents(token->view(), ports);
  // Wiped as soon as the documents are read, before the outcome is examined.
  token->clear();
  if (!summary) return record("FAILED", summary.error().code, std::nullopt);
  // A pass that served no customer records nothing. Otherwise, customers=2, created=1 and issues=0
  // give the detail "customers=2,created=1,issues=0".
  if (summary->customers == 0) return std::nullopt;
  return record("COMPLETED", std::nullopt,
                "customers=" + std::to_string(summary->customers) + ",created=" + std::to_string(summary->created) +
                    ",issues=" + std::to_string(summary->issues));
}

void run_customer_document_thread(const CustomerDocumentThreadDeps& deps) {
  ReadyFollower ready;
  while (true) {
    const ReadyFollower::Look look = ready.look(deps.flags);
    if (look == ReadyFollower::Look::End) return;
    if (look == ReadyFollower::Look::Wait) {
      deps.sleep(kDocumentReadyPoll);
      continue;
    }
    // Taken in one step, so a signal that lands during the pass below is kept for the next look.
    const bool signalled = ServiceFlags::consume(deps.hints.customer_document_sync);
    // The signal is consumed even when ERP_SYNC is clear, so it is dropped rather than kept for
    // later.
    if (signalled && deps.flags.erp_sync.load(std::memory_order_acquire)) run_customer_document_pass(deps);
    deps.sleep(kDocumentIdleSleep);
  }
}

}  // namespace brenvia::service
