/*
 * Exercises the standalone service manager, which keeps a systemd-style layout under a root folder
 * taken from the environment. A unit file registers a service, a link in multi-user.target.wants
 * makes its start automatic, and a unit linked to /dev/null is masked. A status record, together
 * with a lock file beside it, describes a started program. Each test gets a fresh temporary root
 * from the fixture. Start tests write a small Python program that reports over NOTIFY_SOCKET, then
 * poll status() until the reported state appears.
 */
#include "agent-platform/service_manager.hpp"

#include "agent-platform/file_descriptor.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace brenvia::platform {
namespace {

namespace fs = std::filesystem;
using testing::EnvOverride;
using testing::TempDir;

// Service name used by every test; it has no path separators, unlike the "../x" that is_registered
// rejects with EINVAL.
constexpr std::string_view kName = "BrenviaAgent-test";

// Members are constructed in declaration order: the temporary root first, then the environment
// override pointing at it, then the manager. So the override is already set when the manager is
// made and when any path helper is called.
class StandaloneServiceManagerTest : public ::testing::Test {
 protected:
  // Writes a notify-type unit whose program is never run here; enough for the registration,
  // start-type and status-record tests that use it.
  void register_unit() {
    fs::create_directories(unit_file_path(kName).parent_path());
    std::ofstream(unit_file_path(kName)) << "[Service]\nType=notify\nExecStart=/opt/Brenvia/Agent-test/vornhost\n";
  }

  TempDir root;
  EnvOverride env{{"BRENVIA_ROOT", root.path().native()}};
  std::unique_ptr<ServiceManager> manager = standalone_service_manager();
};

TEST_F(StandaloneServiceManagerTest, LayoutLivesUnderTheRoot) {
  EXPECT_EQ(unit_file_path(kName), root.path() / "etc/systemd/system/BrenviaAgent-test.service");
  EXPECT_EQ(enablement_link_path(kName),
            root.path() / "etc/systemd/system/multi-user.target.wants/BrenviaAgent-test.service");
}

// Without a unit file, is_registered succeeds with false, while start_type and set_start_type fail
// with ENOENT. A name that could climb out of the unit folder is an EINVAL error rather than a
// plain false.
TEST_F(StandaloneServiceManagerTest, UnregisteredServiceHasNoStartType) {
  auto registered = manager->is_registered(kName);
  ASSERT_TRUE(registered);
  EXPECT_FALSE(*registered);
  auto type = manager->start_type(kName);
  ASSERT_FALSE(type);
  EXPECT_EQ(type.error().errno_value, ENOENT);
  auto changed = manager->set_start_type(kName, ServiceStartType::automatic);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().errno_value, ENOENT);
  auto bad_name = manager->is_registered("../x");
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().errno_value, EINVAL);
}

// A registered unit with no wants link starts on demand. Setting automatic creates the link,
// pointing at the unit file's full path. Setting the type it already has succeeds, in both
// directions.
TEST_F(StandaloneServiceManagerTest, EnablingTheUnitIsTheAutomaticStart) {
  register_unit();
  auto registered = manager->is_registered(kName);
  ASSERT_TRUE(registered && *registered);
  EXPECT_TRUE(manager->check_change_access(kName));
  auto type = manager->start_type(kName);
  ASSERT_TRUE(type);
  EXPECT_EQ(*type, ServiceStartType::demand);

  ASSERT_TRUE(manager->set_start_type(kName, ServiceStartType::automatic));
  EXPECT_TRUE(fs::is_symlink(enablement_link_path(kName)));
  EXPECT_EQ(fs::read_symlink(enablement_link_path(kName)), unit_file_path(kName));
  EXPECT_EQ(*manager->start_type(kName), ServiceStartType::automatic);
  ASSERT_TRUE(manager->set_start_type(kName, ServiceStartType::automatic));  // already so: no change

  ASSERT_TRUE(manager->set_start_type(kName, ServiceStartType::demand));
  // symlink_status does not follow the link, so even a dangling leftover link would make this
  // check fail.
  EXPECT_FALSE(fs::exists(fs::symlink_status(enablement_link_path(kName))));
  EXPECT_EQ(*manager->start_type(kName), ServiceStartType::demand);
  ASSERT_TRUE(manager->set_start_type(kName, ServiceStartType::demand));
}

// A unit path that links to /dev/null still counts as registered and reads as disabled, and
// set_start_type refuses to change it with EOPNOTSUPP.
TEST_F(StandaloneServiceManagerTest, MaskedUnitIsDisabledAndStaysSo) {
  fs::create_directories(unit_file_path(kName).parent_path());
  fs::create_symlink("/dev/null", unit_file_path(kName));
  EXPECT_TRUE(*manager->is_registered(kName));
  EXPECT_EQ(*manager->start_type(kName), ServiceStartType::disabled);
  auto changed = manager->set_start_type(kName, ServiceStartType::automatic);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().errno_value, EOPNOTSUPP);
}

// status() trusts the record only while the recorded pid is alive. With no record, or a record
// naming a dead process, it returns the default ServiceStatus rather than an error.
TEST_F(StandaloneServiceManagerTest, StatusComesFromTheRecordWhileItsProcessLives) {
  register_unit();
  auto none = manager->status(kName);
  ASSERT_TRUE(none);
  // The default ServiceStatus carries ServiceState::stopped, which is why the start tests below
  // compare against stopped for the same case.
  EXPECT_EQ(*none, ServiceStatus{});

  ASSERT_TRUE(write_service_status_record(kName, {ServiceState::start_pending, ::getpid()}));
  EXPECT_EQ(*manager->status(kName), (ServiceStatus{ServiceState::start_pending, ::getpid()}));
  ASSERT_TRUE(write_service_status_record(kName, {ServiceState::running, ::getpid()}));
  EXPECT_EQ(*manager->status(kName), (ServiceStatus{ServiceState::running, ::getpid()}));

  // A record whose process is gone means the service stopped without its supervisor noting it.
  pid_t gone = testing::fork_child([] { return 0; });
  // The child is reaped before its pid is written, so the recorded pid names no live process when
  // status() checks it.
  ASSERT_EQ(testing::wait_child(gone), 0);
  ASSERT_TRUE(write_service_status_record(kName, {ServiceState::running, gone}));
  EXPECT_EQ(*manager->status(kName), ServiceStatus{});

  ASSERT_TRUE(remove_service_status_record(kName));
  // Removing a record that is already gone also succeeds, so removal can be repeated.
  ASSERT_TRUE(remove_service_status_record(kName));
  EXPECT_EQ(*manager->status(kName), ServiceStatus{});

  // A record that cannot be parsed is reported as EINVAL instead of being read as stopped.
  std::ofstream(service_status_record_path(kName)) << "garbage\n";
  auto damaged = manager->status(kName);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().errno_value, EINVAL);
}

// A service program of the test: reports READY=1 once started and STOPPING=1 on SIGTERM, as vornhost does.
constexpr std::string_view kNotifyingService = R"(#!/usr/bin/python3
import os, signal, socket, sys, time
report = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
report.connect(os.environ["NOTIFY_SOCKET"])
if len(sys.argv) < 2 or sys.argv[1] != "--never-ready":
    report.send(b"READY=1")
def stop(*_):
    report.send(b"STOPPING=1\nEXTEND_TIMEOUT_USEC=5000000")
    sys.exit(0)
signal.signal(signal.SIGTERM, stop)
while True:
    time.sleep(1)
)";

// Adds a runnable program, the lock a keeper takes, and polling, because start() returns before
// the program has sent READY=1.
class StandaloneServiceStartTest : public StandaloneServiceManagerTest {
 protected:
  // Any arguments follow ExecStart after one space; with none, the line ends in a trailing space.
  void register_program(std::string_view arguments = "") {
    const fs::path program = root.path() / "service.py";
    std::ofstream(program) << kNotifyingService;
    ::chmod(program.c_str(), 0755);
    fs::create_directories(unit_file_path(kName).parent_path());
    std::ofstream(unit_file_path(kName)) << "[Service]\nType=notify\nExecStart=" << program.native() << " "
                                         << arguments << "\n";
  }

  // Takes the keeper lock as a keeper would; an invalid descriptor when it cannot.
  UniqueFd hold_keeper_lock() {
    // The lock file's path is the status record's path with .lock appended. An exclusive flock on
    // it is what the manager treats as a keeper still present.
    const fs::path lock_path = service_status_record_path(kName).native() + ".lock";
    fs::create_directories(lock_path.parent_path());
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    // flock without LOCK_NB blocks until the lock is free. On failure the descriptor is closed, so
    // the caller gets an invalid one.
    if (lock.valid() && ::flock(lock.get(), LOCK_EX) != 0) lock.reset();
    return lock;
  }

  // Polls the status until `state` (or 10 s).
  ServiceStatus wait_for(ServiceState state) {
    ServiceStatus last;
    // 200 tries 50 ms apart give the 10 s limit. A failed status() keeps the last good value and
    // the loop tries again.
    for (int i = 0; i < 200; ++i) {
      auto status = manager->status(kName);
      if (status) last = *status;
      if (status && status->state == state) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return last;
  }
};

// Covers the whole life cycle. The start is recorded with the program's pid, and READY=1 moves it
// to running under the same pid. A second start is EALREADY. Stop ends the program and removes the
// record, and a second stop is ESRCH. After that the service starts again.
TEST_F(StandaloneServiceStartTest, AStartedServiceRunsUnderAKeeperUntilItIsStopped) {
  register_program();
  ASSERT_TRUE(manager->start(kName));
  // The start is recorded before start() returns: a caller polling right after never sees STOPPED.
  auto pending = manager->status(kName);
  ASSERT_TRUE(pending);
  EXPECT_NE(pending->state, ServiceState::stopped);
  EXPECT_GT(pending->pid, 0);

  const ServiceStatus running = wait_for(ServiceState::running);
  ASSERT_EQ(running.state, ServiceState::running);
  EXPECT_EQ(running.pid, pending->pid);
  // The keeper is detached: the program is not a child of the caller.
  EXPECT_EQ(::waitpid(running.pid, nullptr, WNOHANG), -1);

  auto again = manager->start(kName);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().errno_value, EALREADY);

  ASSERT_TRUE(manager->stop(kName));
  EXPECT_EQ(wait_for(ServiceState::stopped).state, ServiceState::stopped);
  EXPECT_FALSE(fs::exists(service_status_record_path(kName)));

  auto stopped_again = manager->stop(kName);
  ASSERT_FALSE(stopped_again);
  EXPECT_EQ(stopped_again.error().errno_value, ESRCH);

  // Stopped, it can be started again.
  ASSERT_TRUE(manager->start(kName));
  EXPECT_EQ(wait_for(ServiceState::running).state, ServiceState::running);
  ASSERT_TRUE(manager->stop(kName));
  EXPECT_EQ(wait_for(ServiceState::stopped).state, ServiceState::stopped);
}

// The window a stop leaves: the program has ended and its record is gone, so the status is STOPPED, but its
// keeper has not ended yet and still holds the keeper lock.
TEST_F(StandaloneServiceStartTest, AStartRightAfterAStopWaitsForTheEndingKeeper) {
  // The lock is released 300 ms after start() is called. So start() can succeed only by waiting
  // for the lock, not by refusing or failing at once.
  register_program();
  UniqueFd ending_keeper = hold_keeper_lock();
  ASSERT_TRUE(ending_keeper.valid());
  ASSERT_EQ(manager->status(kName)->state, ServiceState::stopped);
  std::thread ends([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ending_keeper.reset();
  });
  auto started = manager->start(kName);
  ends.join();
  // The thread is joined before this assertion, so a failure cannot return while the thread still
  // refers to the descriptor.
  ASSERT_TRUE(started) << started.error().errno_value;
  EXPECT_EQ(wait_for(ServiceState::running).state, ServiceState::running);
  ASSERT_TRUE(manager->stop(kName));
  EXPECT_EQ(wait_for(ServiceState::stopped).state, ServiceState::stopped);
}

// A held lock beside a record is a keeper that still keeps its program: no waiting, the start is refused.
TEST_F(StandaloneServiceStartTest, AHeldLockBesideARecordRefusesTheStart) {
  // The record exists, with stop_pending and a dead pid, so status() reads stopped. Even so, the
  // held lock beside it makes start() refuse with EALREADY.
  register_program();
  UniqueFd keeper = hold_keeper_lock();
  ASSERT_TRUE(keeper.valid());
  // Its program's pid no longer answers, so the status alone would say STOPPED.
  pid_t gone = testing::fork_child([] { return 0; });
  ASSERT_EQ(testing::wait_child(gone), 0);
  ASSERT_TRUE(write_service_status_record(kName, {ServiceState::stop_pending, gone}));
  ASSERT_EQ(manager->status(kName)->state, ServiceState::stopped);
  const auto asked = std::chrono::steady_clock::now();
  auto started = manager->start(kName);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().errno_value, EALREADY);
  // Refused at once, not after the seconds an ending keeper is given.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
}

// With --never-ready the program sends no READY=1, so 300 ms after the start its status is still
// start_pending, and stop works from that state.
TEST_F(StandaloneServiceStartTest, AServiceThatNeverReportsStaysStartPending) {
  register_program("--never-ready");
  ASSERT_TRUE(manager->start(kName));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto status = manager->status(kName);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, ServiceState::start_pending);
  ASSERT_TRUE(manager->stop(kName));
  EXPECT_EQ(wait_for(ServiceState::stopped).state, ServiceState::stopped);
}

// An unregistered service and a program path that does not exist both fail with ENOENT, and the
// failed launch leaves the status at stopped. A unit with no ExecStart line is EINVAL.
TEST_F(StandaloneServiceStartTest, StartFailuresAreTheirErrnos) {
  auto unregistered = manager->start(kName);
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error().errno_value, ENOENT);

  fs::create_directories(unit_file_path(kName).parent_path());
  std::ofstream(unit_file_path(kName)) << "[Service]\nType=notify\nExecStart=" << (root.path() / "missing").native()
                                       << "\n";
  auto missing = manager->start(kName);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().errno_value, ENOENT);
  EXPECT_EQ(manager->status(kName)->state, ServiceState::stopped);

  std::ofstream(unit_file_path(kName)) << "[Service]\nType=notify\n";
  auto no_program = manager->start(kName);
  ASSERT_FALSE(no_program);
  EXPECT_EQ(no_program.error().errno_value, EINVAL);
}

// Only an exact READY=1 or STOPPING=1 assignment changes the state. A lone timeout extension,
// READY inside a STATUS value, or READY=0 give nullopt.
TEST(ServiceNotifyStateTest, OnlyReadyAndStoppingMoveTheState) {
  EXPECT_EQ(service_state_after_notify("READY=1"), ServiceState::running);
  EXPECT_EQ(service_state_after_notify("STOPPING=1\nEXTEND_TIMEOUT_USEC=30000000"), ServiceState::stop_pending);
  EXPECT_EQ(service_state_after_notify("EXTEND_TIMEOUT_USEC=30000000"), std::nullopt);
  EXPECT_EQ(service_state_after_notify("STATUS=READY=1"), std::nullopt);
  EXPECT_EQ(service_state_after_notify("READY=0"), std::nullopt);
}

}  // namespace
}  // namespace brenvia::platform
