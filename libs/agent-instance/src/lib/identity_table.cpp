// The identity table as it is compiled into the programs. Its text is a build constant: the
// updater parses it, and its exact bytes (layout included) are pinned by the tests.
#include "agent-instance/environment_identity.hpp"

namespace brenvia::instance {

namespace {
// The raw-string delimiter table lets the text hold quotes and backslashes unchanged, and each
// doubled backslash is the JSON escape for one. So production's INSTALL_RELATIVE parses to
// Brenvia\Agent, and the pipe names parse to start with two backslashes, a dot and a backslash.
// Rows follow kEnvironmentNames order and fields follow kIdentityFields order, not byte order;
// parse_tree_l sorts them when reading. Any change to a name, a blank or the order alters the
// bytes and the size of 3257 that the layout test checks. A text that fails to parse, or lacks a
// row or a field, stops every program through broken_table on first use of the table.
constexpr std::string_view kIdentityTable = R"table({
  "production": {
    "SERVICE_NAME": "BrenviaAgent",
    "DATA_DIRECTORY": "BrenviaAgent",
    "INSTALL_RELATIVE": "Brenvia\\Agent",
    "REGISTRATION_KEY": "Software\\Brenvia\\Agent",
    "UNINSTALL_KEY": "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\BrenviaAgent",
    "STARTUP_NAME": "BrenviaVornpanel",
    "BRIDGE_WINDOW_CLASS": "BrenviaVornpanelWindow",
    "CONFIGURE_WINDOW_CLASS": "BrenviaVornsetupWindow",
    "UPDATE_WINDOW_CLASS": "BrenviaAgentUpdateWindow",
    "BRIDGE_MUTEX": "Local\\BrenviaVornpanel.SingleInstance",
    "CONFIGURE_MUTEX": "Global\\BrenviaAgent.Configure.SingleInstance",
    "UPDATE_MUTEX": "Local\\BrenviaAgent.Update.SingleInstance",
    "COMMAND_MUTEX": "Global\\BrenviaAgent.Bridge.CommandSession",
    "MAINTENANCE_MUTEX": "Global\\BrenviaAgent.UpdateMaintenance",
    "CONTROL_PIPE": "\\\\.\\pipe\\BrenviaAgent.Control.v1",
    "CONFIGURATION_PIPE": "\\\\.\\pipe\\BrenviaAgent.Configure.v1",
    "UPDATES_DIRECTORY": "AgentUpdates"
  },
  "development": {
    "SERVICE_NAME": "BrenviaAgent-development",
    "DATA_DIRECTORY": "BrenviaAgent-development",
    "INSTALL_RELATIVE": "Brenvia\\Agent-development",
    "REGISTRATION_KEY": "Software\\Brenvia\\Agent-development",
    "UNINSTALL_KEY": "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\BrenviaAgent-development",
    "STARTUP_NAME": "BrenviaVornpanel-development",
    "BRIDGE_WINDOW_CLASS": "BrenviaVornpanelWindow-development",
    "CONFIGURE_WINDOW_CLASS": "BrenviaVornsetupWindow-development",
    "UPDATE_WINDOW_CLASS": "BrenviaAgentUpdateWindow-development",
    "BRIDGE_MUTEX": "Local\\BrenviaVornpanel.SingleInstance-development",
    "CONFIGURE_MUTEX": "Global\\BrenviaAgent-development.Configure.SingleInstance",
    "UPDATE_MUTEX": "Local\\BrenviaAgent.Update.SingleInstance-development",
    "COMMAND_MUTEX": "Global\\BrenviaAgent-development.Bridge.CommandSession",
    "MAINTENANCE_MUTEX": "Global\\BrenviaAgent-development.UpdateMaintenance",
    "CONTROL_PIPE": "\\\\.\\pipe\\BrenviaAgent-development.Control.v1",
    "CONFIGURATION_PIPE": "\\\\.\\pipe\\BrenviaAgent-development.Configure.v1",
    "UPDATES_DIRECTORY": "AgentUpdates-development"
  },
  "test": {
    "SERVICE_NAME": "BrenviaAgent-test",
    "DATA_DIRECTORY": "BrenviaAgent-test",
    "INSTALL_RELATIVE": "Brenvia\\Agent-test",
    "REGISTRATION_KEY": "Software\\Brenvia\\Agent-test",
    "UNINSTALL_KEY": "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\BrenviaAgent-test",
    "STARTUP_NAME": "BrenviaVornpanel-test",
    "BRIDGE_WINDOW_CLASS": "BrenviaVornpanelWindow-test",
    "CONFIGURE_WINDOW_CLASS": "BrenviaVornsetupWindow-test",
    "UPDATE_WINDOW_CLASS": "BrenviaAgentUpdateWindow-test",
    "BRIDGE_MUTEX": "Local\\BrenviaVornpanel.SingleInstance-test",
    "CONFIGURE_MUTEX": "Global\\BrenviaAgent-test.Configure.SingleInstance",
    "UPDATE_MUTEX": "Local\\BrenviaAgent.Update.SingleInstance-test",
    "COMMAND_MUTEX": "Global\\BrenviaAgent-test.Bridge.CommandSession",
    "MAINTENANCE_MUTEX": "Global\\BrenviaAgent-test.UpdateMaintenance",
    "CONTROL_PIPE": "\\\\.\\pipe\\BrenviaAgent-test.Control.v1",
    "CONFIGURATION_PIPE": "\\\\.\\pipe\\BrenviaAgent-test.Configure.v1",
    "UPDATES_DIRECTORY": "AgentUpdates-test"
  }
}
)table";
}  // namespace

// Returns a view of constexpr storage with static lifetime, so a caller may keep it for the whole
// run. No parsing happens here; the text is parsed once, on first use, in
// environment_identity.cpp.
std::string_view identity_table_text() noexcept { return kIdentityTable; }

}  // namespace brenvia::instance
