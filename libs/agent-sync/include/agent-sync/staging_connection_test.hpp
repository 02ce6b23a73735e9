// The staging connection test (TEST_ERP_STAGING_CONNECTION): fetch the staging settings prepared for the
// test, decide whether this service can talk to that database at all, probe it if so, and always post what
// was found. Database failures travel in the posted result; only authorizing, fetching the test or posting
// the result can fail the command itself.
#pragma once

#include <cstdint>
#include <string_view>

#include "agent-cloud/device_authorization.hpp"
#include "agent-cloud/staging_exchange.hpp"
#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"

namespace brenvia::sync {

inline constexpr std::uint32_t kStagingProbeTimeoutSeconds = 120;

Result<void, AgentError> test_staging_connection(std::string_view token, std::string_view test_id,
                                                 const cloud::DeviceAuthorizer& authorizer,
                                                 const cloud::StagingExchangeCloud& cloud,
                                                 std::uint32_t probe_timeout_seconds = kStagingProbeTimeoutSeconds);

}  // namespace brenvia::sync
