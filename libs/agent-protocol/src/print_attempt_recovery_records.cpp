/*
 * Defines the print-attempt recovery vocabulary: wire texts for purposes and phases, the allowed
 * phase moves, which phases are final, what each phase requires of the spooler job id, and the
 * JSON codec for a recovery record. The phase table and the move rules form a small state machine
 * that runs from BEGIN_PENDING to one of three final phases.
 */
#include "agent-protocol/print_attempt_recovery_records.hpp"

#include "enum_texts.hpp"

#include <array>

namespace brenvia {
namespace {

// Positional with the phase enumeration; the JSON codec and the text helpers below all share this
// one table.
constexpr std::array<std::string_view, kPrintAttemptRecoveryPhaseCount> kPhaseTexts = {
    "BEGIN_PENDING", "READY_TO_SUBMIT", "JOB_SUBMITTED", "COMPLETION_PENDING_SERVER",
    "COMPLETED",     "ABORT_PENDING",   "ABORTED",       "RESULT_UNKNOWN",
};

constexpr std::array<std::string_view, 2> kPurposeTexts = {"INITIAL", "REPRINT"};

using Phase = PrintAttemptRecoveryPhaseV1;

}  // namespace

std::span<const std::string_view> json_enum_texts(json::Tag<PrintAttemptRecoveryPurposeV1>) noexcept {
  return kPurposeTexts;
}

std::span<const std::string_view> json_enum_texts(json::Tag<PrintAttemptRecoveryPhaseV1>) noexcept {
  return kPhaseTexts;
}

std::optional<PrintAttemptRecoveryPurposeV1> print_attempt_recovery_purpose_from_text(std::string_view text) noexcept {
  return detail::enum_from_text<PrintAttemptRecoveryPurposeV1>(kPurposeTexts, text);
}

std::string_view print_attempt_recovery_phase_text(PrintAttemptRecoveryPhaseV1 phase) noexcept {
  return detail::enum_text(kPhaseTexts, phase);
}

std::optional<PrintAttemptRecoveryPhaseV1> parse_recovery_phase(std::string_view text) noexcept {
  return detail::enum_from_text<PrintAttemptRecoveryPhaseV1>(kPhaseTexts, text);
}

// These are exactly the phases that print_attempt_recovery_move_allowed lets nothing leave.
bool print_attempt_recovery_phase_is_final(PrintAttemptRecoveryPhaseV1 phase) noexcept {
  return phase == Phase::COMPLETED || phase == Phase::ABORTED || phase == Phase::RESULT_UNKNOWN;
}

// A forward-only table with no self-moves. READY_TO_SUBMIT may go to JOB_SUBMITTED, but
// JOB_SUBMITTED may no longer go to ABORT_PENDING, only on to COMPLETION_PENDING_SERVER or
// RESULT_UNKNOWN.
bool print_attempt_recovery_move_allowed(PrintAttemptRecoveryPhaseV1 expected,
                                         PrintAttemptRecoveryPhaseV1 next) noexcept {
  switch (expected) {
    case Phase::BEGIN_PENDING:
      return next == Phase::READY_TO_SUBMIT || next == Phase::ABORT_PENDING;
    case Phase::READY_TO_SUBMIT:
      return next == Phase::JOB_SUBMITTED || next == Phase::ABORT_PENDING || next == Phase::RESULT_UNKNOWN;
    case Phase::JOB_SUBMITTED:
      return next == Phase::COMPLETION_PENDING_SERVER || next == Phase::RESULT_UNKNOWN;
    case Phase::COMPLETION_PENDING_SERVER:
      return next == Phase::COMPLETED;
    case Phase::ABORT_PENDING:
      return next == Phase::ABORTED;
    case Phase::COMPLETED:
    case Phase::ABORTED:
    case Phase::RESULT_UNKNOWN:
      return false;
  }
  // Reached only for a value outside the listed enumerators, which is refused.
  return false;
}

// From JOB_SUBMITTED on, the record needs a non-zero job id; RESULT_UNKNOWN may have one or not;
// phases before submission or on the abort path have none. Values outside the enumeration fall
// through to Absent.
SpoolerJobRule print_attempt_recovery_spooler_job_rule(PrintAttemptRecoveryPhaseV1 phase) noexcept {
  switch (phase) {
    case Phase::JOB_SUBMITTED:
    case Phase::COMPLETION_PENDING_SERVER:
    case Phase::COMPLETED:
      return SpoolerJobRule::PresentNonZero;
    case Phase::RESULT_UNKNOWN:
      return SpoolerJobRule::Either;
    case Phase::BEGIN_PENDING:
    case Phase::READY_TO_SUBMIT:
    case Phase::ABORT_PENDING:
    case Phase::ABORTED:
      return SpoolerJobRule::Absent;
  }
  return SpoolerJobRule::Absent;
}

const json::Record<PrintAttemptRecoveryRecordV1>& json_codec(json::Tag<PrintAttemptRecoveryRecordV1>) {
  using T = PrintAttemptRecoveryRecordV1;
  using json::Presence;
  // The 11 matches the number of fields listed. reprintCommandId is left out when absent, while
  // spoolerJobId, also optional, has no omit modifier.
  static const json::Record<T> codec =
      json::Record<T>("PrintAttemptRecoveryRecordV1", json::UnknownKeys::refuse)
          .array_form(11)
          .field("attemptId", &T::attempt_id)
          .field("shipmentUniqueId", &T::shipment_unique_id)
          .field("parcelUniqueId", &T::parcel_unique_id)
          .field("labelSha256", &T::label_sha256)
          .field("printerName", &T::printer_name)
          .field("purpose", &T::purpose)
          .field("reprintCommandId", &T::reprint_command_id, Presence::optional)
          .omit_if_none()
          .field("phase", &T::phase)
          .field("spoolerJobId", &T::spooler_job_id, Presence::optional)
          .field("completionMode", &T::completion_mode)
          .field("updatedAtUnix", &T::updated_at_unix);
  return codec;
}

}  // namespace brenvia
