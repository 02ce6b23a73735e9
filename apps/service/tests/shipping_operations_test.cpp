// The typed shipping operations over the executor: each expects exactly its own result kind, errors pass
// unchanged, the parcel label is decoded and proved before anyone sees it, and the shipping-failure report is
// posted only for the device that recorded it.
#include "machine_control_test_support.hpp"
#include "shipping_operations_fixture.hpp"
#include "shipping_test_support.hpp"

#include "shipping/shipping_operations.hpp"

#include "agent-core/ascii.hpp"
#include "agent-core/crypto.hpp"
#include "agent-core/encoding.hpp"
#include "peers/machine_agent_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brenvia::service {
namespace {

using cloud::testing::code_of;
using cloud::testing::FakeReply;
using testing::data_of;
using testing::kAttempt;
using testing::kShipment;
using testing::MachineControlRig;
using testing::shipping_reply;
using Kind = ShippingResultKindV1;
const std::string& kSession = testing::kShippingSession;

class ShippingOperationsTest : public testing::ShippingOperationsFixture {
 protected:

  void answer(const char* method, const std::string& target, const std::string& data) {
    ASSERT_TRUE(cloud().set_replies({shipping_reply(method, target, data)}));
  }

};

// ---- every operation expects its own kind ----

TEST_F(ShippingOperationsTest, EachOperationTakesTheRecordOfItsOwnKind) {
  using Ops = shipping::ShippingOperations;
  struct Row {
    const char* name;
    const char* method;
    std::string target;
    std::string data;
    std::function<std::string(const Ops&)> call;
  };
  ShipmentV1 shipment;
  shipment.unique_id = kShipment;
  const std::string ship = "/machine-shipping/shipments/" + kShipment;
  const std::string attempts = "/machine-shipping/print-attempts/" + kAttempt;
  ShippingTestBatchStepRequestV1 prepare;
  prepare.bridge_session_id = "S1";
  ShippingCandidateResultV1 candidate;
  candidate.account_unique_id = "A1";
  candidate.source_order_ref = "SO 1";
  ShippingAutomationPollResultV1 poll;
  poll.account_unique_id = "A1";
  const auto attempt = data_of(testing::print_attempt("INITIAL", "PREPARED"));
  const std::vector<Row> rows = {
      {"test_batch_step", "POST", "/machine-shipping/test-orders/batch/CMD-1/items/0",
       data_of(ShippingTestBatchStepResultV1{}),
       [&](const Ops& o) { return code_of(o.test_batch_step("CMD-1", 0, prepare)); }},
      {"list_test_order_accounts", "GET", "/machine-shipping/test-orders/accounts",
       data_of(ShippingTestOrderAccountsV1{}), [](const Ops& o) { return code_of(o.list_test_order_accounts(kSession)); }},
      {"list_automation_accounts", "GET", "/machine-shipping/automation/accounts",
       data_of(ShippingAutomationAccountsV1{}), [](const Ops& o) { return code_of(o.list_automation_accounts(kSession)); }},
      {"get_automation_run_accounts", "GET", "/machine-shipping/automation/runs/R1/accounts?bridgeSessionId=" + kSession,
       data_of(testing::run_accounts()), [](const Ops& o) { return code_of(o.get_automation_run_accounts(kSession, "R1")); }},
      {"poll_next_automation_shipment", "POST",
       "/machine-shipping/automation/accounts/A1/next?runId=R1&bridgeSessionId=" + kSession, data_of(poll),
       [](const Ops& o) { return code_of(o.poll_next_automation_shipment(kSession, "R1", "A1", {}, {})); }},
      {"list_test_orders", "GET", "/machine-shipping/test-orders?accountUniqueId=A1&page=1&pageSize=20&scope=ACTIVE",
       data_of(ShippingTestOrderListV1{}),
       [](const Ops& o) {
         return code_of(o.list_test_orders(kSession, {"A1", {}, 1, 20, ShippingTestOrderScopeV1::ACTIVE}));
       }},
      {"list_platform_order_pool", "GET", "/machine-shipping/automation/order-pool?page=1&pageSize=10",
       data_of(ShippingPlatformOrderPoolV1{}),
       [](const Ops& o) { return code_of(o.list_platform_order_pool(kSession, {{}, {}, {}, {}, 1, 10})); }},
      {"process_selected_candidate", "POST", "/machine-shipping/automation/order-pool/process", data_of(candidate),
       [](const Ops& o) { return code_of(o.process_selected_candidate(kSession, {"A1", "SO 1"})); }},
      {"process_test_order", "POST", "/machine-shipping/test-orders/process", data_of(candidate),
       [](const Ops& o) {
         return code_of(o.process_test_order(kSession, {"A1", "SO 1", "0123456789abcdef0123456789abcdef"}));
       }},
      {"backfill_shipment", "POST", ship + "/backfill", data_of(shipment),
       [](const Ops& o) { return code_of(o.backfill_shipment(kSession, kShipment)); }},
      {"fetch_shipment", "GET", ship, data_of(shipment),
       [](const Ops& o) { return code_of(o.fetch_shipment(kSession, kShipment)); }},
      {"begin_print_attempt", "POST", ship + "/print-attempts", attempt,
       [](const Ops& o) { return code_of(o.begin_print_attempt(kSession, kShipment, testing::begin_request())); }},
      {"begin_reprint_attempt", "POST", "/machine-shipping/reprint-authorizations/RA-1/begin",
       data_of(testing::print_attempt("REPRINT", "PREPARED")),
       [](const Ops& o) {
         return code_of(o.begin_reprint_attempt(kSession, "RA-1", kShipment, testing::begin_request()));
       }},
      {"complete_print_attempt", "POST", attempts + "/complete", attempt,
       [](const Ops& o) {
         return code_of(o.complete_print_attempt(kSession, kAttempt, {7, PrintCompletionModeV1::STRICT_SPOOLER, false}));
       }},
      {"abort_print_attempt", "POST", attempts + "/abort", attempt,
       [](const Ops& o) { return code_of(o.abort_print_attempt(kSession, kAttempt)); }},
      {"mark_print_attempt_unknown", "POST", attempts + "/unknown", attempt,
       [](const Ops& o) {
         return code_of(o.mark_print_attempt_unknown(kSession, kAttempt, {std::nullopt, "PRINT_JOB_ID_UNKNOWN", "x"}));
       }},
      {"execute_recovery_authorization", "POST", "/machine-shipping/recovery/authorizations/REC-1/execute",
       R"({"recoveryAuthorizationId":"REC-1","applied":true})",
       [](const Ops& o) { return code_of(o.execute_recovery_authorization(kSession, "REC-1")); }},
      {"list_print_checks", "GET", "/machine-shipping/print-checks", data_of(ShippingPrintCheckListV1{}),
       [](const Ops& o) { return code_of(o.list_print_checks(kSession)); }},
      {"resolve_print_check", "POST", "/machine-shipping/print-checks/" + kAttempt + "/resolution",
       data_of(ShippingPrintCheckResolutionV1{kAttempt, kShipment, false, std::nullopt}),
       [](const Ops& o) { return code_of(o.resolve_print_check(kSession, kAttempt, PrintCheckOutcomeV1::OUTPUT_CONFIRMED)); }},
  };
  for (const auto& row : rows) {
    answer(row.method, row.target, row.data);
    EXPECT_EQ(row.call(*ops_), "(success)") << row.name;
  }
}

TEST_F(ShippingOperationsTest, OnlyTheExpectedShippingKindCounts) {
  using Answer = Result<MachineControlRpcResultV1, AgentError>;
  ShipmentV1 shipment;
  shipment.unique_id = kShipment;
  const auto shipping = [](ShippingRpcResultV1 result) {
    return Answer(MachineControlRpcResultV1::shipping(std::move(result)));
  };

  auto backfilled = take_shipping_result<Kind::BACKFILLED_SHIPMENT>(shipping(ShippingRpcResultV1::backfilled_shipment(shipment)));
  ASSERT_TRUE(backfilled);
  EXPECT_EQ(*backfilled, shipment);

  struct Wrong {
    const char* what;
    Result<ShipmentV1, AgentError> taken;
  };
  const std::vector<Wrong> wrong = {
      // The same record under another kind is still another answer.
      {"SHIPMENT for BACKFILLED_SHIPMENT",
       take_shipping_result<Kind::BACKFILLED_SHIPMENT>(shipping(ShippingRpcResultV1::shipment(shipment)))},
      {"BACKFILLED_SHIPMENT for SHIPMENT",
       take_shipping_result<Kind::SHIPMENT>(shipping(ShippingRpcResultV1::backfilled_shipment(shipment)))},
      {"a label for SHIPMENT",
       take_shipping_result<Kind::SHIPMENT>(shipping(ShippingRpcResultV1::parcel_label({SecretText("JVBERi0="), "x"})))},
      {"not a SHIPPING result",
       take_shipping_result<Kind::SHIPMENT>(Answer(MachineControlRpcResultV1::incomplete_print_attempts(true)))},
  };
  for (const auto& w : wrong) {
    ASSERT_FALSE(w.taken) << w.what;
    EXPECT_EQ(w.taken.error(), AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE)) << w.what;
  }

  AgentError refused = AgentError::of(AgentErrorCode::COMMAND_CONFLICT);
  refused.backend_code = 409;
  refused.trace_id = "trace-1";
  auto passed = take_shipping_result<Kind::SHIPMENT>(Answer(fail(refused)));
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error(), refused);
}

TEST_F(ShippingOperationsTest, ErrorsOfTheExecutorAndTheCloudReachTheCallerUnchanged) {
  ASSERT_TRUE(cloud().set_replies({FakeReply::json(
      "POST", "/api/v1/machine-shipping/print-attempts/" + kAttempt + "/abort", 404, R"({"success":false,"code":404})")}));
  auto gone = ops_->abort_print_attempt(kSession, kAttempt);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, AgentErrorCode::BACKEND_REQUEST_REJECTED);
  EXPECT_EQ(gone.error().backend_code, 404);  // what print settlement reads as "no such attempt"
  EXPECT_FALSE(gone.error().message);

  ASSERT_TRUE(cloud().set_replies({FakeReply::json(
      "GET", "/api/v1/machine-shipping/print-checks", 200,
      R"({"success":false,"code":503,"message":"busy","data":{"traceId":"trace-42"}})")}));
  auto busy = ops_->list_print_checks(kSession);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, AgentErrorCode::BACKEND_UNAVAILABLE);
  EXPECT_EQ(busy.error().backend_code, 503);
  EXPECT_EQ(busy.error().trace_id, "trace-42");

  ASSERT_TRUE(cloud().clear_log());
  rig_->flags.shipping_print = false;
  EXPECT_EQ(code_of(ops_->list_print_checks(kSession)), "AUTHORIZATION_REJECTED");
  rig_->flags.ready = false;
  EXPECT_EQ(code_of(ops_->list_print_checks(kSession)), "INVALID_SERVER_RESPONSE");
  expect_nothing_sent();
}

TEST_F(ShippingOperationsTest, EchoesMustNameExactlyWhatWasSent) {
  // Letter case counts: another id is another authorization, another attempt another check.
  answer("POST", "/machine-shipping/recovery/authorizations/REC-1/execute",
         R"({"recoveryAuthorizationId":"rec-1","applied":true})");
  EXPECT_EQ(code_of(ops_->execute_recovery_authorization(kSession, "REC-1")), "INVALID_SERVER_RESPONSE");
  answer("POST", "/machine-shipping/print-checks/" + kAttempt + "/resolution",
         data_of(ShippingPrintCheckResolutionV1{"attempt-0123456789ABCDEF", kShipment, true,
                                                PrintCheckOutcomeV1::OUTPUT_CONFIRMED}));
  EXPECT_EQ(code_of(ops_->resolve_print_check(kSession, kAttempt, PrintCheckOutcomeV1::OUTPUT_CONFIRMED)),
            "INVALID_SERVER_RESPONSE");
}

// ---- the parcel label ----

TEST_F(ShippingOperationsTest, TheFetchedLabelIsTheDecodedPdfWithItsLowerCaseDigest) {
  const std::string pdf = "%PDF-1.7\n" + std::string(1000, 'z') + "\n%%EOF\n";
  const std::string digest = sha256_hex(pdf).value();
  FakeReply label;
  label.method = "GET";
  label.path = "/api/v1/machine-shipping/shipments/" + kShipment + "/parcels/P1/label-file";
  label.body = pdf;
  label.headers = {{"X-Label-SHA256", ascii_uppercase(digest)}};
  ASSERT_TRUE(cloud().set_replies({label}));
  auto fetched = ops_->fetch_parcel_label(kSession, kShipment, "P1");
  ASSERT_TRUE(fetched) << code_of(fetched);
  EXPECT_EQ(fetched->pdf.view(), pdf);
  EXPECT_EQ(fetched->sha256, digest);
}

std::string digest_of(std::string_view bytes) { return sha256_hex(bytes).value(); }

TEST(DecodeParcelLabel, AcceptsOnlyAProvedPdfAndAlwaysWipesTheText) {
  const std::string pdf = "%PDF-1.4 label";
  struct Case {
    const char* what;
    std::string base64;
    std::string sha256;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"a label", base64_encode(pdf), digest_of(pdf), true},
      {"digest in upper case", base64_encode(pdf), ascii_uppercase(digest_of(pdf)), true},
      {"exactly the five bytes of the marker", base64_encode("%PDF-"), digest_of("%PDF-"), true},
      {"four bytes", base64_encode("%PDF"), digest_of("%PDF"), false},
      {"marker without its hyphen", base64_encode("%PDF1.4 label"), digest_of("%PDF1.4 label"), false},
      {"digest of other bytes", base64_encode(pdf), digest_of("%PDF-other"), false},
      {"digest of 63 digits", base64_encode(pdf), digest_of(pdf).substr(1), false},
      {"digest of 65 digits", base64_encode(pdf), digest_of(pdf) + "0", false},
      {"digest with a non-hex letter", base64_encode(pdf), "g" + digest_of(pdf).substr(1), false},
      {"Base64 without its padding", "JVBERi0", digest_of("%PDF-"), false},
      {"Base64 with a line break", base64_encode(pdf) + "\n", digest_of(pdf), false},
      {"Base64 with bits under the padding", "JVBERi1=", digest_of("%PDF-"), false},
  };
  for (const auto& c : cases) {
    ShippingParcelLabelV1 label{SecretText(c.base64), c.sha256};
    auto decoded = decode_parcel_label(label);
    EXPECT_EQ(decoded.has_value(), c.accepted) << c.what;
    EXPECT_TRUE(label.pdf_base64.empty()) << c.what;
    if (decoded) {
      EXPECT_EQ(decoded->sha256, ascii_lowercase(c.sha256)) << c.what;
    }
  }
}

TEST(DecodeParcelLabel, TheLargestLabelIsTwentyMebibytes) {
  std::string pdf = "%PDF-";
  pdf.resize(kLongestLabelBytes, 'x');
  ShippingParcelLabelV1 largest{SecretText(base64_encode(pdf)), digest_of(pdf)};
  ASSERT_EQ(largest.pdf_base64.size(), kLongestLabelBase64);
  auto decoded = decode_parcel_label(largest);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->pdf.size(), kLongestLabelBytes);

  pdf.push_back('x');
  ShippingParcelLabelV1 larger{SecretText(base64_encode(pdf)), digest_of(pdf)};
  EXPECT_FALSE(decode_parcel_label(larger));
  EXPECT_TRUE(larger.pdf_base64.empty());
}

// ---- the shipping-failure report ----

ShippingClientFailureRequestV1 failure_report() {
  ShippingClientFailureRequestV1 r;
  r.event_id = std::string(64, 'e');
  r.run_id = "01HZZZZZZZZZZZZZZZZZZZZZZZ";
  r.bridge_session_id = "session-1";
  r.stage = ShippingClientFailureStageV1::LABEL_DOWNLOAD;
  r.error_code = "LABEL_DOWNLOAD_FAILED";
  return r;
}

TEST_F(ShippingOperationsTest, TheFailureReportIsPostedOnlyForTheDeviceThatRecordedIt) {
  const std::string target = "/machine-shipping/shipments/" + kShipment + "/client-failures";
  const cloud::ShippingClientFailureResultV1 accepted{std::string(64, 'e'), kShipment,
                                                      cloud::ShippingClientFailureDispositionV1::RESOLVED,
                                                      std::nullopt, false};
  answer("POST", target, data_of(accepted));

  struct Refusal {
    const char* what;
    std::function<void()> arrange;
    const char* code;
  };
  // The flags are the service's now; the device must be the one authorized now.
  const std::vector<Refusal> refusals = {
      {"no authorization cached", [&] { authorize(std::nullopt); }, "AUTHORIZATION_REJECTED"},
      {"another device authorized", [&] { authorize("DEV-2"); }, "AUTHORIZATION_REJECTED"},
      {"not ready", [&] {
         authorize("DEV-1");
         rig_->flags.ready = false;
       },
       "AUTHORIZATION_REJECTED"},
      {"no SHIPPING_PRINT", [&] {
         authorize("DEV-1");
         rig_->flags.shipping_print = false;
       },
       "AUTHORIZATION_REJECTED"},
      {"no token", [&] {
         authorize("DEV-1");
         rig_->remove_token();
       },
       "CONFIGURATION_MISSING"},
  };
  for (const auto& r : refusals) {
    rig_->flags.ready = true;
    rig_->flags.shipping_print = true;
    r.arrange();
    EXPECT_EQ(code_of(ops_->deliver_shipping_failure_event("DEV-1", kShipment, failure_report())), r.code) << r.what;
  }
  expect_nothing_sent();

  rig_->store_token("machine-device-token");
  auto delivered = ops_->deliver_shipping_failure_event("DEV-1", kShipment, failure_report());
  ASSERT_TRUE(delivered) << code_of(delivered);
  EXPECT_EQ(*delivered, accepted);
  const auto sent = only_request();
  EXPECT_EQ(sent.request_line, "POST /api/v1" + target + " HTTP/1.1");
  EXPECT_TRUE(cloud::testing::has_header(sent, "Authorization: Bearer machine-device-token"));

  // A holder that failed leaves the authorization state unusable.
  try {
    (void)authorization_.with_lock([](DeviceAuthorizationContext&) { throw std::runtime_error("holder failed"); });
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(code_of(ops_->deliver_shipping_failure_event("DEV-1", kShipment, failure_report())),
            "LOCAL_CONFIGURATION_FAILED");
}

}  // namespace
}  // namespace brenvia::service
