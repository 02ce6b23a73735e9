/*
 * Ties the shipping RPC's operation kinds and result kinds to their wire texts and variant names,
 * and builds the two tagged-union codecs from them. Each table is indexed by kind, so the codec
 * pairs the i-th text with the i-th name. Operation texts come from json_enum_texts for
 * ShippingOperationKindV1; result texts come from kResultTexts here. shipping_result_kind_for
 * gives the result kind that answers each operation, and bridge_session_id reads the session id
 * out of whichever operation body is held.
 */
#include "agent-protocol/shipping_rpc.hpp"

#include <array>

namespace brenvia {
namespace {

using Op = ShippingOperationKindV1;
using Res = ShippingResultKindV1;

// Sized by kShippingResultKindCount, so a shorter list still compiles and leaves empty texts at
// the end. A new result kind needs its text here and its name in kResultNames at the same index.
constexpr std::array<std::string_view, kShippingResultKindCount> kResultTexts = {
    "SHIPMENT_LIST",
    "SHIPMENT",
    "PARCEL_LABEL",
    "TEST_ORDER_ACCOUNTS",
    "AUTOMATION_ACCOUNTS",
    "AUTOMATION_RUN_ACCOUNTS",
    "AUTOMATION_POLL",
    "TEST_ORDER_LIST",
    "PLATFORM_ORDER_POOL",
    "CANDIDATE_RESULT",
    "TEST_BATCH_STEP",
    "BACKFILLED_SHIPMENT",
    "PRINT_ATTEMPT",
    "RECOVERY_AUTHORIZATION_EXECUTED",
    "PRINT_CHECKS",
    "PRINT_CHECK_RESOLUTION",
};

// The variants' names, in kind order, as the bodies' expected texts name them.
constexpr std::array<std::string_view, kShippingOperationKindCount> kOperationNames = {
    "ListShipments",
    "GetShipment",
    "DownloadParcelLabel",
    "ListTestOrderAccounts",
    "ListAutomationAccounts",
    "GetAutomationRunAccounts",
    "PollNextAutomationShipment",
    "ListTestOrders",
    "ListPlatformOrderPool",
    "ProcessSelectedCandidate",
    "ProcessTestOrder",
    "TestBatchStep",
    "BackfillShipment",
    "BeginPrintAttempt",
    "BeginReprintAttempt",
    "CompletePrintAttempt",
    "AbortPrintAttempt",
    "MarkPrintAttemptUnknown",
    "ExecuteRecoveryAuthorization",
    "ListPrintChecks",
    "ResolvePrintCheck",
};

// Must stay parallel to kResultTexts, index for index, because the codec loop pairs them by
// position.
constexpr std::array<std::string_view, kShippingResultKindCount> kResultNames = {
    "ShipmentList",
    "Shipment",
    "ParcelLabel",
    "TestOrderAccounts",
    "AutomationAccounts",
    "AutomationRunAccounts",
    "AutomationPoll",
    "TestOrderList",
    "PlatformOrderPool",
    "CandidateResult",
    "TestBatchStep",
    "BackfilledShipment",
    "PrintAttempt",
    "RecoveryAuthorizationExecuted",
    "PrintChecks",
    "PrintCheckResolution",
};

}  // namespace

// Every body but TestBatchStep holds bridge_session_id directly; TestBatchStep keeps it inside its
// request. A new body with neither layout fails to compile here.
std::string_view ShippingRpcOperationV1::bridge_session_id() const noexcept {
  return std::visit(
      [](const auto& body) -> std::string_view {
        using B = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<B, shipping_operation::TestBatchStep>) {
          return body.request.bridge_session_id;
        } else {
          return body.bridge_session_id;
        }
      },
      static_cast<const ShippingOperationBody&>(*this));
}

const json::TaggedUnion<ShippingRpcOperationV1>& json_codec(json::Tag<ShippingRpcOperationV1>) {
  // Built once by a lambda, so the variant list is assembled a single time for all callers.
  static const json::TaggedUnion<ShippingRpcOperationV1> codec = [] {
    const auto texts = json_enum_texts(json::Tag<ShippingOperationKindV1>{});
    std::vector<json::VariantInfo> variants;
    // Pairs the i-th operation text with the i-th entry of kOperationNames and marks each as a
    // struct variant body.
    for (std::size_t i = 0; i < kShippingOperationKindCount; ++i) {
      variants.push_back({texts[i], kOperationNames[i], json::kStructVariantBody});
    }
    return json::TaggedUnion<ShippingRpcOperationV1>("ShippingRpcOperationV1", "request", std::move(variants));
  }();
  return codec;
}

std::span<const std::string_view> json_enum_texts(json::Tag<ShippingResultKindV1>) noexcept { return kResultTexts; }

// Several operations share one result: both processing calls answer with CANDIDATE_RESULT, and all
// five print attempt calls with PRINT_ATTEMPT. For example, BEGIN_REPRINT_ATTEMPT gives
// PRINT_ATTEMPT.
ShippingResultKindV1 shipping_result_kind_for(ShippingOperationKindV1 kind) noexcept {
  switch (kind) {
    case Op::LIST_SHIPMENTS: return Res::SHIPMENT_LIST;
    case Op::GET_SHIPMENT: return Res::SHIPMENT;
    case Op::DOWNLOAD_PARCEL_LABEL: return Res::PARCEL_LABEL;
    case Op::LIST_TEST_ORDER_ACCOUNTS: return Res::TEST_ORDER_ACCOUNTS;
    case Op::LIST_AUTOMATION_ACCOUNTS: return Res::AUTOMATION_ACCOUNTS;
    case Op::GET_AUTOMATION_RUN_ACCOUNTS: return Res::AUTOMATION_RUN_ACCOUNTS;
    case Op::POLL_NEXT_AUTOMATION_SHIPMENT: return Res::AUTOMATION_POLL;
    case Op::LIST_TEST_ORDERS: return Res::TEST_ORDER_LIST;
    case Op::LIST_PLATFORM_ORDER_POOL: return Res::PLATFORM_ORDER_POOL;
    case Op::PROCESS_SELECTED_CANDIDATE:
    case Op::PROCESS_TEST_ORDER: return Res::CANDIDATE_RESULT;
    case Op::TEST_BATCH_STEP: return Res::TEST_BATCH_STEP;
    case Op::BACKFILL_SHIPMENT: return Res::BACKFILLED_SHIPMENT;
    case Op::BEGIN_PRINT_ATTEMPT:
    case Op::BEGIN_REPRINT_ATTEMPT:
    case Op::COMPLETE_PRINT_ATTEMPT:
    case Op::ABORT_PRINT_ATTEMPT:
    case Op::MARK_PRINT_ATTEMPT_UNKNOWN: return Res::PRINT_ATTEMPT;
    case Op::EXECUTE_RECOVERY_AUTHORIZATION: return Res::RECOVERY_AUTHORIZATION_EXECUTED;
    case Op::LIST_PRINT_CHECKS: return Res::PRINT_CHECKS;
    case Op::RESOLVE_PRINT_CHECK: return Res::PRINT_CHECK_RESOLUTION;
  }
  return Res::SHIPMENT_LIST;  // not reached: every kind is listed above
}

// Both the base64 PDF and its sha256 are required, and unknown keys are refused.
const json::Record<ShippingParcelLabelV1>& json_codec(json::Tag<ShippingParcelLabelV1>) {
  using T = ShippingParcelLabelV1;
  static const json::Record<T> codec = json::Record<T>("ShippingParcelLabelV1", json::UnknownKeys::refuse)
                                           .array_form()
                                           .field("pdfBase64", &T::pdf_base64)
                                           .field("sha256", &T::sha256);
  return codec;
}

// Unlike the other records here, this one has no array form, uses the snake_case key
// recovery_authorization_id and skips unknown keys. Its expected text is set to the struct
// variant's name.
const json::Record<RecoveryAuthorizationExecutedV1>& json_codec(json::Tag<RecoveryAuthorizationExecutedV1>) {
  using T = RecoveryAuthorizationExecutedV1;
  static const json::Record<T> codec =
      json::Record<T>("RecoveryAuthorizationExecuted", json::UnknownKeys::skip)
          .expected("struct variant ShippingRpcResultV1::RecoveryAuthorizationExecuted")
          .number_marker_on_text()
          .field("recovery_authorization_id", &T::recovery_authorization_id);
  return codec;
}

const json::TaggedUnion<ShippingRpcResultV1>& json_codec(json::Tag<ShippingRpcResultV1>) {
  static const json::TaggedUnion<ShippingRpcResultV1> codec = [] {
    std::vector<json::VariantInfo> variants;
    // Result variants get only text and name, without the struct variant marker that the operation
    // variants pass.
    for (std::size_t i = 0; i < kShippingResultKindCount; ++i) variants.push_back({kResultTexts[i], kResultNames[i]});
    return json::TaggedUnion<ShippingRpcResultV1>("ShippingRpcResultV1", "response", std::move(variants));
  }();
  return codec;
}

}  // namespace brenvia
