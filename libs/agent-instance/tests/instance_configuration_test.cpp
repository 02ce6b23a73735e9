/*
 * Pins the --configuration line byte for byte and fixes how strict the reader is. A hand-written
 * line for the test row fixes member order, escaping and the raw UTF-8 label. Other tests compare
 * the build configuration with the build constants and check the labels of all three environments.
 * They also check escapes of awkward texts and a write-read round trip. Seven malformed variants
 * must fail with a set error kind and, where one is given, the offending key.
 */
#include "agent-instance/instance_configuration.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "agent-core/build_config.hpp"

namespace brenvia::instance {
namespace {

// The `--configuration` line of a test build whose cloud base URL is `url`, written out by hand from
// the table's "test" row.
std::string expected_test_line(std::string_view url) {
  // Identity members come in byte order, not table order. CONFIGURATION_PIPE precedes
  // CONFIGURE_MUTEX because A sorts before E, and UPDATES_DIRECTORY precedes UPDATE_MUTEX because
  // S sorts before the underscore. Inside the raw strings, each doubled backslash is the escape
  // the writer emits for one. The label is the same 12 raw bytes as in the label test below.
  return "{\"apiBaseUrl\":\"" + std::string(url) +
         "\",\"environment\":\"test\",\"identity\":{"
         R"("BRIDGE_MUTEX":"Local\\BrenviaVornpanel.SingleInstance-test",)"
         R"("BRIDGE_WINDOW_CLASS":"BrenviaVornpanelWindow-test",)"
         R"("COMMAND_MUTEX":"Global\\BrenviaAgent-test.Bridge.CommandSession",)"
         R"("CONFIGURATION_PIPE":"\\\\.\\pipe\\BrenviaAgent-test.Configure.v1",)"
         R"("CONFIGURE_MUTEX":"Global\\BrenviaAgent-test.Configure.SingleInstance",)"
         R"("CONFIGURE_WINDOW_CLASS":"BrenviaVornsetupWindow-test",)"
         R"("CONTROL_PIPE":"\\\\.\\pipe\\BrenviaAgent-test.Control.v1",)"
         R"("DATA_DIRECTORY":"BrenviaAgent-test",)"
         R"("INSTALL_RELATIVE":"Brenvia\\Agent-test",)"
         R"("MAINTENANCE_MUTEX":"Global\\BrenviaAgent-test.UpdateMaintenance",)"
         R"("REGISTRATION_KEY":"Software\\Brenvia\\Agent-test",)"
         R"("SERVICE_NAME":"BrenviaAgent-test",)"
         R"("STARTUP_NAME":"BrenviaVornpanel-test",)"
         R"("UNINSTALL_KEY":"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\BrenviaAgent-test",)"
         R"("UPDATES_DIRECTORY":"AgentUpdates-test",)"
         R"("UPDATE_MUTEX":"Local\\BrenviaAgent.Update.SingleInstance-test",)"
         R"("UPDATE_WINDOW_CLASS":"BrenviaAgentUpdateWindow-test"},)"
         "\"instance\":{\"id\":\"test\",\"label\":\"\xE6\xB5\x8B\xE8\xAF\x95\xE7\x8E\xAF\xE5\xA2\x83\"}}\n";
}

TEST(InstanceConfiguration, TestRowLineIsExact) {
  const auto configuration = instance_configuration_for("test", "http://127.0.0.1:47801/api/v1");
  ASSERT_TRUE(configuration.has_value());
  // The result is dereferenced unchecked because the writer fails only for invalid UTF-8, and
  // every text here is valid.
  EXPECT_EQ(*write_instance_configuration(*configuration), expected_test_line("http://127.0.0.1:47801/api/v1"));
}

TEST(InstanceConfiguration, BuildConfigurationUsesTheBuildEnvironmentAndUrl) {
  const InstanceConfiguration configuration = build_instance_configuration();
  EXPECT_EQ(configuration.environment, build::kEnvironment);
  EXPECT_EQ(configuration.apiBaseUrl, build::kApiBaseUrl);
  EXPECT_EQ(configuration.instance.id, build::kEnvironment);
  EXPECT_EQ(configuration.identity, *identity_for_environment(build::kEnvironment));
  // Two calls compare equal, so nothing in the build configuration changes between calls.
  EXPECT_EQ(configuration, build_instance_configuration());
  // The exact line is known only for a test build; other builds still have every field checked
  // against the build constants above.
  if (build::kEnvironment == "test") {
    EXPECT_EQ(*write_instance_configuration(configuration), expected_test_line(build::kApiBaseUrl));
  }
}

TEST(InstanceConfiguration, LabelsAreRawUtf8AfterTheId) {
  struct Case {
    std::string_view environment;
    std::string_view label;  // the 12 UTF-8 bytes, spelled out
  };
  const Case cases[] = {
      {"production", "\xE6\xAD\xA3\xE5\xBC\x8F\xE7\x8E\xAF\xE5\xA2\x83"},   // 正式环境
      {"development", "\xE5\xBC\x80\xE5\x8F\x91\xE7\x8E\xAF\xE5\xA2\x83"},  // 开发环境
      {"test", "\xE6\xB5\x8B\xE8\xAF\x95\xE7\x8E\xAF\xE5\xA2\x83"},         // 测试环境
  };
  for (const auto& c : cases) {
    const auto configuration = instance_configuration_for(c.environment, "https://cloud.example.invalid/api/v1");
    ASSERT_TRUE(configuration.has_value()) << c.environment;
    const std::string line = *write_instance_configuration(*configuration);
    const std::string tail =
        "\"instance\":{\"id\":\"" + std::string(c.environment) + "\",\"label\":\"" + std::string(c.label) + "\"}}\n";
    EXPECT_TRUE(line.ends_with(tail)) << line;
    EXPECT_EQ(line.find("\\u"), std::string::npos) << line;
    EXPECT_EQ(environment_label(c.environment), c.label);
  }
  // An environment outside the three yields no configuration, and labels are matched with exact
  // case.
  EXPECT_FALSE(instance_configuration_for("staging", "https://cloud.example.invalid/api/v1").has_value());
  EXPECT_FALSE(environment_label("Production").has_value());
}

TEST(InstanceConfiguration, LineOrderAndEscapes) {
  const std::string line = *write_instance_configuration(*instance_configuration_for("production", "https://h/api/v1"));
  EXPECT_TRUE(line.starts_with(
      R"({"apiBaseUrl":"https://h/api/v1","environment":"production","identity":{"BRIDGE_MUTEX":"Local\\BrenviaVornpanel.SingleInstance","BRIDGE_WINDOW_CLASS":)"))
      << line;
  // The letter S sorts before the underscore.
  EXPECT_LT(line.find("\"UPDATES_DIRECTORY\""), line.find("\"UPDATE_MUTEX\""));
  // The four backslashes are the two escaped backslashes at the start of the pipe name.
  EXPECT_NE(line.find(R"("CONTROL_PIPE":"\\\\.\\pipe\\BrenviaAgent.Control.v1")"), std::string::npos);

  // Texts that need escaping stay one line and keep their meaning.
  InstanceConfiguration odd = *instance_configuration_for("production", "https://h/api/v1");
  odd.instance.label = "a\"b\nc\x1b";
  odd.apiBaseUrl = "https://h/api/v1?x=\\";
  const std::string odd_line = *write_instance_configuration(odd);
  EXPECT_NE(odd_line.find(R"("label":"a\"b\nc\u001b")"), std::string::npos) << odd_line;
  EXPECT_NE(odd_line.find(R"("apiBaseUrl":"https://h/api/v1?x=\\")"), std::string::npos) << odd_line;
  // The only line feed is the final one, so a line feed inside a value never splits the line.
  EXPECT_EQ(odd_line.find('\n'), odd_line.size() - 1);
}

TEST(InstanceConfiguration, ReadsItsOwnLineBack) {
  const InstanceConfiguration own = build_instance_configuration();
  const auto line = write_instance_configuration(own);
  ASSERT_TRUE(line.has_value());
  const auto back = read_instance_configuration(*line);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->identity, own.identity);
  // Runs on whichever environment this build has, so it covers that row's label and identity.
  EXPECT_EQ(*back, own);
}

TEST(InstanceConfiguration, ReadRefusesOtherShapes) {
  const std::string line = *write_instance_configuration(*instance_configuration_for("test", "https://h/api/v1"));
  // Each case edits one spot of a valid line. EXPECT_NE reports a pattern the written line no
  // longer contains before replace is attempted.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = line;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    std::string name;
    std::string text;
    json::ErrorKind kind;
    std::string_view key;
  };
  // The key is compared only when it is not empty, so the null-label and trailing-text cases check
  // the error kind alone. The null-label case also adds an unknown member x, yet invalid_type is
  // expected, so the type error on label is the one reported.
  const Case cases[] = {
      {"identity field left out", replaced(R"("SERVICE_NAME":"BrenviaAgent-test",)", ""), json::ErrorKind::missing_field,
       "SERVICE_NAME"},
      {"identity field twice", replaced(R"("SERVICE_NAME":)", R"("SERVICE_NAME":"x","SERVICE_NAME":)"),
       json::ErrorKind::duplicate_field, "SERVICE_NAME"},
      {"identity field in other case", replaced(R"("SERVICE_NAME":)", R"("service_name":)"),
       json::ErrorKind::unknown_field, "service_name"},
      {"unknown top-level member", replaced(R"({"apiBaseUrl")", R"({"extra":1,"apiBaseUrl")"),
       json::ErrorKind::unknown_field, "extra"},
      {"label not a text", replaced(R"("label":")", R"("label":null,"x":")"), json::ErrorKind::invalid_type, ""},
      {"instance left out", replaced(",\"instance\":{\"id\":\"test\",\"label\":\"测试环境\"}", ""),
       json::ErrorKind::missing_field, "instance"},
      {"second value after the object", line + "{}", json::ErrorKind::trailing_characters, ""},
  };
  for (const auto& c : cases) {
    const auto read = read_instance_configuration(c.text);
    ASSERT_FALSE(read.has_value()) << c.name;
    // error().name holds the member the error is about; for example, service_name in the
    // case-changed field.
    EXPECT_EQ(read.error().kind, c.kind) << c.name << ": " << read.error().message();
    if (!c.key.empty()) {
      EXPECT_EQ(read.error().name, c.key) << c.name;
    }
  }
}

}  // namespace
}  // namespace brenvia::instance
