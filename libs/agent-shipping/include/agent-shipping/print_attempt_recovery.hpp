// The recovery pass: settles every print attempt that a crash, a stop or a failed call left in a phase that is
// not final, from its phase and the spooler's knowledge of its job, and never prints anything. Machine control
// runs it when its worker starts and before any print work.
//
// The journal is read a page of 16 at a time in list order (oldest updatedAtUnix first, ties by attemptId), each
// page after the last row read, so a backlog larger than the journal's list allows can still be worked off; each
// row is settled at most once per pass even when its settlement moves it further down the list.
#pragma once

#include <string_view>

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-shipping/print_attempt_outcome.hpp"
#include "agent-shipping/shipping_ports.hpp"
#include "agent-windows/printer_backend.hpp"

namespace brenvia::shipping {

// blocked: after the pass, some row is still in READY_TO_SUBMIT or JOB_SUBMITTED and its queue cannot be probed
// or is not READY. Errors end the pass: a failed journal read, AUTHORIZATION_REJECTED or
// LOCAL_CONFIGURATION_FAILED from a row (a JOB_SUBMITTED row without job id among them), and
// LOCAL_CONFIGURATION_FAILED when 17 or more rows are still incomplete after the pass, so printing stays stopped
// until later passes settle them. Every other failure of a row is dropped and the row waits for the next pass.
Result<bool, AgentError> resume_print_attempt(const ShippingOperations& operations, const PrintRecoveryJournal& journal,
                                              const windows::PrinterBackend& printer,
                                              std::string_view bridge_session_id,
                                              const PrintClock& clock = system_print_clock());

// The four facts that name a begun attempt.
struct BeginPendingAttempt {
  std::string_view attempt_id;
  std::string_view parcel_unique_id;
  std::string_view label_sha256;
  std::string_view printer_name;
};

// Withdraws an attempt that may or may not have been begun on the cloud: BEGIN_PENDING moves to ABORT_PENDING and
// is aborted; ABORT_PENDING is aborted; ABORTED answers Aborted. No row, a row of another attempt or any other
// phase is COMMAND_CONFLICT.
Result<PrintAttemptOutcome, AgentError> abort_begin_pending_attempt(const ShippingOperations& operations,
                                                                    const PrintRecoveryJournal& journal,
                                                                    std::string_view bridge_session_id,
                                                                    std::string_view shipment_unique_id,
                                                                    const BeginPendingAttempt& attempt,
                                                                    const PrintClock& clock = system_print_clock());

}  // namespace brenvia::shipping
