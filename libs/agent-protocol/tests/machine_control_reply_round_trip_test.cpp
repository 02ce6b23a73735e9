// What the service writes, the clients read back equal: every result kind (and every shipping result kind)
// as the reply writer writes it, kind-first and moved body-first; every operation the clients write,
// through the request reader.
#include "agent-protocol/machine_control_pipe_records.hpp"

#include "reply_orders.hpp"
#include "shipping_operation_fixtures.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace brenvia {
namespace {

using testing::kind_and_body;
using testing::Order;
using testing::reply_around;

// Each alternative of a variant, value-initialised, in index order.
template <class U, class Variant, std::size_t... I>
std::vector<U> each_alternative(std::index_sequence<I...>) {
  // Collects one value per alternative, in index order.
  std::vector<U> out;
  (([&] {
     // U is value-initialised, then its Variant base is switched to alternative I, itself
     // value-initialised.
     U value;
     static_cast<Variant&>(value).template emplace<I>();
     out.push_back(std::move(value));
   }()),
   ...);
  return out;
}

// One result per machine-control kind in variant order, with three slots replaced by filled bodies
// so their fields are actually written.
std::vector<MachineControlRpcResultV1> every_result() {
  using Body = MachineControlRpcResultV1::Body;
  auto results = each_alternative<MachineControlRpcResultV1, Body>(std::make_index_sequence<std::variant_size_v<Body>>{});
  // Bodies that show their own records.
  ServiceBackgroundStatusV1 status{"前台", 3, "R1", true, false, {}, 25, PrintCheckNoticeV1{"a", "W", PrintCheckAnswerStateV1::FAILED, PrintCheckOutcomeV1::NOT_OUTPUT}};
  // One print check, so the list is written non-empty.
  status.print_checks.push_back({"a", "s", "p", 1, 2, "W", "O", "药房"});
  results[0] = MachineControlRpcResultV1::background_status(status);
  LabelPdfPreviewArtifactV1 artifact;
  artifact.page_width_mm = 75.0;
  // 0.1 has no exact binary value, so the round trip must carry the written spelling back to the
  // same double.
  artifact.page_height_mm = 0.1;
  results[19] = MachineControlRpcResultV1::label_pdf_preview_artifact(artifact);
  // Slot 25 is ERROR, the last kind text, given a code, backend code and trace.
  results[25] = MachineControlRpcResultV1::error({"BACKEND_UNAVAILABLE", -1, "t"});
  return results;
}

// Shipping results are left as defaults, one per alternative.
std::vector<ShippingRpcResultV1> every_shipping_result() {
  using Body = ShippingRpcResultV1::Body;
  return each_alternative<ShippingRpcResultV1, Body>(std::make_index_sequence<std::variant_size_v<Body>>{});
}

// The written reply, and the same reply with its (innermost) body moved before its kind.
std::pair<std::string, std::string> written_both_ways(const MachineControlRpcResponseV1& response) {
  // If writing fails, the failure is recorded and an empty pair is returned; reading those empty
  // texts then fails the caller's assert.
  auto text = write_machine_control_response(response);
  EXPECT_TRUE(text);
  if (!text) return {};
  const std::string kind(machine_control_result_kind_text(response.result.kind()));
  // The writer's kind-first layout; when it matches, the body is everything after it except the
  // two closing braces.
  const std::string prefix = R"({"protocolVersion":1,"result":{"kind":")" + kind + R"(","response":)";
  // Bodiless kinds are written without a response member, so the prefix does not match and both
  // texts are the same.
  if (text->rfind(prefix, 0) != 0) return {*text, *text};  // a kind without a body has one order
  // E.g. {"protocolVersion":1,"result":{"kind":"K","response":B}} leaves B after the prefix and
  // the final "}}" are cut.
  const std::string body = text->substr(prefix.size(), text->size() - prefix.size() - 2);
  // The same body is rebuilt with the body placed before its kind.
  return {*text, reply_around(kind_and_body(kind, body, Order::body_first))};
}

// Each result, plain or shipping, must read back equal and be rewritten exactly as first written.
TEST(ClientReplyRoundTrip, EveryResultKindReadsBackEqualInBothOrders) {
  std::vector<MachineControlRpcResultV1> results = every_result();
  // The count ties every_result to the kind list, so a kind with no alternative, or an alternative
  // with no kind, fails here.
  ASSERT_EQ(results.size(), kMachineControlRpcResultKindCount);
  // Shipping results are wrapped as SHIPPING results and run through the same checks.
  for (const auto& shipping : every_shipping_result()) results.push_back(MachineControlRpcResultV1::shipping(shipping));
  ASSERT_EQ(results.size(), kMachineControlRpcResultKindCount + kShippingResultKindCount);
  for (const auto& result : results) {
    const MachineControlRpcResponseV1 response{1, result};
    const auto [kind_first, body_first] = written_both_ways(response);
    for (const std::string& text : {kind_first, body_first}) {
      auto back = read_machine_control_response(text);
      ASSERT_TRUE(back) << text << "\n" << back.error().message();
      // Reading must give back the response that was written.
      EXPECT_TRUE(*back == response) << text;
      // A body-first text rewrites to the kind-first text, so the writer never keeps the order it
      // read.
      EXPECT_EQ(*write_machine_control_response(*back), kind_first) << text;
    }
  }
}

// Each operation alternative, plus one shipping operation per shipping kind from the fixtures,
// must survive write, read and rewrite unchanged.
TEST(ClientReplyRoundTrip, EveryOperationTheClientsWriteReadsBackEqual) {
  using Variant = MachineControlRpcOperationV1::variant;
  std::vector<MachineControlRpcOperationV1> operations =
      each_alternative<MachineControlRpcOperationV1, Variant>(std::make_index_sequence<std::variant_size_v<Variant>>{});
  // 28 alternatives; the last is dropped and replaced by the shipping operations read below.
  ASSERT_EQ(operations.size(), 28u);
  operations.pop_back();  // the default SHIPPING operation; the 21 written ones follow
  // Each fixture kind and request body is wrapped in a SHIPPING request and read, so the list
  // holds shipping operations in the form the reader gives.
  for (const auto& [kind, body] : testing::every_kind()) {
    auto request = read_machine_control_request(
        R"({"protocolVersion":1,"operation":{"kind":"SHIPPING","request":{"kind":")" +
        std::string(json_enum_texts(json::Tag<ShippingOperationKindV1>{})[static_cast<std::size_t>(kind)]) +
        R"(","request":)" + body + "}}}");
    ASSERT_TRUE(request) << body << "\n" << request.error().message();
    operations.push_back(request->operation);
  }
  // 27 non-shipping operations plus one per shipping kind.
  ASSERT_EQ(operations.size(), 27u + kShippingOperationKindCount);
  for (const auto& operation : operations) {
    const MachineControlRpcRequestV1 request{1, operation};
    auto text = write_machine_control_request(request);
    ASSERT_TRUE(text);
    auto back = read_machine_control_request(*text);
    ASSERT_TRUE(back) << *text << "\n" << back.error().message();
    EXPECT_TRUE(back->operation == operation) << *text;
    // Rewriting what was read gives the same text byte for byte.
    EXPECT_EQ(*write_machine_control_request(*back), *text);
  }
}

// The service reads an ack whose preview artifact floats are kept whether the request member comes
// before or after the kind.
TEST(ClientReplyRoundTrip, TheServiceReadsAnAckWithItsPreviewFloatsInBothOrders) {
  CommandAckOperationBody ack;
  ack.command_id = "C1";
  ack.request.bridge_session_id = "b";
  LabelPdfPreviewArtifactV1 artifact;
  artifact.artifact_id = "A";
  artifact.page_width_mm = 75.0;
  artifact.page_height_mm = 130.25;
  ack.request.preview_pdf_artifact = artifact;
  const MachineControlRpcRequestV1 request{1, ack};
  auto text = write_machine_control_request(request);
  ASSERT_TRUE(text);
  const std::string prefix = R"({"protocolVersion":1,"operation":{"kind":"ACK","request":)";
  ASSERT_EQ(text->rfind(prefix, 0), 0u) << *text;
  // The writer keeps the decimal point on a whole width, writing 75.0.
  ASSERT_NE(text->find(R"("pageWidthMm":75.0)"), std::string::npos) << *text;
  // Same cut as for replies: the prefix in front and the two closing braces at the end.
  const std::string body = text->substr(prefix.size(), text->size() - prefix.size() - 2);
  // The same body with the request member moved before the kind.
  const std::string request_first = R"({"protocolVersion":1,"operation":{"request":)" + body + R"(,"kind":"ACK"}})";
  for (const std::string& spelling : {*text, request_first}) {
    auto back = read_machine_control_request(spelling);
    ASSERT_TRUE(back) << spelling << "\n" << back.error().message();
    EXPECT_TRUE(back->operation == request.operation) << spelling;
  }
}

}  // namespace
}  // namespace brenvia
