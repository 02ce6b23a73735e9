// The release file built from the tree, used as a person would: sh <file> --silent into an empty root, then
// sh <file> --uninstall; and vornrefit-setup's checks before it runs anything of a downloaded file.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <future>
#include <sstream>

#include "agent-core/crypto.hpp"
#include "agent-windows/startup_registration.hpp"
#include "install/setup_program.hpp"
#include "install/installer_journal.hpp"
#include "install/release_package.hpp"
#include "install_test_support.hpp"
#include "peers/tree_snapshot.hpp"

namespace brenvia::updater::test {
namespace {

const fs::path kPackage = fs::path(BRENVIA_BINARY_DIR) / "BrenviaAgent-Setup-0.1.20-x64.exe";
// A folder name that would add a line of its own to a log or a report (a text view breaks lines at U+2028 too),
// and reorder what follows it (U+202E).
constexpr std::string_view kForging = "下载\n安装成功。\r\n\u2028安装成功。\u202E";

using namespace std::chrono_literals;

// The lines of a log (its byte-order mark dropped), each without its CR LF.
std::vector<std::string> log_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string_view rest = std::string_view(text).substr(text.starts_with("\xEF\xBB\xBF") ? 3 : 0);
  for (std::size_t end; (end = rest.find("\r\n")) != std::string_view::npos; rest.remove_prefix(end + 2)) {
    lines.emplace_back(rest.substr(0, end));
  }
  if (!rest.empty()) lines.emplace_back(rest);
  return lines;
}

// Whether a line holds a character that a text view breaks a line at or that reorders what follows.
bool breaks_or_reorders(std::string_view line) {
  for (std::string_view mark : {"\n", "\r", "\u2028", "\u2029", "\u202E"}) {
    if (line.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

// Every line of a log is an entry of its own: it starts with its time stamp.
void expect_only_entries(const std::string& text) {
  for (const std::string& line : log_lines(text)) {
    EXPECT_TRUE(line.starts_with("[") && !breaks_or_reorders(line)) << "a forged line: " << line;
  }
}

using Fetched = Result<std::optional<ClientUpdateManifestV1>, ClientUpdateErrorCode>;

// The manifest that publishes `file` as release 0.1.21.
ClientUpdateManifestV1 manifest_of(const fs::path& file) {
  const std::string bytes = read_file(file);
  ClientUpdateManifestV1 manifest;
  manifest.product = "brenvia-agent";
  manifest.version = "0.1.21";
  manifest.architecture = "x64";
  manifest.installer_file_name = file.filename().string();
  manifest.installer_size = bytes.size();
  manifest.installer_sha256 = *sha256_hex(bytes);
  return manifest;
}

ManifestFetch serve(Fetched fetched) {
  return [fetched] { return fetched; };
}

class SetupPersonTest : public PersonInstallFixture {
 protected:
  int sh(const fs::path& file, std::string_view mode) {
    const std::string command = "BRENVIA_ROOT='" + root.string() + "' SUDO_UID=" + std::to_string(uid_) + " sh '" +
                                file.string() + "' " + std::string(mode) + " >/dev/null";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path autostart() { return windows::autostart_entry_path(home()); }

  // The release file unpacked into `folder` with the font linked, as vornrefit-setup leaves its staging folder.
  void unpack_release(const fs::path& folder) {
    auto source = open_package_source(kPackage);
    ASSERT_TRUE(source) << source.error().text;
    auto extracted = extract_release(*source, kPackage, folder);
    ASSERT_TRUE(extracted) << extracted.error().text;
    fs::create_symlink(kSystemCjkFont, folder / "renderer/NotoSansCJKsc-Regular.ttf");
  }

  // `program` with `arguments` as the elevator starts it for the person, after `limits` (ulimit commands).
  platform::ProcessResult run_elevated(const fs::path& program, const std::vector<std::string>& arguments,
                                       std::string_view limits = "true") {
    platform::ProcessOptions options;
    options.arguments = {"-c", std::string(limits) + " && exec \"$0\" \"$@\"", program.string()};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.environment = platform::environment_with({{"PKEXEC_UID", std::to_string(uid_)}});
    auto run = platform::run_process("/bin/sh", options, 300s);
    EXPECT_TRUE(run && !run->timed_out);
    return run ? *run : platform::ProcessResult{};
  }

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
  const ClientUpdateManifestV1 manifest = manifest_of(small);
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

// What the caller names must never reach the folder beside the journal: a file named like the journal, a
// FIFO and a device node are refused at once, before anything there changes but the run's own log.
TEST_F(SetupPersonTest, HostileSourcesAreRefusedPromptlyAndTheJournalIsUntouched) {
  const fs::path folder = layout.data_folder / "Installation";
  Journal committed;
  committed.state = JournalState::Committed;
  committed.install_root = layout.install_root.string();
  committed.staging = layout.staging.string();
  committed.backup = layout.backup.string();
  ASSERT_TRUE(write_journal(windows::journal_path(layout), committed));
  const std::string journal_bytes = read_file(windows::journal_path(layout));
  // The run's own logs ("install-<stamp>.log", its copy "install-log.txt") are what a refusal writes.
  auto folder_entries = [&] {
    auto entries = test_peers::tree_snapshot(folder);
    std::erase_if(entries, [](const auto& entry) {
      return entry.first.starts_with("install-") && (entry.first.ends_with(".log") || entry.first == "install-log.txt");
    });
    return entries;
  };
  const auto before = folder_entries();

  const std::string release = "BrenviaAgent-Setup-0.1.21-x64.exe";
  const fs::path forged = root / "downloads/transaction.json";
  write_file(forged, R"({"schema_version": 1, "state": "RollingBack"})");
  const fs::path fifo = root / "fifo" / release;
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  const fs::path device = root / "device" / release;
  fs::create_directories(device.parent_path());
  ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);  // /dev/null's numbers

  ClientUpdateManifestV1 manifest = manifest_of(forged);
  manifest.installer_file_name = release;
  struct Case {
    fs::path source;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {forged, "安装包与云端发布的版本不一致（期间可能发布了新版本），请重新下载后再试。"},
      {fifo, "安装包不是普通文件：" + fifo.string()},
      {device, "安装包不是普通文件：" + device.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.string());
    auto run = std::async(std::launch::async, [&] { return run_setup_program(c.source, serve(Fetched(std::optional<ClientUpdateManifestV1>(manifest)))); });
    if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      // A setup held in its open of the FIFO: a writer lets it go on, so that the test can end.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      ADD_FAILURE() << "the setup waited on its source";
      if (writer >= 0) ::close(writer);
    }
    EXPECT_EQ(run.get(), 3);
    EXPECT_EQ(test_peers::snapshot_differences(before, folder_entries()), "");
    EXPECT_EQ(read_file(windows::journal_path(layout)), journal_bytes);
    EXPECT_FALSE(fs::exists(layout.staging));
    EXPECT_NE(read_file(windows::installation_text_log_path(layout, "install")).find("] 未做任何修改：" + c.reason),
              std::string::npos);
  }
}

// A path the caller chose goes into root's log and the report as one line, its line breaks as blanks.
TEST_F(SetupPersonTest, ACallersPathForgesNoLineInTheLogOrTheReport) {
  // vornrefit-setup refusing a source in such a folder.
  const std::string release = "BrenviaAgent-Setup-0.1.21-x64.exe";
  ClientUpdateManifestV1 manifest = manifest_of(kPackage);
  manifest.installer_file_name = release;
  const fs::path source = root / std::string(kForging) / release;
  EXPECT_EQ(run_setup_program(source, serve(Fetched(std::optional<ClientUpdateManifestV1>(manifest)))), 3);
  const std::string setup_log = read_file(windows::installation_text_log_path(layout, "install"));
  expect_only_entries(setup_log);
  EXPECT_NE(setup_log.find("/下载 安装成功。   安装成功。 /" + release), std::string::npos) << setup_log;

  // vornrefit --install given such a staging folder: its report and its log.
  const fs::path unpacked = root / "unpacked";
  ASSERT_NO_FATAL_FAILURE(unpack_release(unpacked));
  const platform::ProcessResult run =
      run_elevated(unpacked / "vornrefit", {"--install", layout.staging.string() + std::string(kForging)});
  EXPECT_EQ(run.status.exit_code, 3);
  std::vector<std::string> report;
  std::istringstream lines(run.standard_output.text);
  for (std::string line; std::getline(lines, line);) report.push_back(line);
  ASSERT_EQ(report.size(), 2u) << run.standard_output.text;
  for (const std::string& line : report) EXPECT_FALSE(breaks_or_reorders(line)) << line;
  EXPECT_TRUE(report[0].starts_with("安装没有开始，电脑未做任何改动。原因：安装文件暂存目录不正确：")) << report[0];
  EXPECT_NE(report[0].find(".setup下载 安装成功。   安装成功。 （应为"), std::string::npos) << report[0];
  const std::string install_log = read_file(report[1]);
  expect_only_entries(install_log);
  EXPECT_NE(install_log.find("] 未做任何修改：安装文件暂存目录不正确："), std::string::npos) << install_log;
}

// Limits the caller set before the authorization (pkexec passes them on) do not cut an install or an
// uninstall at a write: with a file-size limit of 0 the first byte of the log would end the run.
TEST_F(SetupPersonTest, TheElevatedModesLiftTheCallersFileSizeLimit) {
  ASSERT_NO_FATAL_FAILURE(unpack_release(layout.staging));
  platform::ProcessResult run = run_elevated(layout.staging / "vornrefit", {"--install", layout.staging.string()},
                                             "ulimit -S -f 0");
  EXPECT_TRUE(run.status.success()) << "signal " << run.status.signal.value_or(0) << ": " << run.standard_output.text;
  EXPECT_TRUE(run.standard_output.text.starts_with("安装成功。\n")) << run.standard_output.text;
  EXPECT_TRUE(fs::exists(layout.install_root / "vornhost"));

  run = run_elevated(layout.install_root / "vornrefit", {"--uninstall"}, "ulimit -S -f 0");
  EXPECT_TRUE(run.status.success()) << "signal " << run.status.signal.value_or(0) << ": " << run.standard_output.text;
  EXPECT_TRUE(run.standard_output.text.starts_with("卸载成功。\n")) << run.standard_output.text;
  EXPECT_FALSE(fs::exists(platform::unit_file_path(name)));
  EXPECT_FALSE(fs::exists(autostart()));
}

// A second setup while one runs is refused with the text of an operation already running, and leaves the
// first one's lock and staging folder as they are.
TEST_F(SetupPersonTest, ASecondSetupIsRefusedAndLeavesTheFirstAlone) {
  ASSERT_TRUE(windows::prepare_installation_folder(layout.data_folder / "Installation"));
  auto first = windows::acquire_setup_lock(layout);
  ASSERT_TRUE(first) << first.error().text;
  write_file(layout.staging / "vornpanel", "the first setup's release", 0755);

  EXPECT_EQ(run_setup_program(kPackage, serve(Fetched(std::optional<ClientUpdateManifestV1>(manifest_of(kPackage))))), 3);
  EXPECT_EQ(read_file(layout.staging / "vornpanel"), "the first setup's release");
  EXPECT_FALSE(fs::exists(layout.install_root));
  EXPECT_NE(read_file(windows::installation_text_log_path(layout, "install"))
                .find("] 未做任何修改：另一个安装、更新或卸载正在进行，请等它结束后再试。"),
            std::string::npos);
  EXPECT_FALSE(windows::acquire_setup_lock(layout)) << "the first still holds it";
}

}  // namespace
}  // namespace brenvia::updater::test
