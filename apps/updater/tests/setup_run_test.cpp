// The update's wait for its elevated setup program, with a stand-in elevator that holds the "authorization"
// until the test grants it and a stand-in setup that holds its run until the test ends it: the window and the
// update log tell of the grant at the moment the setup starts, not before and not only at its end.
#include "install/setup_program.hpp"
#include "prompt_flow.hpp"
#include "update_folders.hpp"
#include "update_log.hpp"

#include "peers/env_override.hpp"
#include "peers/temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <fstream>
#include <thread>

namespace brenvia::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kGranted = "已获得管理员授权，安装程序开始运行";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void write_script(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << "#!/bin/sh\n" << text;
  ::chmod(path.c_str(), 0755);
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class SetupRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The elevator waits for "grant" and then runs the setup; the setup says it runs and waits for "finish".
    write_script(elevator_, "while [ ! -e '" + (temp_ / "grant").string() + "' ]; do sleep 0.05; done\nexec \"$@\"\n");
    write_script(setup_, "echo '" + std::string(kSetupStartedLine) + "'\nwhile [ ! -e '" + (temp_ / "finish").string() +
                             "' ]; do sleep 0.05; done\nexit 3\n");
    set_update_progress(window_, "等待管理员授权", "请在 Windows 弹出的窗口中点击“是”，允许安装更新。", std::nullopt);
  }

  std::string title() {
    std::lock_guard lock(window_.shared->mutex);
    return window_.shared->state.title;
  }

  std::string log_text() { return log_->path() ? read_all(*log_->path()) : std::string(); }

  bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 600 && !done(); ++i) std::this_thread::sleep_for(50ms);
    return done();
  }

  test_peers::TempFolder temp_{"brenvia-setup-run"};
  test_peers::EnvOverride env_{{"XDG_DATA_HOME", (temp_.path() / "data").string()}, {"HOME", temp_.path().string()}};
  const fs::path elevator_ = temp_ / "elevator";
  const fs::path setup_ = temp_ / "vornrefit-setup";
  UpdateWindowHandle window_{std::make_shared<UpdateWindowShared>()};
  std::unique_ptr<UpdateLog> log_ = UpdateLog::open();
};

TEST_F(SetupRunTest, TheGrantIsShownAndLoggedWhenTheSetupStarts) {
  ASSERT_TRUE(log_->path());
  std::atomic<bool> ended{false};
  SetupRun run;
  std::thread worker([&] {
    run = run_setup_elevated(elevator_, setup_, temp_ / "BrenviaAgent-Setup-0.1.21-x64.exe", window_, *log_);
    ended = true;
  });

  // The authorization is still being asked for: nothing is said of the install yet.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(title(), "等待管理员授权");
  EXPECT_EQ(log_text().find(kGranted), std::string::npos);

  std::ofstream(temp_ / "grant") << "";
  EXPECT_TRUE(wait_for([&] { return title() == "正在安装更新"; }));
  EXPECT_NE(log_text().find(kGranted), std::string::npos);
  EXPECT_FALSE(ended) << "both come while the setup still runs";

  std::ofstream(temp_ / "finish") << "";
  worker.join();
  EXPECT_EQ(run.kind, SetupRun::Kind::exit_code);
  EXPECT_EQ(run.exit_code, 3u);
  EXPECT_EQ(count_of(log_text(), kGranted), 1u);
}

TEST_F(SetupRunTest, ARefusedAuthorizationSaysNothingOfAnInstall) {
  write_script(elevator_, "exit 126\n");
  const SetupRun run = run_setup_elevated(elevator_, setup_, temp_ / "BrenviaAgent-Setup-0.1.21-x64.exe", window_, *log_);
  EXPECT_EQ(run.kind, SetupRun::Kind::refused);
  EXPECT_EQ(title(), "等待管理员授权");
  EXPECT_EQ(log_text().find(kGranted), std::string::npos);
}

}  // namespace
}  // namespace brenvia::updater
