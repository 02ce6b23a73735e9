// The shipping-failure outbox worker against a real store file and the fake cloud over HTTPS: what each answer
// does to the row (deleted and queued, closed with an event, rescheduled with the back-off), which rows the loop
// claims and when, and the delivered-report queue.
#include "machine_control_test_support.hpp"
#include "shipping_operations_fixture.hpp"
#include "shipping_test_support.hpp"

#include "shipping/shipping_failure_outbox.hpp"
#include "shipping/shipping_operations.hpp"

#include "agent-storage/diagnostic_events.hpp"
#include "agent-storage/shipping_failure_outbox.hpp"
#include "peers/machine_agent_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brenvia::service {
namespace {

using namespace std::chrono_literals;
using cloud::testing::FakeReply;
using cloud::ShippingClientFailureDispositionV1;
using cloud::ShippingClientFailureResultV1;
using testing::data_of;
using testing::MachineControlRig;

constexpr std::int64_t kStartUnix = 1'800'000'000;
const std::string kDevice = "DEV-1";
const std::string kOtherDevice = "DEV-2";
const std::string kShipmentA = "01HZY3K8D2W6Q9V5T7R4N0M1PA";
const std::string kShipmentB = "01HZY3K8D2W6Q9V5T7R4N0M1PB";
const std::string kShipmentC = "01HZY3K8D2W6Q9V5T7R4N0M1PC";

std::string event_id(char c) { return std::string(64, c); }

ShippingClientFailureRequestV1 report(char event) {
  ShippingClientFailureRequestV1 r;
  r.event_id = event_id(event);
  r.run_id = "01HZZZZZZZZZZZZZZZZZZZZZZZ";
  r.bridge_session_id = "session-1";
  r.stage = ShippingClientFailureStageV1::LABEL_DOWNLOAD;
  r.error_code = "LABEL_DOWNLOAD_FAILED";
  return r;
}

std::string client_failures(const std::string& shipment) {
  return "/api/v1/machine-shipping/shipments/" + shipment + "/client-failures";
}

ShippingClientFailureResultV1 resolved(char event, const std::string& shipment) {
  return {event_id(event), shipment, ShippingClientFailureDispositionV1::RESOLVED, std::nullopt, false};
}

// The cloud's confirmation of one report.
FakeReply confirmation(const ShippingClientFailureResultV1& result) {
  return FakeReply::json("POST", client_failures(result.shipment_unique_id), 200,
                         cloud::testing::ok_envelope(data_of(result)));
}

// A refusal with this HTTP status (the body is the cloud's failure envelope with the same code).
FakeReply refusal(const std::string& shipment, int status) {
  return FakeReply::json("POST", client_failures(shipment), status,
                         R"({"success":false,"code":)" + std::to_string(status) + R"(,"message":"no"})");
}

// A row as the table holds it.
struct OutboxRow {
  std::int64_t state = 0;
  std::int64_t attempts = 0;
  std::int64_t next_attempt_unix = 0;
  std::optional<std::string> last_error_code;
  friend bool operator==(const OutboxRow&, const OutboxRow&) = default;
};
std::ostream& operator<<(std::ostream& out, const OutboxRow& r) {
  return out << "{state " << r.state << ", attempts " << r.attempts << ", next " << r.next_attempt_unix << ", "
             << r.last_error_code.value_or("(none)") << "}";
}
const OutboxRow kUntouched{0, 0, 0, std::nullopt};

// The worker's operations with a scripted report answer; every other operation is refused.
class ScriptedReports : public testing::RecordingShippingOperations {
 public:
  std::function<Answer<ShippingClientFailureResultV1>(const ShippingClientFailureRequestV1&)> on_deliver;
  Answer<ShippingClientFailureResultV1> deliver_shipping_failure_event(
      std::string_view, std::string_view, const ShippingClientFailureRequestV1& request) const override {
    return on_deliver(request);
  }
};

class ShippingFailureOutboxTest : public testing::ShippingOperationsFixture {
 protected:
  void SetUp() override {
    ShippingOperationsFixture::SetUp();
    authorize(kDevice);
  }

  void insert(char event, const std::string& shipment, const std::string& device = kDevice) {
    auto stored = storage::insert_shipping_failure(rig_->store(), device, shipment, report(event));
    ASSERT_TRUE(stored) << stored.error().display();
    ASSERT_TRUE(*stored);
  }
  void exec(const std::string& sql) {
    auto done = storage::with_store(rig_->store(), [&](storage::Connection& db) { return db.execute_batch(sql); });
    ASSERT_TRUE(done) << done.error().display() << " in " << sql;
  }
  std::optional<OutboxRow> row(char event, const std::string& device = kDevice) {
    using Read = storage::StorageResult<std::optional<OutboxRow>>;
    auto read = storage::with_store(rig_->store(), [&](storage::Connection& db) -> Read {
      auto s = storage::Statement::prepare(db,
                                           "SELECT state, attempts, next_attempt_unix, last_error_code FROM "
                                           "shipping_failure_outbox WHERE device_unique_id = ?1 AND event_id = ?2");
      if (!s) return fail(s.error());
      if (auto bound = s->bind_all(device, event_id(event)); !bound) return fail(bound.error());
      auto found = s->step();
      if (!found) return fail(found.error());
      if (!*found) return std::optional<OutboxRow>{};
      OutboxRow r;
      r.state = s->column_int64(0).value();
      r.attempts = s->column_int64(1).value();
      r.next_attempt_unix = s->column_int64(2).value();
      r.last_error_code = s->column_optional_text(3).value();
      return std::optional<OutboxRow>(r);
    });
    EXPECT_TRUE(read) << read.error().display();
    return read ? *read : std::nullopt;
  }
  // The ERROR events recorded for a shipment.
  std::vector<storage::DiagnosticEventRow> events_of(const std::string& shipment) {
    storage::DiagnosticEventFilter filter;
    filter.correlation = shipment;
    auto page = storage::query_diagnostic_events(rig_->store(), filter, 1, 50);
    EXPECT_TRUE(page) << page.error().display();
    return page ? page->rows : std::vector<storage::DiagnosticEventRow>{};
  }
  std::vector<std::string> posted_targets() {
    std::vector<std::string> targets;
    for (const auto& request : requests()) targets.push_back(request.request_line);
    return targets;
  }
  static std::string post_line(const std::string& shipment) {
    return "POST " + client_failures(shipment) + " HTTP/1.1";
  }

  ShippingFailureOutboxDependencies dependencies(const shipping::ShippingOperations& ops) {
    return ShippingFailureOutboxDependencies{rig_->flags,
                                             authorization_,
                                             rig_->store_access(),
                                             ops,
                                             queue_,
                                             [this] { return unix_clock ? unix_clock() : clock_ms_ / 1000; },
                                             [this](std::chrono::milliseconds step) {
                                               sleeps_.push_back(step);
                                               clock_ms_ += step.count();
                                               if (sleeps_.size() > 1000) throw std::runtime_error("never ended");
                                               if (on_sleep) on_sleep(sleeps_.size());
                                             }};
  }
  ShippingFailureOutboxDependencies dependencies() { return dependencies(*ops_); }

  // Claims the one due row (as the loop does) and delivers it at the test's clock.
  void deliver_due(const shipping::ShippingOperations& ops) {
    const std::int64_t now = clock_ms_ / 1000;
    auto due = storage::claim_due_shipping_failures(rig_->store(), kDevice, now, 1);
    ASSERT_TRUE(due) << due.error().display();
    ASSERT_EQ(due->size(), 1u) << "no row due";
    deliver_shipping_failure_row(dependencies(ops), rig_->store(), due->front(), now);
  }
  void deliver_due() { deliver_due(*ops_); }

  std::int64_t now_unix() const { return clock_ms_ / 1000; }

  DeliveredFailureReportQueue queue_;
  std::int64_t clock_ms_ = kStartUnix * 1000;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::function<std::int64_t()> unix_clock;
  std::function<void(std::size_t)> on_sleep;
};

// ---- one row ----

TEST_F(ShippingFailureOutboxTest, AConfirmedReportIsDeletedAndQueued) {
  insert('a', kShipmentA);
  // Whatever the cloud says it will do about the failure, the report itself has arrived.
  ASSERT_TRUE(cloud().set_replies({confirmation(
      {event_id('a'), kShipmentA, ShippingClientFailureDispositionV1::MANUAL_REQUIRED, std::nullopt, true})}));
  deliver_due();

  EXPECT_EQ(row('a'), std::nullopt);
  EXPECT_EQ(queue_.take_all(), (std::vector<DeliveredFailureReport>{{kDevice, kShipmentA}}));
  EXPECT_TRUE(queue_.take_all().empty());
  const auto sent = only_request();
  EXPECT_EQ(sent.request_line, post_line(kShipmentA));
  EXPECT_TRUE(cloud::testing::has_header(sent, "Authorization: Bearer machine-device-token"));
  EXPECT_NE(sent.body.find(R"("eventId":")" + event_id('a') + "\""), std::string::npos) << sent.body;
  EXPECT_TRUE(events_of(kShipmentA).empty());
}

TEST_F(ShippingFailureOutboxTest, FailuresAreTriedAgainAfterTwoFourEightSixteenThirtyTwoThenSixtySeconds) {
  insert('a', kShipmentA);
  ASSERT_TRUE(cloud().set_replies({refusal(kShipmentA, 503)}));
  struct Case {
    std::int64_t attempts_before;
    std::int64_t delay;
    std::int64_t attempts_after;
  };
  const Case cases[] = {{0, 2, 1},  {1, 4, 2},  {2, 8, 3},  {3, 16, 4},
                        {4, 32, 5}, {5, 60, 6}, {6, 60, 7}, {4294967295, 60, 4294967295}};
  for (const Case& c : cases) {
    exec("UPDATE shipping_failure_outbox SET attempts = " + std::to_string(c.attempts_before) +
         ", next_attempt_unix = 0");
    const std::int64_t now = now_unix();
    deliver_due();
    EXPECT_EQ(row('a'), (OutboxRow{0, c.attempts_after, now + c.delay, "BACKEND_UNAVAILABLE"}))
        << "after " << c.attempts_before << " attempts";

    // Due again exactly then, not a second earlier.
    auto early = storage::claim_due_shipping_failures(rig_->store(), kDevice, now + c.delay - 1, 1);
    ASSERT_TRUE(early);
    EXPECT_TRUE(early->empty()) << "after " << c.attempts_before << " attempts";
    auto due = storage::claim_due_shipping_failures(rig_->store(), kDevice, now + c.delay, 1);
    ASSERT_TRUE(due);
    EXPECT_EQ(due->size(), 1u) << "after " << c.attempts_before << " attempts";
    clock_ms_ += 1000;
  }

  // The next attempt's time saturates instead of wrapping round.
  exec("UPDATE shipping_failure_outbox SET attempts = 5, next_attempt_unix = 0");
  clock_ms_ = 0;
  unix_clock = [] { return std::numeric_limits<std::int64_t>::max() - 10; };
  const auto far = storage::claim_due_shipping_failures(rig_->store(), kDevice, unix_clock(), 1);
  ASSERT_TRUE(far);
  ASSERT_EQ(far->size(), 1u);
  deliver_shipping_failure_row(dependencies(), rig_->store(), far->front(), unix_clock());
  EXPECT_EQ(row('a'), (OutboxRow{0, 6, std::numeric_limits<std::int64_t>::max(), "BACKEND_UNAVAILABLE"}));
  EXPECT_TRUE(queue_.take_all().empty());
  EXPECT_TRUE(events_of(kShipmentA).empty());
}

TEST_F(ShippingFailureOutboxTest, ARefusalOfTheReportClosesTheRowOtherStatusesRescheduleIt) {
  struct Case {
    int status;
    char event;
    const std::string& shipment;
    // None: the row is closed with BACKEND_REQUEST_REJECTED and an event; else the code text it is retried with.
    std::optional<std::string> retried_with;
  };
  const std::string kShipments[] = {"01HZY3K8D2W6Q9V5T7R4N0M1Q0", "01HZY3K8D2W6Q9V5T7R4N0M1Q1",
                                    "01HZY3K8D2W6Q9V5T7R4N0M1Q2", "01HZY3K8D2W6Q9V5T7R4N0M1Q3",
                                    "01HZY3K8D2W6Q9V5T7R4N0M1Q4", "01HZY3K8D2W6Q9V5T7R4N0M1Q5",
                                    "01HZY3K8D2W6Q9V5T7R4N0M1Q6", "01HZY3K8D2W6Q9V5T7R4N0M1Q7",
                                    "01HZY3K8D2W6Q9V5T7R4N0M1Q8"};
  const Case cases[] = {
      {400, '0', kShipments[0], std::nullopt},
      {404, '1', kShipments[1], std::nullopt},
      {409, '2', kShipments[2], std::nullopt},
      {422, '3', kShipments[3], std::nullopt},
      // The machine-shipping client judges 401 and 403 as authorization failures: a 401, which a new
      // authorization may cure, is retried; a 403 refuses the report for good like the final statuses.
      {401, '4', kShipments[4], "AUTHORIZATION_REJECTED"},
      {403, '5', kShipments[5], std::nullopt},
      {429, '6', kShipments[6], "BACKEND_UNAVAILABLE"},
      {500, '7', kShipments[7], "BACKEND_UNAVAILABLE"},
      // Refused, but not with one of the final statuses.
      {410, '8', kShipments[8], "BACKEND_REQUEST_REJECTED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("HTTP " + std::to_string(c.status));
    insert(c.event, c.shipment);
    ASSERT_TRUE(cloud().set_replies({refusal(c.shipment, c.status)}));
    const std::int64_t now = now_unix();
    deliver_due();

    const auto events = events_of(c.shipment);
    if (c.retried_with) {
      EXPECT_EQ(row(c.event), (OutboxRow{0, 1, now + 2, c.retried_with}));
      EXPECT_TRUE(events.empty());
    } else {
      EXPECT_EQ(row(c.event), (OutboxRow{1, 1, 0, "BACKEND_REQUEST_REJECTED"}));
      ASSERT_EQ(events.size(), 1u);
      const auto& e = events.front();
      EXPECT_EQ(e.occurred_at_unix, now);
      EXPECT_EQ(e.severity, 4);
      EXPECT_EQ(e.module, "SHIPPING");
      EXPECT_EQ(e.stage, "FAILURE_REPORT");
      EXPECT_EQ(e.result, "REJECTED");
      EXPECT_EQ(e.error_code, "BACKEND_REQUEST_REJECTED");
      EXPECT_EQ(e.correlation_id, c.shipment);
      EXPECT_EQ(e.detail, "eventId=" + event_id(c.event));
      EXPECT_EQ(e.duration_ms, std::nullopt);
    }
    // A closed row is never claimed again; a retried one only when due.
    auto again = storage::claim_due_shipping_failures(rig_->store(), kDevice, now + 1, 1);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
  }
  EXPECT_TRUE(queue_.take_all().empty());
}

TEST_F(ShippingFailureOutboxTest, AnAnswerForAnotherReportIsAnInvalidResponse) {
  struct Case {
    const char* what;
    ShippingClientFailureResultV1 answer;
  };
  const Case cases[] = {
      {"another event", resolved('f', kShipmentA)},
      {"another shipment", resolved('a', kShipmentB)},
  };
  insert('a', kShipmentA);
  for (const Case& c : cases) {
    exec("UPDATE shipping_failure_outbox SET attempts = 0, next_attempt_unix = 0");
    FakeReply answer = confirmation(c.answer);
    answer.path = client_failures(kShipmentA);
    ASSERT_TRUE(cloud().set_replies({answer}));
    const std::int64_t now = now_unix();
    deliver_due();
    EXPECT_EQ(row('a'), (OutboxRow{0, 1, now + 2, "INVALID_SERVER_RESPONSE"})) << c.what;
  }
  EXPECT_TRUE(queue_.take_all().empty());
  EXPECT_EQ(requests().size(), 2u);
}

// What the worker itself makes of an answer, whatever client gave it: the final statuses count for a refusal
// judged BACKEND_REQUEST_REJECTED, and 403 also for one judged AUTHORIZATION_REJECTED; a confirmation must name this very report, and codes a row cannot
// carry are stored as BACKEND_UNAVAILABLE.
TEST_F(ShippingFailureOutboxTest, TheWorkerJudgesTheAnswerByCodeStatusAndEcho) {
  const auto refused = [](AgentErrorCode code, std::optional<std::int32_t> status) {
    AgentError error = AgentError::of(code);
    error.backend_code = status;
    return error;
  };
  using Answer = Result<ShippingClientFailureResultV1, AgentError>;
  struct Case {
    const char* what;
    Answer answer;
    OutboxRow expected;  // next_attempt_unix relative to now
    bool queued;
  };
  const Case cases[] = {
      {"refused with 403", fail(refused(AgentErrorCode::BACKEND_REQUEST_REJECTED, 403)),
       {1, 1, 0, "BACKEND_REQUEST_REJECTED"}, false},
      {"authorization refused with 403", fail(refused(AgentErrorCode::AUTHORIZATION_REJECTED, 403)),
       {1, 1, 0, "BACKEND_REQUEST_REJECTED"}, false},
      {"authorization refused with 401", fail(refused(AgentErrorCode::AUTHORIZATION_REJECTED, 401)),
       {0, 1, 2, "AUTHORIZATION_REJECTED"}, false},
      {"authorization refused without status", fail(refused(AgentErrorCode::AUTHORIZATION_REJECTED, std::nullopt)),
       {0, 1, 2, "AUTHORIZATION_REJECTED"}, false},
      {"refused without status", fail(refused(AgentErrorCode::BACKEND_REQUEST_REJECTED, std::nullopt)),
       {0, 1, 2, "BACKEND_REQUEST_REJECTED"}, false},
      {"conflict", fail(refused(AgentErrorCode::COMMAND_CONFLICT, 409)), {0, 1, 2, "COMMAND_CONFLICT"}, false},
      {"printer code", fail(refused(AgentErrorCode::PRINTER_UNAVAILABLE, std::nullopt)),
       {0, 1, 2, "BACKEND_UNAVAILABLE"}, false},
      {"internal error", fail(refused(AgentErrorCode::AGENT_INTERNAL_ERROR, std::nullopt)),
       {0, 1, 2, "BACKEND_UNAVAILABLE"}, false},
      {"confirmation of another event", Answer(resolved('f', kShipmentA)), {0, 1, 2, "INVALID_SERVER_RESPONSE"}, false},
      {"confirmation of another shipment", Answer(resolved('a', kShipmentB)),
       {0, 1, 2, "INVALID_SERVER_RESPONSE"}, false},
  };
  insert('a', kShipmentA);
  for (const Case& c : cases) {
    exec("UPDATE shipping_failure_outbox SET state = 0, attempts = 0, next_attempt_unix = 0, last_error_code = NULL");
    ScriptedReports ops;
    ops.on_deliver = [&](const ShippingClientFailureRequestV1& request) {
      EXPECT_EQ(request, report('a'));
      return c.answer;
    };
    const std::int64_t now = now_unix();
    deliver_due(ops);
    OutboxRow expected = c.expected;
    if (expected.state == 0) expected.next_attempt_unix += now;
    EXPECT_EQ(row('a'), expected) << c.what;
    EXPECT_EQ(queue_.take_all().size(), c.queued ? 1u : 0u) << c.what;
  }
  expect_nothing_sent();
}

TEST(ShippingFailureCodeText, TheSevenCodesARowMayCarryKeepTheirNamesEveryOtherIsBackendUnavailable) {
  using C = AgentErrorCode;
  const C own[] = {C::CONFIGURATION_MISSING,   C::AUTHORIZATION_REJECTED,     C::BACKEND_UNAVAILABLE,
                   C::BACKEND_REQUEST_REJECTED, C::INVALID_SERVER_RESPONSE, C::LOCAL_CONFIGURATION_FAILED,
                   C::COMMAND_CONFLICT};
  for (std::uint8_t byte = 0; byte < kAgentErrorCodeCount; ++byte) {
    const C code = *agent_error_code_from_byte(byte);
    const bool kept = std::find(std::begin(own), std::end(own), code) != std::end(own);
    const std::string_view text = shipping_failure_code_text(code);
    EXPECT_EQ(text, kept ? agent_error_code_text(code) : "BACKEND_UNAVAILABLE") << agent_error_code_text(code);
    // Every text is one the store accepts for a row.
    EXPECT_TRUE(storage::check_outbox_error_code(text)) << text;
  }
}

TEST_F(ShippingFailureOutboxTest, AStoreThatRefusesTheSettlementLeavesTheRowAsItWas) {
  insert('a', kShipmentA);
  // Deletion fails: nothing is queued and the row stays pending for the next try.
  exec("CREATE TRIGGER keep_rows BEFORE DELETE ON shipping_failure_outbox BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  ASSERT_TRUE(cloud().set_replies({confirmation(resolved('a', kShipmentA))}));
  deliver_due();
  EXPECT_EQ(row('a'), kUntouched);
  EXPECT_TRUE(queue_.take_all().empty());

  // Closing fails: no event either.
  exec("CREATE TRIGGER keep_state BEFORE UPDATE ON shipping_failure_outbox BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  ASSERT_TRUE(cloud().set_replies({refusal(kShipmentA, 422)}));
  deliver_due();
  EXPECT_EQ(row('a'), kUntouched);
  EXPECT_TRUE(events_of(kShipmentA).empty());

  // Rescheduling fails: the row stays due.
  ASSERT_TRUE(cloud().set_replies({refusal(kShipmentA, 500)}));
  deliver_due();
  EXPECT_EQ(row('a'), kUntouched);
  EXPECT_EQ(requests().size(), 3u);
}

// ---- the delivered-report queue ----

TEST(DeliveredFailureReportQueue, KeepsTheNewestSixtyFourOldestFirst) {
  DeliveredFailureReportQueue queue;
  EXPECT_TRUE(queue.take_all().empty());
  const auto entry = [](int i) {
    return DeliveredFailureReport{"DEV-" + std::to_string(i % 2), "S" + std::to_string(i)};
  };
  for (int i = 0; i < 64; ++i) queue.add(entry(i));
  auto all = queue.take_all();
  ASSERT_EQ(all.size(), 64u);
  EXPECT_EQ(all.front(), entry(0));
  EXPECT_EQ(all.back(), entry(63));
  EXPECT_TRUE(queue.take_all().empty());

  // Beyond 64 each addition drops the oldest, also across several wraps of the ring.
  for (int i = 0; i < 200; ++i) queue.add(entry(i));
  all = queue.take_all();
  ASSERT_EQ(all.size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(all[static_cast<std::size_t>(i)], entry(136 + i));

  queue.add(entry(7));
  EXPECT_EQ(queue.take_all(), std::vector<DeliveredFailureReport>{entry(7)});
}

TEST_F(ShippingFailureOutboxTest, TheSixtyFifthDeliveryDropsTheOldestEntry) {
  for (int i = 0; i < 64; ++i) queue_.add({kDevice, "queued-" + std::to_string(i)});
  insert('a', kShipmentA);
  ASSERT_TRUE(cloud().set_replies({confirmation(resolved('a', kShipmentA))}));
  deliver_due();
  const auto all = queue_.take_all();
  ASSERT_EQ(all.size(), 64u);
  EXPECT_EQ(all.front().shipment_unique_id, "queued-1");
  EXPECT_EQ(all.back(), (DeliveredFailureReport{kDevice, kShipmentA}));
}

// ---- the loop ----

TEST_F(ShippingFailureOutboxTest, TheLoopPostsOneDueRowPerHalfSecondOldestFirstThenEndsWhenNoLongerReady) {
  insert('a', kShipmentA);
  insert('b', kShipmentB);
  insert('c', kShipmentC);
  // Not due before the second half second of the loop.
  exec("UPDATE shipping_failure_outbox SET next_attempt_unix = " + std::to_string(kStartUnix + 1) +
       " WHERE event_id = '" + event_id('a') + "'");
  ASSERT_TRUE(cloud().set_replies({confirmation(resolved('a', kShipmentA)), confirmation(resolved('b', kShipmentB)),
                                   refusal(kShipmentC, 500)}));
  std::vector<std::size_t> posted_at_sleep;
  on_sleep = [&](std::size_t n) {
    posted_at_sleep.push_back(requests().size());
    if (n == 6) rig_->flags.ready = false;
  };
  run_shipping_failure_outbox_thread(dependencies());

  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(6, 500ms));
  // b, c (created in that order, both due at 0), then a once due; c again only after its 2 s.
  EXPECT_EQ(posted_at_sleep, (std::vector<std::size_t>{1, 2, 3, 3, 4, 4}));
  EXPECT_EQ(posted_targets(), (std::vector<std::string>{post_line(kShipmentB), post_line(kShipmentC),
                                                        post_line(kShipmentA), post_line(kShipmentC)}));
  EXPECT_EQ(queue_.take_all(), (std::vector<DeliveredFailureReport>{{kDevice, kShipmentB}, {kDevice, kShipmentA}}));
  EXPECT_EQ(row('c'), (OutboxRow{0, 2, kStartUnix + 2 + 4, "BACKEND_UNAVAILABLE"}));
}

TEST_F(ShippingFailureOutboxTest, AnEmptyOutboxIsAskedAgainAtTheNextTurnAfterAWriteAndWithinThirtySecondsOtherwise) {
  ASSERT_TRUE(cloud().set_replies({confirmation(resolved('a', kShipmentA)), confirmation(resolved('b', kShipmentB))}));
  // A second connection to the same file: its writes are not the service's own.
  auto other = storage::LocalStore::open(rig_->store().database_file());
  ASSERT_TRUE(other) << other.error().display();
  std::vector<std::size_t> posted_at_sleep;
  std::size_t outside_write_at = 0;
  on_sleep = [&](std::size_t n) {
    posted_at_sleep.push_back(requests().size());
    if (n == 3) insert('a', kShipmentA);
    if (n == 6) {
      auto stored = storage::insert_shipping_failure(**other, kDevice, kShipmentB, report('b'));
      ASSERT_TRUE(stored && *stored);
      outside_write_at = n;
    }
    if (n == 80) rig_->flags.ready = false;
  };
  run_shipping_failure_outbox_thread(dependencies());

  ASSERT_EQ(posted_at_sleep.size(), 80u);
  // The service's own write is seen at the very next turn.
  EXPECT_EQ(posted_at_sleep[2], 0u);
  EXPECT_EQ(posted_at_sleep[3], 1u);
  // Another writer's row is posted once, at most 30 s (60 turns) after it was written.
  const auto first_with_b = std::find(posted_at_sleep.begin(), posted_at_sleep.end(), 2u) - posted_at_sleep.begin();
  EXPECT_LE(static_cast<std::size_t>(first_with_b) + 1, outside_write_at + 60);
  EXPECT_EQ(posted_targets(), (std::vector<std::string>{post_line(kShipmentA), post_line(kShipmentB)}));
  EXPECT_EQ(row('b'), std::nullopt);
}

// With the service's quiet wait (here: the test clock in 500 ms slices, ended by a flag change as the service's
// is) an empty outbox sleeps until its relook instead of looking twice a second; an announced failure record
// ends the wait at once, a row written unannounced is still posted at the relook, within 30 s.
TEST_F(ShippingFailureOutboxTest, AQuietOutboxSleepsUntilItsRelookOrUntilAFailureRecordIsAnnounced) {
  ASSERT_TRUE(cloud().set_replies({confirmation(resolved('a', kShipmentA)), confirmation(resolved('b', kShipmentB))}));
  std::vector<std::size_t> posted_at_slice;
  std::vector<std::chrono::milliseconds> waits;
  std::size_t announced_at = 0;
  std::size_t unannounced_at = 0;
  const auto slice = [&] {
    const std::size_t n = posted_at_slice.size() + 1;
    posted_at_slice.push_back(requests().size());
    if (n == 10) {
      insert('a', kShipmentA);
      rig_->flags.changed.notify();  // as the print road announces a stored failure record
      announced_at = n;
    }
    if (n == 40) {
      insert('b', kShipmentB);
      unannounced_at = n;
    }
    if (n == 200) rig_->flags.ready = false;
  };
  ShippingFailureOutboxDependencies d = dependencies();
  std::size_t pauses = 0;
  d.sleep = [&](std::chrono::milliseconds step) {
    ++pauses;
    clock_ms_ += step.count();
    slice();
  };
  d.quiet_wait = [&](std::chrono::milliseconds wait) {
    waits.push_back(wait);
    const std::uint64_t seen = rig_->flags.changed.generation();
    for (std::chrono::milliseconds slept{0}; slept < wait && rig_->flags.changed.generation() == seen;
         slept += kOutboxPollPeriod) {
      clock_ms_ += kOutboxPollPeriod.count();
      slice();
    }
  };
  run_shipping_failure_outbox_thread(d);

  ASSERT_EQ(posted_at_slice.size(), 200u);
  // The announced row goes out at the next turn.
  EXPECT_EQ(posted_at_slice[announced_at - 1], 0u);
  EXPECT_EQ(posted_at_slice[announced_at], 1u);
  // The other at the relook, within 30 s (60 slices) of its writing.
  const auto first_with_b = std::find(posted_at_slice.begin(), posted_at_slice.end(), 2u) - posted_at_slice.begin();
  EXPECT_LE(static_cast<std::size_t>(first_with_b) + 1, unannounced_at + 60);
  EXPECT_EQ(posted_targets(), (std::vector<std::string>{post_line(kShipmentA), post_line(kShipmentB)}));
  // 100 s of quiet outbox: a handful of looks and of waits of up to 30 s each, not 200 looks.
  EXPECT_LE(pauses, 8u);
  EXPECT_GE(waits.size(), 3u);
  EXPECT_LE(waits.size(), 8u);
  for (const auto wait : waits) EXPECT_LE(wait, std::chrono::seconds(30));
}

TEST_F(ShippingFailureOutboxTest, TheLoopClaimsNothingUntilReadyWithShippingPrintAnAuthorizationAndAStore) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"not ready yet", [&] { rig_->flags.ready = false; }},
      {"no SHIPPING_PRINT", [&] { rig_->flags.shipping_print = false; }},
      {"not authorized", [&] { authorize(std::nullopt); }},
      {"store not open", [&] { rig_->store_fails = true; }},
  };
  insert('a', kShipmentA);
  ASSERT_TRUE(cloud().set_replies({confirmation(resolved('a', kShipmentA))}));
  for (const Case& c : cases) {
    rig_->flags.ready = true;
    rig_->flags.shipping_print = true;
    rig_->store_fails = false;
    authorize(kDevice);
    c.arrange();
    sleeps_.clear();
    // Five idle turns, then the service stops (a loop that never saw ready is ended by ready arriving and
    // going again).
    on_sleep = [&](std::size_t n) {
      if (n == 5) {
        rig_->flags.ready = true;
        rig_->flags.shipping_print = false;
      }
      if (n == 6) rig_->flags.ready = false;
    };
    run_shipping_failure_outbox_thread(dependencies());
    EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(6, 500ms)) << c.what;
    rig_->store_fails = false;
    EXPECT_EQ(row('a'), kUntouched) << c.what;
  }
  expect_nothing_sent();
}

TEST_F(ShippingFailureOutboxTest, AThreadStartedBeforeReadyWaitsAndEndsOnlyAfterHavingSeenIt) {
  insert('a', kShipmentA);
  ASSERT_TRUE(cloud().set_replies({confirmation(resolved('a', kShipmentA))}));
  rig_->flags.ready = false;
  on_sleep = [&](std::size_t n) {
    if (n == 3) rig_->flags.ready = true;
    if (n == 4) rig_->flags.ready = false;
  };
  run_shipping_failure_outbox_thread(dependencies());
  // Three waits, one turn that delivered, then the end at the first look after the drop.
  EXPECT_EQ(sleeps_.size(), 4u);
  EXPECT_EQ(row('a'), std::nullopt);
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(ShippingFailureOutboxTest, RowsOfAnotherDeviceAreNeverClaimedAndStayAfterTheDeviceChanges) {
  insert('a', kShipmentA);                // this device, posted first
  insert('b', kShipmentB);                // this device, left for after the change
  insert('c', kShipmentC, kOtherDevice);  // the other device
  ASSERT_TRUE(cloud().set_replies({confirmation(resolved('a', kShipmentA)), confirmation(resolved('b', kShipmentB)),
                                   confirmation(resolved('c', kShipmentC))}));
  on_sleep = [&](std::size_t n) {
    if (n == 1) {
      EXPECT_EQ(row('c', kOtherDevice), kUntouched);
      authorize(kOtherDevice);
    }
    if (n == 3) rig_->flags.ready = false;
  };
  run_shipping_failure_outbox_thread(dependencies());

  EXPECT_EQ(posted_targets(), (std::vector<std::string>{post_line(kShipmentA), post_line(kShipmentC)}));
  EXPECT_EQ(row('b'), kUntouched);
  EXPECT_EQ(row('c', kOtherDevice), std::nullopt);
  EXPECT_EQ(queue_.take_all(),
            (std::vector<DeliveredFailureReport>{{kDevice, kShipmentA}, {kOtherDevice, kShipmentC}}));
}

TEST_F(ShippingFailureOutboxTest, AClockBefore1970CountsAsZero) {
  insert('a', kShipmentA);
  ASSERT_TRUE(cloud().set_replies({refusal(kShipmentA, 500)}));
  unix_clock = [] { return std::int64_t{-86400}; };
  on_sleep = [&](std::size_t) { rig_->flags.ready = false; };
  run_shipping_failure_outbox_thread(dependencies());
  EXPECT_EQ(row('a'), (OutboxRow{0, 1, 2, "BACKEND_UNAVAILABLE"}));
}

}  // namespace
}  // namespace brenvia::service
