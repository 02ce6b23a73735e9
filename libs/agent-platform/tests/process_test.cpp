/*
 * Checks the process layer by running /bin/sh with small scripts: run_process captures both
 * streams, the exit status and time-outs, start_detached runs a child that is reaped without the
 * caller waiting, and ChildProcess::spawn gives a handle whose wait and output can be read on
 * their own. Other tests cover process groups and sessions, lifting resource limits in a forked
 * child, ending an unrelated pid, listing processes and building an environment. Most results are
 * expected values whose error() holds a PlatformError with an errno.
 */
#include "agent-platform/process.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace brenvia::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// The script follows -c; any arguments the caller appends become $0, $1 and so on inside the
// script.
ProcessOptions shell(std::string script) {
  ProcessOptions options;
  options.arguments = {"-c", std::move(script)};
  return options;
}

TEST(Process, CapturesBothStreamsAndTheExitCode) {
  // exit 3 gives an exit code and no signal; the standard-error text must keep its UTF-8 bytes
  // unchanged.
  auto result = run_process("/bin/sh", shell("printf 'out\\n'; printf '错误' >&2; exit 3"), 10s);
  ASSERT_TRUE(result) << result.error().describe();
  EXPECT_EQ(result->status, (ExitStatus{3, std::nullopt}));
  EXPECT_EQ(result->standard_output.text, "out\n");
  EXPECT_EQ(result->standard_error.text, "错误");
  EXPECT_FALSE(result->timed_out);
}

TEST(Process, DetachedStartRunsOnAndLeavesNoZombie) {
  TempDir dir;
  const fs::path marker = dir.path() / "ran";
  // No extra arguments are given, so $1 is empty; only the marker file's existence is checked.
  auto pid = start_detached("/bin/sh", shell("sleep 0.2; echo $1 > '" + marker.string() + "'"));
  ASSERT_TRUE(pid) << pid.error().describe();
  // Reaped by its own thread once it ends: the pid no longer names a process (no zombie is left).
  for (int i = 0; i < 300 && process_alive(*pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(process_alive(*pid));
  EXPECT_TRUE(fs::exists(marker));
  // A program that does not exist is reported to the caller as ENOENT, not lost inside the
  // detached child.
  EXPECT_EQ(start_detached(dir.path() / "missing", {}).error().errno_value, ENOENT);
}

TEST(Process, ArgumentsEnvironmentAndWorkingFolderReachTheChild) {
  TempDir dir;
  // ${HOME-unset} prints unset only when HOME is absent, not when it is empty, so the output shows
  // that HOME was removed.
  ProcessOptions options = shell("printf '%s|%s|%s|%s' \"$1\" \"$BRENVIA_ROOT\" \"${HOME-unset}\" \"$(pwd)\"");
  // "argv0" becomes $0, so the next argument is the $1 the script prints.
  options.arguments.push_back("argv0");
  // The text reaches the child as a single argument and is never expanded, so it comes back word
  // for word.
  options.arguments.push_back("one arg; with $(no) expansion");
  options.environment = environment_with({{"BRENVIA_ROOT", dir.path().string()}, {"HOME", std::nullopt}});
  options.working_folder = dir.path();
  auto result = run_process("/bin/sh", options, 10s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->standard_output.text,
            "one arg; with $(no) expansion|" + dir.path().string() + "|unset|" + dir.path().string());
}

TEST(Process, OutputBeyondTheLimitIsDroppedWithoutBlockingTheChild) {
  // 3,000,000 bytes on standard output against a limit of 1000: if the excess were not read and
  // dropped, the child would block on a full pipe and never exit.
  ProcessOptions options = shell("head -c 3000000 /dev/zero; head -c 10 /dev/zero >&2; exit 0");
  options.output_limit = 1000;
  auto result = run_process("/bin/sh", options, 30s);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->status.success());
  EXPECT_EQ(result->standard_output.text.size(), 1000u);
  EXPECT_TRUE(result->standard_output.truncated);
  EXPECT_EQ(result->standard_error.text.size(), 10u);
  EXPECT_FALSE(result->standard_error.truncated);
}

TEST(Process, TimeOutTerminatesThenKills) {
  struct Case {
    const char* name;
    const char* script;
    int ending_signal;
  };
  const Case cases[] = {
      {"stops on SIGTERM", "echo started; exec sleep 30", SIGTERM},
      {"ignores SIGTERM", "trap '' TERM; echo started; while :; do sleep 0.05; done", SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = std::chrono::steady_clock::now();
    // A 300ms time-out, then a 300ms grace period between SIGTERM and SIGKILL.
    auto result = run_process("/bin/sh", shell(c.script), 300ms, 300ms);
    ASSERT_TRUE(result) << result.error().describe();
    EXPECT_TRUE(result->timed_out);
    EXPECT_EQ(result->status, (ExitStatus{std::nullopt, c.ending_signal}));
    // Output written before the time-out is kept in the result.
    EXPECT_EQ(result->standard_output.text, "started\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
}

TEST(Process, DescendantHoldingThePipesDoesNotHoldUpTheWait) {
  // The background sleep inherits the output pipe; the wait must end when the shell exits, not
  // when the pipe closes about 30s later.
  ProcessOptions options = shell("sleep 30 & echo done");
  options.new_process_group = true;
  auto child = ChildProcess::spawn("/bin/sh", options);
  ASSERT_TRUE(child);
  // The result nests: the outer value is whether waiting worked, and the inner value is present
  // only when the child ended within the time.
  auto ended = child->wait(10s);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(ended->has_value());
  EXPECT_TRUE((*ended)->success());
  EXPECT_EQ(child->standard_output().text, "done\n");
  ::kill(-child->pid(), SIGKILL);  // the left-over sleep
}

// A child in a session of its own is out of reach of the terminal that started its parent; it leads its own
// process group, so terminate reaches what it starts too.
TEST(Process, ANewSessionLeavesTheCallersSessionAndGroup) {
  // Fields 5 and 6 of /proc/<pid>/stat: the process group and the session.
  ProcessOptions options = shell("cut -d' ' -f5,6 /proc/$$/stat");
  options.new_session = true;
  auto child = ChildProcess::spawn("/bin/sh", options);
  ASSERT_TRUE(child);
  auto ended = child->wait(10s);
  ASSERT_TRUE(ended && ended->has_value());
  const std::string own = std::to_string(child->pid());
  // Both the group and the session equal the child's pid, so the child leads each of them.
  EXPECT_EQ(child->standard_output().text, own + " " + own + "\n");
  EXPECT_NE(::getsid(0), child->pid());
}

// What a caller lowered before starting a program as root goes back up, as far as this process may raise it; a
// write past a file-size limit that stayed fails instead of ending the process.
TEST(Process, LiftedResourceLimitsAreTheCallersNoMore) {
  TempDir dir;
  const fs::path file = dir.path() / "large";
  // The limits are lowered in a forked child so this test process keeps its own; the exit code
  // names the step that failed: 10 or 11 in setup, 21 onward for each row checked, 30 or 31 for
  // the write.
  const pid_t child = testing::fork_child([&] {
    struct Lowered {
      decltype(RLIMIT_FSIZE) resource;
      rlim_t soft;
      rlim_t hard;  // RLIM_INFINITY: left as it is
      rlim_t lifted;  // the soft limit afterwards at least (or the hard one, when lower)
    };
    const std::vector<Lowered> cases = {
        {RLIMIT_FSIZE, 0, 4096, RLIM_INFINITY},        {RLIMIT_CPU, 1, RLIM_INFINITY, RLIM_INFINITY},
        {RLIMIT_AS, 1ull << 32, RLIM_INFINITY, RLIM_INFINITY}, {RLIMIT_DATA, 1ull << 32, RLIM_INFINITY, RLIM_INFINITY},
        {RLIMIT_NOFILE, 16, RLIM_INFINITY, 1024},      {RLIMIT_STACK, 256 * 1024, RLIM_INFINITY, 8 * 1024 * 1024}};
    for (const Lowered& lowered : cases) {
      rlimit limit{};
      if (::getrlimit(lowered.resource, &limit) != 0) return 10;
      limit.rlim_cur = lowered.soft;
      // A table value of RLIM_INFINITY means the hard limit stays as it was; only the file-size
      // row also lowers the hard limit.
      if (lowered.hard != RLIM_INFINITY) limit.rlim_max = lowered.hard;
      if (::setrlimit(lowered.resource, &limit) != 0) return 11;
    }
    lift_resource_limits();
    int failed = 20;
    for (const Lowered& lowered : cases) {
      ++failed;
      rlimit limit{};
      // The soft limit must reach the row's target or the hard limit, whichever is lower; for
      // RLIMIT_FSIZE that is min(infinity, 4096) = 4096.
      if (::getrlimit(lowered.resource, &limit) != 0 || limit.rlim_cur < std::min(lowered.lifted, limit.rlim_max)) {
        return failed;
      }
    }
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 30;
    const std::string block(8192, 'x');
    for (int i = 0; i < 2; ++i) {
      // With the limit at 4096, the first 8192-byte write may stop short at 4096 and the second
      // fails with EFBIG; the test expects that error instead of the child being ended by the
      // signal a file-size excess raises by default.
      if (::write(fd, block.data(), block.size()) < 0 && errno != EFBIG) return 31;
    }
    ::close(fd);
    return 0;
  });
  EXPECT_EQ(testing::wait_child(child), 0);
}

TEST(Process, ProgramThatCannotRunFailsAtSpawn) {
  TempDir dir;
  auto missing = ChildProcess::spawn(dir / "no-such-program");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().errno_value, ENOENT);
  // A directory cannot be executed, so spawning it fails with EACCES, while a missing path fails
  // with ENOENT.
  auto not_executable = ChildProcess::spawn(dir.path());
  ASSERT_FALSE(not_executable);
  EXPECT_EQ(not_executable.error().errno_value, EACCES);
}

TEST(Process, TerminateProcessEndsAnyProcessByPid) {
  // A grandchild that is not ours to wait for: started through a shell that exits.
  auto launcher = run_process("/bin/sh", shell("sleep 30 >/dev/null 2>&1 & echo $!"), 10s);
  ASSERT_TRUE(launcher);
  pid_t orphan = std::stoi(launcher->standard_output.text);
  ASSERT_EQ(::kill(orphan, 0), 0);
  auto ended = terminate_process(orphan, 2s);
  ASSERT_TRUE(ended) << ended.error().describe();
  EXPECT_TRUE(*ended);
  // Ending a pid that has already ended still reports success and true.
  auto again = terminate_process(orphan, 2s);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
}

TEST(Process, ListIncludesThisProcessWithItsExecutableAndUid) {
  auto processes = list_processes();
  ASSERT_TRUE(processes) << processes.error().describe();
  auto self = std::find_if(processes->begin(), processes->end(),
                           [](const ProcessInfo& info) { return info.pid == ::getpid(); });
  ASSERT_NE(self, processes->end());
  // Compared with the effective uid, not the real one.
  EXPECT_EQ(self->uid, ::geteuid());
  EXPECT_EQ(self->executable, fs::read_symlink("/proc/self/exe"));
  EXPECT_FALSE(self->name.empty());
}

TEST(Process, EnvironmentWithReplacesAddsAndRemoves) {
  testing::EnvOverride env{{"BRENVIA_TEST_KEEP", std::string("k")}, {"BRENVIA_TEST_DROP", std::string("d")},
                           {"BRENVIA_TEST_SET", std::string("old")}};
  // Starts from the current environment: a value containing '=' is kept whole after the first one,
  // nullopt removes the name and an empty string still adds NAME=.
  auto entries = environment_with({{"BRENVIA_TEST_SET", std::string("new=value")},
                                   {"BRENVIA_TEST_DROP", std::nullopt},
                                   {"BRENVIA_TEST_ADD", std::string("")}});
  // Counting rather than just finding also checks that no name appears twice.
  auto has = [&](const std::string& entry) { return std::count(entries.begin(), entries.end(), entry); };
  EXPECT_EQ(has("BRENVIA_TEST_KEEP=k"), 1);
  EXPECT_EQ(has("BRENVIA_TEST_SET=new=value"), 1);
  EXPECT_EQ(has("BRENVIA_TEST_SET=old"), 0);
  EXPECT_EQ(has("BRENVIA_TEST_DROP=d"), 0);
  EXPECT_EQ(has("BRENVIA_TEST_ADD="), 1);
}

}  // namespace
}  // namespace brenvia::platform
