// The worker's print-check service against the fake cloud: a person's answer is sent once and its outcome shown,
// the pending list is read when it is due (never read, 10 s old on the status clock, or just changed), and a
// failed read keeps the list it had.
#include "machine_control_test_support.hpp"
#include "shipping_operations_fixture.hpp"
#include "shipping_test_support.hpp"

#include "shipping/print_check_service.hpp"
#include "shipping/shipping_operations.hpp"

#include "peers/machine_agent_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace brenvia::service {
namespace {

using namespace std::chrono_literals;
using cloud::testing::FakeReply;
using testing::data_of;
using testing::kShipment;
using testing::MachineControlRig;
using testing::print_check;
using testing::shipping_reply;
using State = PrintCheckAnswerStateV1;
using Outcome = PrintCheckOutcomeV1;
// Session id passed to every service call; it comes from the shared shipping test support.
const std::string& kSession = testing::kShippingSession;

// Cloud path without the "/api/v1" prefix: replies are scripted against it, while resolve_line and
// list_line add the prefix to match the request line actually sent.
const std::string kChecksTarget = "/machine-shipping/print-checks";
// Two attempt ids; A is answered in most cases and B stays pending, so the refreshed list can
// differ from the old one by exactly one check.
const std::string kAttemptA = "attempt-aaaaaaaaaaaaaaaa";
const std::string kAttemptB = "attempt-bbbbbbbbbbbbbbbb";

// Resolution path for one attempt, e.g.
// "/machine-shipping/print-checks/attempt-aaaaaaaaaaaaaaaa/resolution".
std::string resolution_target(const std::string& attempt_id) { return kChecksTarget + "/" + attempt_id + "/resolution"; }

// Scripts the cloud's answer to a resolution POST: `applied` says whether this answer settled the
// check, and `outcome` is the outcome the cloud holds, which may differ from the one sent. The
// record always names kShipment, so the continuation's shipment comes from here.
FakeReply resolution_reply(const std::string& attempt_id, bool applied, std::optional<Outcome> outcome) {
  return shipping_reply("POST", resolution_target(attempt_id),
                        data_of(ShippingPrintCheckResolutionV1{attempt_id, kShipment, applied, outcome}));
}

// Scripts the GET of the pending list, answering with exactly `items`.
FakeReply list_reply(std::vector<ShippingPrintCheckV1> items) {
  return shipping_reply("GET", kChecksTarget, data_of(ShippingPrintCheckListV1{std::move(items)}));
}

// Runs the service over the fixture's rig status and shipping operations, recording each
// continuation the service asks for.
class PrintCheckServiceTest : public testing::ShippingOperationsFixture {
 protected:

  // The worker status is the state the service reads answers from and writes notices and the
  // pending list into.
  WorkerStatus& status() { return rig_->worker_status(); }

  // The checks the worker knows of, as if listed just now.
  void pending(std::vector<ShippingPrintCheckV1> checks) { status().record_print_check_refresh(std::move(checks)); }

  // One pass of the service. The callback records "attempt shipment" each time the service asks to
  // continue a resolved check; the cases check that this happens only when the cloud applied the
  // answer.
  void serve() {
    service_print_checks(status(), *ops_, kSession, [this](std::string_view attempt_id, std::string_view shipment) {
      continued.emplace_back(std::string(attempt_id) + " " + std::string(shipment));
    });
  }

  // "METHOD target body" of every request since the last call.
  std::vector<std::string> sent() {
    // Built from the fake cloud's request log, so it includes every request the service made, in
    // order.
    std::vector<std::string> lines;
    for (const auto& request : requests()) lines.push_back(request.request_line + " " + request.body);
    // Clearing the log makes each sent() call report only what was sent since the previous one;
    // the test's "sent nothing" checks depend on this.
    EXPECT_TRUE(cloud().clear_log());
    return lines;
  }
  // Expected line for a resolution POST: request line, a space, then the JSON body carrying only
  // the outcome's name.
  static std::string resolve_line(const std::string& attempt_id, const char* outcome) {
    return "POST /api/v1" + resolution_target(attempt_id) + " HTTP/1.1 {\"outcome\":\"" + outcome + "\"}";
  }
  // A GET carries no body, so the expected line ends with the space that sent() puts between line
  // and body.
  static std::string list_line() { return "GET /api/v1" + kChecksTarget + " HTTP/1.1 "; }

  // Continuations asked for since it was last cleared, as "attempt shipment".
  std::vector<std::string> continued;
};

// Each case answers A with NOT_OUTPUT against a list of A and B, then checks the request lines,
// the notice, the pending count and the continuation.
TEST_F(PrintCheckServiceTest, AnAnswerIsSentOnceAndItsOutcomeShown) {
  // check_stays: whether A is still counted as pending afterwards (total 2 rather than 1);
  // continued: whether the continuation fires.
  struct Case {
    const char* what;
    FakeReply reply;
    PrintCheckNoticeV1 notice;
    bool check_stays;
    bool continued;
  };
  const std::vector<Case> cases = {
      {"applied", resolution_reply(kAttemptA, true, Outcome::NOT_OUTPUT),
       {kAttemptA, "SF-A", State::APPLIED, Outcome::NOT_OUTPUT}, false, true},
      // Someone settled it first: the cloud's outcome is shown, not the answer's.
      {"already resolved", resolution_reply(kAttemptA, false, Outcome::OUTPUT_CONFIRMED),
       {kAttemptA, "SF-A", State::ALREADY_RESOLVED, Outcome::OUTPUT_CONFIRMED}, false, false},
      {"already resolved without an outcome on record", resolution_reply(kAttemptA, false, std::nullopt),
       {kAttemptA, "SF-A", State::ALREADY_RESOLVED, std::nullopt}, false, false},
      {"cloud unavailable", FakeReply::json("POST", "/api/v1" + resolution_target(kAttemptA), 503, "{}"),
       {kAttemptA, "SF-A", State::FAILED, Outcome::NOT_OUTPUT}, true, false},
  };
  // Cases share one fixture, so each case resets the print-check state, the continuations and the
  // cloud script before it runs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    status().clear_print_check_state();
    continued.clear();
    // Recording the list as a refresh makes it fresh, so in this test the list is read only
    // because an answer settled a check.
    pending({print_check(kAttemptA, "SF-A"), print_check(kAttemptB, "SF-B")});
    // Replies are used in order: first the resolution, then a list holding only B, which is what
    // the cloud lists once A is settled.
    ASSERT_TRUE(cloud().set_replies({c.reply, list_reply({print_check(kAttemptB, "SF-B")})}));
    ASSERT_TRUE(cloud().clear_log());

    // Queues the person's answer; nothing is sent until serve() runs.
    status().record_print_check_answer(kAttemptA, Outcome::NOT_OUTPUT);
    serve();
    // In every case the resolution is sent exactly once with the answer's outcome, whatever the
    // cloud answers.
    std::vector<std::string> expected = {resolve_line(kAttemptA, "NOT_OUTPUT")};
    // A settled check makes the list due at once; a failure leaves it as it was.
    if (!c.check_stays) expected.push_back(list_line());
    // For the three settled cases this is the POST followed by the GET; for the 503 case it is the
    // POST alone.
    EXPECT_EQ(sent(), expected);

    const auto shown = status().build_background_status();
    // On a 503 the notice reports FAILED but still shows the answer's outcome (NOT_OUTPUT),
    // because the cloud gave none.
    EXPECT_EQ(shown.print_check_notice, c.notice);
    // When settled, the list re-read holds only B, giving a total of 1. When the POST fails, no
    // read happens and the old list of two stays.
    EXPECT_EQ(shown.print_check_total, c.check_stays ? 2u : 1u);
    // Only the "applied" case continues: an already resolved check and a failure both leave the
    // shipment alone.
    EXPECT_EQ(continued.size(), c.continued ? 1u : 0u);
    if (c.continued) {
      // The continuation is given the shipment named in the cloud's resolution record (kShipment),
      // not the "SF-A" label the pending list carried.
      EXPECT_EQ(continued[0], kAttemptA + " " + kShipment);
    }

    // Never sent again, even after a failure: the person answers again if they want to.
    serve();
    // The answer has left the queue and the list is not due yet, so a second pass sends nothing.
    EXPECT_EQ(sent(), std::vector<std::string>{});
  }
}

// Answers are queued per attempt; a later answer for an attempt already in the queue does not
// replace the earlier one.
TEST_F(PrintCheckServiceTest, AnswersAreResolvedInTheOrderTheyWereGiven) {
  pending({print_check(kAttemptA, "SF-A"), print_check(kAttemptB, "SF-B")});
  // The script expects B first, then A, then the list read that both settlements make due; a
  // different order would not match these replies.
  ASSERT_TRUE(cloud().set_replies({resolution_reply(kAttemptB, true, Outcome::OUTPUT_CONFIRMED),
                                   resolution_reply(kAttemptA, true, Outcome::NOT_OUTPUT), list_reply({})}));
  status().record_print_check_answer(kAttemptB, Outcome::OUTPUT_CONFIRMED);
  status().record_print_check_answer(kAttemptA, Outcome::NOT_OUTPUT);
  // A is already queued with NOT_OUTPUT, so the OUTPUT_CONFIRMED answer never reaches the cloud.
  status().record_print_check_answer(kAttemptA, Outcome::OUTPUT_CONFIRMED);  // already queued: ignored
  serve();
  EXPECT_EQ(sent(), (std::vector<std::string>{resolve_line(kAttemptB, "OUTPUT_CONFIRMED"),
                                              resolve_line(kAttemptA, "NOT_OUTPUT"), list_line()}));
  // Continuations follow resolution order, and each names the shipment from its own resolution
  // reply.
  EXPECT_EQ(continued, (std::vector<std::string>{kAttemptB + " " + kShipment, kAttemptA + " " + kShipment}));
  const auto shown = status().build_background_status();
  // The list read after both settlements is empty.
  EXPECT_EQ(shown.print_check_total, 0u);
  // The notice keeps only the last resolution made, A's.
  EXPECT_EQ(shown.print_check_notice, (PrintCheckNoticeV1{kAttemptA, "SF-A", State::APPLIED, Outcome::NOT_OUTPUT}));
}

// The timing here runs on the rig's status clock, which the test advances by hand.
TEST_F(PrintCheckServiceTest, TheListIsReadEveryTenSecondsAndAFailedReadKeepsIt) {
  const std::vector<ShippingPrintCheckV1> first = {print_check(kAttemptA, "SF-A")};
  ASSERT_TRUE(cloud().set_replies({list_reply(first)}));
  // Nothing has been read yet, so the first pass reads at once.
  serve();  // never read yet
  EXPECT_EQ(sent(), std::vector<std::string>{list_line()});
  EXPECT_EQ(status().build_background_status().print_checks, first);

  // At 9 s of the 10 s period the list is not yet due.
  rig_->clock.advance(9s);
  serve();
  EXPECT_EQ(sent(), std::vector<std::string>{});

  // The next read fails with 503.
  ASSERT_TRUE(cloud().set_replies({FakeReply::json("GET", "/api/v1" + kChecksTarget, 503, "{}")}));
  // The clock now stands 10 s after the last read, so the list is due.
  rig_->clock.advance(1s);
  serve();
  // The read was attempted, even though it failed.
  EXPECT_EQ(sent(), std::vector<std::string>{list_line()});
  // The failed read leaves the list from the first read in place.
  EXPECT_EQ(status().build_background_status().print_checks, first);

  // The failed read restarts the ten seconds too.
  ASSERT_TRUE(cloud().set_replies({list_reply({})}));
  // 9 s after the failed read nothing is sent, which shows that the failure restarted the period.
  rig_->clock.advance(9s);
  serve();
  EXPECT_EQ(sent(), std::vector<std::string>{});
  // At the full 10 s after the failure the list is read again.
  rig_->clock.advance(1s);
  serve();
  EXPECT_EQ(sent(), std::vector<std::string>{list_line()});
  // This read succeeds and replaces the list with an empty one.
  EXPECT_EQ(status().build_background_status().print_check_total, 0u);
}

}  // namespace
}  // namespace brenvia::service
