/*
 * Tests the systemd side of service registration. service_unit_text renders a ServiceRecord
 * (program, display name, start type, access rule) as a unit file, read_service_unit_text parses
 * one back, and is_restorable_service_record decides which records an undo may write again.
 * ServiceRegistration, over a standalone ServiceManager, writes the unit, the enablement link and
 * the access rule file and reads the status record, all under a temporary root named by
 * BRENVIA_ROOT.
 */
#include "agent-windows/service_registration.hpp"

#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>

#include "agent-instance/environment_identity.hpp"
#include "agent-platform/process.hpp"
#include "peers/env_override.hpp"
#include "peers/temp_folder.hpp"

namespace brenvia::windows {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; an unreadable path gives an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(ServiceUnitTemplate, TheProductionUnitIsItsOutput) {
  // The quoted program path and the display name must come back unchanged from the unit text.
  const ServiceRecord production{"\"/opt/Brenvia/Agent/vornhost\"", "Brenvia Vornhost [正式环境]", 3, ""};
  auto text = service_unit_text(production);
  ASSERT_TRUE(text);
  // The unit kept in the source tree must be byte for byte the template's output.
  EXPECT_EQ(*text, read_text(fs::path(BRENVIA_SOURCE_DIR) / "apps/service/systemd/BrenviaAgent.service"));
  auto back = read_service_unit_text(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, production.binary_path);
  EXPECT_EQ(back->second, production.display_name);

  // A line break would add directives; '%' would be a specifier.
  EXPECT_FALSE(service_unit_text({"/x\nExecStartPre=/bin/evil", "d", 3, ""}));
  auto percent = service_unit_text({"/opt/100%/vornhost", "d", 3, ""});
  ASSERT_TRUE(percent);
  EXPECT_NE(percent->find("ExecStart=/opt/100%%/vornhost\n"), std::string::npos);
  EXPECT_EQ(read_service_unit_text(*percent)->first, "/opt/100%/vornhost");
  // Two ExecStart lines are refused; a Service section without one reads as an empty program.
  EXPECT_FALSE(read_service_unit_text("[Service]\nExecStart=/a\nExecStart=/b\n"));
  EXPECT_EQ(read_service_unit_text("[Unit]\n[Service]\n")->first, "");
}

// What an undo may register again as it is: only what an install under the root writes, a masked unit, or a
// record without rule; any other program, rule or start type, or a unit the template refuses, is not.
TEST(ServiceUnitTemplate, RestorableRecords) {
  const fs::path root = "/opt/Brenvia/Agent";
  // The record an install under root writes, the baseline each row below changes.
  const ServiceRecord own = install_service_record(root, 2);
  auto with = [&](auto change) {
    ServiceRecord record = own;
    change(record);
    return record;
  };
  // The unquoted path and an empty rule still count as the install's own; a suffix on the program
  // name, extra arguments, a changed rule, start type 5 or a display name that would add a section
  // do not.
  const std::vector<std::pair<ServiceRecord, bool>> rows = {
      {own, true},
      {with([](ServiceRecord& r) { r.binary_path = "/opt/Brenvia/Agent/vornhost"; }), true},
      {with([](ServiceRecord& r) { r.dacl_sddl.clear(); }), true},
      {ServiceRecord{"", "", 4, ""}, true},
      {with([](ServiceRecord& r) { r.binary_path = "\"/opt/Brenvia/Agent/vornhost-x\""; }), false},
      {with([](ServiceRecord& r) { r.binary_path = "\"/opt/Brenvia/Agent/vornhost\" --debug"; }), false},
      {with([](ServiceRecord& r) { r.dacl_sddl.insert(0, "// local\n"); }), false},
      {with([](ServiceRecord& r) { r.start_type = 5; }), false},
      {with([](ServiceRecord& r) { r.display_name += "\n[Service]"; }), false},
  };
  for (const auto& [record, restorable] : rows) {
    EXPECT_EQ(is_restorable_service_record(record, root), restorable) << record.binary_path << " " << record.start_type;
  }
}

class ServiceRegistrationTest : public ::testing::Test {
 protected:
  // Members initialize in declaration order, so the temporary root and the BRENVIA_ROOT override
  // are in place before the manager and registration are built, and are undone after them.
  test_peers::TempFolder root_{"service-registration"};
  test_peers::EnvOverride env_{"BRENVIA_ROOT", root_.string()};
  std::unique_ptr<platform::ServiceManager> manager_ = platform::standalone_service_manager();
  ServiceRegistration service_{*manager_};
  const std::string name_ = instance::build_identity().SERVICE_NAME;
  const fs::path install_root_ = root_ / "opt/Brenvia/Agent";
};

TEST_F(ServiceRegistrationTest, RecordsRoundTripForEveryStartType) {
  // With nothing registered, reading gives no record, the state text is the not-installed one, and
  // any program passes the owner check.
  EXPECT_EQ(*service_.read_service_record(), std::nullopt);
  EXPECT_EQ(*service_.describe_service_state(), "未安装");
  EXPECT_TRUE(service_.check_service_owner("\"/anything\""));

  // Going 3, 2, 3 shows start type 2 creates the enablement link and going back to 3 removes it.
  for (std::uint32_t start_type : {3u, 2u, 3u}) {
    SCOPED_TRACE(start_type);
    const ServiceRecord record = install_service_record(install_root_, start_type);
    ASSERT_TRUE(service_.register_agent_service(record));
    auto back = service_.read_service_record();
    ASSERT_TRUE(back && back->has_value());
    EXPECT_EQ(**back, record);
    EXPECT_EQ(fs::is_symlink(platform::enablement_link_path(name_)), start_type == 2);
    // The access rule file holds the record's rule text exactly.
    EXPECT_EQ(read_text(service_access_rule_path(name_)), record.dacl_sddl);
  }
  EXPECT_TRUE(service_.check_service_owner("\"" + (install_root_ / "vornhost").string() + "\""));
  auto other = service_.check_service_owner("\"/opt/other/vornhost\"");
  ASSERT_FALSE(other);
  // The refusal names the program that is registered, not the one asked about.
  EXPECT_EQ(other.error().text, "同名服务 " + name_ + " 指向其他程序（\"" + (install_root_ / "vornhost").string() +
                                    "\"），拒绝修改。");

  // Disabled masks the unit: no program path survives, so no owner check can pass; the rule text
  // "" removes the rule.
  ServiceRecord masked = install_service_record(install_root_, 4);
  masked.dacl_sddl = "";
  ASSERT_TRUE(service_.register_agent_service(masked));
  // Masking makes the unit path a link to /dev/null.
  EXPECT_EQ(fs::read_symlink(platform::unit_file_path(name_)), "/dev/null");
  EXPECT_EQ(**service_.read_service_record(), (ServiceRecord{"", "", 4, ""}));
  EXPECT_FALSE(fs::exists(service_access_rule_path(name_)));
  EXPECT_FALSE(service_.check_service_owner("\"" + (install_root_ / "vornhost").string() + "\""));

  // Restoring the previous record brings the unit, the link and the rule back byte for byte.
  ServiceRecord previous = install_service_record(install_root_, 2);
  // A comment and CRLF line ends must survive the write and read unchanged.
  previous.dacl_sddl = "// hand-edited\r\npolkit.addRule(function () {});";
  ASSERT_TRUE(service_.register_agent_service(previous));
  EXPECT_EQ(**service_.read_service_record(), previous);
  // The rewritten unit file has mode 0644.
  EXPECT_EQ(fs::status(platform::unit_file_path(name_)).permissions(), fs::perms(0644));

  // Deleting the registration removes both the unit and the enablement link.
  ASSERT_TRUE(manager_->delete_registration(name_));
  EXPECT_FALSE(fs::exists(platform::unit_file_path(name_)));
  EXPECT_FALSE(fs::is_symlink(platform::enablement_link_path(name_)));
}

TEST_F(ServiceRegistrationTest, StateTextsFollowTheStatusRecord) {
  ASSERT_TRUE(service_.register_agent_service(install_service_record(install_root_, 3)));
  EXPECT_EQ(*service_.describe_service_state(), "已停止");
  EXPECT_FALSE(*service_.service_is_running());
  const std::vector<std::pair<platform::ServiceState, std::string>> rows = {
      {platform::ServiceState::start_pending, "正在启动"},
      {platform::ServiceState::running, "运行中"},
      {platform::ServiceState::stop_pending, "正在停止"},
  };
  for (const auto& [state, text] : rows) {
    // Each state is written as the status record with this process's id; the text and the running
    // flag follow it, and stop_pending counts as not running.
    ASSERT_TRUE(platform::write_service_status_record(name_, {state, ::getpid()}));
    EXPECT_EQ(*service_.describe_service_state(), text);
    EXPECT_EQ(*service_.service_is_running(), state != platform::ServiceState::stop_pending);
  }
}

TEST_F(ServiceRegistrationTest, AUnitLinkedElsewhereIsNotTakenAsARegistration) {
  // A unit path that is a symlink to a planted file elsewhere is read as an error, not as that
  // file's record.
  fs::create_directories(platform::unit_file_path(name_).parent_path());
  std::ofstream(root_ / "planted.service") << "[Service]\nExecStart=/tmp/x\n";
  fs::create_symlink(root_ / "planted.service", platform::unit_file_path(name_));
  EXPECT_FALSE(service_.read_service_record());
}

}  // namespace
}  // namespace brenvia::windows
