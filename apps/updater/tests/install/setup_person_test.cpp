// The release file built from the tree, used as a person would: sh <file> --silent into an empty root, then
// sh <file> --uninstall; and vornrefit-setup's checks before it runs anything of a downloaded file.
#include <sys/wait.h>

#include "agent-core/crypto.hpp"
#include "agent-windows/startup_registration.hpp"
#include "install/setup_program.hpp"
#include "install_test_support.hpp"

namespace brenvia::updater::test {
namespace {

const fs::path kPackage = fs::path(BRENVIA_BINARY_DIR) / "BrenviaAgent-Setup-0.1.20-x64.exe";

class SetupPersonTest : public PersonInstallFixture {
 protected:
  int sh(const fs::path& file, std::string_view mode) {
    const std::string command = "BRENVIA_ROOT='" + root.string() + "' SUDO_UID=" + std::to_string(uid_) + " sh '" +
                                file.string() + "' " + std::string(mode) + " >/dev/null";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path autostart() { return windows::autostart_entry_path(home()); }

  test_peers::EnvOverride user{"SUDO_UID", std::nullopt};
};

TEST_F(SetupPersonTest, ThePackageInstallsWithShAndUninstallsWithoutTrace) {
  ASSERT_EQ(sh(kPackage, "--silent"), 0);
  EXPECT_TRUE(fs::exists(layout.install_root / "vornhost"));
  EXPECT_EQ(fs::read_symlink(layout.install_root / "renderer/NotoSansCJKsc-Regular.ttf"), fs::path(kSystemCjkFont));
  auto record = service.read_service_record();
  ASSERT_TRUE(record && record->has_value());
  EXPECT_EQ((*record)->start_type, 3u);
  EXPECT_EQ(service_state(), platform::ServiceState::stopped);
  EXPECT_TRUE(fs::exists(autostart()));
  EXPECT_TRUE(fs::exists(windows::startup_user_record_path()));
  EXPECT_FALSE(fs::exists(layout.staging));
  const auto actions = root / "usr/share/polkit-1/actions";
  ASSERT_TRUE(fs::exists(actions));
  ASSERT_FALSE(fs::is_empty(actions));
  const std::string policy = read_file(fs::directory_iterator(actions)->path());
  EXPECT_NE(policy.find("<annotate key=\"org.freedesktop.policykit.exec.path\">" +
                        (layout.install_root / "vornrefit-setup").string() + "</annotate>"),
            std::string::npos);

  ASSERT_EQ(sh(kPackage, "--uninstall"), 0);
  EXPECT_FALSE(fs::exists(platform::unit_file_path(name)));
  EXPECT_FALSE(fs::exists(windows::service_access_rule_path(name)));
  EXPECT_FALSE(fs::exists(autostart()));
  EXPECT_FALSE(fs::exists(windows::startup_user_record_path()));
  EXPECT_FALSE(fs::exists(layout.install_root));
  EXPECT_TRUE(fs::is_empty(actions));
}

// A run that does not start (another install holds the lock) leaves no unpacked release behind.
TEST_F(SetupPersonTest, ARefusedRunLeavesNoStagingFolder) {
  auto held = windows::acquire_maintenance_lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(sh(kPackage, "--silent"), 3);
  EXPECT_FALSE(fs::exists(layout.staging));
  EXPECT_FALSE(fs::exists(layout.install_root));
}

// vornrefit-setup runs nothing of the file unless its root-owned copy is the manifest's release.
TEST_F(SetupPersonTest, TheSetupProgramChecksTheCopyAgainstTheManifest) {
  // The refusals come before anything is unpacked: a small file stands for the release there.
  const fs::path small = root / "downloads/BrenviaAgent-Setup-0.1.21-x64.exe";
  write_file(small, "#BRENVIA_ARCHIVE_OFFSET=0000008192\nexit 0\n");
  auto manifest_of = [](const fs::path& file) {
    const std::string bytes = read_file(file);
    ClientUpdateManifestV1 manifest;
    manifest.product = "brenvia-agent";
    manifest.version = "0.1.21";
    manifest.architecture = "x64";
    manifest.installer_file_name = file.filename().string();
    manifest.installer_size = bytes.size();
    manifest.installer_sha256 = *sha256_hex(bytes);
    return manifest;
  };
  const ClientUpdateManifestV1 manifest = manifest_of(small);
  using Fetched = Result<std::optional<ClientUpdateManifestV1>, ClientUpdateErrorCode>;
  auto serve = [](Fetched fetched) { return [fetched] { return fetched; }; };
  auto with = [&](auto change) {
    ClientUpdateManifestV1 changed = manifest;
    change(changed);
    return Fetched(std::optional<ClientUpdateManifestV1>(changed));
  };
  const std::vector<std::pair<const char*, Fetched>> refusals = {
      {"another release published meanwhile", with([](auto& m) { m.installer_file_name = "BrenviaAgent-Setup-0.1.22-x64.exe"; })},
      {"size differs", with([](auto& m) { m.installer_size += 1; })},
      {"hash differs", with([](auto& m) { m.installer_sha256[0] = m.installer_sha256[0] == 'a' ? 'b' : 'a'; })},
      {"no release", Fetched(std::optional<ClientUpdateManifestV1>())},
      {"cloud unavailable", Fetched(fail(ClientUpdateErrorCode::UPDATE_UNAVAILABLE))},
  };
  for (const auto& [what, fetched] : refusals) {
    SCOPED_TRACE(what);
    EXPECT_EQ(run_setup_program(small, serve(fetched)), 3);
    EXPECT_FALSE(fs::exists(layout.staging));
    EXPECT_FALSE(fs::exists(layout.install_root));
    EXPECT_FALSE(fs::exists(layout.data_folder / "Installation" / small.filename()));
  }
  const std::string log = read_file(windows::installation_text_log_path(layout, "install"));
  EXPECT_NE(log.find("] 未做任何修改："), std::string::npos);

  test_peers::EnvOverride session("PKEXEC_UID", std::to_string(uid_));
  EXPECT_EQ(run_setup_program(kPackage, serve(Fetched(std::optional<ClientUpdateManifestV1>(manifest_of(kPackage))))), 0);
  EXPECT_TRUE(fs::exists(layout.install_root / "vornrefit-setup"));
  EXPECT_FALSE(fs::exists(layout.data_folder / "Installation" / kPackage.filename()));
}

}  // namespace
}  // namespace brenvia::updater::test
