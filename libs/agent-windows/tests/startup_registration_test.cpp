#include "agent-windows/startup_registration.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <gtest/gtest.h>

#include "agent-instance/environment_identity.hpp"
#include "agent-platform/peer_identity.hpp"
#include "peers/env_override.hpp"
#include "peers/silent_fuse.hpp"
#include "peers/system_accounts.hpp"
#include "peers/temp_folder.hpp"

namespace brenvia::windows {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class RecordingLog : public InstallLogSink {
 public:
  void write(std::string_view text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

TEST(AutostartEntry, ExecIsReadStrictly) {
  auto text = autostart_entry_text("\"/opt/Brenvia/Agent/vornpanel\"");
  ASSERT_TRUE(text);
  EXPECT_EQ(read_autostart_exec(*text), "\"/opt/Brenvia/Agent/vornpanel\"");
  EXPECT_FALSE(autostart_entry_text("/x\nExec=/evil"));
  EXPECT_EQ(read_autostart_exec("# note\n[Desktop Entry]\nExec=\n"), "");
  EXPECT_EQ(read_autostart_exec("[Desktop Entry]\nName=x\n"), std::nullopt);
  EXPECT_EQ(read_autostart_exec("[Other]\nExec=/a\n"), std::nullopt);
  EXPECT_EQ(read_autostart_exec("[Desktop Entry]\nExec=/a\nExec=/b\n"), std::nullopt);
  EXPECT_EQ(read_autostart_exec("[Desktop Entry]\nExec=/a\n[Desktop Action x]\nExec=/b\n"), "/a");
}

class StartupRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: accounts and a child that becomes the user";
    fs::permissions(root_.path(), fs::perms(0755));  // the user must reach a home inside it
    home_ = root_ / "home/user";
    account_ = std::make_unique<test_peers::TemporaryAccount>("/bin/sh", "brenvia-inst-", home_);
    ASSERT_TRUE(account_->created());
    uid_ = account_->uid();
    fs::create_directories(home_);
    ASSERT_EQ(::chown(home_.c_str(), uid_, 65534), 0);
    sid_ = platform::sid_text_for_uid(uid_);
  }

  test_peers::TempFolder root_{"startup-registration"};
  test_peers::EnvOverride env_{{"BRENVIA_ROOT", root_.string()}, {"PKEXEC_UID", std::nullopt}, {"SUDO_UID", std::nullopt}};
  uid_t uid_ = 0;
  fs::path home_;
  std::unique_ptr<test_peers::TemporaryAccount> account_;
  std::string sid_;
  RecordingLog log_;
};

TEST_F(StartupRegistrationTest, OrdinaryAccounts) {
  test_peers::TemporaryAccount no_login("/usr/sbin/nologin", "brenvia-inst-");
  ASSERT_TRUE(no_login.created());
  const uid_t no_login_uid = no_login.uid();
  struct Row {
    std::string sid;
    bool ordinary;
  };
  const std::vector<Row> rows = {
      {sid_, true},
      {"S-1-5-18", false},
      {"S-1-5-21-1-2-3-1001", false},
      {"S-1-22-1-999", false},
      {"S-1-22-1-60001", false},
      {"S-1-22-1-", false},
      {platform::sid_text_for_uid(no_login_uid), false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_ordinary_user_sid(row.sid), row.ordinary) << row.sid;
  fs::create_directories(root_ / "etc");
  std::ofstream(root_ / "etc/login.defs") << "# local\nUID_MIN\t\t " << uid_ + 1 << "\nUID_MAX 60000\n";
  EXPECT_FALSE(is_ordinary_user_sid(sid_));
}

TEST_F(StartupRegistrationTest, WriteCaptureAndRestore) {
  auto before = capture_startup_registration(sid_, log_);
  ASSERT_TRUE(before) << before.error().text;
  EXPECT_EQ(*before, (RegistrationRecord{sid_, SavedAbsent{}, SavedAbsent{}}));

  const RegistrationRecord target{sid_, SavedPresent{"\"/opt/Brenvia/Agent/vornpanel\""}, SavedPresent{sid_}};
  ASSERT_TRUE(write_startup_registration(target, log_));
  const fs::path entry = autostart_entry_path(home_);
  struct stat info {};
  ASSERT_EQ(::stat(entry.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, uid_);  // written by the user, not by root
  EXPECT_EQ(read_autostart_exec(read_text(entry)), "\"/opt/Brenvia/Agent/vornpanel\"");
  ASSERT_EQ(::stat(startup_user_record_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(*capture_startup_registration(sid_, log_), target);

  // The undo puts back what was captured: the entry and the record go, the record's folder with it,
  // the autostart folder stays.
  ASSERT_TRUE(write_startup_registration(*before, log_));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(fs::is_directory(entry.parent_path()));
  EXPECT_FALSE(fs::exists(startup_user_record_path().parent_path()));
  EXPECT_TRUE(write_startup_registration(*before, log_));  // undoing twice is harmless
}

TEST_F(StartupRegistrationTest, AUserWithoutHomeIsUnavailableAndLinksInTheHomeReachNothingOfRoots) {
  fs::remove(home_);
  EXPECT_EQ(*read_user_run_value(sid_, log_), SavedRegistryValue(SavedUnavailable{}));
  const RegistrationRecord target{sid_, SavedUnavailable{}, SavedPresent{sid_}};
  ASSERT_TRUE(write_startup_registration(target, log_));
  EXPECT_EQ(*capture_startup_registration(sid_, log_), target);

  fs::create_directories(home_ / ".config");
  ASSERT_EQ(::chown(home_.c_str(), uid_, 65534), 0);
  ASSERT_EQ(::chown((home_ / ".config").c_str(), uid_, 65534), 0);
  const fs::path secret = root_ / "root-only";
  std::ofstream(secret) << "root's";
  ::chmod(secret.c_str(), 0600);
  fs::create_directory_symlink(root_.path(), home_ / ".config/autostart");
  // The user's child cannot write into root's folder the link names.
  auto written = write_user_run_value(sid_, SavedPresent{"/opt/x"}, log_);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text.rfind("写入注册表 ", 0), 0u);
  EXPECT_EQ(read_text(secret), "root's");
  EXPECT_FALSE(fs::exists(root_ / (instance::build_identity().STARTUP_NAME + ".desktop")));
}

// Whether the home can hold the entry is the user's job's to see, with the user's rights: the kinds of home it tells
// apart. A text the entry refuses fails only where there is a home to write it in.
TEST_F(StartupRegistrationTest, WhetherTheHomeIsUsableIsSeenByTheUsersJob) {
  const std::string no_hive = "创建注册表 " + sid_ + " 失败（Win32 2）。";
  const fs::path elsewhere = root_ / "elsewhere";
  struct Row {
    const char* name;
    std::function<void()> make;
    SavedRegistryValue read;
    std::optional<std::string> write_error;
    fs::path written;  // where the entry is then, when written
  };
  const std::vector<Row> rows = {
      {"a folder", [&] { fs::create_directory(home_); }, SavedAbsent{}, std::nullopt, home_},
      {"a link to a folder of the user's", [&] { fs::create_directory_symlink(elsewhere, home_); }, SavedAbsent{},
       std::nullopt, elsewhere},
      {"a file", [&] { std::ofstream(home_) << "not a folder"; }, SavedUnavailable{}, no_hive, {}},
      {"a link to nothing", [&] { fs::create_directory_symlink(root_ / "nothing", home_); }, SavedUnavailable{},
       no_hive, {}},
      {"a folder the user cannot reach",
       [&] {
         fs::create_directory(home_);
         fs::permissions(home_.parent_path(), fs::perms(0700));
       },
       SavedUnavailable{}, no_hive, {}},
  };
  fs::create_directory(elsewhere);
  ASSERT_EQ(::chown(elsewhere.c_str(), uid_, 65534), 0);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(home_);  // a link itself, not what it names
    row.make();
    ASSERT_EQ(::lchown(home_.c_str(), uid_, 65534), 0);
    auto read = read_user_run_value(sid_, log_);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(*read, row.read);
    auto refused = write_user_run_value(sid_, SavedPresent{"/opt/x\n"}, log_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text,
              row.write_error.value_or("写入注册表 " + instance::build_identity().STARTUP_NAME + " 失败（Win32 87）。"));
    auto written = write_user_run_value(sid_, SavedPresent{"/opt/x"}, log_);
    EXPECT_EQ(written ? std::nullopt : std::optional(written.error().text), row.write_error);
    if (!row.written.empty()) {
      EXPECT_EQ(read_autostart_exec(read_text(autostart_entry_path(row.written))), "/opt/x");
    }
    EXPECT_TRUE(write_user_run_value(sid_, SavedAbsent{}, log_));
    if (!row.written.empty()) {
      EXPECT_FALSE(fs::exists(autostart_entry_path(row.written)));
    }
    fs::permissions(home_.parent_path(), fs::perms(0755));
  }
  EXPECT_TRUE(log_.lines.empty()) << ::testing::PrintToString(log_.lines);
}

// The user mounts a file system of their own over their whole home that never answers, with allow_other so that
// root's own looks would be held too. Root looks at no path of the user's: each capture, write and undo of the
// entry fails at its job's limit as when the job is held anywhere else, its child given up after the grace; every
// request held is a child's, none of this process's.
TEST_F(StartupRegistrationTest, AFileSystemOverTheWholeHomeHoldsOnlyTheUsersJobs) {
  using test_peers::SilentFuse;
  if (auto reason = SilentFuse::unavailable()) GTEST_SKIP() << *reason;
  const auto limit = 1s;
  const std::string entry = autostart_entry_path(home_).string();
  const std::string child_left = "开机启动项的用户进程在期限后仍未结束，已放弃等待。";
  SilentFuse fuse(home_, SilentFuse::Holds::everything, uid_);
  ASSERT_TRUE(fuse.mounted()) << fuse.failure();
  struct Row {
    const char* name;
    std::function<std::optional<std::string>()> run;  // the failure's text, none when it succeeded
  };
  auto failure_of = [](const auto& outcome) {
    return outcome ? std::nullopt : std::optional<std::string>(outcome.error().text);
  };
  const std::vector<Row> rows = {
      {"读取注册表 ", [&] { return failure_of(read_user_run_value(sid_, log_, limit)); }},
      {"写入注册表 ", [&] { return failure_of(write_user_run_value(sid_, SavedPresent{"/opt/x"}, log_, limit)); }},
      {"删除注册表 ", [&] { return failure_of(write_user_run_value(sid_, SavedAbsent{}, log_, limit)); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log_.lines.clear();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(row.run(), std::string(row.name) + entry + " 失败（1 秒内没有完成）。");
    // Left at the grace: a root held with its child would wait until the file system gives up, minutes later.
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              limit + platform::kUserJobKillGrace + platform::kUserJobExitWait);
    EXPECT_EQ(log_.lines, std::vector<std::string>{child_left});
  }
  EXPECT_FALSE(fuse.gave_up());
  const std::vector<pid_t> held = fuse.held_callers();
  EXPECT_EQ(held.size(), rows.size());
  for (const pid_t pid : held) {
    auto line = test_peers::process_line(pid);
    ASSERT_TRUE(line) << pid;
    EXPECT_NE(pid, ::getpid());
    EXPECT_EQ(line->uid, uid_) << pid;
    EXPECT_EQ(line->state, 'D') << pid;
  }
}

TEST_F(StartupRegistrationTest, ChoosingTheStartupUser) {
  RecordingLog log;
  auto none = choose_startup_user(log);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "无法确定开机启动 Bridge 的 Windows 用户：当前会话没有登录的 Windows 用户。");

  test_peers::EnvOverride pkexec("PKEXEC_UID", std::to_string(uid_));
  EXPECT_EQ(*choose_startup_user(log), sid_);
  EXPECT_EQ(log.lines.back(), "开机启动 Bridge 的 Windows 用户：" + sid_);
  {
    test_peers::EnvOverride root_user("PKEXEC_UID", "0");
    EXPECT_EQ(choose_startup_user(log).error().text,
              "无法确定开机启动 Bridge 的 Windows 用户：当前登录用户不是普通 Windows 账户（S-1-5-18）。");
  }

  ASSERT_TRUE(apply_startup_user_record(SavedPresent{sid_}));
  test_peers::EnvOverride other("PKEXEC_UID", "0");
  EXPECT_EQ(*choose_startup_user(log), sid_);
  EXPECT_EQ(log.lines.back(), "沿用安装时记录的 Windows 用户：" + sid_);

  // A record that is not the installer's own cannot steer whose home is written.
  ASSERT_EQ(::chown(startup_user_record_path().c_str(), uid_, 65534), 0);
  EXPECT_FALSE(choose_startup_user(log));
}

}  // namespace
}  // namespace brenvia::windows
