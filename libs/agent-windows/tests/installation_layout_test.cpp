#include "agent-windows/installation_layout.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>

#include "agent-instance/instance_configuration.hpp"
#include "agent-platform/paths.hpp"
#include "agent-platform/process.hpp"
#include "agent-windows/installation_log.hpp"
#include "peers/env_override.hpp"
#include "peers/temp_folder.hpp"

namespace brenvia::windows {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_text(const fs::path& path, std::string_view text, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string own_configuration_line() {
  return *instance::write_instance_configuration(instance::build_instance_configuration());
}

class InstallationLayoutTest : public ::testing::Test {
 protected:
  test_peers::TempFolder root_{"install-layout"};
  test_peers::EnvOverride env_{{"BRENVIA_ROOT", root_.string()}, {"PROGRAMDATA", std::nullopt}};
};

TEST_F(InstallationLayoutTest, FoldersDeriveFromTheRoot) {
  const auto layout = installation_layout();
  const std::string data = instance::build_identity().DATA_DIRECTORY;
  EXPECT_EQ(layout.install_root.parent_path(), root_.path() / "opt/Brenvia");
  EXPECT_EQ(layout.staging, layout.install_root.string() + ".setup");
  EXPECT_EQ(layout.backup, layout.install_root.string() + ".previous");
  EXPECT_EQ(layout.data_folder, root_.path() / "var/lib" / data);
  EXPECT_EQ(journal_path(layout), layout.data_folder / "Installation/transaction.json");
  EXPECT_EQ(installation_log_path(layout, "install", "20260305-090702"),
            layout.data_folder / "Installation/install-20260305-090702.log");
  EXPECT_EQ(installation_text_log_path(layout, "recover"), layout.data_folder / "Installation/recover-log.txt");
  EXPECT_EQ(install_context(layout).credentials_folder, layout.data_folder / "Credentials");
}

TEST_F(InstallationLayoutTest, MovesNeverReplaceAndMissingFoldersCountAsDeleted) {
  const fs::path source = root_ / "a";
  const fs::path target = root_ / "b";
  write_text(source / "file", "x");
  fs::create_directories(target);  // an empty folder: a plain rename would replace it
  auto refused = move_directory(source, target, {1ms, 0ms});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text.rfind("移动目录失败：" + source.string() + " → " + target.string() + "（Win32 ", 0), 0u);
  EXPECT_TRUE(fs::exists(source / "file"));
  fs::remove(target);
  ASSERT_TRUE(move_directory(source, target));
  EXPECT_EQ(read_text(target / "file"), "x");

  // A link inside is removed, never followed.
  write_text(root_ / "outside/keep", "k");
  fs::create_directory_symlink(root_ / "outside", target / "link");
  ASSERT_TRUE(delete_directory(target));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(read_text(root_ / "outside/keep"), "k");
  EXPECT_TRUE(delete_directory(root_ / "never-there"));
}

TEST_F(InstallationLayoutTest, InstanceFileRules) {
  const std::string own = own_configuration_line();
  const std::string environment = instance::build_instance_configuration().environment;
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted; "{path}" stands for the file's path
  };
  const std::vector<Case> cases = {
      {"own configuration", own, ""},
      {"two byte-order marks and white space", bom + bom + own + " \n", ""},
      {"identity key the program lacks, null", R"({"environment":")" + environment + R"(","instance":{"id":")" +
                                                   environment + R"("},"identity":{"OTHER":null}})",
       ""},
      {"identity not an object", R"({"environment":")" + environment + R"(","instance":{"id":")" + environment +
                                     R"("},"identity":7})",
       ""},
      {"other environment", R"({"environment":"elsewhere","instance":{"id":"elsewhere"}})",
       "实例为 elsewhere，本程序为 " + environment + "。"},
      {"id not a text", R"({"environment":")" + environment + R"(","instance":{"id":5}})",
       "实例为 未知，本程序为 " + environment + "。"},
      {"identity differs", R"({"environment":")" + environment + R"(","instance":{"id":")" + environment +
                               R"("},"identity":{"SERVICE_NAME":"Other"}})",
       "实例的系统名称与本程序不一致。"},
      {"not JSON", "{", "{path} 不是有效的实例信息。"},
      {"two values", own + own, "{path} 不是有效的实例信息。"},
      {"over 16384 bytes", std::string(16385, ' '), "{path} 过大。"},
  };
  const fs::path path = root_ / "instance.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(path, c.text);
    auto checked = check_instance_file(path);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().text;
    } else {
      std::string expected = c.error;
      if (auto at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, path.string());
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text, expected);
    }
  }
}

// A complete installation whose vornrefit is a script printing `output` and leaving with `exit_code`.
void lay_installation(const fs::path& folder, std::string_view output, int exit_code = 0, bool hang = false) {
  for (std::string_view name : kRequiredInstallationFiles) write_text(folder / name, "", fs::perms(0755));
  std::string script = "#!/bin/sh\n";
  if (hang) script += "sleep 5\n";
  script += "printf '%s\\n' '" + std::string(output) + "'\nexit " + std::to_string(exit_code) + "\n";
  write_text(folder / "vornrefit", script, fs::perms(0755));
}

TEST_F(InstallationLayoutTest, VerifyProgramRunsTheNewUpdater) {
  const fs::path folder = root_ / "opt/Brenvia/Agent";
  const std::string environment = instance::build_instance_configuration().environment;
  lay_installation(folder, own_configuration_line());
  EXPECT_TRUE(verify_installed_program(folder));

  lay_installation(folder, R"({"instance":{"id":"elsewhere"}})");
  EXPECT_EQ(verify_installed_program(folder).error().text,
            "新程序属于其他环境（elsewhere），本安装包只适用于 " + environment + "。");
  lay_installation(folder, "not json");
  EXPECT_EQ(verify_installed_program(folder).error().text, "新程序输出的实例信息无效。");
  lay_installation(folder, "{}", 3);
  EXPECT_EQ(verify_installed_program(folder).error().text,
            "新程序运行失败（退出码 3），可能与本机 Windows 版本不兼容或被安全软件拦截。");
  lay_installation(folder, "{}", 0, true);
  EXPECT_EQ(verify_installed_program(folder, 200ms).error().text, "新程序运行超时，可能被安全软件拦截。");

  fs::remove(folder / "renderer/NotoSansCJKsc-Regular.ttf");
  fs::create_directory(folder / "renderer/NotoSansCJKsc-Regular.ttf");  // a folder is no file
  EXPECT_EQ(verify_installed_program(folder).error().text, "安装后缺少文件：renderer/NotoSansCJKsc-Regular.ttf");
  fs::remove(folder / "renderer/NotoSansCJKsc-Regular.ttf");
  write_text(root_ / "face.ttc", "font");
  fs::create_symlink(root_ / "face.ttc", folder / "renderer/NotoSansCJKsc-Regular.ttf");
  lay_installation(folder, own_configuration_line());
  EXPECT_TRUE(verify_installed_program(folder));
  fs::remove(folder / "vornpanel");
  EXPECT_EQ(verify_installed_program(folder).error().text, "安装后缺少文件：vornpanel");
  lay_installation(folder, own_configuration_line());
  fs::remove(folder / "renderer/pdf-engine.so");
  EXPECT_EQ(verify_installed_program(folder).error().text, "安装后缺少文件：renderer/pdf-engine.so");
  // Every later update elevates the installed setup program.
  lay_installation(folder, own_configuration_line());
  fs::remove(folder / "vornrefit-setup");
  EXPECT_EQ(verify_installed_program(folder).error().text, "安装后缺少文件：vornrefit-setup");
}

TEST_F(InstallationLayoutTest, MaintenanceLockIsTakenOnceAndItsFileIsPrivate) {
  auto first = acquire_maintenance_lock();
  ASSERT_TRUE(first) << first.error().text;
  auto second = acquire_maintenance_lock();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "另一个安装、更新或卸载正在进行，请等它结束后再试。");
  struct stat info {};
  ASSERT_EQ(::stat(first->lock_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  first->release();
  EXPECT_TRUE(acquire_maintenance_lock());
}

// The setup's lock: one holder, a private file whatever it was found with, and never held on by a child the
// holder started (the service keeper an install starts outlives the setup).
TEST_F(InstallationLayoutTest, SetupLockIsTakenOncePrivateAndNotInheritedByChildren) {
  const auto layout = installation_layout();
  EXPECT_EQ(setup_lock_path(layout), layout.data_folder / "Installation/setup.lock");
  write_text(setup_lock_path(layout), "", fs::perms(0666));
  auto first = acquire_setup_lock(layout);
  ASSERT_TRUE(first) << first.error().text;
  struct stat info {};
  ASSERT_EQ(::stat(setup_lock_path(layout).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  auto second = acquire_setup_lock(layout);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "另一个安装、更新或卸载正在进行，请等它结束后再试。");
  // Distinct from the maintenance lock, which the install the setup runs takes itself.
  EXPECT_TRUE(acquire_maintenance_lock());

  platform::ProcessOptions options;
  options.arguments = {"60"};
  auto child = platform::ChildProcess::spawn("/bin/sleep", options);
  ASSERT_TRUE(child);
  first->release();
  EXPECT_TRUE(acquire_setup_lock(layout)) << "the child still holds the lock";
}

// Anything but a regular file at the lock's path is refused at once, a FIFO included.
TEST_F(InstallationLayoutTest, SetupLockRefusesAFifoWithoutWaiting) {
  const auto layout = installation_layout();
  fs::create_directories(setup_lock_path(layout).parent_path());
  ASSERT_EQ(::mkfifo(setup_lock_path(layout).c_str(), 0600), 0);
  auto taken = acquire_setup_lock(layout);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text.rfind("创建维护锁失败（Win32 ", 0), 0u) << taken.error().text;
}

TEST(InstallLogTest, StampsArePadded) {
  const CivilDateTime time{{2026, 3, 5}, 9, 7, 2, 0};
  EXPECT_EQ(local_time_stamp(time), "2026-03-05 09:07:02");
  EXPECT_EQ(compact_time_stamp(time), "20260305-090702");
}

// A text with line breaks (a folder a caller named so) stays one entry: no line of its own in root's log.
TEST(InstallLogTest, AnEntryIsOneLineWhateverItsText) {
  test_peers::TempFolder root("install-log");
  auto log = open_install_log(root / "Installation/install-20260305-090702.log");
  ASSERT_TRUE(log) << log.error().text;
  log->write("读取安装包失败：/home/person/下载\n安装成功。\r\n/x.exe\t\u0085\u2028安装成功。\u2029\u202Eexe.\u2066");
  const std::string text = read_text(log->path());
  ASSERT_TRUE(text.starts_with("\xEF\xBB\xBF[")) << text;
  EXPECT_EQ(text.substr(3 + 21), " 读取安装包失败：/home/person/下载 安装成功。  /x.exe   安装成功。  exe. \r\n");
}

TEST(InstallLogTest, RunsInTheSameSecondKeepBothLogs) {
  test_peers::TempFolder root("install-log");
  const fs::path path = root / "Installation/install-20260305-090702.log";
  auto first = open_install_log(path);
  ASSERT_TRUE(first) << first.error().text;
  first->write("第一行");
  first->write("a\nb");
  auto second = open_install_log(path);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->path(), root / ("Installation/install-20260305-090702-" + std::to_string(::getpid()) + ".log"));
  second->write("other");

  const std::string text = read_text(path);
  ASSERT_TRUE(text.starts_with("\xEF\xBB\xBF["));
  EXPECT_EQ(text.size(), 3 + (22 + std::string("第一行").size() + 2) + (22 + 3 + 2));
  EXPECT_NE(text.find("] 第一行\r\n["), std::string::npos);
  EXPECT_TRUE(text.ends_with("] a b\r\n"));

  first->copy_to(root / "install-log.txt");
  EXPECT_EQ(read_text(root / "install-log.txt"), text);

  // A link planted at the name is never written through.
  write_text(root / "target", "keep");
  fs::create_symlink(root / "target", root / "Installation/linked.log");
  fs::create_symlink(root / "target", root / ("Installation/linked-" + std::to_string(::getpid()) + ".log"));
  auto linked = open_install_log(root / "Installation/linked.log");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->path(), root / ("Installation/linked-" + std::to_string(::getpid()) + "-2.log"));
  linked->write("x");
  EXPECT_EQ(read_text(root / "target"), "keep");

  auto missing = open_install_log(root / "target/inside.log");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text.rfind("创建安装日志目录失败：" + (root / "target").string(), 0), 0u);
  EXPECT_EQ(read_text(root / "target"), "keep");
}

}  // namespace
}  // namespace brenvia::windows
