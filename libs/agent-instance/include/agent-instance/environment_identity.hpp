// The names every Windows object of the product carries, per environment. The table of all three
// environments is a build constant; each program uses the row of its own build's environment.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "agent-json/record.hpp"

namespace brenvia::instance {

// Field names keep the table's own spelling: they are the JSON member names as well.
struct EnvironmentIdentity {
  std::string SERVICE_NAME;
  std::string DATA_DIRECTORY;
  std::string INSTALL_RELATIVE;
  std::string REGISTRATION_KEY;
  std::string UNINSTALL_KEY;
  std::string STARTUP_NAME;
  std::string BRIDGE_WINDOW_CLASS;
  std::string CONFIGURE_WINDOW_CLASS;
  std::string UPDATE_WINDOW_CLASS;
  std::string BRIDGE_MUTEX;
  std::string CONFIGURE_MUTEX;
  std::string UPDATE_MUTEX;
  std::string COMMAND_MUTEX;
  std::string MAINTENANCE_MUTEX;
  std::string CONTROL_PIPE;
  std::string CONFIGURATION_PIPE;
  std::string UPDATES_DIRECTORY;

  friend bool operator==(const EnvironmentIdentity&, const EnvironmentIdentity&) = default;
};

inline constexpr std::size_t kIdentityFieldCount = 17;

// One field of the identity: its JSON name and where it lives in the struct.
struct IdentityField {
  std::string_view name;
  std::string EnvironmentIdentity::*member;
};

// The fields in table order.
inline constexpr std::array<IdentityField, kIdentityFieldCount> kIdentityFields = {{
    {"SERVICE_NAME", &EnvironmentIdentity::SERVICE_NAME},
    {"DATA_DIRECTORY", &EnvironmentIdentity::DATA_DIRECTORY},
    {"INSTALL_RELATIVE", &EnvironmentIdentity::INSTALL_RELATIVE},
    {"REGISTRATION_KEY", &EnvironmentIdentity::REGISTRATION_KEY},
    {"UNINSTALL_KEY", &EnvironmentIdentity::UNINSTALL_KEY},
    {"STARTUP_NAME", &EnvironmentIdentity::STARTUP_NAME},
    {"BRIDGE_WINDOW_CLASS", &EnvironmentIdentity::BRIDGE_WINDOW_CLASS},
    {"CONFIGURE_WINDOW_CLASS", &EnvironmentIdentity::CONFIGURE_WINDOW_CLASS},
    {"UPDATE_WINDOW_CLASS", &EnvironmentIdentity::UPDATE_WINDOW_CLASS},
    {"BRIDGE_MUTEX", &EnvironmentIdentity::BRIDGE_MUTEX},
    {"CONFIGURE_MUTEX", &EnvironmentIdentity::CONFIGURE_MUTEX},
    {"UPDATE_MUTEX", &EnvironmentIdentity::UPDATE_MUTEX},
    {"COMMAND_MUTEX", &EnvironmentIdentity::COMMAND_MUTEX},
    {"MAINTENANCE_MUTEX", &EnvironmentIdentity::MAINTENANCE_MUTEX},
    {"CONTROL_PIPE", &EnvironmentIdentity::CONTROL_PIPE},
    {"CONFIGURATION_PIPE", &EnvironmentIdentity::CONFIGURATION_PIPE},
    {"UPDATES_DIRECTORY", &EnvironmentIdentity::UPDATES_DIRECTORY},
}};

// The three environments in table order.
inline constexpr std::array<std::string_view, 3> kEnvironmentNames = {"production", "development", "test"};

// The embedded table: one JSON object text with the members "production", "development" and "test",
// each holding the 17 fields in table order, indented by two blanks per level, ending in a line feed.
std::string_view identity_table_text() noexcept;

// The row of `environment`, compared exactly; none for any other name.
std::optional<EnvironmentIdentity> identity_for_environment(std::string_view environment);

// The row of this build's environment.
const EnvironmentIdentity& build_identity();

// The identity as a JSON object: all 17 fields required, members written in ascending byte order of
// their names, unknown keys refused.
const json::Record<EnvironmentIdentity>& json_codec(json::Tag<EnvironmentIdentity>);

}  // namespace brenvia::instance
