// Differential target over the clients' reader of a control-pipe reply: one body put into a reply
// kind-first and body-first (a SHIPPING body at both levels) must be read alike, except where a held body
// is checked whole or takes a form the text reader refuses:
//   both orders read      -> equal values, and the same bytes written back;
//   only kind-first reads -> the held body failed on the nesting limit or a UTF-8 / surrogate error (things
//                            a skipped member is not checked for when read straight from the text);
//   only body-first reads -> each place where the kind-first reply fails holds one of the forms only a held
//                            body takes, and the reply with those places spelt as the text reader wants reads
//                            kind-first to the same value. The forms: {"X":{}} for an enumeration value or a
//                            kind ({} becomes null), an integer shipping kind in the array form (the kind's
//                            text), and a non-integer number where a record stands (the one-entry marker
//                            object a held tree makes of it).
// Every reply that reads is written, and the written text reads back to the same value. Claim items keep
// their payload as read but write it as the record it reads as, so claim payloads count as equal when they
// read as the same record ([] and {} for an empty payload, the array and object forms, any key order).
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
#include "agent-json/reader.hpp"
#include "agent-protocol/command_payload.hpp"
#include "agent-protocol/device_command_records.hpp"
#include "agent-protocol/machine_control_pipe_records.hpp"
#include "agent-protocol/shipping_rpc.hpp"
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

// Claim payloads compare by the record they read as; a payload that reads as none (only possible outside the
// clients' reader) compares as its tree.
bool same_payload(const json::OrderedTree& left, const json::OrderedTree& right) {
  auto left_record = brenvia::read_command_payload(left);
  auto right_record = brenvia::read_command_payload(right);
  if (!left_record || !right_record) return !left_record && !right_record && left == right;
  using Variant = brenvia::MiddlewareDeviceCommandPayloadV1::variant;
  return static_cast<const Variant&>(*left_record) == static_cast<const Variant&>(*right_record);
}

bool same_claim(const brenvia::MiddlewareDeviceCommandClaimOutV1& left,
                const brenvia::MiddlewareDeviceCommandClaimOutV1& right) {
  if (left.server_time != right.server_time || left.items.unreadable != right.items.unreadable ||
      left.items.dropped != right.items.dropped || left.items.readable.size() != right.items.readable.size()) {
    return false;
  }
  for (std::size_t i = 0; i < left.items.readable.size(); ++i) {
    auto left_item = left.items.readable[i];
    auto right_item = right.items.readable[i];
    if (!same_payload(left_item.payload, right_item.payload)) return false;
    left_item.payload = json::OrderedTree();
    right_item.payload = json::OrderedTree();
    if (!(left_item == right_item)) return false;
  }
  return true;
}

bool same_reply(const MachineControlRpcResponseV1& left, const MachineControlRpcResponseV1& right) {
  const auto* left_claim = left.result.body_if<brenvia::MiddlewareDeviceCommandClaimOutV1>();
  const auto* right_claim = right.result.body_if<brenvia::MiddlewareDeviceCommandClaimOutV1>();
  if (left_claim == nullptr || right_claim == nullptr) return left == right;
  return left.protocol_version == right.protocol_version && same_claim(*left_claim, *right_claim);
}

std::string written(const MachineControlRpcResponseV1& response) {
  auto text = brenvia::write_machine_control_response(response);
  check(text.has_value(), "a reply that was read is written");
  return *text;
}

// The written reply reads back to the same value, and is returned.
std::string round_trip(const MachineControlRpcResponseV1& response) {
  const std::string text = written(response);
  auto again = brenvia::read_machine_control_response(text);
  check(again.has_value() && same_reply(*again, response), "a written reply reads back equal");
  return text;
}

// The byte offset of a text error's line and column.
std::optional<std::size_t> offset_of(std::string_view text, const json::Error& error) {
  if (!error.has_position()) return std::nullopt;
  std::size_t at = 0;
  for (std::uint64_t line = 1; line < error.line; ++line) {
    at = text.find('\n', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  if (error.column - 1 > text.size() - at) return std::nullopt;
  return at + static_cast<std::size_t>(error.column - 1);
}

// The length of the one value that starts at `at`.
std::optional<std::size_t> value_length(std::string_view text, std::size_t at) {
  json::Source src(text.substr(at));
  auto raw = src.read_raw();
  if (!raw || raw->data() != text.data() + at) return std::nullopt;
  return raw->size();
}

// Where the kind-first reply failed, its value in the spelling the text reader takes for what a held body
// reads there; none when the failure is not one of the held body's own forms.
std::optional<std::string> text_spelling(std::string_view value, const json::Error& error) {
  if (error.kind != json::ErrorKind::invalid_type) return std::nullopt;
  // {"X":{}}: the text reader stops at the {} where the unit value stands.
  if (error.expected == "unit") {
    auto tree = json::parse_tree_k(value);
    const auto* members = tree ? tree->as_object() : nullptr;
    if (members != nullptr && members->empty()) return std::string("null");
    return std::nullopt;
  }
  json::Source src(value);
  auto type = src.peek();
  if (!type || *type != json::ValueType::number) return std::nullopt;
  auto number = src.read_number();
  if (!number) return std::nullopt;
  // An integer shipping kind in the array form: a held body takes it as the kind's index.
  if (error.expected == "variant identifier" && number->cls == json::Number::Class::u64) {
    const auto texts = json_enum_texts(json::Tag<brenvia::ShippingResultKindV1>{});
    if (number->u >= texts.size()) return std::nullopt;
    return "\"" + std::string(texts[static_cast<std::size_t>(number->u)]) + "\"";
  }
  // A non-integer number where a record stands: a held tree hands the record its marker object.
  if (error.expected.rfind("struct ", 0) == 0 && number->cls == json::Number::Class::other) {
    return "{\"" + std::string(json::kNumberMarkerKey) + "\":\"" + std::string(number->text) + "\"}";
  }
  return std::nullopt;
}

// A reply that only a held body read: the kind-first reply, each failing place spelt as the text reader wants
// it, must then read kind-first to the same value.
void check_held_only_success(std::string text, const MachineControlRpcResponseV1& held) {
  // Each respelling turns one failing value into a text the reader takes, so the reply's values bound them.
  const std::size_t most = text.size();
  for (std::size_t respelt = 0; respelt <= most; ++respelt) {
    auto read = brenvia::read_machine_control_response(text);
    if (read) {
      check(same_reply(*read, held), "a reply only a held body reads, spelt for the text, reads the same");
      return;
    }
    const auto at = offset_of(text, read.error());
    const auto length = at ? value_length(text, *at) : std::nullopt;
    const auto spelling = length ? text_spelling(std::string_view(text).substr(*at, *length), read.error())
                                 : std::nullopt;
    check(spelling.has_value(), "a reply only a held body reads fails kind-first only on a held body's own form");
    text.replace(*at, *length, *spelling);
  }
  check(false, "a reply only a held body reads, respelt, reads kind-first");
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
      check(same_reply(*other, *kind_first), "both orders read the same value");
      check(round_trip(*other) == *kind_first_bytes, "both orders write back the same bytes");
    } else if (kind_first) {
      check(held_body_refusal(other.error()), "a held body fails only on what the text reader skips unchecked");
    } else if (other) {
      (void)round_trip(*other);
      check_held_only_success(placed.front().text, *other);
    }
  }
  return 0;
}
