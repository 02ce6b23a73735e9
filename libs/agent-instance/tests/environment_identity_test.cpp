/*
 * Pins the identity table from two sides. The embedded text must have exactly the layout that can
 * be rebuilt from the parsed rows. The parsed rows must hold the production names, and the other
 * two environments must follow a fixed suffix rule. Lookup must accept only the three exact names.
 * The build row must be the row of build::kEnvironment, returned as the same object on every call.
 */
#include "agent-instance/environment_identity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "agent-core/build_config.hpp"

namespace brenvia::instance {
namespace {

// Adds a backslash before each backslash and quote, the two characters these names need escaped in
// JSON; for example, Brenvia\Agent becomes Brenvia\\Agent.
std::string escaped(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

TEST(IdentityTable, TextHasTheFixedLayoutAndSize) {
  const std::string_view text = identity_table_text();
  // The exact layout: two blanks per level, "name": value, members in table order, one final LF.
  std::string expected = "{\n";
  for (std::size_t e = 0; e < kEnvironmentNames.size(); ++e) {
    const auto row = identity_for_environment(kEnvironmentNames[e]);
    ASSERT_TRUE(row.has_value()) << kEnvironmentNames[e];
    expected += "  \"" + std::string(kEnvironmentNames[e]) + "\": {\n";
    for (std::size_t f = 0; f < kIdentityFields.size(); ++f) {
      // The expected text is rebuilt from the parsed rows, so it checks layout, order and
      // escaping, not the values themselves.
      expected += "    \"" + std::string(kIdentityFields[f].name) + "\": \"" + escaped((*row).*kIdentityFields[f].member) +
                  "\"" + (f + 1 < kIdentityFields.size() ? ",\n" : "\n");
    }
    expected += e + 1 < kEnvironmentNames.size() ? "  },\n" : "  }\n";
  }
  expected += "}\n";
  EXPECT_EQ(text, expected);
  // A value edited in the text would be followed by the rebuilt text above; only a change of
  // length shows up here, which is why the next two tests pin the values.
  EXPECT_EQ(text.size(), 3257u);
}

TEST(IdentityTable, ProductionRowHoldsTheProductNames) {
  const auto row = identity_for_environment("production");
  ASSERT_TRUE(row.has_value());
  const EnvironmentIdentity expected{
      "BrenviaAgent",
      "BrenviaAgent",
      R"(Brenvia\Agent)",
      R"(Software\Brenvia\Agent)",
      R"(Software\Microsoft\Windows\CurrentVersion\Uninstall\BrenviaAgent)",
      "BrenviaVornpanel",
      "BrenviaVornpanelWindow",
      "BrenviaVornsetupWindow",
      "BrenviaAgentUpdateWindow",
      R"(Local\BrenviaVornpanel.SingleInstance)",
      R"(Global\BrenviaAgent.Configure.SingleInstance)",
      R"(Local\BrenviaAgent.Update.SingleInstance)",
      R"(Global\BrenviaAgent.Bridge.CommandSession)",
      R"(Global\BrenviaAgent.UpdateMaintenance)",
      R"(\\.\pipe\BrenviaAgent.Control.v1)",
      R"(\\.\pipe\BrenviaAgent.Configure.v1)",
      "AgentUpdates",
  };
  EXPECT_EQ(*row, expected);
}

// Development names are the production names with "-development" added: right after "BrenviaAgent"
// for the machine-wide mutexes and both pipes, at the end for everything else. Test names are the
// development names with "-test" in its place.
TEST(IdentityTable, OtherRowsFollowTheSuffixRule) {
  const auto production = identity_for_environment("production");
  const auto development = identity_for_environment("development");
  const auto test = identity_for_environment("test");
  ASSERT_TRUE(production && development && test);
  const std::string_view inner_suffix[] = {"CONFIGURE_MUTEX", "COMMAND_MUTEX", "MAINTENANCE_MUTEX", "CONTROL_PIPE",
                                           "CONFIGURATION_PIPE"};
  for (const auto& field : kIdentityFields) {
    const std::string& base = (*production).*field.member;
    std::string expected_dev = base;
    if (std::find(std::begin(inner_suffix), std::end(inner_suffix), field.name) != std::end(inner_suffix)) {
      const auto at = base.find("BrenviaAgent.");
      ASSERT_NE(at, std::string::npos) << field.name;
      // The insertion lands after BrenviaAgent and before the dot, so
      // Global\BrenviaAgent.UpdateMaintenance becomes
      // Global\BrenviaAgent-development.UpdateMaintenance.
      expected_dev.insert(at + std::string_view("BrenviaAgent").size(), "-development");
    } else {
      expected_dev += "-development";
    }
    EXPECT_EQ((*development).*field.member, expected_dev) << field.name;

    std::string expected_test = expected_dev;
    // find takes the first -development; each expected development name holds exactly one, since
    // no production name contains it.
    expected_test.replace(expected_test.find("-development"), std::string_view("-development").size(), "-test");
    EXPECT_EQ((*test).*field.member, expected_test) << field.name;
  }
}

TEST(IdentityTable, LookupTakesOnlyExactEnvironmentNames) {
  for (std::string_view name : {"Production", "production ", "", "prod", "TEST", "developmen"}) {
    EXPECT_FALSE(identity_for_environment(name).has_value()) << '"' << name << '"';
  }
  EXPECT_EQ(identity_for_environment("test")->SERVICE_NAME, "BrenviaAgent-test");
}

TEST(IdentityTable, BuildRowIsTheRowOfTheBuildEnvironment) {
  const auto row = identity_for_environment(build::kEnvironment);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(build_identity(), *row);
  // Equal addresses show that the row is returned by reference to one stored object, not rebuilt
  // on each call.
  EXPECT_EQ(&build_identity(), &build_identity());
}

}  // namespace
}  // namespace brenvia::instance
