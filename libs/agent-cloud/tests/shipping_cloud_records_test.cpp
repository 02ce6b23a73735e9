// The cloud-only shipping records: readers of the two answers (as the client reads them, from the envelope's
// data parsed into a free value), the consistency rules of a client-failure answer, and the written bodies.

#include "agent-cloud/shipping_cloud_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenvia::cloud {
namespace {

using Disposition = ShippingClientFailureDispositionV1;

// The client's road: data parsed whole (a repeated key keeps its last value), then the record from it.
template <class T>
Result<T, json::Error> read_data(const std::string& text) {
  // Parse errors are passed on unchanged. Only a tree that parsed is turned into the record.
  auto tree = json::parse_tree_l(text);
  if (!tree) return fail(std::move(tree).error());
  return json::from_tree<T>(*tree);
}

struct ReadCase {
  std::string text;
  bool reads;
};

// 64 'e' characters and a 26-character id, which the acceptance test alters by one character each.
const std::string kEvent(64, 'e');
const std::string kShipment = "01HZY3K8D2W6Q9V5T7R4N0M1PX";

// Inserts members after eventId and shipmentUniqueId. The caller passes them without a leading
// comma.
std::string result_object(const std::string& members) {
  return R"({"eventId":")" + kEvent + R"(","shipmentUniqueId":")" + kShipment + "\"," + members + "}";
}

TEST(RecoveryAuthorizationExecution, ReaderTable) {
  // Stricter than the order-review readers: an unknown member such as note is refused. The array
  // form needs exactly two elements. applied must be a real boolean, while an empty id still
  // reads.
  const std::vector<ReadCase> cases = {
      {R"({"recoveryAuthorizationId":"R1","applied":true})", true},
      {R"({"applied":false,"recoveryAuthorizationId":""})", true},
      {R"(["R1",true])", true},
      {R"(["R1"])", false},
      {R"(["R1",true,null])", false},
      {R"({"recoveryAuthorizationId":"R1","applied":true,"note":"x"})", false},
      {R"({"recoveryAuthorizationId":"R1"})", false},
      {R"({"recoveryAuthorizationId":"R1","applied":null})", false},
      {R"({"recoveryAuthorizationId":"R1","applied":"true"})", false},
      {R"("R1")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(read_data<ShippingRecoveryAuthorizationExecutionV1>(c.text)), c.reads) << c.text;
  // Through read_data, a repeated key keeps its last value "B" instead of being refused.
  EXPECT_EQ(read_data<ShippingRecoveryAuthorizationExecutionV1>(
                R"({"recoveryAuthorizationId":"A","applied":false,"recoveryAuthorizationId":"B"})")
                .value()
                .recovery_authorization_id,
            "B");
}

TEST(ClientFailureResult, ReaderTable) {
  // disposition reads as a name or as {NAME:null}, but not {NAME:{}}, lower case or a number.
  // retryAfter may be missing or null but not a number. manualRequired must be present and not
  // null. Extra members are refused. The array form needs exactly five positions, with retryAfter
  // fourth.
  const std::vector<ReadCase> cases = {
      {result_object(R"("disposition":"RESOLVED","manualRequired":false)"), true},
      {result_object(R"("disposition":{"RESOLVED":null},"manualRequired":false)"), true},
      {result_object(R"("disposition":{"RESOLVED":{}},"manualRequired":false)"), false},
      {result_object(R"("disposition":"resolved","manualRequired":false)"), false},
      {result_object(R"("disposition":2,"manualRequired":false)"), false},
      {result_object(R"("disposition":"RETRY_AFTER","retryAfter":"PT5M","manualRequired":false)"), true},
      {result_object(R"("disposition":"RESOLVED","retryAfter":null,"manualRequired":false)"), true},
      {result_object(R"("disposition":"RESOLVED","retryAfter":5,"manualRequired":false)"), false},
      {result_object(R"("disposition":"RESOLVED","manualRequired":null)"), false},
      {result_object(R"("disposition":"RESOLVED")"), false},
      {result_object(R"("disposition":"RESOLVED","manualRequired":false,"extra":1)"), false},
      {"[\"" + kEvent + "\",\"" + kShipment + R"(","RESOLVED",null,false])", true},
      {"[\"" + kEvent + "\",\"" + kShipment + R"(","RESOLVED",false])", false},
      {"[\"" + kEvent + "\",\"" + kShipment + R"(","RESOLVED",null,false,1])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(read_data<ShippingClientFailureResultV1>(c.text)), c.reads) << c.text;
  const auto from_array =
      read_data<ShippingClientFailureResultV1>("[\"" + kEvent + "\",\"" + kShipment + R"(","RESOLVED",null,false])");
  const auto from_object = read_data<ShippingClientFailureResultV1>(result_object(R"("disposition":"RESOLVED","manualRequired":false)"));
  // The array and object forms must give equal records.
  EXPECT_EQ(from_array.value(), from_object.value());
}

TEST(ClientFailureResult, AcceptedOnlyWhenItBelongsToTheReportAndIsConsistent) {
  const ShippingClientFailureResultV1 resolved{kEvent, kShipment, Disposition::RESOLVED, std::nullopt, false};
  struct Case {
    const char* what;
    ShippingClientFailureResultV1 result;
    bool accepted;
  };
  // Copies resolved and applies one change, so each case differs from the accepted record in just
  // what its lambda sets.
  auto with = [&](auto change) {
    auto copy = resolved;
    change(copy);
    return copy;
  };
  // The result must match the reported event and shipment exactly. RESOLVED needs manual false and
  // no retry. MANUAL_REQUIRED needs manual true and no retry. RETRY_AFTER needs a non-empty retry
  // of at most 64 bytes without a tab or line break.
  const std::vector<Case> cases = {
      {"resolved", resolved, true},
      {"other event", with([](auto& r) { r.event_id[0] = 'f'; }), false},
      {"other shipment", with([](auto& r) { r.shipment_unique_id.back() = 'Y'; }), false},
      {"resolved but manual", with([](auto& r) { r.manual_required = true; }), false},
      {"manual", with([](auto& r) {
         r.disposition = Disposition::MANUAL_REQUIRED;
         r.manual_required = true;
       }), true},
      {"manual without the flag", with([](auto& r) { r.disposition = Disposition::MANUAL_REQUIRED; }), false},
      {"manual with retry", with([](auto& r) {
         r.disposition = Disposition::MANUAL_REQUIRED;
         r.manual_required = true;
         r.retry_after = "PT1M";
       }), false},
      {"resolved with retry", with([](auto& r) { r.retry_after = "PT1M"; }), false},
      {"retry without a time", with([](auto& r) { r.disposition = Disposition::RETRY_AFTER; }), false},
      {"retry of 64 bytes", with([](auto& r) {
         r.disposition = Disposition::RETRY_AFTER;
         r.retry_after = std::string(64, '9');
       }), true},
      {"retry of 65 bytes", with([](auto& r) {
         r.disposition = Disposition::RETRY_AFTER;
         r.retry_after = std::string(65, '9');
       }), false},
      {"retry empty", with([](auto& r) {
         r.disposition = Disposition::RETRY_AFTER;
         r.retry_after = "";
       }), false},
      {"retry with a tab", with([](auto& r) {
         r.disposition = Disposition::RETRY_AFTER;
         r.retry_after = "a\tb";
       }), false},
      {"retry with a line break", with([](auto& r) {
         r.disposition = Disposition::RETRY_AFTER;
         r.retry_after = "a\nb";
       }), false},
      {"retry of 22 Chinese characters (66 bytes)", with([](auto& r) {
         r.disposition = Disposition::RETRY_AFTER;
         std::string text;
         // Each character is three bytes, so 22 of them make 66 bytes, past the 64 that sixty-four
         // nines reach.
         for (int i = 0; i < 22; ++i) text += "\xE7\xA8\x8D";
         r.retry_after = text;
       }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(client_failure_result_accepted(c.result, kEvent, kShipment), c.accepted) << c.what;
}

TEST(ShippingCloudBodies, WrittenForms) {
  ShippingBridgeRequestEnvelope reprint{"S", {"a", "p", "h", "q"}};
  // The bridge request nests under request, with its four members in field order.
  EXPECT_EQ(json::to_json(reprint).value(),
            R"({"bridgeSessionId":"S","request":{"attemptId":"a","parcelUniqueId":"p","labelSha256":"h","printerName":"q"}})");
  EXPECT_EQ(json::to_json(ShippingBridgeSessionRequest{"S"}).value(), R"({"bridgeSessionId":"S"})");
  // The outcome is written as its enum name.
  EXPECT_EQ(json::to_json(ShippingPrintCheckResolutionRequest{PrintCheckOutcomeV1::NOT_OUTPUT}).value(),
            R"({"outcome":"NOT_OUTPUT"})");
}

}  // namespace
}  // namespace brenvia::cloud
