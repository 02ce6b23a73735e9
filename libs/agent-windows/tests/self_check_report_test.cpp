/*
 * Checks the self-check report text. build_self_check_report turns a SelfCheckFacts value into one
 * labelled line per item; the tests fill the facts by hand so the whole text can be compared, then
 * swap in queue lists, service states, machine names and failed readings. A failed reading is a
 * Result holding a PlatformError and shows in the report with a number. write_test_text probes a
 * folder by writing into it, and gather_self_check_facts reads the running machine, so the last
 * test checks the live report only for lines that hold on any host.
 */
#include "agent-windows/self_check_report.hpp"

#include "peers/temp_folder.hpp"

#include <gtest/gtest.h>

namespace brenvia::windows {
namespace {

using platform::PlatformError;

// Readable facts throughout, with a queue list that was read but is empty.
SelfCheckFacts sample() {
  SelfCheckFacts facts;
  facts.computer = std::string("pc-01");
  facts.os_name = std::string("Debian GNU/Linux 12 (bookworm)");
  facts.kernel = std::string("6.1.0-18-amd64");
  facts.machine = std::string("x86_64");
  facts.user = std::string("warehouse");
  facts.session = std::string("3");
  facts.service = platform::ServiceStatus{platform::ServiceState::running, 42};
  facts.write_test = "可写";
  // Each module pairs a library name with whether it is loaded.
  facts.modules = {{"libstdc++.so.6", true}, {"libgcc_s.so.1", false}, {"libc.so.6", true}};
  facts.queues = std::vector<std::string>{};
  return facts;
}

TEST(SelfCheckReport, TheWholeReport) {
  // Items come in a fixed order; x86_64 shows as x64, and an empty queue list gets its own line
  // instead of a count.
  EXPECT_EQ(build_self_check_report(sample()),
            "计算机：pc-01\n"
            "Windows：Debian GNU/Linux 12 (bookworm) (6.1.0-18-amd64)\n"
            "系统架构：x64\n"
            "当前用户：warehouse\n"
            "用户会话：会话 3\n"
            "Vornhost：运行中\n"
            "打印服务：运行中\n"
            "程序目录写入：可写\n"
            "运行库模块：\n"
            "  libstdc++.so.6 已加载\n"
            "  libgcc_s.so.1 未加载（可能为静态链接或无依赖）\n"
            "  libc.so.6 已加载\n"
            "TLS 连接：未验证（配置设备 Token 时通过 HTTPS 验证）\n"
            "打印机队列：\n"
            "未检测到队列");
}

TEST(SelfCheckReport, QueuesServicesArchitecturesAndFailures) {
  auto facts = sample();
  std::vector<std::string> queues;
  // Names are zero padded and pushed from Q25 down, so the ascending Q01..Q20 in the report shows
  // the list is sorted, cut at 20, and the other 5 only counted.
  for (int i = 25; i >= 1; --i) queues.push_back("Q" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  facts.queues = queues;
  const std::string report = build_self_check_report(facts);
  std::string expected = "打印机队列：\n共 25 个";
  for (int i = 1; i <= 20; ++i) expected += "\nQ" + std::string(i < 10 ? "0" : "") + std::to_string(i);
  expected += "\n其余 5 个未展开";
  EXPECT_EQ(report.substr(report.find("打印机队列：")), expected);

  // ENOENT reads as not installed; other errors show a Win32 number, EACCES as 5.
  const std::vector<std::pair<Result<platform::ServiceStatus, PlatformError>, std::string>> services = {
      {platform::ServiceStatus{platform::ServiceState::stopped, 0}, "Vornhost：已停止"},
      {platform::ServiceStatus{platform::ServiceState::start_pending, 0}, "Vornhost：正在启动"},
      {fail(PlatformError{ENOENT, "no unit"}), "Vornhost：未安装"},
      {fail(PlatformError{EACCES, "denied"}), "Vornhost：无法查询（Win32 5）"},
  };
  for (const auto& [service, line] : services) {
    facts.service = service;
    EXPECT_NE(build_self_check_report(facts).find(line + "\n"), std::string::npos) << line;
  }
  // An unknown machine name is shown as it is inside the unknown label.
  for (const auto& [machine, text] : std::vector<std::pair<std::string, std::string>>{
           {"x86_64", "x64"}, {"i686", "x86"}, {"i386", "x86"}, {"aarch64", "ARM64"}, {"riscv64", "未知 (riscv64)"}}) {
    EXPECT_EQ(architecture_text(machine), text);
  }

  // The scheduler gone: stopped, no queues; another failure is its number.
  facts.queues = fail(PlatformError{ECONNREFUSED, "connect"});
  auto stopped = build_self_check_report(facts);
  EXPECT_NE(stopped.find("打印服务：已停止\n"), std::string::npos);
  EXPECT_NE(stopped.find("打印机队列：\n未检测到队列"), std::string::npos);
  facts.queues = fail(PlatformError{EACCES, "list"});
  auto refused = build_self_check_report(facts);
  EXPECT_NE(refused.find("打印服务：运行中\n"), std::string::npos);
  EXPECT_NE(refused.find("打印机队列：\n无法枚举（Win32 5）"), std::string::npos);
  // ENOENT shows as Win32 2 and EACCES as 5, each on its own item.
  facts.computer = fail(PlatformError{EACCES, "uname"});
  facts.os_name = fail(PlatformError{ENOENT, "os-release"});
  auto unreadable = build_self_check_report(facts);
  EXPECT_NE(unreadable.find("计算机：无法读取（Win32 5）\nWindows：无法读取（Win32 2）\n"), std::string::npos);
}

TEST(SelfCheckReport, WriteTestProbesAndCleansUp) {
  test_peers::TempFolder folder;
  // The probe leaves the folder empty, and a missing folder's failure text carries the OS error.
  EXPECT_EQ(write_test_text(folder.path()), "可写");
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
  EXPECT_EQ(write_test_text(folder.path() / "missing"), "不可写（No such file or directory (os error 2)）");
  // The real machine's report comes out whole.
  const std::string report = build_self_check_report(gather_self_check_facts("BrenviaAgent-no-such-unit"));
  EXPECT_NE(report.find("Vornhost：未安装\n"), std::string::npos) << report;
  EXPECT_NE(report.find("  libc.so.6 已加载"), std::string::npos) << report;
}

}  // namespace
}  // namespace brenvia::windows
