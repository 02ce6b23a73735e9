/*
 * Checks parse_recovery_phase against the eight phase texts. Each text is listed in the
 * enumerators' value order and must give the phase whose value is its index. Near misses must give
 * no phase: lower case, padding, truncations, suffixes and the empty text.
 */
#include "agent-protocol/print_attempt_phase_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace brenvia {
namespace {

TEST(ParseRecoveryPhase, EachTextGivesItsPhaseAndNothingElseMatches) {
  const std::string_view texts[] = {"BEGIN_PENDING", "READY_TO_SUBMIT", "JOB_SUBMITTED", "COMPLETION_PENDING_SERVER",
                                    "COMPLETED",     "ABORT_PENDING",   "ABORTED",       "RESULT_UNKNOWN"};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    // The cast ties texts[i] to the enumerator with value i, so the array order must follow the
    // enum.
    EXPECT_EQ(parse_recovery_phase(texts[i]), static_cast<PrintAttemptRecoveryPhaseV1>(i)) << texts[i];
  }
  for (std::string_view text : {"completed", " COMPLETED", "COMPLETED ", "COMPLETE", "", "ABORTED_", "COMPLETION_PENDING"}) {
    EXPECT_EQ(parse_recovery_phase(text), std::nullopt) << '"' << text << '"';
  }
  // Equal lengths are told apart by the whole text; an embedded NUL is part of the text.
  EXPECT_EQ(parse_recovery_phase("ABORT_PENDING"), PrintAttemptRecoveryPhaseV1::ABORT_PENDING);
  EXPECT_EQ(parse_recovery_phase("BEGIN_PENDING"), PrintAttemptRecoveryPhaseV1::BEGIN_PENDING);
  EXPECT_EQ(parse_recovery_phase(std::string_view("ABORTED\0", 8)), std::nullopt);
}

}  // namespace
}  // namespace brenvia
