/*
 * Tests of windows::stop_runtime, which clears the way for an install by asking the installed
 * desktop window to exit, asking the service to pause new work, and then checking the service's
 * print records. The fixture registers the service as this very process, so an in-process
 * ScriptedControlServer on the control socket answers for it. A stub copied into the install root
 * stands in for the desktop window and writes each message it gets to root/window-record. Every
 * refusal comes back as an InstallError whose text the tests match word for word.
 */
#include "agent-windows/runtime_stop.hpp"

#include <sqlite3.h>

#include "agent-platform/paths.hpp"
#include "agent-windows/desktop_window_channel.hpp"
#include "install_test_support.hpp"
#include "scripted_control_server.hpp"

namespace brenvia::updater::test {
namespace {

using namespace std::chrono_literals;
using windows::RuntimeStopState;

class RuntimeStopTest : public InstallFixture {
 protected:
  // The waits are cut to fractions of a second so the refusal cases end quickly; the expected
  // refusal texts still say 40 seconds, so the wording does not follow these timings.
  void SetUp() override {
    InstallFixture::SetUp();
    timings.exit_wait = 400ms;
    timings.maintenance_wait = 400ms;
    timings.poll = 20ms;
    timings.pipe.service_wait = 300ms;
    timings.pipe.pipe_wait = 300ms;
    timings.pipe.poll_interval = 20ms;
    timings.pipe.call_deadline = 2s;
  }

  void TearDown() override {
    // The record names this process: no stop may be sent to it.
    (void)platform::remove_service_status_record(name);
    InstallFixture::TearDown();
  }

  // The service registered and running as this process, so the in-process server counts as the service.
  void service_runs_here() {
    ASSERT_TRUE(service.register_agent_service(windows::install_service_record(layout.install_root, 3)));
    ASSERT_TRUE(platform::write_service_status_record(name, {platform::ServiceState::running, ::getpid()}));
  }

  // A desktop window of user 1000, served by `program` (the stub copied there).
  platform::ChildProcess desktop(const fs::path& program, std::string_view leave) {
    // The stub's path matters: a later case shows that the same stub outside the install root is
    // not asked.
    fs::create_directories(program.parent_path());
    fs::copy_file(fs::path(BRENVIA_BINARY_DIR) / "tests/runtime-stop-desktop-stub", program,
                  fs::copy_options::overwrite_existing);
    const fs::path socket = *windows::window_socket_path_for_user(1000, instance::build_identity().BRIDGE_WINDOW_CLASS);
    fs::create_directories(socket.parent_path());
    platform::ProcessOptions options;
    // The stub gets its socket, the record file and `leave`; with "100" it ends on its own after
    // being asked, while with "never" it stays until terminated.
    options.arguments = {socket.string(), (root / "window-record").string(), std::string(leave)};
    options.capture_output = false;
    auto child = platform::ChildProcess::spawn(program, options);
    // The socket file appears only once the window listens (it is renamed into place after listen).
    for (int i = 0; i < 200 && !fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
    return std::move(*child);
  }

  Result<void, InstallError> stop(RuntimeStopState& state) {
    // Every test passes the same layout, service and shortened timings, so only the running
    // processes and files differ between cases.
    return windows::stop_runtime(layout, "installer-7", service, state, timings);
  }

  windows::RuntimeStopTimings timings;
};

TEST_F(RuntimeStopTest, NothingRunningMeansNothingAsked) {
  RuntimeStopState state;
  ASSERT_TRUE(stop(state));
  EXPECT_EQ(state.note, std::nullopt);
  EXPECT_FALSE(state.maintenance_requested);
}

TEST_F(RuntimeStopTest, TheDesktopWindowIsAskedOnceAndWithdrawnOnceWhenItStays) {
  auto late = desktop(layout.install_root / "vornpanel", "100");
  RuntimeStopState state;
  ASSERT_TRUE(stop(state));
  EXPECT_EQ(read_file(root / "window-record"), "ASK_EXIT\n");
  // The first window leaves after ASK_EXIT, so the stop succeeds without a WITHDRAW.
  ASSERT_TRUE(late.wait(2s));

  fs::remove(root / "window-record");
  auto never = desktop(layout.install_root / "vornpanel", "never");
  // This window never leaves: after exit_wait the stop is refused and the request is withdrawn,
  // giving the two lines checked below.
  auto refused = stop(state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "程序没能在 40 秒内安全退出（可能有面单正在打印或后台任务尚未结束），请稍后再试。");
  EXPECT_EQ(read_file(root / "window-record"), "ASK_EXIT\nWITHDRAW\n");
  (void)never.terminate(1s);

  // A window served by a program of the same name elsewhere is not the product's and is not asked.
  fs::remove(root / "window-record");
  auto other = desktop(root / "elsewhere/vornpanel", "never");
  EXPECT_TRUE(stop(state));
  EXPECT_FALSE(fs::exists(root / "window-record"));
  (void)other.terminate(1s);
}

TEST_F(RuntimeStopTest, ServiceAnswers) {
  service_runs_here();
  struct Row {
    const char* name;
    std::function<std::string(const std::string&, int)> respond;  // kind, how many requests came before
    std::string error;                                              // empty: allowed
    std::optional<std::string> note;
    std::vector<std::string> kinds;
  };
  const std::string older =
      "已安装的后台服务版本较早，不接受安装程序暂停新任务的请求；确认没有面单正在打印后直接停止服务，"
      "正在进行的其它后台任务会在下次运行时继续。";
  const std::string too_long = "后台服务的当前任务没能在 40 秒内结束，请稍后再试。";
  // `n` counts earlier requests. In the first row, request 0 (REQUEST_MAINTENANCE) and request 1
  // get ready=false and request 2 gets ready=true, which gives three kinds.
  const std::vector<Row> rows = {
      {"paused after two polls",
       [](const std::string&, int n) { return ScriptedControlServer::status(true, n >= 2); }, "", std::nullopt,
       {"REQUEST_MAINTENANCE", "BACKGROUND_STATUS", "BACKGROUND_STATUS"}},
      {"automatic run holds no request: withdrawn at once",
       [](const std::string&, int) { return ScriptedControlServer::status(false, false); }, too_long, std::nullopt,
       {"REQUEST_MAINTENANCE", "CANCEL_MAINTENANCE"}},
      {"never paused", [](const std::string&, int) { return ScriptedControlServer::status(true, false); }, too_long,
       std::nullopt, {}},
      {"older service", [](const std::string&, int) { return ScriptedControlServer::error("AUTHORIZATION_REJECTED"); },
       "", older, {"REQUEST_MAINTENANCE"}},
      {"not configured", [](const std::string&, int) { return ScriptedControlServer::error("CONFIGURATION_MISSING"); },
       "", std::nullopt, {"REQUEST_MAINTENANCE"}},
      {"other refusal", [](const std::string&, int) { return ScriptedControlServer::error("COMMAND_CONFLICT"); },
       "无法让后台服务暂停新任务：AgentError { code: CommandConflict, message: None, backend_code: None, trace_id: None, "
       "printer_issues: [] }",
       std::nullopt, {"REQUEST_MAINTENANCE"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int count = 0;
    // A new server per row, destroyed at the end of the iteration, so each row's count starts at 0
    // and the next row listens on the same socket afresh.
    ScriptedControlServer server([&](const std::string& kind) { return row.respond(kind, count++); });
    RuntimeStopState state;
    auto stopped = stop(state);
    // The pause was requested in every row, whatever the answer was.
    EXPECT_TRUE(state.maintenance_requested);
    if (row.error.empty()) {
      ASSERT_TRUE(stopped) << stopped.error().text;
      EXPECT_EQ(state.note, row.note);
    } else {
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error().text, row.error);
    }
    // An empty list skips the check where the number of status polls before the wait ends is not
    // fixed.
    if (!row.kinds.empty()) {
      EXPECT_EQ(server.kinds(), row.kinds);
    }
    if (row.error == too_long) {
      EXPECT_EQ(server.kinds().back(), "CANCEL_MAINTENANCE");
    }
  }

  // Nobody serves the pipe: the run goes on with the connect note.
  RuntimeStopState state;
  // The status record still names this process as a running service, but nothing listens any more:
  // the stop is not refused, it only leaves a note.
  ASSERT_TRUE(stop(state));
  ASSERT_TRUE(state.note);
  EXPECT_TRUE(state.note->starts_with("未能连接后台服务（")) << *state.note;
  EXPECT_FALSE(state.maintenance_requested);
}

TEST_F(RuntimeStopTest, AnUnfinishedPrintRefusesTheRun) {
  const fs::path store = windows::service_store_path(layout);
  fs::create_directories(store.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
  // One print_recovery row in phase JOB_SUBMITTED is enough to refuse the run.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE print_recovery(attempt_id TEXT PRIMARY KEY, phase TEXT NOT NULL, fact_json TEXT "
                         "NOT NULL, updated_at_unix INTEGER NOT NULL);"
                         "INSERT INTO print_recovery VALUES('a', 'JOB_SUBMITTED', '{}', 1);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  RuntimeStopState state;
  EXPECT_EQ(stop(state).error().text, "有面单正在打印或等待确认，请等打印完成后再操作。");
  // Cut to 10 bytes, the store is no longer an SQLite database, and the run refuses with its own
  // text instead of taking the unreadable store to mean that nothing is printing.
  fs::resize_file(store, 10);  // no database any more
  EXPECT_EQ(stop(state).error().text, "无法读取打印记录，不能确认是否有面单正在打印；为避免重复打印，暂不操作。");
}

}  // namespace
}  // namespace brenvia::updater::test
