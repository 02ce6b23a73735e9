// Differential target over the clients' reader of a control-pipe reply: one body put into a reply
// kind-first and body-first (a SHIPPING body at both levels) must be read alike, except where a held body
// is checked whole:
//   both orders read      -> equal values, and the same bytes written back;
//   only kind-first reads -> the held body failed on the nesting limit or a UTF-8 / surrogate error (things
//                            a skipped member is not checked for when read straight from the text);
//   only body-first reads -> the value written back reads kind-first to the same value.
// Every reply that reads is written, and the written text reads back equal.
//
// Input: byte 0 picks the result kind (modulo 26), byte 1 the shipping result kind (modulo 17, used when
// the result kind is SHIPPING; 16: the body is the whole shipping result, its kind included), the rest is
// the body's text. A text that is not one well-formed value is
// passed over: spliced into a reply it would change the reply's own members.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent-json/json.hpp"
#include "agent-protocol/machine_control_pipe_records.hpp"
#include "reply_orders.hpp"
#include "peers/fuzz_target.hpp"

namespace {

namespace json = brenvia::json;
using brenvia::MachineControlRpcResponseV1;
using brenvia::testing::PlacedReply;

using brenvia::fuzzing::check;

bool one_value(std::string_view text) {
  json::Source src(text);
  return src.skip_value() && src.finish();
}

// What a held body is checked for beyond the text reader's skipping.
bool held_body_refusal(const json::Error& error) {
  if (error.kind == json::ErrorKind::nesting_limit) return true;
  return error.kind == json::ErrorKind::syntax &&
         (error.syntax == json::SyntaxError::invalid_utf8 || error.syntax == json::SyntaxError::lone_surrogate);
}

std::string written(const MachineControlRpcResponseV1& response) {
  auto text = brenvia::write_machine_control_response(response);
  check(text.has_value(), "a reply that was read is written");
  return *text;
}

// The written reply reads back equal, and is returned.
std::string round_trip(const MachineControlRpcResponseV1& response) {
  const std::string text = written(response);
  auto again = brenvia::read_machine_control_response(text);
  check(again.has_value() && *again == response, "a written reply reads back equal");
  return text;
}

}  // namespace

// Plain scheduling: entropic bookkeeping dominates short runs.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) { return brenvia::fuzzing::plain_scheduling(argc, argv); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto kind = static_cast<brenvia::MachineControlRpcResultKind>(data[0] % brenvia::kMachineControlRpcResultKindCount);
  const auto shipping_kind = static_cast<std::size_t>(data[1] % (brenvia::kShippingResultKindCount + 1));
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (!one_value(body)) return 0;

  const std::vector<PlacedReply> placed =
      kind == brenvia::MachineControlRpcResultKind::SHIPPING && shipping_kind < brenvia::kShippingResultKindCount
          ? brenvia::testing::every_shipping_order(
                json_enum_texts(json::Tag<brenvia::ShippingResultKindV1>{})[shipping_kind], body)
          : brenvia::testing::every_order(brenvia::machine_control_result_kind_text(kind), body);

  // The first placement has every kind before its body.
  auto kind_first = brenvia::read_machine_control_response(placed.front().text);
  std::optional<std::string> kind_first_bytes;
  if (kind_first) kind_first_bytes = round_trip(*kind_first);

  for (std::size_t i = 1; i < placed.size(); ++i) {
    auto other = brenvia::read_machine_control_response(placed[i].text);
    if (kind_first && other) {
      check(*other == *kind_first, "both orders read the same value");
      check(round_trip(*other) == *kind_first_bytes, "both orders write back the same bytes");
    } else if (kind_first) {
      check(held_body_refusal(other.error()), "a held body fails only on what the text reader skips unchecked");
    } else if (other) {
      const std::string text = round_trip(*other);
      auto again = brenvia::read_machine_control_response(text);
      check(again.has_value() && *again == *other, "what only a held body reads, reads kind-first when written");
    }
  }
  return 0;
}
