// The exchanges of one admitted control-pipe connection, from its first request frame to its end; the
// server runs it after the client checks (and the fuzz target over a socket pair).
#pragma once

#include "agent-platform/local_admission.hpp"
#include "agent-windows/machine_control_pipe.hpp"

#include "local_pipe_loop.hpp"
#include "machine_control_admission.hpp"

#include <optional>

namespace brenvia::windows {

// What to record, or none for a quiet end (the client closed after a kept exchange, or was answered with
// an error reply).
std::optional<PipeConnectionEnd> serve_control_connection(platform::AdmittedClient& client, ControlPipeHandler& handler,
                                                          const ControlCaller& caller, const ControlSessionMark& admitted,
                                                          platform::Deadline first_frame_by,
                                                          const ControlPipeOptions& options);

}  // namespace brenvia::windows
