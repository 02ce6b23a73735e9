/*
 * Checks that install and uninstall plans are prepared from the installation layout, the staging
 * folder and the service registry, and that a refused plan leaves the registered service record as
 * it was. The fixture runs only as root. It points the install root at a temp folder through
 * environment overrides and writes an instance.json built from the default configuration into
 * staging. Each plan function then gets a standalone service manager's registration and a log that
 * keeps its lines.
 */
#include "agent-windows/installation_plans.hpp"

#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>

#include "agent-instance/instance_configuration.hpp"
#include "agent-platform/peer_identity.hpp"
#include "agent-windows/startup_registration.hpp"
#include "peers/env_override.hpp"
#include "peers/temp_folder.hpp"

namespace brenvia::windows {
namespace {

namespace fs = std::filesystem;

// Keeps each written text in lines instead of dropping it, so a test can assert on the last
// message a plan logged.
class NoLog : public InstallLogSink {
 public:
  void write(std::string_view text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

class InstallationPlansTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Returns early as skipped unless the effective uid is 0; the remaining fixture setup then
    // does not run.
    if (::geteuid() != 0) GTEST_SKIP() << "plans are prepared elevated only";
    fs::create_directories(layout_.staging);
    std::ofstream(layout_.staging / "instance.json")
        << *instance::write_instance_configuration(instance::build_instance_configuration());
  }
  test_peers::TempFolder root_{"install-plans"};
  // A uid without an account: ordinary by its number, and no password entry says it cannot log in.
  test_peers::EnvOverride env_{{"BRENVIA_ROOT", root_.string()}, {"PROGRAMDATA", std::nullopt},
                               {"PKEXEC_UID", "1234"}, {"SUDO_UID", std::nullopt}};
  // Members initialize in declaration order, so the layout is computed only after env_ has set
  // BRENVIA_ROOT to the temp folder.
  InstallationLayout layout_ = installation_layout();
  std::unique_ptr<platform::ServiceManager> manager_ = platform::standalone_service_manager();
  // Holds a reference to *manager_, so manager_ must stay declared above it.
  ServiceRegistration service_{*manager_};
  NoLog log_;
};

TEST_F(InstallationPlansTest, InstallPlanCarriesTheRegistrationAndTheSessionUser) {
  // A staging path with a trailing slash is accepted as the same folder.
  auto plan = prepare_install_plan(layout_, layout_.staging.string() + "/", service_, log_);
  ASSERT_TRUE(plan) << plan.error().text;
  EXPECT_EQ(plan->service.binary_path, "\"" + (layout_.install_root / "vornhost").string() + "\"");
  EXPECT_EQ(plan->startup_command, "\"" + (layout_.install_root / "vornpanel").string() + "\"");
  // The sid ends in 1234, the uid taken from PKEXEC_UID in the fixture's environment.
  EXPECT_EQ(plan->user_sid, "S-1-22-1-1234");
  EXPECT_EQ(plan->service.dacl_sddl, interactive_start_rule(instance::build_identity().SERVICE_NAME));
}

TEST_F(InstallationPlansTest, RefusalsChangeNothing) {
  // The first refusal: the given staging folder is not the layout's, and the text names both
  // paths.
  auto wrong = prepare_install_plan(layout_, root_ / "elsewhere", service_, log_);
  EXPECT_EQ(wrong.error().text, "安装文件暂存目录不正确：" + (root_ / "elsewhere").string() + "（应为 " +
                                    layout_.staging.string() + "）");

  // A record for another root, registered first, makes the same-named service foreign. Both
  // install and uninstall then refuse with the same text, and the stored record still equals it.
  ServiceRecord foreign = install_service_record(root_ / "other", 2);
  ASSERT_TRUE(service_.register_agent_service(foreign));
  auto owned = prepare_install_plan(layout_, layout_.staging, service_, log_);
  EXPECT_EQ(owned.error().text.rfind("同名服务 ", 0), 0u);
  EXPECT_EQ(prepare_uninstall_plan(layout_, service_, log_).error().text, owned.error().text);
  EXPECT_EQ(**service_.read_service_record(), foreign);

  // Overwrites the staged configuration with a different environment and instance id, so the
  // package no longer matches this environment.
  std::ofstream(layout_.staging / "instance.json") << R"({"environment":"elsewhere","instance":{"id":"elsewhere"}})";
  auto package = prepare_install_plan(layout_, layout_.staging, service_, log_);
  EXPECT_EQ(package.error().text.rfind("安装包与本环境不符：实例为 elsewhere，", 0), 0u) << package.error().text;
}

TEST_F(InstallationPlansTest, UninstallPlanFindsTheRecordedUser) {
  // With no saved user, the plan still succeeds but carries no sid and logs that the user's
  // startup entry is skipped.
  auto none = prepare_uninstall_plan(layout_, service_, log_);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->user_sid, std::nullopt);
  EXPECT_EQ(log_.lines.back(), "没有找到安装时记录的 Windows 用户，跳过该用户的开机启动项。");
  // Once a user record is saved, the next uninstall plan picks that sid up.
  ASSERT_TRUE(apply_startup_user_record(SavedPresent{"S-1-22-1-1234"}));
  EXPECT_EQ(prepare_uninstall_plan(layout_, service_, log_)->user_sid, "S-1-22-1-1234");
}

}  // namespace
}  // namespace brenvia::windows
