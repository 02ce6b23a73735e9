// Replies of the pipe's real records through the server: a parcel label of the largest PDF goes out whole
// under its own cap, and a shipment list over the shipping cap is replaced with INVALID_SERVER_RESPONSE,
// never cut.
#include "machine_control_pipe_test_support.hpp"

#include "agent-core/encoding.hpp"
#include "agent-protocol/machine_control_pipe_limits.hpp"
#include "agent-protocol/machine_control_pipe_records.hpp"

namespace brenvia::windows::testing {
namespace {

std::size_t reply_cap_of(std::string_view shipping_operation) {
  auto operation = json::from_json<ShippingRpcOperationV1>(shipping_operation);
  EXPECT_TRUE(operation);
  return control_pipe_limits(MachineControlRpcOperationV1{std::move(*operation)}).reply_cap;
}

std::string written_reply(ShippingRpcResultV1 result) {
  return write_machine_control_response({1, MachineControlRpcResultV1::shipping(std::move(result))}).value();
}

class ControlPipeReplies : public ControlPipeFixture {};

TEST_F(ControlPipeReplies, LargestParcelLabelGoesOutWholeAndAnOversizedListIsReplaced) {
  const std::size_t label_cap = reply_cap_of(
      R"({"kind":"DOWNLOAD_PARCEL_LABEL","request":{"bridgeSessionId":"b","shipmentUniqueId":"s","parcelUniqueId":"p"}})");
  const std::size_t list_cap =
      reply_cap_of(R"({"kind":"LIST_SHIPMENTS","request":{"bridgeSessionId":"b","query":{"page":1,"pageSize":20}}})");

  std::string pdf = "%PDF-1.7\n";
  for (std::uint32_t i = 0; pdf.size() < (std::size_t{20} << 20); ++i) pdf.push_back(static_cast<char>(i * 2654435761u >> 24));
  pdf.resize(std::size_t{20} << 20);
  ShippingParcelLabelV1 label{SecretText(base64_encode_secret(bytes_of(pdf))), std::string(64, 'a')};
  const std::string label_reply = written_reply(ShippingRpcResultV1::parcel_label(label));
  ASSERT_GT(label_reply.size(), 27'962'028u);
  ASSERT_LE(label_reply.size(), label_cap);

  // A page whose written form passes the shipping cap.
  ShipmentListV1 list;
  ShipmentV1 shipment;
  shipment.unique_id = std::string(4000, 's');
  while (list.items.size() * 4000 <= list_cap) list.items.push_back(shipment);
  const std::string list_reply = written_reply(ShippingRpcResultV1::shipment_list(list));
  ASSERT_GT(list_reply.size(), list_cap);

  handler.answer = [&](const TestRequest& request) -> std::optional<std::string> {
    if (request.replyCap == label_cap) return label_reply;
    if (request.replyCap == list_cap) return list_reply;
    return std::nullopt;
  };
  start();

  TestRequest ask_label;
  ask_label.replyCap = static_cast<std::uint32_t>(label_cap);
  auto stream = connect();
  send(stream, request_text(ask_label));
  auto got = reply(stream);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), label_reply.size());
  auto read = read_machine_control_response(*got);
  ASSERT_TRUE(read);
  const auto* shipping = read->result.body_if<ShippingRpcResultV1>();
  ASSERT_NE(shipping, nullptr);
  const auto& read_label = std::get<ShippingParcelLabelV1>(shipping->body());
  auto decoded = base64_decode_secret(read_label.pdf_base64.view());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->view(), pdf);

  // The connection is kept; the list over its cap is never cut: INVALID and the end.
  TestRequest ask_list;
  ask_list.replyCap = static_cast<std::uint32_t>(list_cap);
  send(stream, request_text(ask_list));
  EXPECT_EQ(reply(stream), kInvalidPayload);
  EXPECT_TRUE(ended(stream));
  EXPECT_TRUE(recorded().empty());
}

}  // namespace
}  // namespace brenvia::windows::testing
