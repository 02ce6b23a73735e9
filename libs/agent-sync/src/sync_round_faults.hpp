// Fault fences of the sync round: whatever a channel or a port throws ends as an AgentError value at the
// point where the round called it, so no exception leaves the round or unwinds a channel thread.
#pragma once

#include <exception>
#include <utility>
#include <variant>

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-sync/sync_round.hpp"

namespace brenvia::sync::detail {

// The error of the fault being handled. Called inside a catch block; when even the message cannot be made
// (no memory), the code alone, which needs no allocation.
inline AgentError current_fault_error() noexcept {
  try {
    return internal_error_from_fault(std::current_exception());
  } catch (...) {
    return AgentError::of(AgentErrorCode::AGENT_INTERNAL_ERROR);
  }
}

// `call()` (which gives a Result<T, AgentError>), with a fault turned into its failure.
template <class Call>
auto guarded(Call&& call) noexcept -> decltype(call()) {
  try {
    return std::forward<Call>(call)();
  } catch (...) {
    return fail(current_fault_error());
  }
}

template <class Summary>
ChannelResult<Summary> channel_result(Result<Summary, AgentError>&& result) {
  if (!result) return ChannelResult<Summary>(std::in_place_type<AgentError>, std::move(result).error());
  return ChannelResult<Summary>(std::in_place_type<Summary>, std::move(result).value());
}

}  // namespace brenvia::sync::detail
