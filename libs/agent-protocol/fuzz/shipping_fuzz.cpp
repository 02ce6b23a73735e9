// Feeds arbitrary bytes to the shipping readers and checks what must hold whatever the input: nothing
// crashes; a held operation body that reads is written, and the written text reads back equal both held and
// straight from the text; a body that reads straight from its text reads the same when held; a reply record
// that reads from the cloud's data is written and reads back equal.
//
// Input: the first byte picks the operation kind (modulo 21), the rest is the JSON text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "agent-json/json.hpp"
#include "agent-protocol/shipment_records.hpp"
#include "agent-protocol/shipping_automation_records.hpp"
#include "agent-protocol/shipping_operation_bodies.hpp"
#include "agent-protocol/shipping_order_records.hpp"
#include "agent-protocol/shipping_print_records.hpp"
#include "agent-protocol/shipping_test_records.hpp"
#include "peers/fuzz_target.hpp"

namespace {

namespace json = brenvia::json;
using brenvia::ShippingOperationBody;
using brenvia::ShippingOperationKindV1;

using brenvia::fuzzing::check;

brenvia::Result<ShippingOperationBody, json::Error> read_direct(ShippingOperationKindV1 kind, std::string_view text) {
  json::Source src(text);
  auto body = brenvia::read_shipping_body(kind, src);
  if (!body) return body;
  if (auto end = src.finish(); !end) return brenvia::fail(std::move(end).error());
  return body;
}

std::string write_body(const ShippingOperationBody& body) {
  auto text = std::visit([](const auto& alternative) { return json::to_json(alternative); }, body);
  check(text.has_value(), "a body that was read is written");
  return *text;
}

void held_bodies(ShippingOperationKindV1 kind, std::string_view text) {
  auto tree = json::parse_tree_k(text);
  auto direct = read_direct(kind, text);
  if (!tree) return;
  auto held = brenvia::read_held_shipping_body(kind, *tree);
  // Holding a body only widens what a code may be: what reads straight from the text reads held too.
  if (direct) check(held.has_value() && *held == *direct, "a body read from text reads the same when held");
  if (!held) return;
  check(held->index() == static_cast<std::size_t>(kind), "the body is of its kind");

  const std::string written = write_body(*held);
  auto again_direct = read_direct(kind, written);
  check(again_direct.has_value() && *again_direct == *held, "a written body reads back from text equal");
  auto again_tree = json::parse_tree_k(written);
  check(again_tree.has_value(), "a written body parses");
  auto again_held = brenvia::read_held_shipping_body(kind, *again_tree);
  check(again_held.has_value() && *again_held == *held, "a written body reads back held equal");
}

template <class T>
void reply_record(const json::CanonicalTree& data) {
  auto record = json::from_tree<T>(data);
  if (!record) return;
  auto written = json::to_json(*record);
  check(written.has_value(), "a reply record that was read is written");
  auto tree = json::parse_tree_l(*written);
  check(tree.has_value(), "a written reply record parses");
  auto again = json::from_tree<T>(*tree);
  check(again.has_value() && *again == *record, "a written reply record reads back equal");
}

}  // namespace

// Plain scheduling: entropic bookkeeping dominates short runs.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) { return brenvia::fuzzing::plain_scheduling(argc, argv); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto kind = static_cast<ShippingOperationKindV1>(data[0] % brenvia::kShippingOperationKindCount);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  held_bodies(kind, text);

  auto reply = json::parse_tree_l(text);
  if (!reply) return 0;
  reply_record<brenvia::ShipmentV1>(*reply);
  reply_record<brenvia::ShipmentListV1>(*reply);
  reply_record<brenvia::ShippingPrintAttemptV1>(*reply);
  reply_record<brenvia::ShippingPrintCheckListV1>(*reply);
  reply_record<brenvia::ShippingPrintCheckResolutionV1>(*reply);
  reply_record<brenvia::ShippingAutomationAccountsV1>(*reply);
  reply_record<brenvia::ShippingAutomationRunAccountsV1>(*reply);
  reply_record<brenvia::ShippingAutomationPollResultV1>(*reply);
  reply_record<brenvia::ShippingPlatformOrderPoolV1>(*reply);
  reply_record<brenvia::ShippingCandidateResultV1>(*reply);
  reply_record<brenvia::ShippingTestOrderAccountsV1>(*reply);
  reply_record<brenvia::ShippingTestOrderListV1>(*reply);
  reply_record<brenvia::ShippingTestBatchStepResultV1>(*reply);
  return 0;
}
