// Feeds arbitrary bytes as a machine-shipping reply body to each reply judge (the first byte picks the
// record, or the label with a digest header of one of three kinds) and checks what must hold whatever the
// cloud sends: nothing crashes; a failure carries a code and never a message; a record that is read is
// written, and that written form, sent back in a success envelope, is read again equal.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent-cloud/shipping_cloud_records.hpp"
#include "agent-cloud/shipping_transport.hpp"
#include "agent-core/crypto.hpp"
#include "agent-protocol/shipment_records.hpp"
#include "agent-protocol/shipping_automation_records.hpp"
#include "agent-protocol/shipping_order_records.hpp"
#include "agent-protocol/shipping_print_records.hpp"
#include "agent-protocol/shipping_test_records.hpp"
#include "peers/fuzz_target.hpp"

namespace {

using namespace brenvia;
using namespace brenvia::cloud;

using brenvia::fuzzing::check;

template <class T>
void judge(std::uint32_t status, std::string_view body) {
  auto judged = judge_shipping_reply<T>(status, body);
  if (!judged) {
    check(!judged.error().message.has_value(), "a judged failure carries no message");
    if (judged.error().code == AgentErrorCode::INVALID_SERVER_RESPONSE) {
      check(!judged.error().backend_code.has_value(), "an unreadable reply carries no backend code");
    }
    return;
  }
  auto written = json::to_json(*judged);
  check(written.has_value(), "a record read from a reply is written");
  const std::string again_body = R"({"success":true,"code":0,"message":"","data":)" + *written + "}";
  auto again = judge_shipping_reply<T>(200, again_body);
  check(again.has_value(), "a written record reads back");
  check(*again == *judged, "a written record reads back equal");
}

void judge_label(std::uint8_t header_kind, std::string_view body) {
  HeldCloudResponse reply;
  reply.status = 200;
  reply.body.assign(body);
  if (header_kind % 3 == 0) {
    auto digest = sha256_hex(body);
    if (digest) reply.captured_header_value = *digest;
  } else if (header_kind % 3 == 1 && body.size() >= 64) {
    reply.captured_header_value = std::string(body.substr(0, 64));
  }
  const bool had_header = reply.captured_header_value.has_value();
  auto label = judge_label_reply(std::move(reply));
  if (!label) return;
  check(had_header, "a label is accepted only with its digest header");
  check(label->pdf.view() == body, "the label is the body");
  check(body.starts_with("%PDF-"), "a label starts like a PDF");
  auto digest = sha256_hex(body);
  check(digest.has_value() && *digest == label->sha256, "the label's digest is its body's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t pick = data[0];
  const std::uint8_t extra = data[1];
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  // Mostly 200; now and then another status, whose body must not be read at all.
  const std::uint32_t status = (extra & 0xF0) == 0xF0 ? 100u + extra : 200u;
  switch (pick % 16) {
    case 0: judge<ShipmentListV1>(status, body); break;
    case 1: judge<ShipmentV1>(status, body); break;
    case 2: judge<ShippingTestOrderAccountsV1>(status, body); break;
    case 3: judge<ShippingTestOrderListV1>(status, body); break;
    case 4: judge<ShippingPlatformOrderPoolV1>(status, body); break;
    case 5: judge<ShippingCandidateResultV1>(status, body); break;
    case 6: judge<ShippingTestBatchStepResultV1>(status, body); break;
    case 7: judge<ShippingAutomationAccountsV1>(status, body); break;
    case 8: judge<ShippingAutomationRunAccountsV1>(status, body); break;
    case 9: judge<ShippingAutomationPollResultV1>(status, body); break;
    case 10: judge<ShippingPrintAttemptV1>(status, body); break;
    case 11: judge<ShippingPrintCheckListV1>(status, body); break;
    case 12: judge<ShippingPrintCheckResolutionV1>(status, body); break;
    case 13: judge<ShippingRecoveryAuthorizationExecutionV1>(status, body); break;
    case 14: judge<ShippingClientFailureResultV1>(status, body); break;
    default: judge_label(extra, body); break;
  }
  return 0;
}
