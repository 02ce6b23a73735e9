// The status the worker publishes, written as the control pipe answers BACKGROUND_STATUS, reads back equal
// through the clients' reader of a reply, whichever comes first of kind and body.
#include "machine_control/worker_status.hpp"

#include "agent-protocol/machine_control_pipe_records.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace brenvia::service {
namespace {

// Builds `count` distinct pending checks numbered from 1. Even-numbered checks also carry a
// non-ASCII pharmacy name, so the round trip covers that optional field both present and absent.
std::vector<ShippingPrintCheckV1> pending_checks(int count) {
  std::vector<ShippingPrintCheckV1> list;
  for (int i = 1; i <= count; ++i) {
    ShippingPrintCheckV1 c;
    c.attempt_id = "attempt-" + std::to_string(i);
    c.shipment_unique_id = "SHIP-" + std::to_string(i);
    c.parcel_unique_id = "PARCEL-" + std::to_string(i);
    c.parcel_sequence = static_cast<std::uint16_t>(i);
    c.planned_package_count = 2;
    c.waybill_no = "SF" + std::to_string(1000 + i);
    c.source_order_no = "SO-" + std::to_string(i);
    if (i % 2 == 0) c.pharmacy_name = "第" + std::to_string(i) + "药房";
    list.push_back(c);
  }
  return list;
}

TEST(BackgroundStatusReply, TwentyChecksAndANoticeReadBackEqualInBothOrders) {
  const auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  // WorkerStatus reads its time from this lambda, which is fixed so the built status never depends
  // on when the test runs.
  WorkerStatus status([now] { return now; });
  status.set_status_device_name(std::string("前台 \"A\""));
  status.publish_worker_status(3, std::string("RUN-1"));
  // Twenty-five checks go in and the assertions expect twenty shown, so the reply carries the
  // capped list; the answer recorded for attempt-7 is expected to produce a notice.
  status.record_print_check_refresh(pending_checks(25));
  status.record_print_check_answer("attempt-7", PrintCheckOutcomeV1::NOT_OUTPUT);
  const ServiceBackgroundStatusV1 shown = status.build_background_status();
  ASSERT_EQ(shown.print_checks.size(), 20u);
  ASSERT_TRUE(shown.print_check_notice.has_value());

  const MachineControlRpcResponseV1 response{1, MachineControlRpcResultV1::background_status(shown)};
  auto kind_first = write_machine_control_response(response);
  ASSERT_TRUE(kind_first);
  const std::string prefix = R"({"protocolVersion":1,"result":{"kind":"BACKGROUND_STATUS","response":)";
  ASSERT_EQ(kind_first->rfind(prefix, 0), 0u) << *kind_first;
  // The body is everything after the prefix except the last two characters, which close result and
  // the whole reply; it is then respliced with response before kind.
  const std::string body = kind_first->substr(prefix.size(), kind_first->size() - prefix.size() - 2);
  const std::string body_first =
      R"({"protocolVersion":1,"result":{"response":)" + body + R"(,"kind":"BACKGROUND_STATUS"}})";

  // Both the written order and the reversed order must read back to the same status.
  for (const std::string& text : {*kind_first, body_first}) {
    auto read = read_machine_control_response(text);
    ASSERT_TRUE(read) << read.error().message();
    const auto* back = read->result.body_if<ServiceBackgroundStatusV1>();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(*back, shown);
  }
}

}  // namespace
}  // namespace brenvia::service
