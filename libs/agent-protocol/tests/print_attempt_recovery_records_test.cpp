/*
 * Pins the phase texts in both directions, which phases are final, and the full transition table.
 * The first test round-trips every phase value below kPrintAttemptRecoveryPhaseCount through its
 * text. The second checks every ordered pair of phases against a set of nine allowed moves, so a
 * move added to or dropped from the table fails here.
 */
#include "agent-protocol/print_attempt_recovery_records.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string_view>
#include <utility>

namespace brenvia {
namespace {

using Phase = PrintAttemptRecoveryPhaseV1;

TEST(PrintAttemptRecoveryPhaseV1, TextsAreTheUpdatersContract) {
  const char* texts[] = {"BEGIN_PENDING", "READY_TO_SUBMIT", "JOB_SUBMITTED", "COMPLETION_PENDING_SERVER",
                         "COMPLETED",     "ABORT_PENDING",   "ABORTED",       "RESULT_UNKNOWN"};
  // texts holds eight entries, so the count must stay at eight for texts[i] to cover every phase.
  for (std::uint8_t i = 0; i < kPrintAttemptRecoveryPhaseCount; ++i) {
    auto phase = static_cast<Phase>(i);
    EXPECT_EQ(print_attempt_recovery_phase_text(phase), texts[i]);
    EXPECT_EQ(parse_recovery_phase(texts[i]), phase);
  }
  // Only the whole text matches: case, spaces, prefixes and an embedded NUL all count.
  const std::string_view refused[] = {"completed", " COMPLETED", "COMPLETED ",        "COMPLETE",
                                      "",          "ABORTED_",  "COMPLETION_PENDING", std::string_view("ABORTED\0", 8)};
  for (std::string_view text : refused) {
    EXPECT_EQ(parse_recovery_phase(text), std::nullopt) << '"' << text << '"';
  }
  // ABORT_PENDING is not final because it still moves on to ABORTED.
  EXPECT_TRUE(print_attempt_recovery_phase_is_final(Phase::COMPLETED));
  EXPECT_TRUE(print_attempt_recovery_phase_is_final(Phase::ABORTED));
  EXPECT_TRUE(print_attempt_recovery_phase_is_final(Phase::RESULT_UNKNOWN));
  EXPECT_FALSE(print_attempt_recovery_phase_is_final(Phase::ABORT_PENDING));
}

TEST(PrintAttemptRecoveryPhaseV1, OnlyTheTableMovesAreAllowed) {
  const std::set<std::pair<Phase, Phase>> allowed = {
      {Phase::BEGIN_PENDING, Phase::READY_TO_SUBMIT},       {Phase::BEGIN_PENDING, Phase::ABORT_PENDING},
      {Phase::READY_TO_SUBMIT, Phase::JOB_SUBMITTED},       {Phase::READY_TO_SUBMIT, Phase::ABORT_PENDING},
      {Phase::READY_TO_SUBMIT, Phase::RESULT_UNKNOWN},      {Phase::JOB_SUBMITTED, Phase::COMPLETION_PENDING_SERVER},
      {Phase::JOB_SUBMITTED, Phase::RESULT_UNKNOWN},        {Phase::COMPLETION_PENDING_SERVER, Phase::COMPLETED},
      {Phase::ABORT_PENDING, Phase::ABORTED},
  };
  for (std::uint8_t from = 0; from < kPrintAttemptRecoveryPhaseCount; ++from) {
    for (std::uint8_t to = 0; to < kPrintAttemptRecoveryPhaseCount; ++to) {
      auto move = std::make_pair(static_cast<Phase>(from), static_cast<Phase>(to));
      // Any pair outside the set must be refused, including a phase moving to itself; the streamed
      // numbers name the failing pair.
      EXPECT_EQ(print_attempt_recovery_move_allowed(move.first, move.second), allowed.count(move) == 1)
          << int(from) << " -> " << int(to);
    }
  }
}

}  // namespace
}  // namespace brenvia
