// How one installed or running instance describes itself: its environment, cloud base URL, a short
// label and the environment's identity. The updater prints it with `--configuration`; an installation
// carries the same form in instance.json.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent-core/result.hpp"
#include "agent-instance/environment_identity.hpp"
#include "agent-json/error.hpp"
#include "agent-json/record.hpp"

namespace brenvia::instance {

struct InstanceLabel {
  std::string id;
  std::string label;
  friend bool operator==(const InstanceLabel&, const InstanceLabel&) = default;
};

struct InstanceConfiguration {
  std::string environment;
  std::string apiBaseUrl;
  InstanceLabel instance;
  EnvironmentIdentity identity;
  friend bool operator==(const InstanceConfiguration&, const InstanceConfiguration&) = default;
};

// The user-facing label of an environment ("正式环境", "开发环境", "测试环境"); none for other names.
std::optional<std::string_view> environment_label(std::string_view environment) noexcept;

// The configuration of an instance of `environment` with this cloud base URL; none for an unknown
// environment.
std::optional<InstanceConfiguration> instance_configuration_for(std::string_view environment,
                                                                std::string_view api_base_url);

// This build's configuration: its environment's row and its cloud base URL.
InstanceConfiguration build_instance_configuration();

// The `--configuration` line: compact JSON, members in ascending byte order of their names at every
// level, one line feed at the end, UTF-8 without a byte-order mark. Fails only for a text that is not
// valid UTF-8.
Result<std::string, json::Error> write_instance_configuration(const InstanceConfiguration& configuration);

// Reads the form written above back (whitespace around it allowed). Every member is required and
// unknown keys are refused at every level: only a configuration of exactly this shape is accepted.
Result<InstanceConfiguration, json::Error> read_instance_configuration(std::string_view text);

const json::Record<InstanceLabel>& json_codec(json::Tag<InstanceLabel>);
const json::Record<InstanceConfiguration>& json_codec(json::Tag<InstanceConfiguration>);

}  // namespace brenvia::instance
