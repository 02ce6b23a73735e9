// The 22 machine-shipping operations against the fake cloud: each one's method, path, query, headers and
// body; the argument refusals, which send nothing; the reply checks; the family's judging through a real
// operation; the label download; the test-batch step's budget; and the request body wiped after the send.

#include "agent-cloud/machine_shipping_cloud.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agent-core/ascii.hpp"
#include "agent-core/crypto.hpp"
#include "peers/cloud_test_support.hpp"
#include "peers/temp_folder.hpp"

namespace brenvia::cloud {
namespace {

using namespace testing;
using Code = AgentErrorCode;
using Call = std::function<std::string(const MachineShippingCloud&)>;

const std::string kToken = " tok-1 ";  // sent trimmed
// 26 characters; the client-failure report refuses a shipment id one character shorter or longer.
const std::string kShipment = "01HZY3K8D2W6Q9V5T7R4N0M1PX";
const std::string kParcel = "P1";
// 24 characters; attempt ids of 15 or 65 characters are refused.
const std::string kAttempt = "attempt-0123456789abcdef";
// 64 characters, the length of a SHA-256 hex digest; 63 is refused.
const std::string kSha(64, 'a');
// A lower-case UUID of 36 characters; dropping a character or using 'g' is refused, and upper case
// is accepted.
const std::string kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
// A 64-character event id; changing its first character makes a reply name another event.
const std::string kEvent(64, 'e');
const std::string kRunUlid = "01HZZZZZZZZZZZZZZZZZZZZZZZ";

// Serializes a record to serve as reply data; a failed serialization fails the test and yields an
// empty string.
template <class T>
std::string data_of(const T& record) {
  auto text = json::to_json(record);
  EXPECT_TRUE(text);
  return text ? *text : std::string();
}

// The printer name holds quotes, so the tests can check they are escaped in the request body.
ShippingPrintAttemptBeginRequestV1 begin_request() { return {kAttempt, kParcel, kSha, "Label \"Zebra\""}; }

// An attempt that matches begin_request; purpose and status are set per operation, and the reprint
// checks change fields to break the match.
ShippingPrintAttemptV1 attempt(std::string purpose = "INITIAL", std::string status = "PREPARED") {
  ShippingPrintAttemptV1 a;
  a.attempt_id = kAttempt;
  a.purpose = std::move(purpose);
  a.shipment_unique_id = kShipment;
  a.parcel_unique_id = kParcel;
  a.device_unique_id = "D1";
  a.status = std::move(status);
  a.printer_name = "Label \"Zebra\"";
  return a;
}

// The accounts are named A0, A1, ..., so each id is distinct; the count is what the reply checks
// vary (0 and 129 refused, 128 read).
ShippingAutomationRunAccountsV1 run_accounts(std::size_t count = 1) {
  ShippingAutomationRunAccountsV1 r;
  r.run_id = "R1";
  r.account_selection_version = 3;
  for (std::size_t i = 0; i < count; ++i) r.accounts.push_back({"A" + std::to_string(i), "PDD", "Platform", "Shop"});
  r.next_order_interval_ms = 1500;
  r.idle_order_poll_interval_seconds = 30;
  return r;
}

// A print check whose attempt id can be changed, so a list can hold distinct attempts.
ShippingPrintCheckV1 print_check(std::string attempt_id = kAttempt) {
  return {std::move(attempt_id), kShipment, kParcel, 1, 2, "SF100", "SO-1", std::nullopt};
}

// A report whose stage and code fit together: LABEL_TEXT_OVERFLOW at PDF_RENDER is sent, and the
// same code at RASTERIZE is refused.
ShippingClientFailureRequestV1 failure_report() {
  ShippingClientFailureRequestV1 r;
  r.event_id = kEvent;
  r.run_id = kRunUlid;
  r.bridge_session_id = "session-1";
  r.parcel_unique_id = "7ZZZZZZZZZZZZZZZZZZZZZZZZZ";
  r.stage = ShippingClientFailureStageV1::PDF_RENDER;
  r.error_code = "LABEL_TEXT_OVERFLOW";
  return r;
}

// The consistent answer to failure_report: the same event, RESOLVED, no retry time and no manual
// step.
ShippingClientFailureResultV1 failure_result() {
  return {kEvent, kShipment, ShippingClientFailureDispositionV1::RESOLVED, std::nullopt, false};
}

// A REPORT_ERROR step carries both an error code and the stage that failed; dropping either is
// refused, and so is an error code on a PREPARE step.
ShippingTestBatchStepRequestV1 report_error_step() {
  ShippingTestBatchStepRequestV1 step;
  step.bridge_session_id = "S1";
  step.step = ShippingTestBatchStepV1::REPORT_ERROR;
  step.error_code = "LABEL_RENDER_FAILED";
  step.failed_stage = ShippingTestBatchStageV1::PRINT;
  return step;
}

// Reduces any result to the text the tests compare: '(success)' or the error code's name.
template <class R>
std::string outcome(const R& result) {
  return code_of(result);
}

class MachineShippingTest : public FakeCloudTest {
 protected:
  // The base SetUp runs first, so endpoint_ points at the fake cloud before the shipping transport
  // is built on it.
  void SetUp() override {
    FakeCloudTest::SetUp();
    shipping_ = std::make_unique<CloudMachineShipping>(new_shipping_transport(endpoint_));
  }

  // Scripts a 200 reply for one method and target, with the data wrapped in a success envelope.
  void answer(const std::string& method, const std::string& target, const std::string& data) {
    ASSERT_TRUE(cloud().set_replies({FakeReply::json(method, "/api/v1" + target, 200, ok_envelope(data))}));
  }

  std::unique_ptr<CloudMachineShipping> shipping_;
};

// ---- every operation on the wire ----

struct Exchange {
  const char* name;
  const char* method;
  std::string target;  // below /api/v1, query included
  std::string data;    // the reply's data
  std::string body;    // the request body; empty for a GET and the two empty POSTs
  // Runs the operation with arguments that yield exactly this target and body, and returns its
  // outcome.
  Call call;
};

// One entry per operation except the label download, which returns a PDF and is tested on its own.
std::vector<Exchange> exchanges() {
  // A PREPARE step with one ready printer target and no error, so errorCode and failedStage go out
  // as null.
  ShippingTestBatchStepRequestV1 prepare;
  prepare.bridge_session_id = "S1";
  prepare.ready_printer_targets = {{"SF", "T1"}};
  ShippingCandidateResultV1 candidate;
  candidate.account_unique_id = "A1";
  candidate.source_order_ref = "SO 1";
  ShippingPrintCheckListV1 checks{{print_check()}};
  ShippingPrintCheckResolutionV1 resolution{kAttempt, kShipment, true, PrintCheckOutcomeV1::NOT_OUTPUT};
  ShippingAutomationPollResultV1 poll;
  poll.account_unique_id = "A1";
  return {
      {"list_shipments", "GET", "/machine-shipping/shipments?page=0&pageSize=65535&search=%E5%8C%97%E4%BA%AC%20x",
       data_of(ShipmentListV1{}), "",
       [](const MachineShippingCloud& c) { return outcome(c.list_shipments(kToken, {0, 65535, {}, {}, "\xE5\x8C\x97\xE4\xBA\xAC x"})); }},
      {"get_shipment", "GET", "/machine-shipping/shipments/" + kShipment, data_of(ShipmentV1{}), "",
       [](const MachineShippingCloud& c) { return outcome(c.get_shipment(kToken, kShipment)); }},
      {"backfill_shipment", "POST", "/machine-shipping/shipments/" + kShipment + "/backfill", data_of(ShipmentV1{}), "",
       [](const MachineShippingCloud& c) { return outcome(c.backfill_shipment(kToken, kShipment)); }},
      {"list_test_order_accounts", "GET", "/machine-shipping/test-orders/accounts",
       data_of(ShippingTestOrderAccountsV1{}), "",
       [](const MachineShippingCloud& c) { return outcome(c.list_test_order_accounts(kToken)); }},
      {"list_test_orders", "GET",
       "/machine-shipping/test-orders?accountUniqueId=A1&search=a%2Bb&page=1&pageSize=200&scope=ACTIVE",
       data_of(ShippingTestOrderListV1{}), "",
       [](const MachineShippingCloud& c) {
         // a+b is sent as a%2Bb so the plus can't be read as a space; the query keeps the order
         // account, search, page, page size, scope.
         return outcome(c.list_test_orders(kToken, {"A1", "a+b", 1, 200, ShippingTestOrderScopeV1::ACTIVE}));
       }},
      {"list_platform_order_pool", "GET", "/machine-shipping/automation/order-pool?page=2&pageSize=1&category=C%26D",
       data_of(ShippingPlatformOrderPoolV1{}), "",
       [](const MachineShippingCloud& c) {
         // Only the category is set: its & goes out as %26, unset fields add no key, and page and
         // pageSize come first in the query.
         return outcome(c.list_platform_order_pool(kToken, {{}, {}, "C&D", {}, 2, 1}));
       }},
      {"process_selected_candidate", "POST", "/machine-shipping/automation/order-pool/process", data_of(candidate),
       R"({"accountUniqueId":"A1","sourceOrderRef":"SO 1"})",
       [](const MachineShippingCloud& c) { return outcome(c.process_selected_candidate(kToken, {"A1", "SO 1"})); }},
      {"process_test_order", "POST", "/machine-shipping/test-orders/process", data_of(candidate),
       R"({"accountUniqueId":"A1","sourceOrderRef":"SO 1","testRunId":"0123456789abcdef0123456789abcdef"})",
       [](const MachineShippingCloud& c) {
         // The test run id is 32 lower-case hex characters; upper case or 31 characters is
         // refused.
         return outcome(c.process_test_order(kToken, {"A1", "SO 1", "0123456789abcdef0123456789abcdef"}));
       }},
      {"run_test_batch_step", "POST", "/machine-shipping/test-orders/batch/CMD-1/items/49",
       data_of(ShippingTestBatchStepResultV1{}),
       R"({"readyPrinterTargets":[{"providerCode":"SF","templateCode":"T1"}],"bridgeSessionId":"S1","step":"PREPARE","errorCode":null,"failedStage":null})",
       [prepare](const MachineShippingCloud& c) { return outcome(c.run_test_batch_step(kToken, "CMD-1", 49, prepare)); }},
      {"list_automation_accounts", "GET", "/machine-shipping/automation/accounts",
       data_of(ShippingAutomationAccountsV1{}), "",
       [](const MachineShippingCloud& c) { return outcome(c.list_automation_accounts(kToken)); }},
      {"fetch_automation_run_accounts", "GET", "/machine-shipping/automation/runs/R1/accounts?bridgeSessionId=S-1",
       data_of(run_accounts()), "",
       [](const MachineShippingCloud& c) { return outcome(c.fetch_automation_run_accounts(kToken, "S-1", "R1")); }},
      {"poll_next_automation_shipment", "POST", "/machine-shipping/automation/accounts/A1/next?runId=R1&bridgeSessionId=S-1",
       data_of(poll), R"({"readyPrinterTargets":[],"excludedShipmentUniqueIds":["X1","X2"]})",
       [](const MachineShippingCloud& c) {
         // Session and run go in the query and the exclusions in the body; an empty target list is
         // still sent as [].
         return outcome(c.poll_next_automation_shipment(kToken, "S-1", "R1", "A1", {"X1", "X2"}, {}));
       }},
      {"begin_print_attempt", "POST", "/machine-shipping/shipments/" + kShipment + "/print-attempts", data_of(attempt()),
       R"({"attemptId":")" + kAttempt + R"(","parcelUniqueId":"P1","labelSha256":")" + kSha +
           R"(","printerName":"Label \"Zebra\""})",
       [](const MachineShippingCloud& c) { return outcome(c.begin_print_attempt(kToken, kShipment, begin_request())); }},
      {"begin_reprint_attempt", "POST", "/machine-shipping/reprint-authorizations/RA-1/begin",
       data_of(attempt("REPRINT")),
       R"({"bridgeSessionId":")" + kSession + R"(","request":{"attemptId":")" + kAttempt +
           R"(","parcelUniqueId":"P1","labelSha256":")" + kSha + R"(","printerName":"Label \"Zebra\""}})",
       [](const MachineShippingCloud& c) {
         // The reprint body nests the begin request under "request", next to the session.
         return outcome(c.begin_reprint_attempt(kToken, kSession, "RA-1", kShipment, begin_request()));
       }},
      {"complete_print_attempt", "POST", "/machine-shipping/print-attempts/" + kAttempt + "/complete",
       data_of(attempt("INITIAL", "COMPLETED")), R"({"spoolerJobId":7,"completionMode":"STRICT_SPOOLER","deferOnly":true})",
       [](const MachineShippingCloud& c) {
         // Job 7 in STRICT_SPOOLER mode with deferOnly set; job 0 is refused.
         return outcome(c.complete_print_attempt(kToken, kAttempt, {7, PrintCompletionModeV1::STRICT_SPOOLER, true}));
       }},
      {"abort_print_attempt", "POST", "/machine-shipping/print-attempts/" + kAttempt + "/abort",
       data_of(attempt("INITIAL", "ABORTED")), "",
       [](const MachineShippingCloud& c) { return outcome(c.abort_print_attempt(kToken, kAttempt)); }},
      {"mark_print_attempt_unknown", "POST", "/machine-shipping/print-attempts/" + kAttempt + "/unknown",
       data_of(attempt("INITIAL", "RESULT_UNKNOWN")),
       R"({"spoolerJobId":null,"errorCode":"PRINT_JOB_ID_UNKNOWN","errorMessage":"check the printer"})",
       [](const MachineShippingCloud& c) {
         // A missing job id is sent as null, while job 0 is refused.
         return outcome(c.mark_print_attempt_unknown(kToken, kAttempt,
                                                     {std::nullopt, "PRINT_JOB_ID_UNKNOWN", "check the printer"}));
       }},
      {"execute_recovery_authorization", "POST", "/machine-shipping/recovery/authorizations/REC-1/execute",
       R"({"recoveryAuthorizationId":"REC-1","applied":true})", R"({"bridgeSessionId":")" + kSession + "\"}",
       [](const MachineShippingCloud& c) { return outcome(c.execute_recovery_authorization(kToken, kSession, "REC-1")); }},
      {"list_print_checks", "GET", "/machine-shipping/print-checks", data_of(checks), "",
       [](const MachineShippingCloud& c) { return outcome(c.list_print_checks(kToken)); }},
      {"resolve_print_check", "POST", "/machine-shipping/print-checks/" + kAttempt + "/resolution", data_of(resolution),
       R"({"outcome":"NOT_OUTPUT"})",
       [](const MachineShippingCloud& c) {
         // Only the outcome goes in the body; the attempt is in the path.
         return outcome(c.resolve_print_check(kToken, kAttempt, PrintCheckOutcomeV1::NOT_OUTPUT));
       }},
      {"report_shipping_client_failure", "POST", "/machine-shipping/shipments/" + kShipment + "/client-failures",
       data_of(failure_result()),
       R"({"eventId":")" + kEvent + R"(","runId":")" + kRunUlid +
           R"(","bridgeSessionId":"session-1","parcelUniqueId":"7ZZZZZZZZZZZZZZZZZZZZZZZZZ","stage":"PDF_RENDER","errorCode":"LABEL_TEXT_OVERFLOW"})",
       [](const MachineShippingCloud& c) {
         // The shipment goes in the path, and the report's fields make up the body.
         return outcome(c.report_shipping_client_failure(kToken, kShipment, failure_report()));
       }},
  };
}

TEST_F(MachineShippingTest, EveryOperationSendsItsRequestAndReadsItsRecord) {
  for (const Exchange& e : exchanges()) {
    SCOPED_TRACE(e.name);
    answer(e.method, e.target, e.data);
    // Clears the log after scripting, so the one request counted belongs to this operation.
    ASSERT_TRUE(cloud().clear_log());
    EXPECT_EQ(e.call(*shipping_), "(success)");
    const auto log = requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].request_line, std::string(e.method) + " /api/v1" + e.target + " HTTP/1.1");
    // The blanks around kToken are gone.
    EXPECT_TRUE(has_header(log[0], "Authorization: Bearer tok-1"));
    EXPECT_TRUE(has_header(log[0], "Accept: application/json"));
    EXPECT_EQ(log[0].body, e.body);
    if (std::string_view(e.method) == "POST") {
      // The two empty-body POSTs still announce JSON and a length of zero.
      EXPECT_TRUE(has_header(log[0], "Content-Type: application/json"));
      // Backfill and abort send Content-Length 0.
      EXPECT_TRUE(has_header(log[0], "Content-Length: " + std::to_string(e.body.size())));
    } else {
      // A GET carries no JSON content type.
      EXPECT_FALSE(has_header(log[0], "Content-Type: application/json"));
    }
  }
}

TEST_F(MachineShippingTest, ReadRecordsAreHandedOnUnchanged) {
  // Two checks with distinct attempts, one of them with a pharmacy name, so a field lost in
  // reading would show.
  ShippingPrintCheckListV1 checks{{print_check(), print_check("attempt-fedcba9876543210")}};
  checks.items[1].pharmacy_name = "North";
  answer("GET", "/machine-shipping/print-checks", data_of(checks));
  auto listed = shipping_->list_print_checks(kToken);
  ASSERT_TRUE(listed) << code_of(listed);
  // The items come back equal to what was served, in the same order.
  EXPECT_EQ(*listed, checks.items);

  answer("GET", "/machine-shipping/automation/runs/R1/accounts?bridgeSessionId=S-1", data_of(run_accounts(3)));
  auto accounts = shipping_->fetch_automation_run_accounts(kToken, "S-1", "R1");
  ASSERT_TRUE(accounts) << code_of(accounts);
  // All three accounts and the interval fields survive reading.
  EXPECT_EQ(*accounts, run_accounts(3));
}

// ---- refusals: nothing is sent ----

TEST_F(MachineShippingTest, RefusalsSendNothing) {
  // A valid PREPARE step for the cases that break only the path.
  ShippingTestBatchStepRequestV1 prepare;
  prepare.bridge_session_id = "S1";
  struct Refusal {
    const char* what;
    Call call;
    Code code;
  };
  // Copies the valid request and applies one change, so each case breaks exactly one field.
  auto with_begin = [](auto change) {
    auto request = begin_request();
    change(request);
    return request;
  };
  // Same pattern for a REPORT_ERROR step.
  auto with_step = [](auto change) {
    auto step = report_error_step();
    change(step);
    return step;
  };
  // Token faults give CONFIGURATION_MISSING and argument faults give BACKEND_REQUEST_REJECTED. The
  // fourth case pairs an empty token with a bad shipment and gets the token's code, so these
  // operations check the token before the arguments.
  const std::vector<Refusal> refusals = {
      {"blank token", [](const MachineShippingCloud& c) { return outcome(c.list_print_checks(" \t ")); },
       Code::CONFIGURATION_MISSING},
      {"token with a control character",
       [](const MachineShippingCloud& c) { return outcome(c.list_shipments("to\x01ken", {1, 1, {}, {}, {}})); },
       Code::CONFIGURATION_MISSING},
      {"token of 8193 bytes",
       [](const MachineShippingCloud& c) { return outcome(c.get_shipment(std::string(8193, 't'), kShipment)); },
       Code::CONFIGURATION_MISSING},
      {"token checked before the arguments",
       [](const MachineShippingCloud& c) { return outcome(c.get_shipment("", "a/b")); }, Code::CONFIGURATION_MISSING},
      {"shipment of 65", [](const MachineShippingCloud& c) { return outcome(c.get_shipment(kToken, std::string(65, 'a'))); },
       Code::BACKEND_REQUEST_REJECTED},
      {"shipment with /", [](const MachineShippingCloud& c) { return outcome(c.get_shipment(kToken, "a/b")); },
       Code::BACKEND_REQUEST_REJECTED},
      {"shipment with .", [](const MachineShippingCloud& c) { return outcome(c.backfill_shipment(kToken, "..")); },
       Code::BACKEND_REQUEST_REJECTED},
      {"shipment with %", [](const MachineShippingCloud& c) { return outcome(c.get_shipment(kToken, "a%2F")); },
       Code::BACKEND_REQUEST_REJECTED},
      {"shipment with a non-ASCII letter",
       [](const MachineShippingCloud& c) { return outcome(c.get_shipment(kToken, "caf\xC3\xA9")); },
       Code::BACKEND_REQUEST_REJECTED},
      {"label parcel empty",
       [](const MachineShippingCloud& c) { return outcome(c.download_parcel_label(kToken, kShipment, "")); },
       Code::BACKEND_REQUEST_REJECTED},
      {"test orders page 0",
       [](const MachineShippingCloud& c) {
         // Test-order pages start at 1.
         return outcome(c.list_test_orders(kToken, {"A1", {}, 0, 20, ShippingTestOrderScopeV1::ACTIVE}));
       },
       Code::BACKEND_REQUEST_REJECTED},
      {"test orders page size 0",
       [](const MachineShippingCloud& c) {
         // Page size 0 is refused; 1 is sent in the boundary test.
         return outcome(c.list_test_orders(kToken, {"A1", {}, 1, 0, ShippingTestOrderScopeV1::ACTIVE}));
       },
       Code::BACKEND_REQUEST_REJECTED},
      {"test orders page size 201",
       [](const MachineShippingCloud& c) {
         // One over the largest test-order page size, 200.
         return outcome(c.list_test_orders(kToken, {"A1", {}, 1, 201, ShippingTestOrderScopeV1::ACTIVE}));
       },
       Code::BACKEND_REQUEST_REJECTED},
      {"test orders search of 129",
       [](const MachineShippingCloud& c) {
         // Test-order search text is at most 128 bytes.
         return outcome(c.list_test_orders(kToken, {"A1", std::string(129, 's'), 1, 20, ShippingTestOrderScopeV1::ACTIVE}));
       },
       Code::BACKEND_REQUEST_REJECTED},
      {"test orders account with a blank",
       [](const MachineShippingCloud& c) {
         // An account id with a blank in it is refused.
         return outcome(c.list_test_orders(kToken, {"A 1", {}, 1, 20, ShippingTestOrderScopeV1::ACTIVE}));
       },
       Code::BACKEND_REQUEST_REJECTED},
      {"order pool platform of 65",
       [](const MachineShippingCloud& c) {
         // The order-pool platform is at most 64 characters.
         return outcome(c.list_platform_order_pool(kToken, {{}, std::string(65, 'p'), {}, {}, 1, 20}));
       },
       Code::BACKEND_REQUEST_REJECTED},
      {"order pool category with a line break",
       [](const MachineShippingCloud& c) {
         // A line break in the category is refused rather than encoded.
         return outcome(c.list_platform_order_pool(kToken, {{}, {}, "a\nb", {}, 1, 20}));
       },
       Code::BACKEND_REQUEST_REJECTED},
      {"order pool account empty",
       [](const MachineShippingCloud& c) { return outcome(c.list_platform_order_pool(kToken, {"", {}, {}, {}, 1, 20})); },
       Code::BACKEND_REQUEST_REJECTED},
      {"candidate with a blank order",
       [](const MachineShippingCloud& c) { return outcome(c.process_selected_candidate(kToken, {"A1", " \t"})); },
       Code::BACKEND_REQUEST_REJECTED},
      {"candidate order of 129",
       [](const MachineShippingCloud& c) {
         // A source order ref is at most 128 characters.
         return outcome(c.process_selected_candidate(kToken, {"A1", std::string(129, 'o')}));
       },
       Code::BACKEND_REQUEST_REJECTED},
      {"test order run in upper case",
       [](const MachineShippingCloud& c) {
         // Upper-case hex in the run id is refused.
         return outcome(c.process_test_order(kToken, {"A1", "SO", "0123456789ABCDEF0123456789abcdef"}));
       },
       Code::BACKEND_REQUEST_REJECTED},
      {"test order run of 31",
       [](const MachineShippingCloud& c) { return outcome(c.process_test_order(kToken, {"A1", "SO", std::string(31, 'a')})); },
       Code::BACKEND_REQUEST_REJECTED},
      {"step item 50",
       [prepare](const MachineShippingCloud& c) { return outcome(c.run_test_batch_step(kToken, "CMD-1", 50, prepare)); },
       Code::BACKEND_REQUEST_REJECTED},
      {"step command with /",
       [prepare](const MachineShippingCloud& c) { return outcome(c.run_test_batch_step(kToken, "C/1", 0, prepare)); },
       Code::BACKEND_REQUEST_REJECTED},
      {"step error code in lower case",
       [&](const MachineShippingCloud& c) {
         // Error codes must be upper case.
         return outcome(c.run_test_batch_step(kToken, "CMD-1", 0, with_step([](auto& s) { s.error_code = "label_render_failed"; })));
       },
       Code::BACKEND_REQUEST_REJECTED},
      {"step failed at PENDING",
       [&](const MachineShippingCloud& c) {
         return outcome(c.run_test_batch_step(kToken, "CMD-1", 0, with_step([](auto& s) {
           // PENDING is not a stage that can have failed.
           s.failed_stage = ShippingTestBatchStageV1::PENDING;
         })));
       },
       Code::BACKEND_REQUEST_REJECTED},
      {"step error without a stage",
       [&](const MachineShippingCloud& c) {
         // REPORT_ERROR without its failed stage.
         return outcome(c.run_test_batch_step(kToken, "CMD-1", 0, with_step([](auto& s) { s.failed_stage.reset(); })));
       },
       Code::BACKEND_REQUEST_REJECTED},
      {"prepare with an error code",
       [&](const MachineShippingCloud& c) {
         return outcome(c.run_test_batch_step(kToken, "CMD-1", 0, with_step([](auto& s) {
           // A PREPARE step that still carries the report's error code.
           s.step = ShippingTestBatchStepV1::PREPARE;
           s.failed_stage.reset();
         })));
       },
       Code::BACKEND_REQUEST_REJECTED},
      {"run accounts for a run with .",
       [](const MachineShippingCloud& c) { return outcome(c.fetch_automation_run_accounts(kToken, "S", "R.1")); },
       Code::BACKEND_REQUEST_REJECTED},
      {"poll with 4097 exclusions",
       [](const MachineShippingCloud& c) {
         // One over the 4096 exclusions that are sent.
         return outcome(c.poll_next_automation_shipment(kToken, "S", "R", "A", std::vector<std::string>(4097, "X"), {}));
       },
       Code::BACKEND_REQUEST_REJECTED},
      {"poll with a bad exclusion",
       [](const MachineShippingCloud& c) {
         // One exclusion with / refuses the whole call.
         return outcome(c.poll_next_automation_shipment(kToken, "S", "R", "A", {"X", "Y/Z"}, {}));
       },
       Code::BACKEND_REQUEST_REJECTED},
      {"poll with 513 targets",
       [](const MachineShippingCloud& c) {
         // 513 printer targets are refused.
         return outcome(c.poll_next_automation_shipment(kToken, "S", "R", "A", {},
                                                        std::vector<ShippingPrinterTargetV1>(513, {"SF", "T"})));
       },
       Code::BACKEND_REQUEST_REJECTED},
      {"begin attempt of 15",
       [&](const MachineShippingCloud& c) {
         // An attempt id of 15 characters is too short.
         return outcome(c.begin_print_attempt(kToken, kShipment, with_begin([](auto& r) { r.attempt_id = std::string(15, 'a'); })));
       },
       Code::BACKEND_REQUEST_REJECTED},
      {"begin parcel of 27",
       [&](const MachineShippingCloud& c) {
         // 27 characters is over the parcel id limit.
         return outcome(c.begin_print_attempt(kToken, kShipment, with_begin([](auto& r) { r.parcel_unique_id = std::string(27, 'p'); })));
       },
       Code::BACKEND_REQUEST_REJECTED},
      {"begin digest of 63",
       [&](const MachineShippingCloud& c) {
         // 63 characters is not a full digest.
         return outcome(c.begin_print_attempt(kToken, kShipment, with_begin([](auto& r) { r.label_sha256.pop_back(); })));
       },
       Code::BACKEND_REQUEST_REJECTED},
      {"begin blank printer",
       [&](const MachineShippingCloud& c) {
         // A printer name of blanks counts as empty.
         return outcome(c.begin_print_attempt(kToken, kShipment, with_begin([](auto& r) { r.printer_name = "  "; })));
       },
       Code::BACKEND_REQUEST_REJECTED},
      {"begin printer of 129",
       [&](const MachineShippingCloud& c) {
         // Printer names are at most 128 characters.
         return outcome(c.begin_print_attempt(kToken, kShipment, with_begin([](auto& r) { r.printer_name = std::string(129, 'q'); })));
       },
       Code::BACKEND_REQUEST_REJECTED},
      {"reprint session of 35",
       [](const MachineShippingCloud& c) {
         // 35 characters, one short of a UUID.
         return outcome(c.begin_reprint_attempt(kToken, kSession.substr(1), "RA-1", kShipment, begin_request()));
       },
       Code::BACKEND_REQUEST_REJECTED},
      {"reprint session with g",
       [](const MachineShippingCloud& c) {
         // g is not a hex digit.
         return outcome(c.begin_reprint_attempt(kToken, "g" + kSession.substr(1), "RA-1", kShipment, begin_request()));
       },
       Code::BACKEND_REQUEST_REJECTED},
      {"complete job 0",
       [](const MachineShippingCloud& c) {
         // Spooler job 0 is refused.
         return outcome(c.complete_print_attempt(kToken, kAttempt, {0, PrintCompletionModeV1::STRICT_SPOOLER, false}));
       },
       Code::BACKEND_REQUEST_REJECTED},
      {"unknown job 0",
       [](const MachineShippingCloud& c) { return outcome(c.mark_print_attempt_unknown(kToken, kAttempt, {0u, "C", "M"})); },
       Code::BACKEND_REQUEST_REJECTED},
      {"unknown message of 1001",
       [](const MachineShippingCloud& c) {
         // An error message is at most 1000 characters.
         return outcome(c.mark_print_attempt_unknown(kToken, kAttempt, {std::nullopt, "C", std::string(1001, 'm')}));
       },
       Code::BACKEND_REQUEST_REJECTED},
      {"unknown code blank",
       [](const MachineShippingCloud& c) { return outcome(c.mark_print_attempt_unknown(kToken, kAttempt, {std::nullopt, " ", "M"})); },
       Code::BACKEND_REQUEST_REJECTED},
      {"abort attempt of 65",
       [](const MachineShippingCloud& c) { return outcome(c.abort_print_attempt(kToken, std::string(65, 'a'))); },
       Code::BACKEND_REQUEST_REJECTED},
      {"recovery without a uuid session",
       [](const MachineShippingCloud& c) { return outcome(c.execute_recovery_authorization(kToken, "S-1", "REC-1")); },
       Code::BACKEND_REQUEST_REJECTED},
      {"resolve attempt with a blank",
       [](const MachineShippingCloud& c) {
         // An attempt id in the path may not hold a blank.
         return outcome(c.resolve_print_check(kToken, "a b", PrintCheckOutcomeV1::OUTPUT_CONFIRMED));
       },
       Code::BACKEND_REQUEST_REJECTED},
      {"failure shipment of 25",
       [](const MachineShippingCloud& c) {
         // A client-failure shipment id must be exactly 26 characters, unlike get_shipment, which
         // sends one of 64.
         return outcome(c.report_shipping_client_failure(kToken, kShipment.substr(1), failure_report()));
       },
       Code::BACKEND_REQUEST_REJECTED},
      {"failure shipment of 27",
       [](const MachineShippingCloud& c) {
         return outcome(c.report_shipping_client_failure(kToken, kShipment + "X", failure_report()));
       },
       Code::BACKEND_REQUEST_REJECTED},
      {"failure overflow at rasterize",
       [](const MachineShippingCloud& c) {
         auto report = failure_report();
         // Text overflow at RASTERIZE is a stage and code pairing the check refuses.
         report.stage = ShippingClientFailureStageV1::RASTERIZE;
         return outcome(c.report_shipping_client_failure(kToken, kShipment, report));
       },
       Code::BACKEND_REQUEST_REJECTED},
      {"body text that is not UTF-8",
       [](const MachineShippingCloud& c) { return outcome(c.process_selected_candidate(kToken, {"A1", "\xC3("})); },
       Code::BACKEND_REQUEST_REJECTED},
  };
  for (const auto& r : refusals) {
    auto code = r.call(*shipping_);
    // Each refusal must carry the expected code's text.
    EXPECT_EQ(code, agent_error_code_text(r.code)) << r.what;
  }
  // No case reached the fake cloud.
  EXPECT_TRUE(requests().empty());
}

TEST_F(MachineShippingTest, BoundaryArgumentsAreSent) {
  // With an empty method and path, this reply matches none of the requests below.
  ASSERT_TRUE(cloud().set_replies({FakeReply::json("", "", 200, "")}));
  ShippingTestBatchStepRequestV1 prepare;
  // A 64-character session id is accepted in a step.
  prepare.bridge_session_id = std::string(64, 's');
  const std::vector<std::pair<const char*, Call>> sent = {
      {"shipment of 64", [](const MachineShippingCloud& c) { return outcome(c.get_shipment(kToken, std::string(64, 'a'))); }},
      {"step item 49", [prepare](const MachineShippingCloud& c) { return outcome(c.run_test_batch_step(kToken, "C", 49, prepare)); }},
      {"step reporting an error", [](const MachineShippingCloud& c) { return outcome(c.run_test_batch_step(kToken, "C", 0, report_error_step())); }},
      {"test orders empty search",
       [](const MachineShippingCloud& c) {
         return outcome(c.list_test_orders(kToken, {"A1", "", 1, 1, ShippingTestOrderScopeV1::PLATFORM}));
       }},
      {"poll with 4096 exclusions",
       [](const MachineShippingCloud& c) {
         return outcome(c.poll_next_automation_shipment(kToken, "S", "R", "A", std::vector<std::string>(4096, "X"), {}));
       }},
      {"unknown without a job", [](const MachineShippingCloud& c) {
         return outcome(c.mark_print_attempt_unknown(kToken, kAttempt, {std::nullopt, "C", "M"}));
       }},
      {"reprint with an upper-case session", [](const MachineShippingCloud& c) {
         // The session UUID is accepted in upper case too.
         return outcome(c.begin_reprint_attempt(kToken, ascii_uppercase(kSession), "RA-1", kShipment, begin_request()));
       }},
      {"failure at render with render failed", [](const MachineShippingCloud& c) {
         auto report = failure_report();
         // LABEL_RENDER_FAILED at PDF_RENDER is sent.
         report.error_code = "LABEL_RENDER_FAILED";
         return outcome(c.report_shipping_client_failure(kToken, kShipment, report));
       }},
  };
  for (const auto& [what, call] : sent) {
    ASSERT_TRUE(cloud().clear_log());
    (void)call(*shipping_);  // the fake answers 404; only the sending counts here
    // Each boundary value produced exactly one request.
    EXPECT_EQ(requests().size(), 1u) << what;
  }
}

// ---- reply checks ----

TEST_F(MachineShippingTest, ReplyChecksRefuseRecordsThatDoNotFit) {
  struct Check {
    const char* what;
    const char* method;
    std::string target;
    std::string data;
    Call call;
    std::string code;
  };
  auto accounts_call = [](const MachineShippingCloud& c) {
    return outcome(c.fetch_automation_run_accounts(kToken, "S-1", "R1"));
  };
  const std::string accounts_target = "/machine-shipping/automation/runs/R1/accounts?bridgeSessionId=S-1";
  // Changes one field of valid run accounts and serializes the result.
  auto accounts_with = [](auto change) {
    auto record = run_accounts();
    change(record);
    return data_of(record);
  };
  auto checks_call = [](const MachineShippingCloud& c) { return outcome(c.list_print_checks(kToken)); };
  // Builds `count` checks with distinct attempts and breaks only the last, so a fault after the
  // first item is still found.
  auto checks_of = [](std::size_t count, auto change) {
    ShippingPrintCheckListV1 list;
    for (std::size_t i = 0; i < count; ++i) list.items.push_back(print_check("attempt-" + std::to_string(1000000000 + i)));
    if (!list.items.empty()) change(list.items.back());
    return data_of(list);
  };
  auto no_change = [](auto&) {};
  const std::string resolve_target = "/machine-shipping/print-checks/" + kAttempt + "/resolution";
  auto resolve_call = [](const MachineShippingCloud& c) {
    return outcome(c.resolve_print_check(kToken, kAttempt, PrintCheckOutcomeV1::OUTPUT_CONFIRMED));
  };
  // Resolution data: the applied flag, the outcome recorded, and the attempt it names.
  auto resolution = [](bool applied, std::optional<PrintCheckOutcomeV1> outcome, std::string attempt_id = kAttempt) {
    return data_of(ShippingPrintCheckResolutionV1{std::move(attempt_id), kShipment, applied, outcome});
  };
  const std::string failure_target = "/machine-shipping/shipments/" + kShipment + "/client-failures";
  auto failure_call = [](const MachineShippingCloud& c) {
    return outcome(c.report_shipping_client_failure(kToken, kShipment, failure_report()));
  };
  auto failure_with = [](auto change) {
    auto result = failure_result();
    change(result);
    return data_of(result);
  };
  const std::string execute_target = "/machine-shipping/recovery/authorizations/REC-1/execute";
  auto execute_call = [](const MachineShippingCloud& c) {
    return outcome(c.execute_recovery_authorization(kToken, kSession, "REC-1"));
  };
  const std::string reprint_target = "/machine-shipping/reprint-authorizations/RA-1/begin";
  auto reprint_call = [](const MachineShippingCloud& c) {
    return outcome(c.begin_reprint_attempt(kToken, kSession, "RA-1", kShipment, begin_request()));
  };
  auto reprint_with = [](auto change) {
    auto record = attempt("REPRINT");
    change(record);
    return data_of(record);
  };
  const std::string ok = "(success)";
  const std::string bad = "INVALID_SERVER_RESPONSE";
  // Run accounts need 1..128 distinct, well-formed accounts, an idle interval of 1..300 seconds, a
  // selection version above 0, and the run that was asked for. Print checks may number 0..50, with
  // no blank waybill and no malformed ids. An applied resolution must report the outcome sent; one
  // settled elsewhere may report any outcome or none.
  const std::vector<Check> checks = {
      {"128 accounts", "GET", accounts_target, data_of(run_accounts(128)), accounts_call, ok},
      {"129 accounts", "GET", accounts_target, data_of(run_accounts(129)), accounts_call, bad},
      {"no account", "GET", accounts_target, data_of(run_accounts(0)), accounts_call, bad},
      {"repeated account", "GET", accounts_target,
       accounts_with([](auto& r) { r.accounts.push_back(r.accounts[0]); }), accounts_call, bad},
      {"account with .", "GET", accounts_target, accounts_with([](auto& r) { r.accounts[0].unique_id = "A.1"; }),
       accounts_call, bad},
      {"idle 0", "GET", accounts_target, accounts_with([](auto& r) { r.idle_order_poll_interval_seconds = 0; }),
       accounts_call, bad},
      {"idle 300", "GET", accounts_target, accounts_with([](auto& r) { r.idle_order_poll_interval_seconds = 300; }),
       accounts_call, ok},
      {"idle 301", "GET", accounts_target, accounts_with([](auto& r) { r.idle_order_poll_interval_seconds = 301; }),
       accounts_call, bad},
      {"version 0", "GET", accounts_target, accounts_with([](auto& r) { r.account_selection_version = 0; }),
       accounts_call, bad},
      {"another run", "GET", accounts_target, accounts_with([](auto& r) { r.run_id = "R2"; }), accounts_call, bad},
      {"50 checks", "GET", "/machine-shipping/print-checks", checks_of(50, no_change), checks_call, ok},
      {"51 checks", "GET", "/machine-shipping/print-checks", checks_of(51, no_change), checks_call, bad},
      {"no check", "GET", "/machine-shipping/print-checks", checks_of(0, no_change), checks_call, ok},
      {"blank waybill", "GET", "/machine-shipping/print-checks",
       checks_of(3, [](auto& item) { item.waybill_no = " \xE3\x80\x80 "; }), checks_call, bad},
      {"attempt of 65", "GET", "/machine-shipping/print-checks",
       checks_of(3, [](auto& item) { item.attempt_id = std::string(65, 'a'); }), checks_call, bad},
      {"parcel with .", "GET", "/machine-shipping/print-checks",
       checks_of(3, [](auto& item) { item.parcel_unique_id = "P.1"; }), checks_call, bad},
      {"applied with the outcome", "POST", resolve_target, resolution(true, PrintCheckOutcomeV1::OUTPUT_CONFIRMED),
       resolve_call, ok},
      {"applied with another outcome", "POST", resolve_target, resolution(true, PrintCheckOutcomeV1::NOT_OUTPUT),
       resolve_call, bad},
      {"applied without an outcome", "POST", resolve_target, resolution(true, std::nullopt), resolve_call, bad},
      {"settled elsewhere with another outcome", "POST", resolve_target,
       resolution(false, PrintCheckOutcomeV1::NOT_OUTPUT), resolve_call, ok},
      {"settled elsewhere without an outcome", "POST", resolve_target, resolution(false, std::nullopt), resolve_call,
       ok},
      {"resolution of another attempt", "POST", resolve_target,
       resolution(true, PrintCheckOutcomeV1::OUTPUT_CONFIRMED, "attempt-other-000000"), resolve_call, bad},
      {"execution not applied", "POST", execute_target, R"({"recoveryAuthorizationId":"REC-1","applied":false})",
       execute_call, bad},
      {"execution of another authorization", "POST", execute_target,
       R"({"recoveryAuthorizationId":"REC-2","applied":true})", execute_call, bad},
      {"execution with an extra member", "POST", execute_target,
       R"({"recoveryAuthorizationId":"REC-1","applied":true,"at":"now"})", execute_call, bad},
      {"reprint answered as a first print", "POST", reprint_target, reprint_with([](auto& a) { a.purpose = "INITIAL"; }),
       reprint_call, bad},
      {"reprint of another parcel", "POST", reprint_target, reprint_with([](auto& a) { a.parcel_unique_id = "P2"; }),
       reprint_call, bad},
      {"reprint of another shipment", "POST", reprint_target,
       reprint_with([](auto& a) { a.shipment_unique_id = "S2"; }), reprint_call, bad},
      {"retry without a time", "POST", failure_target,
       failure_with([](auto& r) { r.disposition = ShippingClientFailureDispositionV1::RETRY_AFTER; }), failure_call, bad},
      {"retry with a time", "POST", failure_target, failure_with([](auto& r) {
         // RETRY_AFTER must come with a retry time; without one the reply is refused.
         r.disposition = ShippingClientFailureDispositionV1::RETRY_AFTER;
         r.retry_after = "PT5M";
       }),
       failure_call, ok},
      {"resolved but manual", "POST", failure_target, failure_with([](auto& r) { r.manual_required = true; }),
       failure_call, bad},
      {"failure of another event", "POST", failure_target, failure_with([](auto& r) { r.event_id[0] = 'f'; }),
       failure_call, bad},
  };
  // answer replaces the scripted reply each round, so no case sees another's data.
  for (const auto& c : checks) {
    answer(c.method, c.target, c.data);
    auto code = c.call(*shipping_);
    EXPECT_EQ(code, c.code) << c.what;
  }
}

// ---- the family's judging through an operation ----

TEST_F(MachineShippingTest, ConflictAndUnavailableCarryTheCloudsCodes) {
  const std::string target = "/api/v1/machine-shipping/shipments/" + kShipment;
  // An HTTP 409 is a rejected request that keeps the cloud's code.
  ASSERT_TRUE(cloud().set_replies({FakeReply::json("GET", target, 409, R"({"success":false,"code":409})")}));
  auto conflict = shipping_->get_shipment(kToken, kShipment);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().code, Code::BACKEND_REQUEST_REJECTED);
  EXPECT_EQ(conflict.error().backend_code, 409);

  // An HTTP 200 carrying a failing envelope: code 503 means unavailable, the trace id comes from
  // data.traceId, and the message is not kept.
  ASSERT_TRUE(cloud().set_replies({FakeReply::json(
      "GET", target, 200, R"({"success":false,"code":503,"message":"busy","data":{"traceId":"trace-42"}})")}));
  auto unavailable = shipping_->get_shipment(kToken, kShipment);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().code, Code::BACKEND_UNAVAILABLE);
  EXPECT_EQ(unavailable.error().backend_code, 503);
  EXPECT_EQ(unavailable.error().trace_id, "trace-42");
  EXPECT_FALSE(unavailable.error().message);

  // A repeated key inside data keeps its later value; the envelope's own keys still may not repeat.
  ASSERT_TRUE(cloud().set_replies({FakeReply::json(
      "POST", "/api/v1/machine-shipping/recovery/authorizations/REC-1/execute", 200,
      ok_envelope(R"({"recoveryAuthorizationId":"REC-1","applied":false,"applied":true})"))}));
  // The later "applied" wins, so the execution counts as applied.
  EXPECT_EQ(outcome(shipping_->execute_recovery_authorization(kToken, kSession, "REC-1")), "(success)");
}

// ---- the label ----

class ParcelLabelTest : public MachineShippingTest {
 protected:
  // The label is fetched with GET from below the shipment and its parcel.
  const std::string path_ = "/api/v1/machine-shipping/shipments/" + kShipment + "/parcels/P1/label-file";

  // Writes the bytes to a file the fake cloud serves as the body, with just the given headers;
  // each call replaces the scripted reply.
  void serve(const std::string& bytes, std::vector<std::pair<std::string, std::string>> headers) {
    const auto file = folder_ / "label.pdf";
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    FakeReply reply;
    reply.method = "GET";
    reply.path = path_;
    reply.body_file = file.string();
    reply.headers = std::move(headers);
    ASSERT_TRUE(cloud().set_replies({reply}));
  }

  // Holds the served label file.
  test_peers::TempFolder folder_;
};

TEST_F(ParcelLabelTest, ProvedAgainstTheDigestHeader) {
  const std::string pdf = "%PDF-1.4\n" + std::string(4000, 'L') + "\n%%EOF\n";
  const std::string digest = sha256_hex(pdf).value();
  // The digest header in upper case with a trailing blank still matches, so it is trimmed and
  // compared without regard to case.
  serve(pdf, {{"Content-Type", "application/pdf"}, {"X-Label-SHA256", ascii_uppercase(digest) + " "}});
  auto label = shipping_->download_parcel_label(kToken, kShipment, "P1");
  ASSERT_TRUE(label) << code_of(label);
  // The bytes come back exactly as served.
  EXPECT_EQ(label->pdf.view(), pdf);
  // The returned digest is the lower-case one computed over the bytes.
  EXPECT_EQ(label->sha256, digest);
  const auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].request_line, "GET " + path_ + " HTTP/1.1");
  // The label request asks for a PDF, not JSON.
  EXPECT_TRUE(has_header(log[0], "Accept: application/pdf"));

  // No digest header, so the label is refused.
  serve(pdf, {{"Content-Type", "application/pdf"}});
  EXPECT_EQ(outcome(shipping_->download_parcel_label(kToken, kShipment, "P1")), "INVALID_SERVER_RESPONSE");
  // A 63-character digest is refused.
  serve(pdf, {{"X-Label-SHA256", digest.substr(1)}});
  EXPECT_EQ(outcome(shipping_->download_parcel_label(kToken, kShipment, "P1")), "INVALID_SERVER_RESPONSE");
  // One extra byte makes the body disagree with its digest.
  serve(pdf + "x", {{"X-Label-SHA256", digest}});
  EXPECT_EQ(outcome(shipping_->download_parcel_label(kToken, kShipment, "P1")), "INVALID_SERVER_RESPONSE");
  // A JSON failure envelope served instead of a PDF is read as a cloud failure and keeps its code,
  // 404.
  serve(R"({"success":false,"code":404,"message":"gone","data":null})", {{"Content-Type", "application/json"}});
  auto refused = shipping_->download_parcel_label(kToken, kShipment, "P1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Code::BACKEND_REQUEST_REJECTED);
  EXPECT_EQ(refused.error().backend_code, 404);
}

// ---- the test-batch step's budget ----

TEST_F(MachineShippingTest, TestBatchStepEndsWithItsBudgetAgainstACloudThatNeverAnswers) {
  FakeReply stalled = FakeReply::json("POST", "/api/v1/machine-shipping/test-orders/batch/CMD-1/items/0", 200, "");
  // The fake sends the head and then stalls.
  stalled.hang_after_headers = true;
  stalled.announced_length = 64;  // the head promises a body that never comes
  ASSERT_TRUE(cloud().set_replies({stalled}));
  // A client with a two-second budget for the step; the call must return instead of waiting on the
  // stalled body.
  CloudMachineShipping shipping(new_shipping_transport(endpoint_), std::chrono::seconds(2));
  auto step = shipping.run_test_batch_step(kToken, "CMD-1", 0, report_error_step());
  ASSERT_FALSE(step);
  // Running out of budget reads as unavailable, with no cloud code.
  EXPECT_EQ(step.error().code, Code::BACKEND_UNAVAILABLE);
  EXPECT_FALSE(step.error().backend_code);
}

// ---- the request body is wiped after the send ----

// Keeps a copy of each body it is handed and answers as scripted.
class RecordingTransport final : public ShippingCloudTransport {
 public:
  // answer is a plain function pointer, so each call gets a fresh result built the same way.
  explicit RecordingTransport(CloudResult<HeldCloudResponse> (*answer)()) : answer_(answer) {}
  // GET ignores its arguments and records nothing.
  CloudResult<HeldCloudResponse> get(std::string_view, std::string_view,
                                     std::optional<std::string_view>) const override {
    return answer_();
  }
  CloudResult<HeldCloudResponse> post_json(std::string_view, std::string_view path,
                                           std::span<const std::uint8_t> body) const override {
    // Copies path and body before answering, so the copy outlives any wipe of the caller's buffer.
    sent_.emplace_back(std::string(path), std::string(body.begin(), body.end()));
    return answer_();
  }
  // Drops the deadline and records through post_json.
  CloudResult<HeldCloudResponse> post_json_with_deadline(std::string_view token, std::string_view path,
                                                         std::span<const std::uint8_t> body,
                                                         std::chrono::nanoseconds) const override {
    return post_json(token, path, body);
  }
  // mutable because the transport's methods are const.
  mutable std::vector<std::pair<std::string, std::string>> sent_;

 private:
  CloudResult<HeldCloudResponse> (*answer_)();
};

TEST(ShippingRequestBody, IsAllZerosOnceTheCallReturnsWhateverTheOutcome) {
  using Answer = CloudResult<HeldCloudResponse> (*)();
  // A transport failure, a success and an HTTP 500, so the wipe is checked after each kind of
  // outcome.
  const Answer answers[] = {
      [] { return CloudResult<HeldCloudResponse>(fail(cloud_error(Code::BACKEND_UNAVAILABLE))); },
      [] {
        HeldCloudResponse reply;
        reply.status = 200;
        reply.body.assign(ok_envelope(R"({"recoveryAuthorizationId":"REC-1","applied":true})"));
        return CloudResult<HeldCloudResponse>(std::move(reply));
      },
      [] {
        HeldCloudResponse reply;
        reply.status = 500;
        return CloudResult<HeldCloudResponse>(std::move(reply));
      },
  };
  for (Answer answer : answers) {
    RecordingTransport transport(answer);
    // The caller owns the body buffer and hands it to the call to fill.
    SecretBuffer body;
    auto result = post_shipping_json<ShippingRecoveryAuthorizationExecutionV1>(
        transport, "tok", "/machine-shipping/x", ShippingBridgeSessionRequest{kSession}, std::nullopt, body);
    ASSERT_EQ(transport.sent_.size(), 1u);
    // What went out is the serialized session request.
    EXPECT_EQ(transport.sent_[0].second, R"({"bridgeSessionId":")" + kSession + "\"}");
    // The buffer keeps the length of the sent body; only its bytes are zeroed.
    ASSERT_EQ(body.size(), transport.sent_[0].second.size());
    EXPECT_TRUE(std::all_of(body.bytes().begin(), body.bytes().end(), [](std::uint8_t b) { return b == 0; }))
        << code_of(result);
  }
}

TEST(ShippingRequestBody, OperationsPostThroughTheTransportTheyAreGiven) {
  RecordingTransport transport([] { return CloudResult<HeldCloudResponse>(fail(cloud_error(Code::BACKEND_UNAVAILABLE))); });
  // The no-op deleter leaves the stack-held transport to its own scope.
  CloudMachineShipping shipping(std::shared_ptr<const ShippingCloudTransport>(&transport, [](auto*) {}));
  EXPECT_EQ(outcome(shipping.resolve_print_check("tok", kAttempt, PrintCheckOutcomeV1::OUTPUT_CONFIRMED)),
            "BACKEND_UNAVAILABLE");
  ASSERT_EQ(transport.sent_.size(), 1u);
  // The transport receives the path without /api/v1, while the fake cloud's log shows the prefix,
  // so the prefix is added below this interface.
  EXPECT_EQ(transport.sent_[0].first, "/machine-shipping/print-checks/" + kAttempt + "/resolution");
  EXPECT_EQ(transport.sent_[0].second, R"({"outcome":"OUTPUT_CONFIRMED"})");
}

}  // namespace
}  // namespace brenvia::cloud
