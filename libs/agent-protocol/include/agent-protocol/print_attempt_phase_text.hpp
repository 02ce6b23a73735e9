// The phase of a print attempt from its stored text: the journal's phase column and the control pipe carry
// the phase as its exact text. A text that is no phase marks a damaged journal row.
#pragma once

#include "agent-protocol/print_attempt_recovery_records.hpp"

#include <optional>
#include <string_view>

namespace brenvia {

// The phase whose text equals `text` byte for byte (no trimming, case counts), or none. Never allocates.
std::optional<PrintAttemptRecoveryPhaseV1> parse_recovery_phase(std::string_view text) noexcept;

}  // namespace brenvia
