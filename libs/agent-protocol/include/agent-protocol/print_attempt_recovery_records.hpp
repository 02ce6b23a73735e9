// One print attempt as the journal keeps it and as it travels in machine-control operations,
// with its phases and the moves between them.
#pragma once

#include "agent-json/record.hpp"

#include "agent-json/codec.hpp"
#include "agent-protocol/print_profile_records.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brenvia {

enum class PrintAttemptRecoveryPurposeV1 : std::uint8_t { INITIAL = 0, REPRINT = 1 };

// The values and their texts are a contract with the updater, which reads the journal table on its
// own and treats every phase but the three final ones as an unfinished attempt.
enum class PrintAttemptRecoveryPhaseV1 : std::uint8_t {
  BEGIN_PENDING = 0,
  READY_TO_SUBMIT = 1,
  JOB_SUBMITTED = 2,
  COMPLETION_PENDING_SERVER = 3,
  COMPLETED = 4,
  ABORT_PENDING = 5,
  ABORTED = 6,
  RESULT_UNKNOWN = 7,
};

inline constexpr std::uint8_t kPrintAttemptRecoveryPhaseCount = 8;

// Wire texts in value order, for the JSON codecs.
std::span<const std::string_view> json_enum_texts(json::Tag<PrintAttemptRecoveryPurposeV1>) noexcept;
std::span<const std::string_view> json_enum_texts(json::Tag<PrintAttemptRecoveryPhaseV1>) noexcept;

std::optional<PrintAttemptRecoveryPurposeV1> print_attempt_recovery_purpose_from_text(std::string_view text) noexcept;

std::string_view print_attempt_recovery_phase_text(PrintAttemptRecoveryPhaseV1 phase) noexcept;
// Exact match only: case and spelling count.
std::optional<PrintAttemptRecoveryPhaseV1> parse_recovery_phase(std::string_view text) noexcept;

// COMPLETED, ABORTED and RESULT_UNKNOWN end an attempt.
bool print_attempt_recovery_phase_is_final(PrintAttemptRecoveryPhaseV1 phase) noexcept;

// Whether the phase table lets an attempt stored in `expected` move to `next`.
bool print_attempt_recovery_move_allowed(PrintAttemptRecoveryPhaseV1 expected,
                                         PrintAttemptRecoveryPhaseV1 next) noexcept;

// What the phase demands of the spooler job number.
enum class SpoolerJobRule : std::uint8_t { Absent, PresentNonZero, Either };
SpoolerJobRule print_attempt_recovery_spooler_job_rule(PrintAttemptRecoveryPhaseV1 phase) noexcept;

struct PrintAttemptRecoveryRecordV1 {
  std::string attempt_id;
  std::string shipment_unique_id;
  std::string parcel_unique_id;
  std::string label_sha256;
  std::string printer_name;
  PrintAttemptRecoveryPurposeV1 purpose = PrintAttemptRecoveryPurposeV1::INITIAL;
  std::optional<std::string> reprint_command_id;
  PrintAttemptRecoveryPhaseV1 phase = PrintAttemptRecoveryPhaseV1::BEGIN_PENDING;
  std::optional<std::uint32_t> spooler_job_id;
  PrintCompletionModeV1 completion_mode = PrintCompletionModeV1::STRICT_SPOOLER;
  std::int64_t updated_at_unix = 0;

  friend bool operator==(const PrintAttemptRecoveryRecordV1&, const PrintAttemptRecoveryRecordV1&) = default;
};

// Object or array of exactly eleven values; unknown members refused; no content checks (the journal makes
// them). Written with every member, `reprintCommandId` left out when none, `spoolerJobId` null when none.
const json::Record<PrintAttemptRecoveryRecordV1>& json_codec(json::Tag<PrintAttemptRecoveryRecordV1>);

}  // namespace brenvia
