// The update log and the check's output, in a temporary home.
#include "update_check.hpp"
#include "update_folders.hpp"
#include "update_log.hpp"

#include "peers/env_override.hpp"
#include "peers/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace brenvia::updater {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode so the "\r\n" line ends and leading bytes checked below arrive unchanged; a
// file that cannot be opened yields an empty string.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// 2027-03-04 09:07:05 UTC.
std::chrono::system_clock::time_point march_morning() {
  return std::chrono::system_clock::from_time_t(1804151225);
}

// Members are built in declaration order, so temp_ exists before env_ reads its path, and they are
// destroyed in reverse, so the environment is restored before the folder goes.
class UpdateLogTest : public ::testing::Test {
 protected:
  test_peers::TempFolder temp_{"brenvia-update-log"};
  // TZ=UTC makes the local stamps equal the fixed UTC instant, whatever zone the machine runs in.
  test_peers::EnvOverride env_{{"XDG_DATA_HOME", (temp_.path() / "data").string()},
                               {"HOME", temp_.path().string()},
                               {"TZ", "UTC"}};
  // The expected log path under the local app data folder, which the XDG_DATA_HOME override places
  // inside temp_.
  fs::path log_path() const { return *known_folder_path(KnownFolder::local_app_data) / "BrenviaAgent-test/Update/update-log.txt"; }
};

TEST_F(UpdateLogTest, StampsAreZeroPadded) {
  ::tzset();
  EXPECT_EQ(local_time_stamp(march_morning()), "2027-03-04 09:07:05");
  EXPECT_EQ(compact_time_stamp(march_morning()), "20270304-090705");
}

TEST_F(UpdateLogTest, FirstRunWritesTheMarkThenLinesAndLaterRunsAppend) {
  ::tzset();
  // The lambda captures nothing, so the unary + below turns it into a plain function pointer for
  // open.
  auto clock = [] { return march_morning(); };
  {
    // The scope closes this log before the second open, so the second run must append rather than
    // start a new file.
    auto log = UpdateLog::open(+clock);
    ASSERT_TRUE(log->path());
    EXPECT_EQ(*log->path(), log_path());
    log->write("检查更新：环境 test");
    log->write("两行\n第二行");
  }
  {
    auto log = UpdateLog::open(+clock);
    log->write("结束，退出代码 0");
  }
  // The three-byte mark appears once at the start only, each line is "[stamp] text\r\n", and the
  // newline inside a message is kept as a bare "\n".
  EXPECT_EQ(read_all(log_path()),
            "\xEF\xBB\xBF[2027-03-04 09:07:05] 检查更新：环境 test\r\n[2027-03-04 09:07:05] 两行\n第二行\r\n"
            "[2027-03-04 09:07:05] 结束，退出代码 0\r\n");
}

TEST_F(UpdateLogTest, AFileOverHalfAMebibyteMovesAsideAtTheNextOpen) {
  fs::create_directories(log_path().parent_path());
  // 524288 bytes is exactly half a mebibyte and stays in place; 524289 is one byte over and must
  // be moved aside.
  for (auto [size, rotated] : std::vector<std::pair<std::size_t, bool>>{{524288, false}, {524289, true}}) {
    SCOPED_TRACE(size);
    // Each case starts with no old file, so its existence afterwards shows this case's open alone.
    fs::remove(log_path().parent_path() / "update-log.old.txt");
    std::ofstream(log_path(), std::ios::binary | std::ios::trunc) << std::string(size, 'x');
    auto log = UpdateLog::open();
    log->write("新的一行");
    // Closing flushes the line before the file is read back.
    log->close();
    EXPECT_EQ(fs::exists(log_path().parent_path() / "update-log.old.txt"), rotated);
    const std::string text = read_all(log_path());
    if (rotated) {
      // After a move the fresh file begins with the mark, and the old file keeps all size bytes
      // untouched.
      EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
      EXPECT_EQ(fs::file_size(log_path().parent_path() / "update-log.old.txt"), size);
    } else {
      // Without a move the new line is appended after the filler, so the file grows past size.
      EXPECT_EQ(text.substr(0, 3), "xxx");
      EXPECT_GT(text.size(), size);
    }
  }
}

TEST_F(UpdateLogTest, ALogThatCannotBeMadeIsClosedAndSilent) {
  // The data folder is a file: no log folder can be made under it.
  std::ofstream(temp_.path() / "blocked") << "";
  // This override shadows the fixture's XDG_DATA_HOME until the end of the test.
  test_peers::EnvOverride blocked("XDG_DATA_HOME", (temp_.path() / "blocked").string());
  auto log = UpdateLog::open();
  log->write("lost");
  // The write above did not fail the test; the log simply has no path.
  EXPECT_FALSE(log->path());
}

TEST(KnownFolderTest, OverlongOrInvalidPathsAreInvalidFolders) {
  // One slash plus 259 letters is 260 characters and is refused; with 258 letters, 259 characters
  // still fit.
  test_peers::EnvOverride long_path("XDG_DATA_HOME", "/" + std::string(259, 'a'));
  EXPECT_EQ(known_folder_path(KnownFolder::local_app_data).error(), "UPDATE_INVALID_FOLDER");
  test_peers::EnvOverride fits("XDG_DATA_HOME", "/" + std::string(258, 'a'));
  EXPECT_TRUE(known_folder_path(KnownFolder::local_app_data));
  // A byte that is not valid text is refused the same way.
  test_peers::EnvOverride invalid("XDG_DATA_HOME", "/data\xff");
  EXPECT_EQ(known_folder_path(KnownFolder::local_app_data).error(), "UPDATE_INVALID_FOLDER");
}

// Keys come out in name order, and availability is false both without a manifest and when its
// version equals the current 0.1.20.
TEST(CheckOutputTest, MembersInNameOrderAndAvailabilityByVersion) {
  EXPECT_EQ(check_output_line(std::nullopt),
            R"({"available":false,"currentVersion":"0.1.20","manifest":null,"schemaVersion":1})");
  ClientUpdateManifestV1 manifest{"brenvia-agent", "0.1.21", "x64", "BrenviaAgent-Setup-0.1.21-x64.exe",
                                  std::string(64, 'a'), 1024, "修复\n\"引号\""};
  EXPECT_EQ(check_output_line(manifest),
            R"({"available":true,"currentVersion":"0.1.20","manifest":{"architecture":"x64",)"
            R"("installerFileName":"BrenviaAgent-Setup-0.1.21-x64.exe","installerSha256":")" +
                std::string(64, 'a') +
                R"(","installerSize":1024,"product":"brenvia-agent","releaseNotes":"修复\n\"引号\"","version":"0.1.21"},)"
                R"("schemaVersion":1})");
  manifest.version = "0.1.20";
  manifest.installer_file_name = "BrenviaAgent-Setup-0.1.20-x64.exe";
  // The first 20 characters cover exactly the opening brace and the "available":false member.
  EXPECT_EQ(check_output_line(manifest).substr(0, 20), R"({"available":false,")");
}

// A code passes through only if it is non-empty, at most 64 bytes and in the accepted upper-case
// form; anything else becomes UPDATE_CHECK_FAILED.
TEST(CheckFailureCodeTest, OnlyUpperCaseCodesUpTo64Bytes) {
  for (auto [argument, code] : std::vector<std::pair<std::string, std::string>>{
           {"UPDATE_UNAVAILABLE", "UPDATE_UNAVAILABLE"},
           {"update_unavailable", "UPDATE_CHECK_FAILED"},
           {std::string(64, 'A'), std::string(64, 'A')},
           {std::string(65, 'A'), "UPDATE_CHECK_FAILED"},
           {"", "UPDATE_CHECK_FAILED"},
           {"UPDATE-1", "UPDATE_CHECK_FAILED"}}) {
    EXPECT_EQ(check_failure_code(argument), code) << argument;
  }
}

}  // namespace
}  // namespace brenvia::updater
