// The inside of the staging connection test: how a probe's outcome becomes the posted result.
#pragma once

#include "agent-sync/staging_connection_test.hpp"
#include "staging_database.hpp"

namespace brenvia::sync {

// The posted result for a probe outcome (exposed for tests).
cloud::StagingConnectionTestResultV1 staging_test_result_from_probe(
    const Result<StagingProbeResult, AgentError>& probe);

}  // namespace brenvia::sync
