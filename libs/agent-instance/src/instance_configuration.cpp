/*
 * Builds the configuration an instance reports about itself and converts it to and from its
 * one-line JSON form. The environment name selects both the identity row and the user-facing
 * label. to_json and from_json find the layout through the two json_codec records here, and the
 * identity's record comes from environment_identity.cpp. Writing only appends the final line feed
 * to the encoder's output. Reading hands the text straight to from_json, whose records refuse
 * unknown keys.
 */
#include "agent-instance/instance_configuration.hpp"

#include "agent-core/build_config.hpp"
#include "agent-json/codec.hpp"

namespace brenvia::instance {

std::optional<std::string_view> environment_label(std::string_view environment) noexcept {
  if (environment == "production") return "正式环境";
  if (environment == "development") return "开发环境";
  if (environment == "test") return "测试环境";
  return std::nullopt;
}

std::optional<InstanceConfiguration> instance_configuration_for(std::string_view environment,
                                                                std::string_view api_base_url) {
  auto identity = identity_for_environment(environment);
  const auto label = environment_label(environment);
  // Both lookups accept the same three names, so a failure of either means an unknown environment;
  // for example, "staging" yields none.
  if (!identity || !label) return std::nullopt;
  return InstanceConfiguration{std::string(environment), std::string(api_base_url),
                               InstanceLabel{std::string(environment), std::string(*label)}, std::move(*identity)};
}

InstanceConfiguration build_instance_configuration() {
  // The braced list is evaluated left to right, and build_identity() aborts for a build
  // environment outside the three. So the empty label from value_or("") never reaches a caller.
  return InstanceConfiguration{std::string(build::kEnvironment), std::string(build::kApiBaseUrl),
                               InstanceLabel{std::string(build::kEnvironment),
                                             std::string(environment_label(build::kEnvironment).value_or(""))},
                               build_identity()};
}

Result<std::string, json::Error> write_instance_configuration(const InstanceConfiguration& configuration) {
  auto text = json::to_json(configuration);
  if (!text) return fail(std::move(text).error());
  // The line feed is added after encoding, so it ends the line rather than sitting inside the
  // JSON; the tests check it is the only one.
  text->push_back('\n');
  return text;
}

Result<InstanceConfiguration, json::Error> read_instance_configuration(std::string_view text) {
  return json::from_json<InstanceConfiguration>(text);
}

// Both records are declared in ascending byte order of their member names: the writer keeps
// declaration order, and the `--configuration` line must come out sorted.
const json::Record<InstanceLabel>& json_codec(json::Tag<InstanceLabel>) {
  static const json::Record<InstanceLabel> record = json::Record<InstanceLabel>("InstanceLabel", json::UnknownKeys::refuse)
                                                        .field("id", &InstanceLabel::id)
                                                        .field("label", &InstanceLabel::label);
  return record;
}

const json::Record<InstanceConfiguration>& json_codec(json::Tag<InstanceConfiguration>) {
  static const json::Record<InstanceConfiguration> record =
      json::Record<InstanceConfiguration>("InstanceConfiguration", json::UnknownKeys::refuse)
          .field("apiBaseUrl", &InstanceConfiguration::apiBaseUrl)
          .field("environment", &InstanceConfiguration::environment)
          .field("identity", &InstanceConfiguration::identity)
          .field("instance", &InstanceConfiguration::instance);
  return record;
}

}  // namespace brenvia::instance
