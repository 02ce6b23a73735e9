// Runs the real vornrefit binary in its `--configuration` mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent-core/build_config.hpp"
#include "agent-instance/instance_configuration.hpp"
#include "run_program.hpp"

namespace brenvia {
namespace {

const std::string kUpdater = std::string(BRENVIA_BIN_DIR) + "/vornrefit";

TEST(UpdaterConfiguration, PrintsExactlyTheInstanceConfigurationLine) {
  const auto run = testing::run_program(kUpdater, {"--configuration"});
  ASSERT_TRUE(run.started) << kUpdater;
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  const auto expected = instance::write_instance_configuration(instance::build_instance_configuration());
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(run.out, *expected);
  // One line: a single line feed, at the very end, and no byte-order mark in front.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.back(), '\n');
  EXPECT_EQ(run.out.front(), '{');
  EXPECT_NE(run.out.find("\"environment\":\"" + std::string(build::kEnvironment) + "\""), std::string::npos);

  // What another installer learns from this output is this build's own identity.
  const auto back = instance::read_instance_configuration(run.out);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->identity, instance::build_identity());
}

// Every command line that names no mode is UPDATE_INVALID_ARGUMENTS on standard error with exit code 1 (the
// window modes' own mistakes go to a message box instead, which needs a display: not run here).
TEST(UpdaterConfiguration, RefusesAnyOtherCommandLine) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--Configuration"},
      {"--configuration=1"},
      {"-configuration"},
      {"--configuratio"},
      {"--configuration", "extra"},
      {"--check", "extra"},
      {"--CHECK"},
      {"--install"},
      {"--install", "a", "b"},
      {"--uninstall", "extra"},
      {"--recover", "extra"},
      {"--interactive", "x"},
  };
  for (const auto& args : cases) {
    const auto run = testing::run_program(kUpdater, args);
    const std::string shown = args.empty() ? "(none)" : args.front();
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exit_code, 1) << shown;
    EXPECT_EQ(run.out, "") << shown;
    EXPECT_EQ(run.err, "UPDATE_INVALID_ARGUMENTS\n") << shown;
  }
}

}  // namespace
}  // namespace brenvia
