/*
 * Tests how the path helpers map Windows-style folders, pipe names and mutex names to places on
 * this system. The root comes from BRENVIA_ROOT, where an empty value means / and a relative one
 * is taken from the working folder; system_path, program_data_folder and program_files_folder are
 * built on it. system_folder_variable decides whether such a variable is honoured at all. Pipe and
 * mutex names land in the run folder or the user's runtime folder, and a name that could leave its
 * folder is refused. EnvOverride sets or unsets variables for one scope.
 */
#include "agent-platform/paths.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace brenvia::platform {
namespace {

namespace fs = std::filesystem;
using testing::EnvOverride;
using testing::TempDir;

TEST(Paths, SystemFoldersResolveUnderTheRoot) {
  TempDir root;
  const fs::path r = root.path();
  struct Case {
    const char* name;
    std::optional<std::string> brenvia_root;
    std::optional<std::string> program_data;
    fs::path expected_root, expected_var_lib, expected_program_data, expected_program_files;
  };
  // PROGRAMDATA replaces only the program-data folder, while system_path and program_files_folder
  // keep following the root.
  const Case cases[] = {
      {"default root", std::nullopt, std::nullopt, "/", "/var/lib", "/var/lib", "/opt"},
      {"empty root is the default", std::string(), std::string(), "/", "/var/lib", "/var/lib", "/opt"},
      {"temporary root", r.string(), std::nullopt, r, r / "var/lib", r / "var/lib", r / "opt"},
      {"PROGRAMDATA used as is", r.string(), std::string("/srv/data"), r, r / "var/lib", "/srv/data", r / "opt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // EnvOverride is scoped to one loop iteration, so each case starts from its own two values.
    EnvOverride env{{"BRENVIA_ROOT", c.brenvia_root}, {"PROGRAMDATA", c.program_data}};
    EXPECT_EQ(brenvia_root(), c.expected_root);
    EXPECT_EQ(system_path("/var/lib"), c.expected_var_lib);
    EXPECT_EQ(program_data_folder(), c.expected_program_data);
    EXPECT_EQ(program_files_folder(), c.expected_program_files);
    EXPECT_EQ(system_path("/etc/systemd/system"), c.expected_root / "etc/systemd/system");
  }
}

TEST(Paths, RootOfAProductionBuildIgnoresTheFolderVariables) {
  struct Case {
    const char* environment;
    uid_t euid;
    const char* value;
    std::optional<std::string_view> taken;
  };
  // Only a production build run as euid 0 ignores the value; the empty and unset rows are not
  // taken whatever the build.
  const Case cases[] = {
      {"production", 0, "/tmp/elsewhere", std::nullopt},
      {"production", 1000, "/tmp/elsewhere", "/tmp/elsewhere"},
      {"test", 0, "/tmp/elsewhere", "/tmp/elsewhere"},
      {"development", 0, "/tmp/elsewhere", "/tmp/elsewhere"},
      {"test", 0, "", std::nullopt},
      {"production", 1000, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(system_folder_variable(c.environment, c.euid, c.value), c.taken)
        << c.environment << " euid " << c.euid << " value " << (c.value ? c.value : "(unset)");
  }
}

TEST(Paths, RelativeRootIsTakenFromTheWorkingFolder) {
  EnvOverride env{{"BRENVIA_ROOT", std::string("some/root")}};
  // A relative value is joined to the working folder when brenvia_root is called.
  EXPECT_EQ(brenvia_root(), fs::current_path() / "some/root");
}

TEST(Paths, RunFolderPipesAndMutexes) {
  TempDir root;
  TempDir runtime;
  EnvOverride env{{"BRENVIA_ROOT", root.path().string()}, {"XDG_RUNTIME_DIR", runtime.path().string()}};
  auto run = run_folder("BrenviaAgent-test");
  ASSERT_TRUE(run);
  EXPECT_EQ(*run, root.path() / "run/BrenviaAgent-test");

  // The pipe prefix is dropped, and the rest becomes a file name in the run folder.
  auto control = pipe_socket_path(*run, "\\\\.\\pipe\\BrenviaAgent-test.Control.v1");
  ASSERT_TRUE(control);
  EXPECT_EQ(*control, root.path() / "run/BrenviaAgent-test/BrenviaAgent-test.Control.v1");

  // Global names go to the run folder, while Local and unprefixed names go to XDG_RUNTIME_DIR;
  // each gets a .lock suffix.
  auto global = mutex_lock_path(*run, "Global\\BrenviaAgent.Configure.SingleInstance");
  ASSERT_TRUE(global);
  EXPECT_EQ(*global, *run / "BrenviaAgent.Configure.SingleInstance.lock");

  auto local = mutex_lock_path(*run, "Local\\BrenviaVornpanel.SingleInstance-test");
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, runtime.path() / "BrenviaVornpanel.SingleInstance-test.lock");
  auto unprefixed = mutex_lock_path(*run, "BrenviaVornpanel.SingleInstance");
  ASSERT_TRUE(unprefixed);
  EXPECT_EQ(*unprefixed, runtime.path() / "BrenviaVornpanel.SingleInstance.lock");
}

TEST(Paths, NamesThatWouldLeaveTheirFolderAreRefused) {
  const fs::path run = "/run/BrenviaAgent";
  using namespace std::string_view_literals;
  // Empty, dot, dot-dot, a slash or an embedded NUL would name no folder, a parent, or a different
  // path than asked.
  for (std::string_view name : {""sv, "."sv, ".."sv, "a/b"sv, "Brenvia\0x"sv}) {
    EXPECT_FALSE(run_folder(name)) << name;
  }
  // The first name lacks the pipe prefix; the others are an empty name, dot-dot, or a name with
  // either kind of slash, and each is refused with EINVAL.
  for (const char* pipe : {"BrenviaAgent.Control.v1", "\\\\.\\pipe\\", "\\\\.\\pipe\\..", "\\\\.\\pipe\\a/b",
                           "\\\\.\\pipe\\a\\b"}) {
    auto path = pipe_socket_path(run, pipe);
    ASSERT_FALSE(path) << pipe;
    EXPECT_EQ(path.error().errno_value, EINVAL);
  }
  for (const char* mutex : {"Global\\", "Global\\..", "Global\\a/b", "Local\\a\\b"}) {
    EXPECT_FALSE(mutex_lock_path(run, mutex)) << mutex;
  }
}

TEST(Paths, UserFoldersFollowXdgThenHome) {
  TempDir home;
  {
    EnvOverride env{{"XDG_DATA_HOME", std::string("/data/home")}, {"HOME", home.path().string()}};
    // An absolute XDG_DATA_HOME is used as is.
    EXPECT_EQ(*local_app_data_folder(), fs::path("/data/home"));
  }
  {
    // The XDG rule ignores a relative value.
    EnvOverride env{{"XDG_DATA_HOME", std::string("relative")}, {"HOME", home.path().string()}};
    EXPECT_EQ(*local_app_data_folder(), home.path() / ".local/share");
  }
  {
    // With neither variable set, the function still finds a folder ending in share.
    EnvOverride env{{"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}};
    auto folder = local_app_data_folder();
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->filename(), "share");
  }
}

TEST(Paths, RuntimeFolderFallsBackToLogindLayoutThenDataFolder) {
  TempDir root;
  TempDir home;
  EnvOverride env{{"BRENVIA_ROOT", root.path().string()},
                  {"XDG_RUNTIME_DIR", std::nullopt},
                  {"XDG_DATA_HOME", std::nullopt},
                  {"HOME", home.path().string()}};
  // With no XDG_RUNTIME_DIR and no run/user/<euid> folder under the root, the data folder
  // HOME/.local/share is used.
  EXPECT_EQ(*user_runtime_folder(), home.path() / ".local/share");

  fs::path logind = root.path() / "run/user" / std::to_string(::geteuid());
  fs::create_directories(logind);
  // Once root/run/user/<euid> exists, it is preferred over the data folder.
  EXPECT_EQ(*user_runtime_folder(), logind);

  // A folder of that name owned by someone else is not the user's.
  if (::geteuid() == 0) {
    // Only root can give the folder to uid 1000, after which it no longer passes as the user's
    // folder.
    ASSERT_EQ(::chown(logind.c_str(), 1000, 1000), 0);
    EXPECT_EQ(*user_runtime_folder(), home.path() / ".local/share");
  }
}

TEST(Paths, WindowsRelativePathTexts) {
  // Backslashes become path separators.
  EXPECT_EQ(*windows_relative_path("Service\\diagnostics.sqlite3"), fs::path("Service/diagnostics.sqlite3"));
  EXPECT_EQ(*windows_relative_path("Credentials\\device-token.bin"), fs::path("Credentials/device-token.bin"));
  EXPECT_EQ(*windows_relative_path("active.json"), fs::path("active.json"));
  // Refused: empty, a leading backslash, a drive letter, a trailing or doubled separator, a parent
  // or current-folder part, and a forward slash.
  for (const char* text : {"", "\\Service", "C:\\ProgramData", "Service\\", "Service\\\\x", "..\\etc", "a\\.\\b",
                           "a/b\\c"}) {
    EXPECT_FALSE(windows_relative_path(text)) << text;
  }
}

}  // namespace
}  // namespace brenvia::platform
