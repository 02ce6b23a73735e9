// What print runs need of machine control: the cloud's shipping operations and the print-attempt journal,
// both reached through the in-process request executor. Machine control implements them; the printing code
// only sees these interfaces, so it can be tested against doubles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-protocol/device_value_texts.hpp"
#include "agent-protocol/print_attempt_recovery_records.hpp"
#include "agent-protocol/shipping_automation_records.hpp"
#include "agent-protocol/shipping_print_records.hpp"
#include "agent-protocol/shipping_request_records.hpp"

namespace brenvia::shipping {

// The cloud's shipping operations. Each sends one SHIPPING operation through the executor and expects its
// result kind: ERROR gives its AgentError, any other kind INVALID_SERVER_RESPONSE without message. Holds no
// state.
class ShippingOperations {
 public:
  virtual ~ShippingOperations() = default;

  virtual Result<ShippingPrintAttemptV1, AgentError> begin_print_attempt(
      std::string_view bridge_session_id, std::string_view shipment_unique_id,
      const ShippingPrintAttemptBeginRequestV1& request) const = 0;
  virtual Result<ShippingPrintAttemptV1, AgentError> begin_reprint_attempt(
      std::string_view bridge_session_id, std::string_view reprint_command_id, std::string_view shipment_unique_id,
      const ShippingPrintAttemptBeginRequestV1& request) const = 0;
  virtual Result<ShippingPrintAttemptV1, AgentError> complete_print_attempt(
      std::string_view bridge_session_id, std::string_view attempt_id,
      const ShippingPrintAttemptCompleteRequestV1& request) const = 0;
  // A cloud answer "not found" arrives as an AgentError with backend code 404.
  virtual Result<ShippingPrintAttemptV1, AgentError> abort_print_attempt(std::string_view bridge_session_id,
                                                                         std::string_view attempt_id) const = 0;
  virtual Result<ShippingPrintAttemptV1, AgentError> mark_print_attempt_unknown(
      std::string_view bridge_session_id, std::string_view attempt_id,
      const ShippingPrintAttemptUnknownRequestV1& request) const = 0;
  virtual Result<ShippingAutomationRunAccountsV1, AgentError> get_automation_run_accounts(
      std::string_view bridge_session_id, std::string_view run_id) const = 0;
  virtual Result<ShippingAutomationPollResultV1, AgentError> poll_next_automation_shipment(
      std::string_view bridge_session_id, std::string_view run_id, std::string_view account_unique_id,
      const std::vector<std::string>& excluded_shipment_unique_ids,
      const std::vector<ShippingPrinterTargetV1>& ready_printer_targets) const = 0;
};

// The print-attempt journal as the printing code sees it, bound to one bridge session.
class PrintRecoveryJournal {
 public:
  virtual ~PrintRecoveryJournal() = default;
  virtual Result<std::optional<PrintAttemptRecoveryRecordV1>, AgentError> get(std::string_view attempt_id) const = 0;
  virtual Result<std::vector<PrintAttemptRecoveryRecordV1>, AgentError> list_incomplete() const = 0;
  virtual Result<void, AgentError> create(const PrintAttemptRecoveryRecordV1& record) const = 0;
  virtual Result<void, AgentError> transition(PrintAttemptRecoveryPhaseV1 expected_phase,
                                              const PrintAttemptRecoveryRecordV1& record) const = 0;
};

}  // namespace brenvia::shipping
