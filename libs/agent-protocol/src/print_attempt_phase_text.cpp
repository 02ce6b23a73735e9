#include "agent-protocol/print_attempt_phase_text.hpp"

namespace brenvia {

std::optional<PrintAttemptRecoveryPhaseV1> parse_recovery_phase(std::string_view text) noexcept {
  // One matcher for the journal and the pipe: the phase texts live with the phase enumeration.
  return print_attempt_recovery_phase_from_text(text);
}

}  // namespace brenvia
