// One configuration attempt, run on the worker thread: the token handed to the service through the
// configuration client, and the service's verdict turned into the text the window shows.
#pragma once

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-core/secret.hpp"
#include "agent-windows/configuration_pipe_records.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace brenvia::configure {

struct ConfigurationOutcome {
  std::string message;  // keeps its "\r\n"
  bool retryAllowed = true;
  friend bool operator==(const ConfigurationOutcome&, const ConfigurationOutcome&) = default;
};

// The exchange with the service (the configuration client in the program, a script in tests).
using ConfigurationExchange = std::function<Result<windows::DeviceConfigurationResponseV1, AgentError>(
    const windows::DeviceConfigurationRequestV1&)>;

// The client's exchange with this build's service through the machine's service manager.
ConfigurationExchange service_configuration_exchange();

inline constexpr std::string_view kUnchangedTail = "\r\n原有配置未更改。";

// Takes the token (UTF-8) and wipes it, the request's copy included, whatever happens.
ConfigurationOutcome describe_configuration_result(SecretBuffer token, const ConfigurationExchange& exchange);

}  // namespace brenvia::configure
