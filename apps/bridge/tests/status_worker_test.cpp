#include "status/status_worker.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <variant>

namespace brenvia::bridge {
namespace {

using namespace std::chrono_literals;
using Reply = Result<ServiceBackgroundStatusV1, AgentError>;

std::string name_of(const MachineControlRpcOperationV1& operation) {
  switch (operation.kind()) {
    case MachineControlRpcOperationKind::BACKGROUND_STATUS: return "BACKGROUND_STATUS";
    case MachineControlRpcOperationKind::REQUEST_MAINTENANCE: return "REQUEST_MAINTENANCE";
    case MachineControlRpcOperationKind::CANCEL_MAINTENANCE: return "CANCEL_MAINTENANCE";
    case MachineControlRpcOperationKind::ANSWER_PRINT_CHECK: {
      const auto& answer = std::get<machine_control::AnswerPrintCheck>(operation);
      return "ANSWER_PRINT_CHECK " + answer.attempt_id +
             (answer.outcome == PrintCheckOutcomeV1::NOT_OUTPUT ? " NOT_OUTPUT" : " OUTPUT_CONFIRMED");
    }
    default: return "OTHER";
  }
}

ServiceBackgroundStatusV1 status(std::uint8_t code, std::optional<std::string> name = "药房一号") {
  ServiceBackgroundStatusV1 s;
  s.status_code = code;
  s.device_name = std::move(name);
  return s;
}

// A scripted service: each call takes the next reply (an online status when the script is used up) and is
// logged; the log also shows connects and every closed connection.
struct ScriptedService {
  std::vector<std::string> log;
  std::deque<Reply> replies;
  std::deque<bool> connects;  // false: the connect fails
  ServiceBackgroundStatusV1 standing = status(2);

  struct Connection final : StatusConnection {
    ScriptedService& service;
    explicit Connection(ScriptedService& s) : service(s) {}
    ~Connection() override { service.log.push_back("close"); }
    Reply call(const MachineControlRpcOperationV1& operation) override {
      service.log.push_back(name_of(operation));
      if (service.replies.empty()) return service.standing;
      Reply reply = std::move(service.replies.front());
      service.replies.pop_front();
      return reply;
    }
  };
  StatusConnector connector() {
    return [this]() -> std::unique_ptr<StatusConnection> {
      const bool ok = connects.empty() || connects.front();
      if (!connects.empty()) connects.pop_front();
      log.push_back(ok ? "connect" : "connect failed");
      if (!ok) return nullptr;
      return std::make_unique<Connection>(*this);
    };
  }
};

class StatusWorkerTest : public ::testing::Test {
 protected:
  StatusWorker make() {
    StatusWorkerEvents events;
    events.status = [this](std::uint8_t code) { codes.push_back(code); };
    events.print_checks_changed = [this] { ++changes; };
    events.maintenance_answer = [this](bool granted) { answers.push_back(granted); };
    return StatusWorker(state, flags, service.connector(), std::move(events), "ui-42",
                        [this](std::chrono::milliseconds pause) { pauses.push_back(pause); });
  }
  std::vector<std::string> take_log() { return std::exchange(service.log, {}); }

  ScriptedService service;
  SharedWindowState state;
  StatusWorkerFlags flags;
  std::vector<std::uint8_t> codes;
  std::vector<bool> answers;
  std::vector<std::chrono::milliseconds> pauses;
  int changes = 0;
};

TEST_F(StatusWorkerTest, ConnectsCancelsOnEveryConnectAndPollsOnOneConnection) {
  service.connects = {false, true};
  auto worker = make();
  worker.run_cycle();
  EXPECT_EQ(take_log(), std::vector<std::string>{"connect failed"});
  EXPECT_EQ(codes, std::vector<std::uint8_t>{5});
  EXPECT_EQ(state.read_device_name(), "未绑定设备");
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{2s});

  for (int i = 0; i < 3; ++i) worker.run_cycle();
  EXPECT_EQ(take_log(), (std::vector<std::string>{"connect", "CANCEL_MAINTENANCE", "BACKGROUND_STATUS",
                                                  "BACKGROUND_STATUS", "BACKGROUND_STATUS"}));
  EXPECT_EQ(codes, (std::vector<std::uint8_t>{5, 2, 2, 2}));
  EXPECT_EQ(state.read_device_name(), "药房一号");
  EXPECT_EQ(pauses.back(), 500ms);
  EXPECT_EQ(changes, 0);  // no checks ever: no print-check event

  // A broken pipe: closed, code 5, the name falls back; the next cycle reconnects and cancels again.
  service.replies = {fail(AgentError::of(AgentErrorCode::BACKEND_UNAVAILABLE))};
  worker.run_cycle();
  worker.run_cycle();
  EXPECT_EQ(take_log(), (std::vector<std::string>{"BACKGROUND_STATUS", "close", "connect", "CANCEL_MAINTENANCE",
                                                  "BACKGROUND_STATUS"}));
  EXPECT_EQ(codes[4], 5);
  EXPECT_EQ(codes[5], 2);
}

TEST_F(StatusWorkerTest, RefusalsAndFailuresMapToTheirStatusLines) {
  const std::vector<std::pair<AgentErrorCode, std::uint8_t>> table = {
      {AgentErrorCode::CONFIGURATION_MISSING, 0},    {AgentErrorCode::AUTHORIZATION_REJECTED, 8},
      {AgentErrorCode::LOCAL_CONFIGURATION_FAILED, 11}, {AgentErrorCode::BACKEND_UNAVAILABLE, 5},
      {AgentErrorCode::INVALID_SERVER_RESPONSE, 5},  {AgentErrorCode::AGENT_INTERNAL_ERROR, 5},
  };
  for (const auto& [error, code] : table) {
    EXPECT_EQ(status_code_for_failure(AgentError::of(error)), code) << agent_error_code_text(error);
    // A refusing service refuses the CANCEL sent on connect and the status request after it; the window shows
    // the status request's refusal.
    codes.clear();
    service.replies = {fail(AgentError::of(AgentErrorCode::AGENT_INTERNAL_ERROR)), fail(AgentError::of(error))};
    auto worker = make();
    worker.run_cycle();
    EXPECT_EQ(take_log(), (std::vector<std::string>{"connect", "CANCEL_MAINTENANCE", "BACKGROUND_STATUS", "close"}));
    EXPECT_EQ(codes, std::vector<std::uint8_t>{code}) << agent_error_code_text(error);
    EXPECT_FALSE(worker.connected());
  }
}

TEST_F(StatusWorkerTest, AFailedCancelOnConnectIsIgnoredAndTheConnectionKept) {
  service.replies = {fail(AgentError::of(AgentErrorCode::BACKEND_UNAVAILABLE))};
  auto worker = make();
  worker.run_cycle();
  worker.run_cycle();
  EXPECT_EQ(take_log(), (std::vector<std::string>{"connect", "CANCEL_MAINTENANCE", "BACKGROUND_STATUS",
                                                  "BACKGROUND_STATUS"}));
  EXPECT_TRUE(worker.connected());
  EXPECT_EQ(codes, (std::vector<std::uint8_t>{2, 2}));
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{500ms, 500ms}));
}

TEST_F(StatusWorkerTest, MaintenanceGrantedRefusedWithdrawnAndBroken) {
  auto pending = [](bool ready, bool pending_flag) {
    auto s = status(7);
    s.maintenance_pending = pending_flag;
    s.maintenance_ready = ready;
    return s;
  };
  auto worker = make();
  worker.run_cycle();  // connected
  take_log();

  // Granted after one pending poll: answered once, the flag cleared.
  flags.updater_asks_maintenance = true;
  service.replies = {pending(false, true), pending(true, true)};
  worker.run_cycle();
  EXPECT_TRUE(answers.empty());
  worker.run_cycle();
  EXPECT_EQ(answers, std::vector<bool>{true});
  EXPECT_FALSE(flags.updater_asks_maintenance);
  EXPECT_EQ(take_log(), (std::vector<std::string>{"REQUEST_MAINTENANCE", "BACKGROUND_STATUS"}));

  // Not taken (an automatic run is active): refused at once.
  flags.updater_asks_maintenance = true;
  service.replies = {pending(false, false)};
  worker.run_cycle();
  EXPECT_EQ(answers, (std::vector<bool>{true, false}));
  EXPECT_FALSE(worker.maintenance_requested());

  // Withdrawn before ready: CANCEL, then the normal status; nothing posted.
  flags.updater_asks_maintenance = true;
  service.replies = {pending(false, true)};
  worker.run_cycle();
  flags.updater_asks_maintenance = false;
  worker.run_cycle();
  EXPECT_EQ(answers.size(), 2u);
  EXPECT_EQ(take_log(), (std::vector<std::string>{"REQUEST_MAINTENANCE", "REQUEST_MAINTENANCE", "CANCEL_MAINTENANCE",
                                                  "BACKGROUND_STATUS"}));

  // The pipe breaks while the request is outstanding: refused, and the next connect cancels.
  flags.updater_asks_maintenance = true;
  service.replies = {pending(false, true), fail(AgentError::of(AgentErrorCode::BACKEND_UNAVAILABLE))};
  worker.run_cycle();
  worker.run_cycle();
  EXPECT_EQ(answers, (std::vector<bool>{true, false, false}));
  EXPECT_FALSE(flags.updater_asks_maintenance);
  worker.run_cycle();
  EXPECT_EQ(take_log(), (std::vector<std::string>{"REQUEST_MAINTENANCE", "BACKGROUND_STATUS", "close", "connect",
                                                  "CANCEL_MAINTENANCE", "BACKGROUND_STATUS"}));
}

TEST_F(StatusWorkerTest, AnswersGoOutOnceAndComeBackAfterAFailure) {
  auto worker = make();
  worker.run_cycle();
  take_log();
  // Two answers before the next cycle: only the later is sent.
  state.queue_print_check_answer("a-1", PrintCheckOutcomeV1::OUTPUT_CONFIRMED);
  state.queue_print_check_answer("a-2", PrintCheckOutcomeV1::NOT_OUTPUT);
  // The updater asks meanwhile: the request goes first, the answer in a later cycle.
  flags.updater_asks_maintenance = true;
  auto waiting = status(7);
  waiting.maintenance_pending = true;
  service.replies = {waiting, fail(AgentError::of(AgentErrorCode::BACKEND_UNAVAILABLE))};
  worker.run_cycle();
  worker.run_cycle();  // the answer fails: it goes back into the slot
  flags.updater_asks_maintenance = false;
  worker.run_cycle();  // reconnect, and the answer is sent again
  worker.run_cycle();
  EXPECT_EQ(take_log(), (std::vector<std::string>{"REQUEST_MAINTENANCE", "ANSWER_PRINT_CHECK a-2 NOT_OUTPUT", "close",
                                                  "connect", "CANCEL_MAINTENANCE", "ANSWER_PRINT_CHECK a-2 NOT_OUTPUT",
                                                  "BACKGROUND_STATUS"}));
  // A failed answer is dropped when a newer one waits.
  state.queue_print_check_answer("a-3", PrintCheckOutcomeV1::OUTPUT_CONFIRMED);
  auto taken = state.take_print_check_answer();
  state.queue_print_check_answer("a-4", PrintCheckOutcomeV1::OUTPUT_CONFIRMED);
  state.return_print_check_answer(std::move(*taken));
  EXPECT_EQ(state.take_print_check_answer()->attempt_id, "a-4");
}

TEST_F(StatusWorkerTest, PrintCheckEventOnlyWhenTheStateChanges) {
  auto worker = make();
  auto with_check = status(2);
  ShippingPrintCheckV1 check;
  check.attempt_id = "a-1";
  with_check.print_checks = {check};
  with_check.print_check_total = 1;
  auto with_notice = with_check;
  with_notice.print_check_notice = PrintCheckNoticeV1{"a-1", "W", PrintCheckAnswerStateV1::SUBMITTING, std::nullopt};
  auto pharmacy = with_notice;
  pharmacy.print_checks[0].pharmacy_name = "";
  // The first reply answers the CANCEL sent on connect.
  service.replies = {status(2), status(2), with_check, with_check, with_notice, with_notice, pharmacy, status(2)};
  std::vector<int> seen;
  for (int i = 0; i < 7; ++i) {
    worker.run_cycle();
    seen.push_back(changes);
  }
  // An empty pharmacy name differs from none.
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 1, 2, 2, 3, 4}));
  EXPECT_EQ(state.read_print_check_snapshot(), PrintCheckState{});
}

}  // namespace
}  // namespace brenvia::bridge

namespace brenvia::bridge {
namespace {

TEST(StatusChangeFilterTest, LetsThroughOnlyWhatTheWindowHasNotSeen) {
  StatusChangeFilter filter;
  struct Case {
    std::uint8_t code;
    std::string name;
    bool posted;
  };
  const Case cases[] = {
      {2, "药房一号", true},   // the first report
      {2, "药房一号", false},  // the same, every half second
      {2, "药房一号", false},
      {5, "未绑定设备", true},  // the connection broke
      {5, "未绑定设备", false},
      {2, "药房一号", true},   // back
      {2, "药房二号", true},   // renamed, same line
      {7, "药房二号", true},   // same name, new line
  };
  for (const auto& c : cases) EXPECT_EQ(filter.changed(c.code, c.name), c.posted) << int(c.code) << " " << c.name;
}

}  // namespace
}  // namespace brenvia::bridge
