// The staging configuration as read, checked and turned into what the exchange connects with.
#pragma once

#include <optional>
#include <string_view>

#include "agent-cloud/staging_exchange.hpp"

namespace brenvia::cloud {

// Checks a read configuration and opens its password with `token` and the envelope scope. `expected_test_id`
// is the test the configuration must answer (none for the exchange's own configuration). Every refusal is
// INVALID_SERVER_RESPONSE; an unsupported engine or dialect ("sqlserver" and "mysql" exactly, the five
// dialect keys with accepted values) is not an error.
CloudResult<StagingExchangeConfiguration> convert_staging_configuration(const StagingConfigurationV1& configuration,
                                                                        std::string_view token,
                                                                        std::optional<std::string_view> expected_test_id);

}  // namespace brenvia::cloud
