/*
 * Tests the client update rules: parsing of three-part versions, validation of an update manifest
 * against the running architecture and version, the Chinese user texts for update errors and their
 * fallbacks, the mapping of setup exit codes to results and process exit codes, and the debug text
 * of an AgentError. good_manifest builds a manifest that passes every check, and each table case
 * changes it to break exactly one rule.
 */
#include "agent-core/client_update.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace brenvia {
namespace {

// Valid for architecture x64 and current version 0.1.20. The installer file name embeds the
// version, so a changed version also needs a matching file name. The release notes carry CJK text,
// CRLF and a tab to show that these are allowed.
ClientUpdateManifestV1 good_manifest(std::string version = "0.1.21") {
  ClientUpdateManifestV1 manifest;
  manifest.product = "brenvia-agent";
  manifest.version = version;
  manifest.architecture = "x64";
  manifest.installer_file_name = "BrenviaAgent-Setup-" + version + "-x64.exe";
  manifest.installer_sha256 = std::string(64, 'a');
  manifest.installer_size = 1024;
  manifest.release_notes = "修复若干问题。\r\n\t新版本";
  return manifest;
}

TEST(ClientVersionTest, OnlyThreeDecimalPartsWithoutLeadingZeros) {
  // 2147483647 is the largest accepted part, so each part fits a signed 32-bit integer.
  for (const char* text : {"0.1.20", "10.0.0", "2147483647.0.0"}) {
    EXPECT_TRUE(parse_client_version(text)) << text;
  }
  // Refused: two or four parts, leading zeros, suffixes, signs, empty parts, any part of
  // 2147483648 or more, and surrounding spaces. Each refusal reports UPDATE_INVALID_MANIFEST.
  for (const char* text : {"1.2", "1.2.3.4", "01.2.3", "1.2.3-beta", "+1.2.3", "1..3", "1.2.2147483648", "", "1.2.",
                           " 1.2.3", "1.2.99999999999"}) {
    auto parsed = parse_client_version(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), ClientUpdateErrorCode::UPDATE_INVALID_MANIFEST);
  }
  EXPECT_EQ(*parse_client_version("0.1.20"), (ClientVersion{0, 1, 20}));
}

TEST(ClientUpdateManifestTest, NewerComparesPartsAsNumbers) {
  // The result is true only when the manifest's version is newer than 0.1.20. 0.1.3 counts as
  // older because parts compare as numbers (3 < 20), although "3" would sort after "20" as text.
  for (auto [version, newer] : std::vector<std::pair<const char*, bool>>{
           {"0.1.20", false}, {"0.1.21", true}, {"0.2.0", true}, {"1.0.0", true}, {"0.1.3", false}}) {
    auto result = validate_update_manifest(good_manifest(version), "x64", "0.1.20");
    ASSERT_TRUE(result) << version;
    EXPECT_EQ(*result, newer) << version;
  }
}

TEST(ClientUpdateManifestTest, EachRuleRefusesItsBreach) {
  struct Case {
    const char* name;
    std::function<void(ClientUpdateManifestV1&)> change;
    bool valid;
  };
  // The installer size limit is 300 MiB, that is 314572800 bytes inclusive. Release notes may have
  // at most 16384 bytes, and CR and LF are allowed while ESC, DEL and the C1 control U+0085 are
  // refused.
  const std::vector<Case> cases{
      {"as is", [](auto&) {}, true},
      {"other product", [](auto& m) { m.product = "brenvia-agent2"; }, false},
      {"other architecture", [](auto& m) { m.architecture = "x86"; }, false},
      {"file name with X64", [](auto& m) { m.installer_file_name = "BrenviaAgent-Setup-0.1.21-X64.exe"; }, false},
      {"version 0.01.21", [](auto& m) {
         // The file name changes along with the version, so only the leading zero breaks a rule.
         m.version = "0.01.21";
         m.installer_file_name = "BrenviaAgent-Setup-0.01.21-x64.exe";
       }, false},
      {"upper-case digest", [](auto& m) { m.installer_sha256 = std::string(64, 'A'); }, false},
      {"short digest", [](auto& m) { m.installer_sha256 = std::string(63, 'a'); }, false},
      {"size 0", [](auto& m) { m.installer_size = 0; }, false},
      {"size 1", [](auto& m) { m.installer_size = 1; }, true},
      {"size 300 MiB", [](auto& m) { m.installer_size = 314572800; }, true},
      {"size 300 MiB + 1", [](auto& m) { m.installer_size = 314572801; }, false},
      {"notes of 16384 bytes", [](auto& m) { m.release_notes = std::string(16382, 'a') + "\r\n"; }, true},
      {"notes of 16385 bytes", [](auto& m) { m.release_notes = std::string(16385, 'a'); }, false},
      {"notes with ESC", [](auto& m) { m.release_notes = "a\x1b" "b"; }, false},
      {"notes with U+0085", [](auto& m) { m.release_notes = "a\xc2\x85"; }, false},
      {"notes with DEL", [](auto& m) { m.release_notes = "a\x7f"; }, false},
  };
  for (const auto& c : cases) {
    ClientUpdateManifestV1 manifest = good_manifest();
    c.change(manifest);
    auto result = validate_update_manifest(manifest, "x64", "0.1.20");
    EXPECT_EQ(result.has_value(), c.valid) << c.name;
    if (!result) {
      EXPECT_EQ(result.error(), ClientUpdateErrorCode::UPDATE_INVALID_MANIFEST) << c.name;
    }
  }
  // A running architecture that differs from the manifest's is refused, as is a current version
  // that fails to parse.
  EXPECT_FALSE(validate_update_manifest(good_manifest(), "arm64", "0.1.20"));
  EXPECT_FALSE(validate_update_manifest(good_manifest(), "x64", "0.1"));
}

TEST(UpdateTextsTest, UserTextsAndTheirFallbacks) {
  // A known code gets a user text with the code appended. An unknown code, or text that is not a
  // bare code, comes back unchanged.
  EXPECT_EQ(describe_update_error("UPDATE_UNAVAILABLE"),
            "无法连接更新服务器，请检查网络后重试。\n\n错误代码：UPDATE_UNAVAILABLE");
  EXPECT_EQ(describe_update_error("UPDATE_ELEVATION_FAILED"), "UPDATE_ELEVATION_FAILED");
  EXPECT_EQ(describe_update_error("下载或校验安装包失败：UPDATE_INTEGRITY_FAILED"),
            "下载或校验安装包失败：UPDATE_INTEGRITY_FAILED");
  EXPECT_EQ(describe_check_failure("UPDATE_CHECK_FAILED"),
            "检查更新时出现异常，请稍后重试。\n\n错误代码：UPDATE_CHECK_FAILED");
  EXPECT_EQ(describe_check_failure("UPDATE_LOCAL_IO_FAILED"),
            "无法写入本机文件，请检查磁盘空间后重试。\n\n错误代码：UPDATE_LOCAL_IO_FAILED");
  // describe_update_failure appends a note that no unconfirmed version was installed, and then the
  // log path when one is given.
  EXPECT_EQ(describe_update_failure("UPDATE_PROCESS_FAILED", std::nullopt),
            "无法启动更新程序，请重新安装后再试。\n\n错误代码：UPDATE_PROCESS_FAILED\n\n电脑未安装任何未经确认的版本。");
  EXPECT_EQ(describe_update_failure("X", std::string("/home/a/update-log.txt")),
            "X\n\n电脑未安装任何未经确认的版本。\n\n更新记录：\n/home/a/update-log.txt");
}

TEST(UpdateResultTest, SetupExitCodesAndThePromptsExitCode) {
  struct Case {
    std::uint32_t setup;
    UpdateResultCode code;
    std::uint32_t exit;
  };
  // Setup exits 0 to 3 map to distinct results and every other value maps to FAILED. The process
  // exit code equals the setup code in each of these cases.
  for (const auto& c : std::vector<Case>{{0, UpdateResultCode::UPDATED, 0},
                                         {1, UpdateResultCode::RESTORED, 1},
                                         {2, UpdateResultCode::ROLLBACK_INCOMPLETE, 2},
                                         {3, UpdateResultCode::NOT_STARTED, 3},
                                         {4, UpdateResultCode::FAILED, 4},
                                         {7, UpdateResultCode::FAILED, 7}}) {
    const UpdateResult result = update_result_of_setup_exit(c.setup);
    EXPECT_EQ(result.code, c.code) << c.setup;
    EXPECT_EQ(update_result_exit_code(result), c.exit) << c.setup;
  }
  // UPDATED_UI_NOT_STARTED exits with 4 even though the update itself succeeded, while
  // UPDATED_UI_STARTING and CANCELLED exit with 0.
  EXPECT_EQ(update_result_exit_code({UpdateResultCode::UPDATED_UI_NOT_STARTED, 0}), 4u);
  EXPECT_EQ(update_result_exit_code({UpdateResultCode::UPDATED_UI_STARTING, 0}), 0u);
  EXPECT_EQ(update_result_exit_code({UpdateResultCode::CANCELLED, 0}), 0u);
}

TEST(AgentErrorDebugTextTest, MembersInOrderWithOptionsAndIssues) {
  AgentError error = AgentError::of(AgentErrorCode::BACKEND_UNAVAILABLE);
  error.backend_code = 503;
  // Members appear in declaration order as name: value. Codes are in CamelCase and absent
  // optionals print as None, present ones as Some(...). Strings are quoted, with inner quotes and
  // newlines backslash-escaped.
  EXPECT_EQ(agent_error_debug_text(error),
            "AgentError { code: BackendUnavailable, message: None, backend_code: Some(503), trace_id: None, "
            "printer_issues: [] }");
  AgentError full = AgentError::with_message(AgentErrorCode::PRINTER_UNAVAILABLE, "打印机 \"A\"\n");
  full.trace_id = "t-1";
  full.printer_issues = {{"Q1", PrinterQueueIssueKindV1::BUSY}, {"Q2", PrinterQueueIssueKindV1::PROFILE_MISMATCH}};
  EXPECT_EQ(agent_error_debug_text(full),
            "AgentError { code: PrinterUnavailable, message: Some(\"打印机 \\\"A\\\"\\n\"), backend_code: None, "
            "trace_id: Some(\"t-1\"), printer_issues: [PrinterQueueIssueV1 { queue_name: \"Q1\", issue: Busy }, "
            "PrinterQueueIssueV1 { queue_name: \"Q2\", issue: ProfileMismatch }] }");
}

}  // namespace
}  // namespace brenvia
