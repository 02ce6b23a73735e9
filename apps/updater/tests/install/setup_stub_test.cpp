// The release file's sh stub as root meets it on a pharmacy's machine: one setup at a time, the modes of the
// installed tree whatever the umask, recovery when a kill took the installed updater away, no staging folder
// left after a settled recovery, the polkit action, and a release file that changes while it is being run.
#include <archive.h>
#include <archive_entry.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "agent-platform/named_mutex.hpp"
#include "install_test_support.hpp"
#include "peers/crash_child.hpp"
#include "peers/tree_snapshot.hpp"

namespace brenvia::updater::test {
namespace {

using namespace std::chrono_literals;

const fs::path kPackage = fs::path(BRENVIA_BINARY_DIR) / "BrenviaAgent-Setup-0.1.20-x64.exe";
constexpr std::size_t kArchiveOffset = 16384;
constexpr std::string_view kBusy = "另一个安装、更新或卸载正在进行，请等它结束后再试。";

struct ShRun {
  int status = -1;
  std::string err;
};

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

uid_t owner_of(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

// A production release file built through the build's own script, under `umask`, from stand-in programs as a
// careless build host may leave them. They go in stripped, so they are small built programs; its vornrefit answers
// --configuration and otherwise says that it ran.
void build_production_release(const fs::path& folder, const fs::path& output, std::string_view umask) {
  const fs::path inputs = folder / "inputs";
  const fs::path build = fs::path(BRENVIA_BINARY_DIR);
  auto copy = [&](const fs::path& from, const char* name, fs::perms mode) {
    fs::create_directories(inputs);
    fs::copy_file(from, inputs / name, fs::copy_options::overwrite_existing);
    fs::permissions(inputs / name, mode);
  };
  for (const char* name : {"vornpanel", "vornhost", "vornsetup", "vornrefit-setup"}) {
    copy(build / "tests/runtime-stop-desktop-stub", name, fs::perms::owner_all);
  }
  copy(build / "tests/release-updater-stand-in", "vornrefit", fs::perms::all);
  copy(build / "bin/renderer/pdf-engine.so", "pdf-engine.so", static_cast<fs::perms>(0666));
  const std::string programs = (inputs / "vornpanel").string() + ";" + (inputs / "vornhost").string() + ";" +
                               (inputs / "vornsetup").string() + ";" + (inputs / "vornrefit").string() + ";" +
                               (inputs / "vornrefit-setup").string();
  platform::ProcessOptions options;
  options.arguments = {"-c", "umask " + std::string(umask) + " && exec \"$0\" \"$@\"", BRENVIA_CMAKE_COMMAND,
                       "-DOUTPUT=" + output.string(), "-DWORK=" + (folder / "work").string(),
                       "-DSTUB=" + std::string(BRENVIA_SOURCE_DIR) + "/apps/updater/package/setup_stub.sh",
                       "-DINSTALL_RELATIVE=Brenvia/Agent", "-DDATA_DIRECTORY=BrenviaAgent",
                       "-DACTION_ID=com.brenvia.agent.setup", "-DENVIRONMENT=production", "-DPROGRAMS=" + programs,
                       "-DPDF_ENGINE=" + (inputs / "pdf-engine.so").string(), "-DDEBUG=" + (folder / "debug").string(),
                       "-DOBJCOPY=" BRENVIA_OBJCOPY, "-DSTRIP=" BRENVIA_STRIP,
                       "-P", std::string(BRENVIA_SOURCE_DIR) + "/apps/updater/package/make_package.cmake"};
  auto built = platform::run_process("/bin/sh", options, 120s);
  ASSERT_TRUE(built);
  ASSERT_EQ(built->status.exit_code, 0) << built->standard_error.text;
}

// Whether this process may make a private mount namespace and mount in it (root with CAP_SYS_ADMIN).
bool can_mount_privately() {
  platform::ProcessOptions options;
  options.arguments = {"-m", "--propagation", "private", "/bin/sh", "-c", "mount -t tmpfs tmpfs /mnt"};
  auto tried = platform::run_process("/usr/bin/unshare", options, 30s);
  return tried && tried->status.exit_code == 0;
}

// The release file as the build leaves it, whatever the umask of the host that built it.
TEST(SetupStubFile, TheArchiveCarriesFixedModesWhateverTheBuildUmask) {
  const test_peers::TempFolder root("release-build");
  for (const char* umask : {"000", "077"}) {
    SCOPED_TRACE(std::string("umask ") + umask);
    const fs::path output = root / (std::string("release-") + umask + ".exe");
    ASSERT_NO_FATAL_FAILURE(build_production_release(root.path(), output, umask));

    const std::string bytes = read_file(output);
    ASSERT_GT(bytes.size(), kArchiveOffset);
    struct archive* reader = archive_read_new();
    archive_read_support_filter_gzip(reader);
    archive_read_support_format_tar(reader);
    ASSERT_EQ(archive_read_open_memory(reader, bytes.data() + kArchiveOffset, bytes.size() - kArchiveOffset),
              ARCHIVE_OK);
    std::map<std::string, mode_t> modes;
    struct archive_entry* entry = nullptr;
    while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
      modes[archive_entry_pathname(entry)] = archive_entry_perm(entry);
      EXPECT_EQ(archive_entry_uid(entry), 0);
    }
    archive_read_free(reader);
    const std::map<std::string, mode_t> expected = {
        {"release/", 0755},          {"release/renderer/", 0755},      {"release/renderer/pdf-engine.so", 0644},
        {"release/instance.json", 0644}, {"release/vornpanel", 0755},  {"release/vornhost", 0755},
        {"release/vornsetup", 0755}, {"release/vornrefit", 0755},      {"release/vornrefit-setup", 0755}};
    EXPECT_EQ(modes, expected);
  }
}

// The build names the data folder in the stub; the programs take it from the environment identity.
TEST(SetupStubFile, TheStubTakesItsLockWhereTheInstallerKeepsItsRecords) {
  std::string stub(kArchiveOffset, '\0');
  std::ifstream(kPackage, std::ios::binary).read(stub.data(), static_cast<std::streamsize>(stub.size()));
  EXPECT_FALSE(std::regex_search(stub, std::regex("@[A-Z_]+@"))) << "every placeholder filled";
  EXPECT_NE(stub.find("/" + instance::build_identity().DATA_DIRECTORY + "/Installation\""), std::string::npos);
}

// Root's shell kept a user's BRENVIA_ROOT and PROGRAMDATA (su without "-", sudo -E): a production stub neither
// runs a program from there nor takes its lock there, as its programs, which ignore both as root, would not
// see it. Run in a private mount namespace with /opt and /var/lib empty, so the machine's own stay untouched.
TEST(SetupStubFile, AProductionStubIgnoresTheCallersRoot) {
  if (::geteuid() != 0 || !can_mount_privately()) GTEST_SKIP() << "needs root and a private mount namespace";
  const test_peers::TempFolder folder("release-build");
  const fs::path release = folder / "BrenviaAgent-Setup-0.1.20-x64.exe";
  ASSERT_NO_FATAL_FAILURE(build_production_release(folder.path(), release, "022"));
  const fs::path planted = folder / "planted";
  write_file(planted / "opt/Brenvia/Agent/vornrefit", "#!/bin/sh\ntouch '" + (folder / "planted-ran").string() + "'\n",
             0755);
  fs::create_directories(planted / "data");

  struct Case {
    const char* mode;
    int status;
    const char* says;
  };
  for (const Case& c : {Case{"--recover", 0, "the release's updater --recover"},
                        Case{"--uninstall", 3, "没有找到已安装的程序：/opt/Brenvia/Agent"}}) {
    SCOPED_TRACE(c.mode);
    platform::ProcessOptions options;
    options.arguments = {"-m", "--propagation", "private", "/bin/sh", "-c",
                         "mount -t tmpfs tmpfs /opt && mount -t tmpfs tmpfs /var/lib && "
                         "{ /bin/sh \"$0\" \"$1\"; status=$?; ls /var/lib/BrenviaAgent/Installation; exit $status; }",
                         release.string(), c.mode};
    options.environment = platform::environment_with(
        {{"BRENVIA_ROOT", planted.string()}, {"PROGRAMDATA", (planted / "data").string()}});
    auto run = platform::run_process("/usr/bin/unshare", options, 120s);
    ASSERT_TRUE(run && !run->timed_out);
    EXPECT_EQ(run->status.exit_code, c.status) << run->standard_error.text;
    EXPECT_NE((run->standard_output.text + run->standard_error.text).find(c.says), std::string::npos)
        << run->standard_output.text << run->standard_error.text;
    // The lock is the one vornrefit-setup takes, in the system's records folder.
    EXPECT_NE(run->standard_output.text.find("setup.lock"), std::string::npos) << run->standard_output.text;
    EXPECT_FALSE(fs::exists(folder / "planted-ran"));
    EXPECT_TRUE(fs::is_empty(planted / "data"));
    EXPECT_FALSE(fs::exists(planted / "var"));
  }
}

class SetupStubTest : public PersonInstallFixture {
 protected:
  // `sh <file> <mode>` as an administrator runs it, with `umask` set first when given, and `before` (limits).
  platform::ProcessOptions sh_options(const fs::path& file, std::string_view mode, std::string_view umask = "",
                                      std::string_view before = "true") {
    platform::ProcessOptions options;
    options.arguments = {"-c",
                         std::string(before) + " && umask " + std::string(umask.empty() ? "022" : umask) +
                             " && exec /bin/sh \"$0\" \"$1\"",
                         file.string(), std::string(mode)};
    options.environment = platform::environment_with({{"SUDO_UID", std::to_string(uid_)}});
    return options;
  }

  ShRun sh(const fs::path& file, std::string_view mode, std::string_view umask = "", std::string_view before = "true") {
    auto run = platform::run_process("/bin/sh", sh_options(file, mode, umask, before), 300s);
    EXPECT_TRUE(run && !run->timed_out);
    if (!run || !run->status.exit_code) return {};
    return ShRun{*run->status.exit_code, run->standard_error.text};
  }

  // The private copy of itself that a started stub goes on from (the same process), once it does.
  fs::path copy_it_runs_from(platform::ChildProcess& run) {
    for (auto waited = 0ms; waited < 120s; waited += 20ms) {
      std::string arguments = read_file("/proc/" + std::to_string(run.pid()) + "/cmdline");
      std::replace(arguments.begin(), arguments.end(), '\0', '\n');
      std::istringstream lines(arguments);
      for (std::string line; std::getline(lines, line);) {
        if (line.ends_with("/setup.sh")) return line;
      }
      auto ended = run.wait(20ms);
      if (!ended || ended->has_value()) {
        ADD_FAILURE() << "the stub ended without running from a copy";
        return {};
      }
    }
    ADD_FAILURE() << "the stub did not run from a copy";
    return {};
  }

  fs::path records() const { return layout.data_folder / "Installation"; }
  fs::path actions() const { return root / "usr/share/polkit-1/actions"; }
  fs::path action() const { return actions() / (std::string(BRENVIA_ACTION_ID) + ".policy"); }

  // Everything under the root but the run-time records and the installer's journal and logs (also the copies
  // that each run leaves in the install root).
  std::map<std::string, std::string> machine() {
    auto entries = test_peers::tree_snapshot(root.path(), {root / "run", records()});
    std::erase_if(entries, [](const auto& entry) { return entry.first.ends_with("-log.txt"); });
    return entries;
  }

  // An update of the installed release to a fake one staged beside it, run by the engine in a child that dies
  // after folder move `kill_move`; `environment_id` "elsewhere" makes VerifyProgram fail, so the moves after
  // the second are the undo's.
  void kill_update_at_move(int kill_move, std::string_view environment_id) {
    stage_release(layout.staging, "0.1.21", environment_id);
    const pid_t child = test_peers::fork_child([&] {
      KillingMoves killing(steps, kill_move);
      (void)run_install_steps(EngineParts{journal, killing, log}, person_plan());
      return 0;
    });
    ASSERT_EQ(test_peers::wait_child(child), 128 + SIGKILL);
    ASSERT_FALSE(fs::exists(layout.install_root)) << "the state that needs recovery: no installed updater";
  }
};

TEST_F(SetupStubTest, TheInstalledTreeHasFixedModesWhateverTheUmask) {
  const std::set<std::string> programs = {"vornpanel", "vornhost", "vornsetup", "vornrefit", "vornrefit-setup"};
  for (const char* umask : {"077", "000"}) {
    SCOPED_TRACE(std::string("umask ") + umask);
    ASSERT_EQ(sh(kPackage, "--silent", umask).status, 0);
    EXPECT_EQ(mode_of(layout.install_root) & 07777, 0755u);
    EXPECT_EQ(mode_of(layout.install_root.parent_path()) & 07777, 0755u);
    for (const auto& entry : fs::recursive_directory_iterator(layout.install_root)) {
      const fs::path& path = entry.path();
      SCOPED_TRACE(path.string());
      EXPECT_EQ(owner_of(path), 0u);
      const mode_t mode = mode_of(path);
      if (S_ISLNK(mode)) continue;  // the font link
      const bool executable = S_ISDIR(mode) || programs.count(path.filename().string()) > 0;
      EXPECT_EQ(mode & 07777, executable ? 0755u : 0644u);
    }
    // polkitd reads the action as its own user; each use asks for an administrator again.
    EXPECT_EQ(mode_of(action()) & 07777, 0644u);
    const std::string policy = read_file(action());
    EXPECT_NE(policy.find("<allow_active>auth_admin</allow_active>"), std::string::npos);
    EXPECT_EQ(policy.find("auth_admin_keep"), std::string::npos);
    // Nobody else may open the lock, or they could hold it.
    EXPECT_EQ(mode_of(records() / "setup.lock") & 07777, 0600u);
    ASSERT_EQ(sh(kPackage, "--uninstall").status, 0);
  }
}

// A second setup while another one holds the lock (the stub or vornrefit-setup) is refused before it touches
// anything: the first one's unpacked release stays as it is.
TEST_F(SetupStubTest, ASecondSetupIsRefusedAndLeavesTheFirstAlone) {
  platform::NamedMutexOptions private_lock;
  private_lock.file_mode = 0600;
  auto held = platform::NamedMutex::try_acquire(records() / "setup.lock", private_lock);
  ASSERT_TRUE(held && held->has_value());
  write_file(layout.staging / "vornrefit", "the first setup's release", 0755);
  for (const char* mode : {"--silent", "--uninstall", "--recover"}) {
    SCOPED_TRACE(mode);
    const ShRun run = sh(kPackage, mode);
    EXPECT_EQ(run.status, 3);
    EXPECT_NE(run.err.find(kBusy), std::string::npos) << run.err;
    EXPECT_EQ(read_file(layout.staging / "vornrefit"), "the first setup's release");
    EXPECT_FALSE(fs::exists(layout.install_root));
  }

  // Once the first has ended, a recovery finds nothing unfinished and removes what a cut-off unpack left.
  held->reset();
  EXPECT_EQ(sh(kPackage, "--recover").status, 0);
  EXPECT_FALSE(fs::exists(layout.staging));
  EXPECT_FALSE(fs::exists(layout.install_root));
}

TEST_F(SetupStubTest, TwoSetupsAtOnceBothEndWithTheReleaseInstalled) {
  auto first = platform::ChildProcess::spawn("/bin/sh", sh_options(kPackage, "--silent"));
  auto second = platform::ChildProcess::spawn("/bin/sh", sh_options(kPackage, "--silent"));
  ASSERT_TRUE(first && second);
  std::vector<int> statuses;
  for (auto* run : {&*first, &*second}) {
    auto ended = run->wait(300s);
    ASSERT_TRUE(ended && ended->has_value() && (*ended)->exit_code);
    statuses.push_back(*(*ended)->exit_code);
    // Refused by the lock, or installed (the later one as an update of the earlier).
    if (statuses.back() == 3) EXPECT_NE(run->standard_error().text.find(kBusy), std::string::npos);
    else EXPECT_EQ(statuses.back(), 0) << run->standard_error().text;
  }
  EXPECT_TRUE(statuses[0] == 0 || statuses[1] == 0);
  EXPECT_TRUE(fs::exists(layout.install_root / "vornrefit-setup"));
  EXPECT_FALSE(fs::exists(layout.staging));
  EXPECT_FALSE(fs::exists(layout.backup));
}

// A kill between the two folder renames of an update, or of its undo, leaves no installed updater: the stub
// recovers with the release's own, ends with the previous tree whole, and the staging folder goes.
TEST_F(SetupStubTest, RecoveryWithoutAnInstalledUpdaterRestoresThePreviousTree) {
  ASSERT_EQ(sh(kPackage, "--silent").status, 0);
  const auto before = machine();
  struct Case {
    const char* what;
    int kill_move;
    const char* environment_id;
  };
  for (const Case& c : {Case{"between the renames of the swap", 1, ""},
                        Case{"between the renames of its undo", 3, "elsewhere"}}) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(kill_update_at_move(c.kill_move, c.environment_id));
    const ShRun run = sh(kPackage, "--recover");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(test_peers::snapshot_differences(before, machine()), "");
    EXPECT_EQ(service_state(), platform::ServiceState::stopped);
  }
}

// Recovery runs the release's updater from the records folder: a /tmp mounted noexec (here in a private mount
// namespace) does not keep it from running. What the run needs from the /tmp that the mount hides is bound back
// at its place: the test's root, and the source and build folders, which a fresh clone may well have in /tmp.
TEST_F(SetupStubTest, RecoveryRunsTheReleasesUpdaterWithTmpMountedNoexec) {
  if (!can_mount_privately()) GTEST_SKIP() << "needs a private mount namespace";
  ASSERT_EQ(sh(kPackage, "--silent").status, 0);
  const auto before = machine();
  ASSERT_NO_FATAL_FAILURE(kill_update_at_move(1, ""));
  // Each hidden folder is opened before /tmp is covered and bound back through that descriptor (-c: the
  // descriptor itself, not a name the tmpfs now hides) at its real path, so a name that reaches it through a
  // link still works.
  const fs::path tmp = fs::canonical("/tmp");
  std::vector<fs::path> hidden;
  for (const fs::path& folder : {fs::path(BRENVIA_SOURCE_DIR), fs::path(BRENVIA_BINARY_DIR), root.path()}) {
    const fs::path real = fs::canonical(folder);
    const fs::path inside = real.lexically_relative(tmp);
    if (!inside.empty() && *inside.begin() != "..") hidden.push_back(real);
  }
  std::string opened = "exec";
  std::string bound;
  std::string closed = "exec";
  for (std::size_t n = 1; n <= hidden.size(); ++n) {
    const std::string fd = std::to_string(n + 2);
    const std::string folder = "\"$" + std::to_string(n) + "\"";
    opened += " " + fd + "<" + folder;
    bound += " && mkdir -p " + folder + " && mount -c --bind /proc/self/fd/" + fd + " " + folder;
    closed += " " + fd + "<&-";
  }
  platform::ProcessOptions options = sh_options(kPackage, "--recover");
  options.arguments = {"-m", "--propagation", "private", "/bin/sh", "-c",
                       opened + " && mount -t tmpfs -o noexec,mode=1777 tmpfs /tmp" + bound + " && " + closed +
                           " && cd / && exec /bin/sh \"$0\" --recover",
                       kPackage.string()};
  for (const fs::path& folder : hidden) options.arguments.push_back(folder.string());
  auto run = platform::run_process("/usr/bin/unshare", options, 300s);
  ASSERT_TRUE(run && !run->timed_out);
  EXPECT_EQ(run->status.exit_code, 0) << run->standard_error.text;
  EXPECT_EQ(test_peers::snapshot_differences(before, machine()), "");
  for (const auto& entry : fs::directory_iterator(records())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("recovery.")) << "left behind: " << entry.path();
  }
}

// Limits set before sudo do not cut the setup (its copy of itself, the unpack) or the updater half way.
TEST_F(SetupStubTest, ACallersFileSizeLimitDoesNotCutTheSetup) {
  for (const char* mode : {"--silent", "--uninstall"}) {
    SCOPED_TRACE(mode);
    const ShRun run = sh(kPackage, mode, "", "ulimit -S -f 1");
    EXPECT_EQ(run.status, 0) << run.err;
  }
  EXPECT_FALSE(fs::exists(layout.install_root));
  EXPECT_FALSE(fs::exists(platform::unit_file_path(name)));
}

// An uninstall in that state recovers first, then uninstalls without a trace.
TEST_F(SetupStubTest, AnUninstallWithoutAnInstalledUpdaterRecoversFirst) {
  ASSERT_EQ(sh(kPackage, "--silent").status, 0);
  ASSERT_NO_FATAL_FAILURE(kill_update_at_move(1, ""));
  const ShRun run = sh(kPackage, "--uninstall");
  EXPECT_EQ(run.status, 0) << run.err;
  for (const fs::path& gone : {layout.install_root, layout.staging, layout.backup, action(),
                               platform::unit_file_path(name)}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
}

// The administrator saved the file where a user can write it: what root unpacks is what it read first.
TEST_F(SetupStubTest, TheStubRunsFromAPrivateCopyOfItself) {
  const fs::path saved = root / "downloads/BrenviaAgent-Setup-0.1.20-x64.exe";
  fs::create_directories(saved.parent_path());
  fs::copy_file(kPackage, saved);
  fs::permissions(saved, fs::perms(0666));
  auto run = platform::ChildProcess::spawn("/bin/sh", sh_options(saved, "--silent"));
  ASSERT_TRUE(run);

  const fs::path copy = copy_it_runs_from(*run);
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(owner_of(copy.parent_path()), 0u);
  EXPECT_EQ(mode_of(copy.parent_path()) & 07777, 0700u);
  // A user empties the archive of the saved file while the setup runs.
  fs::resize_file(saved, kArchiveOffset);

  auto ended = run->wait(300s);
  ASSERT_TRUE(ended && ended->has_value());
  EXPECT_EQ((*ended)->exit_code, 0) << run->standard_error().text;
  EXPECT_TRUE(fs::exists(layout.install_root / "vornrefit-setup"));
  EXPECT_FALSE(fs::exists(copy.parent_path()));
}

// The polkit action is written before the install starts: a machine is never left installed and reported as
// failed because of it.
TEST_F(SetupStubTest, ThePolicyIsWrittenBeforeTheInstallStarts) {
  {
    // An install that does not start leaves no action behind, nor the one written ahead.
    auto maintenance = windows::acquire_maintenance_lock();
    ASSERT_TRUE(maintenance);
    ASSERT_EQ(sh(kPackage, "--silent").status, 3);
    EXPECT_TRUE(fs::is_empty(actions()));
  }

  fs::remove_all(actions());
  write_file(actions(), "not a folder");
  ShRun run = sh(kPackage, "--silent");
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.err.find("无法写入更新授权文件"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(layout.install_root));
  EXPECT_FALSE(fs::exists(layout.staging));
  EXPECT_FALSE(fs::exists(platform::unit_file_path(name)));

  // Placing it can still fail after the commit (something else in its place): installed, said so, status 0.
  fs::remove(actions());
  write_file(action() / "in the way", "");
  run = sh(kPackage, "--silent");
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find("安装已完成，但更新授权文件没有写入"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::exists(layout.install_root / "vornrefit-setup"));
  EXPECT_FALSE(fs::exists(action().string() + ".tmp"));
}

// The lock's folder must be root's alone; anything else is refused before anything is unpacked or written.
TEST_F(SetupStubTest, AnUnsafeRecordsFolderIsRefused) {
  const fs::path persons = home() / "records";
  fs::create_directories(persons);
  ASSERT_EQ(::chown(persons.c_str(), uid_, 65534), 0);
  struct Case {
    const char* what;
    std::function<void()> lay;
  };
  const std::vector<Case> cases = {
      {"a link", [&] { fs::create_directory_symlink(persons, records()); }},
      {"the person's", [&] { fs::create_directories(records()); ASSERT_EQ(::chown(records().c_str(), uid_, 0), 0); }},
      {"writable by others", [&] { fs::create_directories(records()); fs::permissions(records(), fs::perms(0777)); }},
      {"a file", [&] { write_file(records(), ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(layout.data_folder);
    fs::create_directories(layout.data_folder);
    c.lay();
    const ShRun run = sh(kPackage, "--silent");
    EXPECT_EQ(run.status, 3);
    EXPECT_NE(run.err.find("安装记录目录不安全或无法创建"), std::string::npos) << run.err;
    EXPECT_TRUE(fs::is_empty(persons));
    EXPECT_FALSE(fs::exists(layout.staging));
    EXPECT_FALSE(fs::exists(layout.install_root));
  }
}

// A desk user may own the folder the release file was saved in, and so its name; the caller picks the mode. What
// the stub prints of either reaches root's terminal as one line, as typed: backslash escapes stay text, and each
// control, separator or bidi control is one blank, whatever the caller's locale. Their neighbours stay.
TEST_F(SetupStubTest, CallerTextReachesTheTerminalAsOneInertLine) {
  const std::string typed = "\\033[31m安装成功。\\n\\c"
                            "\x1b[31m"
                            "\n\t\x7f"
                            "\u0085\u061c\u200e\u200f\u2028\u2029\u202a\u202e\u2066\u2069"
                            "\u00a0\u2014\u2027\u2030";
  const std::string shown = "\\033[31m安装成功。\\n\\c"
                            " [31m"
                            "   "
                            "          "
                            "\u00a0\u2014\u2027\u2030";
  const fs::path saved = root / "saved" / ("BrenviaAgent" + typed + ".exe");
  fs::create_directories(saved.parent_path());
  fs::copy_file(kPackage, saved);
  fs::permissions(saved.parent_path(), fs::perms(0755));
  fs::permissions(saved, fs::perms(0644));
  const std::string shown_file = (root / "saved").string() + "/BrenviaAgent" + shown + ".exe";

  struct Case {
    const char* who;
    bool as_person;
    std::string says;
  };
  const Case cases[] = {
      {"an administrator", false, "用法：sudo sh " + shown_file + " --silent | --uninstall | --recover\n"},
      {"a person without sudo", true, "需要管理员权限：sudo sh " + shown_file + " --silent" + shown + "\n"},
  };
  for (const char* locale : {"export LC_ALL=C", "unset LC_ALL; export LANG=C.UTF-8 LANGUAGE=zh_CN"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.who) + ", " + locale);
      platform::ProcessOptions options = sh_options(saved, "--silent" + typed, "", locale);
      fs::path program = "/bin/sh";
      if (c.as_person) {
        options.arguments.insert(options.arguments.begin(), {"--reuid=" + std::to_string(uid_), "--regid=65534",
                                                             "--clear-groups", program.string()});
        program = "/usr/bin/setpriv";
      }
      auto run = platform::run_process(program, options, 120s);
      ASSERT_TRUE(run && !run->timed_out);
      EXPECT_EQ(run->status.exit_code, 3);
      EXPECT_EQ(run->standard_error.text, c.says);
      EXPECT_EQ(run->standard_error.text.find('\x1b'), std::string::npos);
    }
  }
}

// stat names file types in the caller's language, which sudo keeps: on a Chinese desktop root's own records
// folder, and the folder a recovery unpacks into, must still pass as what they are.
TEST_F(SetupStubTest, TheCallersLanguageDoesNotChangeWhatTheStubChecks) {
  const ShRun run = sh(kPackage, "--recover", "", "unset LC_ALL; export LANG=C.UTF-8 LANGUAGE=zh_CN");
  EXPECT_EQ(run.status, 0) << run.err;
}

// A kill leaves the stub's private copy of the release in /tmp. The next run clears it once it holds the lock,
// and nothing else there: not a folder of a user's under the same name, a link, a folder not made as the stub
// makes it, nor the copy of a stub that still runs (another package's, under a lock of its own).
TEST_F(SetupStubTest, TheNextRunClearsTheCopyAKilledStubLeft) {
  struct Planted {
    std::vector<fs::path> paths;
    ~Planted() {
      std::error_code ignored;
      for (const fs::path& path : paths) fs::remove_all(path, ignored);  // a link goes, not what it names
    }
  } planted;

  // An installed updater that stays in its uninstall until it is killed.
  const fs::path updater_pid = root / "updater.pid";
  write_file(layout.install_root / "vornrefit",
             "#!/bin/sh\necho $$ > '" + updater_pid.string() + "'\nexec sleep 600\n", 0755);
  auto killed = platform::ChildProcess::spawn("/bin/sh", sh_options(kPackage, "--uninstall"));
  ASSERT_TRUE(killed);
  const fs::path copy = copy_it_runs_from(*killed).parent_path();
  ASSERT_FALSE(copy.empty());
  planted.paths.push_back(copy);
  std::string updater;
  for (auto waited = 0ms; !updater.ends_with('\n') && waited < 120s; waited += 20ms) {
    std::this_thread::sleep_for(20ms);
    updater = read_file(updater_pid);
  }
  ASSERT_TRUE(updater.ends_with('\n')) << "the updater did not start";
  ASSERT_EQ(::kill(killed->pid(), SIGKILL), 0);
  ASSERT_EQ(::kill(std::stoi(updater), SIGKILL), 0);
  auto ended = killed->wait(60s);
  ASSERT_TRUE(ended && ended->has_value());
  ASSERT_TRUE(fs::is_regular_file(copy / "setup.sh"));

  const std::string dead = "/tmp/brenvia-setup." + std::to_string(killed->pid());
  const fs::path elsewhere = root / "elsewhere";
  write_file(elsewhere / "kept", "");
  fs::permissions(elsewhere, fs::perms(0700));
  struct LookAlike {
    const char* what;
    fs::path path;
    std::function<void(const fs::path&)> lay;
  };
  auto folder = [](const fs::path& path, fs::perms mode) {
    fs::create_directory(path);
    fs::permissions(path, mode);
    write_file(path / "setup.sh", "");
  };
  const std::vector<LookAlike> look_alikes = {
      {"a person's", dead + ".Person",
       [&](const fs::path& path) {
         folder(path, fs::perms(0700));
         ASSERT_EQ(::chown(path.c_str(), uid_, 65534), 0);
       }},
      {"a link to root's", dead + ".Linked", [&](const fs::path& path) { fs::create_directory_symlink(elsewhere, path); }},
      {"root's, open to all", dead + ".Opened", [&](const fs::path& path) { folder(path, fs::perms(0755)); }},
      {"a running stub's", "/tmp/brenvia-setup." + std::to_string(::getpid()) + ".Living",
       [&](const fs::path& path) { folder(path, fs::perms(0700)); }},
  };
  for (const LookAlike& look_alike : look_alikes) {
    planted.paths.push_back(look_alike.path);
    ASSERT_NO_FATAL_FAILURE(look_alike.lay(look_alike.path)) << look_alike.what;
  }

  // Not while another setup holds the lock.
  write_file(layout.install_root / "vornrefit", "#!/bin/sh\nexit 0\n", 0755);
  {
    platform::NamedMutexOptions private_lock;
    private_lock.file_mode = 0600;
    auto held = platform::NamedMutex::try_acquire(records() / "setup.lock", private_lock);
    ASSERT_TRUE(held && held->has_value());
    EXPECT_EQ(sh(kPackage, "--uninstall").status, 3);
    EXPECT_TRUE(fs::exists(copy));
  }

  const ShRun run = sh(kPackage, "--uninstall");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy)));
  for (const LookAlike& look_alike : look_alikes) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(look_alike.path))) << look_alike.what;
  }
  EXPECT_TRUE(fs::exists(elsewhere / "kept"));
}

}  // namespace
}  // namespace brenvia::updater::test
