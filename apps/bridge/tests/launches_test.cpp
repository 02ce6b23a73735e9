/*
 * Checks how the updater's --check answer is read from its exit code and streams, runs real shell
 * stubs in a temporary folder, and checks how the configure program is found and started with the
 * owner window.
 */
#include "launch/launches.hpp"

#include "peers/temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace brenvia::bridge {
namespace {

using namespace std::chrono_literals;

// Builds a finished process result by hand, so read_update_check can be fed any exit code and
// output without running a program.
platform::ProcessResult ran(int code, std::string out, std::string err = {}) {
  platform::ProcessResult result;
  result.status.exit_code = code;
  result.standard_output.text = std::move(out);
  result.standard_error.text = std::move(err);
  return result;
}

TEST(UpdateCheck, TheUpdatersAnswerIsReadStrictly) {
  struct Case {
    platform::ProcessResult result;
    std::variant<bool, std::string> expected;
  };
  const std::string failed(kUpdateCheckFailed);
  // Exit 0 needs a JSON object with an integer schemaVersion and a boolean available. Output
  // padded past 65536 bytes fails. On exit 1, trimmed stderr becomes the error only when it is
  // upper-case letters and underscores of at most 64 characters. Stdout, lowercase, a digit, 65
  // letters and empty all give kUpdateCheckFailed.
  const std::vector<Case> cases = {
      {ran(0, R"({"schemaVersion":1,"available":true,"latest":"0.2.0"})"), true},
      {ran(0, R"( {"available":false,"schemaVersion":1} )"), false},
      {ran(0, R"({"schemaVersion":"1","available":true})"), failed},
      {ran(0, R"({"schemaVersion":1.0,"available":true})"), failed},
      {ran(0, R"({"schemaVersion":1,"available":"true"})"), failed},
      {ran(0, R"([{"schemaVersion":1,"available":true}])"), failed},
      {ran(0, "not json"), failed},
      {ran(0, R"({"schemaVersion":1,"available":true,"pad":")" + std::string(65536, 'x') + "\"}"), failed},
      {ran(1, "", "  UPDATE_INTEGRITY_FAILED\n"), std::string("UPDATE_INTEGRITY_FAILED")},
      {ran(1, R"({"schemaVersion":1,"available":true})", "update_failed"), failed},
      {ran(1, "", "UPDATE_FAILED_2"), failed},
      {ran(1, "", std::string(65, 'A')), failed},
      {ran(1, "", std::string(64, 'A')), std::string(64, 'A')},
      {ran(1, "", ""), failed},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto read = read_update_check(cases[i].result);
    if (std::holds_alternative<bool>(cases[i].expected)) {
      // The streamed index names the failing case.
      ASSERT_TRUE(read) << i;
      EXPECT_EQ(*read, std::get<bool>(cases[i].expected)) << i;
    } else {
      ASSERT_FALSE(read) << i;
      EXPECT_EQ(read.error(), std::get<std::string>(cases[i].expected)) << i;
    }
  }
}

// A stub program: a shell script that records its arguments and prints what it is given.
void write_stub(const std::filesystem::path& path, const std::string& body) {
  // The shebang makes the file runnable by the shell once chmod sets mode 0755.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

TEST(UpdateCheck, RealStubsAndMissingPrograms) {
  test_peers::TempFolder folder;
  // No folder at all and a folder without vornrefit fail the same way.
  EXPECT_EQ(run_updater_check(std::nullopt).error(), kUpdateProcessFailed);
  EXPECT_EQ(run_updater_check(folder.path()).error(), kUpdateProcessFailed);  // no vornrefit
  // The stub prints only when its first argument is --check, so success proves that flag is
  // passed.
  write_stub(folder.path() / "vornrefit", R"(test "$1" = --check && printf '{"schemaVersion":1,"available":true}')");
  auto available = run_updater_check(folder.path());
  ASSERT_TRUE(available);
  EXPECT_TRUE(*available);
  // A nonzero exit with a code on stderr comes back as that code.
  write_stub(folder.path() / "vornrefit", "echo UPDATE_NETWORK_FAILED >&2; exit 4");
  EXPECT_EQ(run_updater_check(folder.path()).error(), "UPDATE_NETWORK_FAILED");
}

TEST(ConfigureLaunch, StartsVornsetupWithTheOwnerWindow) {
  test_peers::TempFolder folder;
  const auto record = folder.path() / "arguments";
  const auto panel = folder.path() / "vornpanel";
  // vornsetup is looked for beside the panel program, and the message names that path.
  EXPECT_EQ(launch_configure_program(panel, 1), "未找到设备配置程序：" + (folder.path() / "vornsetup").string());
  // The running program's own path unreadable, or without a folder.
  EXPECT_EQ(launch_configure_program(fail(platform::PlatformError{ENAMETOOLONG, "read the running program's path"}), 1),
            "定位 Bridge 程序失败：File name too long (os error 36)");
  // A bare file name has no folder to look in.
  EXPECT_EQ(launch_configure_program(std::filesystem::path("vornpanel"), 1), "无法定位安装目录。");
  write_stub(folder.path() / "vornsetup", "echo \"$@\" > '" + record.string() + "'");
  // nullopt means vornsetup was started; it runs on its own, so its output is awaited below.
  EXPECT_EQ(launch_configure_program(panel, 4194310), std::nullopt);
  // Polls up to 200 times 10 ms for the record file, then waits 20 ms more so the echo has written
  // its whole line.
  for (int i = 0; i < 200 && !std::filesystem::exists(record); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(20ms);
  std::string line;
  std::getline(std::ifstream(record), line);
  EXPECT_EQ(line, "--owner-window 4194310");
}

}  // namespace
}  // namespace brenvia::bridge
