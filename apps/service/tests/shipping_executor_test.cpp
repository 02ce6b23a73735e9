// The SHIPPING machine-control operation through the request executor against the fake cloud: every shipping
// operation kind reaches its endpoint with its body and answers the one result kind that belongs to it, the
// label goes out as Base64, and the cloud's failures come back as the executor's ERROR with their HTTP status
// and trace id.
#include "machine_control_test_support.hpp"
#include "shipping_test_support.hpp"

#include "machine_control/machine_control.hpp"

#include "agent-core/ascii.hpp"
#include "agent-core/crypto.hpp"
#include "agent-core/encoding.hpp"
#include "agent-protocol/shipping_rpc.hpp"
#include "peers/machine_agent_test_support.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace brenvia::service {
namespace {

using cloud::testing::FakeReply;
using cloud::testing::ok_envelope;
using testing::MachineControlRig;
using testing::outcome_of;
namespace so = shipping_operation;
using Rpc = ShippingRpcResultV1;

using testing::begin_request;
using testing::data_of;
using testing::kAttempt;
using testing::kParcel;
using testing::kShipment;
using testing::run_accounts;
const std::string& kSession = testing::kShippingSession;
const std::string& kSha = testing::kLabelSha;
const std::string kApi = "/api/v1";

ShippingPrintAttemptV1 attempt(std::string purpose, std::string status) {
  return testing::print_attempt(std::move(purpose), std::move(status));
}

const std::string kLabelPdf = "%PDF-1.4\n" + std::string(300, 'L') + "\n%%EOF\n";

// One operation, the reply the cloud gives, the request it must have sent and the result it must answer.
struct ShippingCase {
  ShippingRpcOperationV1 operation;
  FakeReply reply;  // its method and path are the request line expected
  std::string body;  // the request body; empty for a GET and the two empty POSTs
  Rpc expected;
};

FakeReply json_reply(const char* method, const std::string& target, const std::string& data) {
  return testing::shipping_reply(method, target, data);
}

std::vector<ShippingCase> shipping_cases() {
  ShipmentV1 shipment;
  shipment.unique_id = kShipment;
  ShipmentListV1 shipments;
  shipments.items.push_back(shipment);
  ShippingTestBatchStepRequestV1 prepare;
  prepare.bridge_session_id = "S1";
  prepare.ready_printer_targets = {{"SF", "T1"}};
  ShippingTestBatchStepResultV1 step;
  step.index = 7;
  step.account_unique_id = "A1";
  ShippingCandidateResultV1 candidate;
  candidate.account_unique_id = "A1";
  candidate.source_order_ref = "SO 1";
  ShippingAutomationPollResultV1 poll;
  poll.account_unique_id = "A1";
  ShippingPrintCheckListV1 checks{{{kAttempt, kShipment, kParcel, 1, 2, "SF100", "SO-1", std::nullopt}}};
  ShippingPrintCheckResolutionV1 resolution{kAttempt, kShipment, true, PrintCheckOutcomeV1::NOT_OUTPUT};
  ShippingTestOrderAccountsV1 test_accounts;
  ShippingAutomationAccountsV1 automation_accounts;
  ShippingTestOrderListV1 test_orders;
  ShippingPlatformOrderPoolV1 pool;

  FakeReply label;
  label.method = "GET";
  label.path = kApi + "/machine-shipping/shipments/" + kShipment + "/parcels/P1/label-file";
  label.body = kLabelPdf;
  // The digest header may come in upper case; the result's digest is lower case.
  label.headers = {{"Content-Type", "application/pdf"}, {"X-Label-SHA256", ascii_uppercase(sha256_hex(kLabelPdf).value())}};

  const std::string s = kSession;
  const std::string ship = "/machine-shipping/shipments/" + kShipment;
  const std::string attempts = "/machine-shipping/print-attempts/" + kAttempt;
  return {
      {so::ListShipments{s, {2, 50, {}, {}, "x y"}}, json_reply("GET", "/machine-shipping/shipments?page=2&pageSize=50&search=x%20y", data_of(shipments)),
       "", Rpc::shipment_list(shipments)},
      {so::GetShipment{s, kShipment}, json_reply("GET", ship, data_of(shipment)), "", Rpc::shipment(shipment)},
      {so::DownloadParcelLabel{s, kShipment, kParcel}, label, "",
       Rpc::parcel_label({SecretText(base64_encode(kLabelPdf)), sha256_hex(kLabelPdf).value()})},
      // The three listings send no field at all: their bridge session stays here.
      {so::ListTestOrderAccounts{s}, json_reply("GET", "/machine-shipping/test-orders/accounts", data_of(test_accounts)),
       "", Rpc::test_order_accounts(test_accounts)},
      {so::ListAutomationAccounts{s},
       json_reply("GET", "/machine-shipping/automation/accounts", data_of(automation_accounts)), "",
       Rpc::automation_accounts(automation_accounts)},
      {so::GetAutomationRunAccounts{s, "R1"},
       json_reply("GET", "/machine-shipping/automation/runs/R1/accounts?bridgeSessionId=" + s, data_of(run_accounts())),
       "", Rpc::automation_run_accounts(run_accounts())},
      {so::PollNextAutomationShipment{{{"SF", "T1"}}, s, "R1", "A1", {"X1"}},
       json_reply("POST", "/machine-shipping/automation/accounts/A1/next?runId=R1&bridgeSessionId=" + s, data_of(poll)),
       R"({"readyPrinterTargets":[{"providerCode":"SF","templateCode":"T1"}],"excludedShipmentUniqueIds":["X1"]})",
       Rpc::automation_poll(poll)},
      {so::ListTestOrders{s, {"A1", {}, 1, 20, ShippingTestOrderScopeV1::ACTIVE}},
       json_reply("GET", "/machine-shipping/test-orders?accountUniqueId=A1&page=1&pageSize=20&scope=ACTIVE",
                  data_of(test_orders)),
       "", Rpc::test_order_list(test_orders)},
      {so::ListPlatformOrderPool{s, {"A1", {}, {}, {}, 1, 10}},
       json_reply("GET", "/machine-shipping/automation/order-pool?page=1&pageSize=10&accountUniqueId=A1", data_of(pool)),
       "", Rpc::platform_order_pool(pool)},
      {so::ProcessSelectedCandidate{s, {"A1", "SO 1"}},
       json_reply("POST", "/machine-shipping/automation/order-pool/process", data_of(candidate)),
       R"({"accountUniqueId":"A1","sourceOrderRef":"SO 1"})", Rpc::candidate_result(candidate)},
      {so::ProcessTestOrder{s, {"A1", "SO 1", "0123456789abcdef0123456789abcdef"}},
       json_reply("POST", "/machine-shipping/test-orders/process", data_of(candidate)),
       R"({"accountUniqueId":"A1","sourceOrderRef":"SO 1","testRunId":"0123456789abcdef0123456789abcdef"})",
       Rpc::candidate_result(candidate)},
      {so::TestBatchStep{"CMD-1", 7, prepare},
       json_reply("POST", "/machine-shipping/test-orders/batch/CMD-1/items/7", data_of(step)),
       R"({"readyPrinterTargets":[{"providerCode":"SF","templateCode":"T1"}],"bridgeSessionId":"S1","step":"PREPARE","errorCode":null,"failedStage":null})",
       Rpc::test_batch_step(step)},
      {so::BackfillShipment{s, kShipment}, json_reply("POST", ship + "/backfill", data_of(shipment)), "",
       Rpc::backfilled_shipment(shipment)},
      {so::BeginPrintAttempt{s, kShipment, begin_request()},
       json_reply("POST", ship + "/print-attempts", data_of(attempt("INITIAL", "PREPARED"))),
       R"({"attemptId":")" + kAttempt + R"(","parcelUniqueId":"P1","labelSha256":")" + kSha +
           R"(","printerName":"Label 1"})",
       Rpc::print_attempt(attempt("INITIAL", "PREPARED"))},
      {so::BeginReprintAttempt{s, "RA-1", kShipment, begin_request()},
       json_reply("POST", "/machine-shipping/reprint-authorizations/RA-1/begin", data_of(attempt("REPRINT", "PREPARED"))),
       R"({"bridgeSessionId":")" + s + R"(","request":{"attemptId":")" + kAttempt +
           R"(","parcelUniqueId":"P1","labelSha256":")" + kSha + R"(","printerName":"Label 1"}})",
       Rpc::print_attempt(attempt("REPRINT", "PREPARED"))},
      {so::CompletePrintAttempt{s, kAttempt, {7, PrintCompletionModeV1::STRICT_SPOOLER, false}},
       json_reply("POST", attempts + "/complete", data_of(attempt("INITIAL", "COMPLETED"))),
       R"({"spoolerJobId":7,"completionMode":"STRICT_SPOOLER"})", Rpc::print_attempt(attempt("INITIAL", "COMPLETED"))},
      {so::AbortPrintAttempt{s, kAttempt}, json_reply("POST", attempts + "/abort", data_of(attempt("INITIAL", "ABORTED"))),
       "", Rpc::print_attempt(attempt("INITIAL", "ABORTED"))},
      {so::MarkPrintAttemptUnknown{s, kAttempt, {std::nullopt, "PRINT_JOB_ID_UNKNOWN", "check the printer"}},
       json_reply("POST", attempts + "/unknown", data_of(attempt("INITIAL", "RESULT_UNKNOWN"))),
       R"({"spoolerJobId":null,"errorCode":"PRINT_JOB_ID_UNKNOWN","errorMessage":"check the printer"})",
       Rpc::print_attempt(attempt("INITIAL", "RESULT_UNKNOWN"))},
      {so::ExecuteRecoveryAuthorization{s, "REC-1"},
       json_reply("POST", "/machine-shipping/recovery/authorizations/REC-1/execute",
                  R"({"recoveryAuthorizationId":"REC-1","applied":true})"),
       R"({"bridgeSessionId":")" + s + "\"}", Rpc::recovery_authorization_executed({"REC-1"})},
      {so::ListPrintChecks{s}, json_reply("GET", "/machine-shipping/print-checks", data_of(checks)), "",
       Rpc::print_checks(checks)},
      {so::ResolvePrintCheck{s, kAttempt, PrintCheckOutcomeV1::NOT_OUTPUT},
       json_reply("POST", "/machine-shipping/print-checks/" + kAttempt + "/resolution", data_of(resolution)),
       R"({"outcome":"NOT_OUTPUT"})", Rpc::print_check_resolution(resolution)},
  };
}

class ShippingExecutorTest : public cloud::testing::MachineAgentTest {
 protected:
  void SetUp() override {
    MachineAgentTest::SetUp();
    rig_ = std::make_unique<MachineControlRig>(endpoint_);
  }
  void TearDown() override { rig_.reset(); }

  MachineControlRpcResponseV1 execute(ShippingRpcOperationV1 operation) {
    return rig_->execute(MachineControlRpcOperationV1{std::move(operation)});
  }

  std::unique_ptr<MachineControlRig> rig_;
};

TEST_F(ShippingExecutorTest, EveryKindCallsItsEndpointOnceAndAnswersItsResultKind) {
  std::set<ShippingOperationKindV1> covered;
  for (const auto& c : shipping_cases()) {
    const auto kind = c.operation.kind();
    SCOPED_TRACE(std::string(json_enum_texts(json::Tag<ShippingOperationKindV1>{})[static_cast<std::size_t>(kind)]));
    covered.insert(kind);
    ASSERT_TRUE(cloud().set_replies({c.reply}));
    ASSERT_TRUE(cloud().clear_log());

    const auto response = execute(c.operation);
    ASSERT_EQ(outcome_of(response), "SHIPPING");
    const auto* result = response.result.body_if<ShippingRpcResultV1>();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->kind(), shipping_result_kind_for(kind));
    EXPECT_EQ(*result, c.expected);

    const auto sent = only_request();
    EXPECT_EQ(sent.request_line, c.reply.method + " " + c.reply.path + " HTTP/1.1");
    EXPECT_EQ(sent.body, c.body);
    EXPECT_TRUE(cloud::testing::has_header(sent, "Authorization: Bearer machine-device-token")) << sent.head;
  }
  EXPECT_EQ(covered.size(), kShippingOperationKindCount);
}

TEST_F(ShippingExecutorTest, CloudFailuresBecomeErrorsWithStatusAndTraceId) {
  const std::string target = kApi + "/machine-shipping/shipments/" + kShipment;
  struct Failure {
    const char* what;
    FakeReply reply;
    AgentErrorBody expected;
  };
  const std::vector<Failure> failures = {
      {"HTTP 503", FakeReply::json("GET", target, 503, "{}"), {"BACKEND_UNAVAILABLE", 503, std::nullopt}},
      {"HTTP 401", FakeReply::json("GET", target, 401, "{}"), {"AUTHORIZATION_REJECTED", 401, std::nullopt}},
      {"HTTP 404", FakeReply::json("GET", target, 404, "{}"), {"BACKEND_REQUEST_REJECTED", 404, std::nullopt}},
      {"envelope 503 with a trace id",
       FakeReply::json("GET", target, 200, R"({"success":false,"code":503,"message":"busy","data":{"traceId":"trace-42"}})"),
       {"BACKEND_UNAVAILABLE", 503, "trace-42"}},
      {"success without the record's shape", FakeReply::json("GET", target, 200, ok_envelope("[1]")),
       {"INVALID_SERVER_RESPONSE", std::nullopt, std::nullopt}},
  };
  for (const auto& f : failures) {
    ASSERT_TRUE(cloud().set_replies({f.reply}));
    const auto response = execute(so::GetShipment{kSession, kShipment});
    const auto* error = response.result.error_body();
    ASSERT_NE(error, nullptr) << f.what;
    EXPECT_EQ(*error, f.expected) << f.what;
  }
}

TEST_F(ShippingExecutorTest, RefusedArgumentsAndTokensSendNothing) {
  struct Refusal {
    const char* what;
    ShippingRpcOperationV1 operation;
    const char* code;
  };
  const std::vector<Refusal> refusals = {
      {"item index 50", so::TestBatchStep{"CMD-1", 50, {}}, "ERROR:BACKEND_REQUEST_REJECTED"},
      {"shipment id with a slash", so::GetShipment{kSession, "a/b"}, "ERROR:BACKEND_REQUEST_REJECTED"},
      {"empty parcel id", so::DownloadParcelLabel{kSession, kShipment, ""}, "ERROR:BACKEND_REQUEST_REJECTED"},
  };
  for (const auto& r : refusals) EXPECT_EQ(outcome_of(execute(r.operation)), r.code) << r.what;
  rig_->store_token("   ");
  EXPECT_EQ(outcome_of(execute(so::ListPrintChecks{kSession})), "ERROR:CONFIGURATION_MISSING");
  expect_nothing_sent();
}

TEST_F(ShippingExecutorTest, RecoveryAuthorizationNotAppliedIsAnInvalidAnswer) {
  ASSERT_TRUE(cloud().set_replies({json_reply("POST", "/machine-shipping/recovery/authorizations/REC-1/execute",
                                              R"({"recoveryAuthorizationId":"REC-1","applied":false})")}));
  EXPECT_EQ(outcome_of(execute(so::ExecuteRecoveryAuthorization{kSession, "REC-1"})), "ERROR:INVALID_SERVER_RESPONSE");
  ASSERT_TRUE(cloud().set_replies({json_reply("POST", "/machine-shipping/recovery/authorizations/REC-1/execute",
                                              R"({"recoveryAuthorizationId":"REC-2","applied":true})")}));
  EXPECT_EQ(outcome_of(execute(so::ExecuteRecoveryAuthorization{kSession, "REC-1"})), "ERROR:INVALID_SERVER_RESPONSE");
}

TEST_F(ShippingExecutorTest, NotWiredWithoutAShippingClient) {
  MachineControlDependencies unwired = rig_->dependencies();
  unwired.machine_shipping = nullptr;
  const auto response =
      execute_machine_control_request(unwired, MachineControlRpcOperationV1{ShippingRpcOperationV1{so::ListPrintChecks{kSession}}});
  EXPECT_EQ(outcome_of(response), "ERROR:INVALID_SERVER_RESPONSE");
  expect_nothing_sent();
}

}  // namespace
}  // namespace brenvia::service
