// The shipping sub-protocol of machine control: one operation (21 kinds, each with its body) and the result
// that answers it (16 kinds), both adjacently tagged ({"kind":…,"request"/"response":…} or [kind, body]).
//
//   ShippingRpcOperationV1 op{shipping_operation::GetShipment{"bridge-1", "S1"}};
//   auto text = json::to_json(op);  // {"kind":"GET_SHIPMENT","request":{"bridgeSessionId":"bridge-1",…}}
//   auto answer = shipping_result_kind_for(op.kind());     // ShippingResultKindV1::SHIPMENT
//   auto result = ShippingRpcResultV1::shipment(std::move(shipment));
//   if (result.kind() != answer) { /* any other kind is a wrong answer */ }
//
// Reading: "kind" and "request"/"response" in either order, other members skipped; the kind as a string or as
// {"TEXT":null}; the array form [kind, body]; a numeric kind index only where the value was held first (the
// buffered road). Operation bodies are objects only ("struct variant ShippingRpcOperationV1::<Name>").
#pragma once

#include "agent-json/codec.hpp"
#include "agent-json/record.hpp"
#include "agent-json/union.hpp"
#include "agent-protocol/shipment_records.hpp"
#include "agent-protocol/shipping_automation_records.hpp"
#include "agent-protocol/shipping_operation_bodies.hpp"
#include "agent-protocol/shipping_order_records.hpp"
#include "agent-protocol/shipping_print_records.hpp"
#include "agent-protocol/shipping_test_records.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace brenvia {

// One shipping operation; the variant's index is its kind's value.
struct ShippingRpcOperationV1 : ShippingOperationBody {
  using variant::variant;
  ShippingOperationKindV1 kind() const noexcept { return static_cast<ShippingOperationKindV1>(index()); }
  // The bridge session the operation runs in: its body's, and for TEST_BATCH_STEP its request's.
  std::string_view bridge_session_id() const noexcept;
};
static_assert(std::variant_size_v<ShippingRpcOperationV1::variant> == kShippingOperationKindCount);

const json::TaggedUnion<ShippingRpcOperationV1>& json_codec(json::Tag<ShippingRpcOperationV1>);

// The result kinds in value order (0..15).
enum class ShippingResultKindV1 : std::uint8_t {
  SHIPMENT_LIST = 0,
  SHIPMENT = 1,
  PARCEL_LABEL = 2,
  TEST_ORDER_ACCOUNTS = 3,
  AUTOMATION_ACCOUNTS = 4,
  AUTOMATION_RUN_ACCOUNTS = 5,
  AUTOMATION_POLL = 6,
  TEST_ORDER_LIST = 7,
  PLATFORM_ORDER_POOL = 8,
  CANDIDATE_RESULT = 9,
  TEST_BATCH_STEP = 10,
  BACKFILLED_SHIPMENT = 11,
  PRINT_ATTEMPT = 12,
  RECOVERY_AUTHORIZATION_EXECUTED = 13,
  PRINT_CHECKS = 14,
  PRINT_CHECK_RESOLUTION = 15,
};
inline constexpr std::size_t kShippingResultKindCount = 16;
std::span<const std::string_view> json_enum_texts(json::Tag<ShippingResultKindV1>) noexcept;

// The one result kind that answers an operation kind; callers refuse every other.
ShippingResultKindV1 shipping_result_kind_for(ShippingOperationKindV1 kind) noexcept;

// A parcel's label PDF: standard padded Base64 and the SHA-256 of the PDF bytes (64 lower-case hex digits).
// Strict: unknown members are refused; also read as the array [pdfBase64, sha256]. The Base64 (up to
// 27,962,028 characters) never sits in ordinary memory: it is copied once from the frame into a wiping
// buffer, decoded with base64_decode_secret, and made with base64_encode_secret.
struct ShippingParcelLabelV1 {
  SecretText pdf_base64;
  std::string sha256;
  friend bool operator==(const ShippingParcelLabelV1&, const ShippingParcelLabelV1&) = default;
};
const json::Record<ShippingParcelLabelV1>& json_codec(json::Tag<ShippingParcelLabelV1>);

// The answer to EXECUTE_RECOVERY_AUTHORIZATION: the id the operation named. Object only, other members skipped;
// its one key is snake_case on the wire.
struct RecoveryAuthorizationExecutedV1 {
  std::string recovery_authorization_id;
  friend bool operator==(const RecoveryAuthorizationExecutedV1&, const RecoveryAuthorizationExecutedV1&) = default;
};
const json::Record<RecoveryAuthorizationExecutedV1>& json_codec(json::Tag<RecoveryAuthorizationExecutedV1>);

namespace detail {
using ShippingRpcResultVariant =
    std::variant<ShipmentListV1, ShipmentV1, ShippingParcelLabelV1, ShippingTestOrderAccountsV1,
                 ShippingAutomationAccountsV1, ShippingAutomationRunAccountsV1, ShippingAutomationPollResultV1,
                 ShippingTestOrderListV1, ShippingPlatformOrderPoolV1, ShippingCandidateResultV1,
                 ShippingTestBatchStepResultV1, ShipmentV1, ShippingPrintAttemptV1, RecoveryAuthorizationExecutedV1,
                 ShippingPrintCheckListV1, ShippingPrintCheckResolutionV1>;
}  // namespace detail

// A variant whose index is the result kind's value. SHIPMENT and BACKFILLED_SHIPMENT carry the same record, so
// results are built through the factories, which pair each kind with its body.
class ShippingRpcResultV1 : public detail::ShippingRpcResultVariant {
 public:
  using Body = detail::ShippingRpcResultVariant;
  static_assert(std::variant_size_v<Body> == kShippingResultKindCount);

  // SHIPMENT_LIST with an empty list; what a reader fills.
  ShippingRpcResultV1() = default;

  static ShippingRpcResultV1 shipment_list(ShipmentListV1 v) { return make<K::SHIPMENT_LIST>(std::move(v)); }
  static ShippingRpcResultV1 shipment(ShipmentV1 v) { return make<K::SHIPMENT>(std::move(v)); }
  static ShippingRpcResultV1 parcel_label(ShippingParcelLabelV1 v) { return make<K::PARCEL_LABEL>(std::move(v)); }
  static ShippingRpcResultV1 test_order_accounts(ShippingTestOrderAccountsV1 v) {
    return make<K::TEST_ORDER_ACCOUNTS>(std::move(v));
  }
  static ShippingRpcResultV1 automation_accounts(ShippingAutomationAccountsV1 v) {
    return make<K::AUTOMATION_ACCOUNTS>(std::move(v));
  }
  static ShippingRpcResultV1 automation_run_accounts(ShippingAutomationRunAccountsV1 v) {
    return make<K::AUTOMATION_RUN_ACCOUNTS>(std::move(v));
  }
  static ShippingRpcResultV1 automation_poll(ShippingAutomationPollResultV1 v) {
    return make<K::AUTOMATION_POLL>(std::move(v));
  }
  static ShippingRpcResultV1 test_order_list(ShippingTestOrderListV1 v) {
    return make<K::TEST_ORDER_LIST>(std::move(v));
  }
  static ShippingRpcResultV1 platform_order_pool(ShippingPlatformOrderPoolV1 v) {
    return make<K::PLATFORM_ORDER_POOL>(std::move(v));
  }
  static ShippingRpcResultV1 candidate_result(ShippingCandidateResultV1 v) {
    return make<K::CANDIDATE_RESULT>(std::move(v));
  }
  static ShippingRpcResultV1 test_batch_step(ShippingTestBatchStepResultV1 v) {
    return make<K::TEST_BATCH_STEP>(std::move(v));
  }
  static ShippingRpcResultV1 backfilled_shipment(ShipmentV1 v) { return make<K::BACKFILLED_SHIPMENT>(std::move(v)); }
  static ShippingRpcResultV1 print_attempt(ShippingPrintAttemptV1 v) { return make<K::PRINT_ATTEMPT>(std::move(v)); }
  static ShippingRpcResultV1 recovery_authorization_executed(RecoveryAuthorizationExecutedV1 v) {
    return make<K::RECOVERY_AUTHORIZATION_EXECUTED>(std::move(v));
  }
  static ShippingRpcResultV1 print_checks(ShippingPrintCheckListV1 v) { return make<K::PRINT_CHECKS>(std::move(v)); }
  static ShippingRpcResultV1 print_check_resolution(ShippingPrintCheckResolutionV1 v) {
    return make<K::PRINT_CHECK_RESOLUTION>(std::move(v));
  }

  ShippingResultKindV1 kind() const noexcept { return static_cast<ShippingResultKindV1>(index()); }
  const Body& body() const noexcept { return *this; }
  Body& body() noexcept { return *this; }

  friend bool operator==(const ShippingRpcResultV1& a, const ShippingRpcResultV1& b) { return a.body() == b.body(); }

 private:
  using K = ShippingResultKindV1;
  template <K Kind, class T>
  static ShippingRpcResultV1 make(T&& body) {
    ShippingRpcResultV1 result;
    result.body().template emplace<static_cast<std::size_t>(Kind)>(std::forward<T>(body));
    return result;
  }
};

const json::TaggedUnion<ShippingRpcResultV1>& json_codec(json::Tag<ShippingRpcResultV1>);

}  // namespace brenvia
