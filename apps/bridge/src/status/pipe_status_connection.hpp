// The status worker's connection over the control-pipe client.
#pragma once

#include "status/status_worker.hpp"

namespace brenvia::bridge {

// Connects with the client's defaults (starting a stopped service, its waits and call deadlines).
StatusConnector control_pipe_status_connector();

}  // namespace brenvia::bridge
