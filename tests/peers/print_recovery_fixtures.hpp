// Test fixture: a print-attempt journal row as a crash right after its creation leaves it (BEGIN_PENDING, nothing
// asked of the cloud yet), for the tests of the service's journal users.
#pragma once

#include <string>
#include <utility>

#include "agent-protocol/print_attempt_recovery_records.hpp"

namespace brenvia::test_peers {

inline PrintAttemptRecoveryRecordV1 begin_pending_print_recovery(std::string attempt_id) {
  PrintAttemptRecoveryRecordV1 r;
  r.attempt_id = std::move(attempt_id);
  r.shipment_unique_id = "SHIP_1";
  r.parcel_unique_id = "PARCEL-1";
  r.label_sha256 = std::string(64, 'a');
  r.printer_name = "Label Printer 1";
  r.purpose = PrintAttemptRecoveryPurposeV1::INITIAL;
  r.phase = PrintAttemptRecoveryPhaseV1::BEGIN_PENDING;
  r.completion_mode = PrintCompletionModeV1::STRICT_SPOOLER;
  r.updated_at_unix = 1000;
  return r;
}

}  // namespace brenvia::test_peers
