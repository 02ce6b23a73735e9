/*
 * Provides the JSON codecs for shipping test orders: the list of test order accounts, each test
 * order item, a page of items, and the result of one test batch step. It also holds the texts of
 * the step status enumeration. Each codec is a function-local static built once and returned by
 * reference, and the order of the field calls fixes the array form's positions. The accounts, item
 * and list records skip unknown keys, while the batch step result refuses them.
 */
#include "agent-protocol/shipping_test_records.hpp"

#include <array>

namespace brenvia {
namespace {

// Five statuses, read by position, with RESULT_UNKNOWN last.
constexpr std::array<std::string_view, 5> kStepStatusTexts = {"PENDING", "RUNNING", "APPLIED", "FAILED",
                                                              "RESULT_UNKNOWN"};
constexpr auto kOptional = json::Presence::optional;

}  // namespace

// Returns the fixed table, so the span stays valid for the whole run.
std::span<const std::string_view> json_enum_texts(json::Tag<TestBatchStepStatusV1>) noexcept {
  return kStepStatusTexts;
}

// A single field, the accounts list, in both object and array form.
const json::Record<ShippingTestOrderAccountsV1>& json_codec(json::Tag<ShippingTestOrderAccountsV1>) {
  using T = ShippingTestOrderAccountsV1;
  static const json::Record<T> codec =
      json::Record<T>("ShippingTestOrderAccountsV1", json::UnknownKeys::skip).array_form().field("accounts", &T::accounts);
  return codec;
}

// Only shipment and disabledReason are optional; the three can-flags and all account and platform
// fields must be present.
const json::Record<ShippingTestOrderItemV1>& json_codec(json::Tag<ShippingTestOrderItemV1>) {
  using T = ShippingTestOrderItemV1;
  static const json::Record<T> codec = json::Record<T>("ShippingTestOrderItemV1", json::UnknownKeys::skip)
                                           .array_form()
                                           .field("accountUniqueId", &T::account_unique_id)
                                           .field("accountLabel", &T::account_label)
                                           .field("platformCode", &T::platform_code)
                                           .field("platformName", &T::platform_name)
                                           .field("sourceOrderRef", &T::source_order_ref)
                                           .field("shipment", &T::shipment, kOptional)
                                           .field("canSelect", &T::can_select)
                                           .field("canPrintWithoutBackfill", &T::can_print_without_backfill)
                                           .field("canBackfillShipment", &T::can_backfill_shipment)
                                           .field("disabledReason", &T::disabled_reason, kOptional);
  return codec;
}

// total, page and pageSize are required alongside items.
const json::Record<ShippingTestOrderListV1>& json_codec(json::Tag<ShippingTestOrderListV1>) {
  using T = ShippingTestOrderListV1;
  static const json::Record<T> codec = json::Record<T>("ShippingTestOrderListV1", json::UnknownKeys::skip)
                                           .array_form()
                                           .field("items", &T::items)
                                           .field("total", &T::total)
                                           .field("page", &T::page)
                                           .field("pageSize", &T::page_size);
  return codec;
}

// index, stage, status and leaseRefreshAfterSeconds are required. shipmentUniqueId, errorCode,
// message and shipment may each be absent.
const json::Record<ShippingTestBatchStepResultV1>& json_codec(json::Tag<ShippingTestBatchStepResultV1>) {
  using T = ShippingTestBatchStepResultV1;
  static const json::Record<T> codec = json::Record<T>("ShippingTestBatchStepResultV1", json::UnknownKeys::refuse)
                                           .array_form()
                                           .field("index", &T::index)
                                           .field("accountUniqueId", &T::account_unique_id)
                                           .field("sourceOrderRef", &T::source_order_ref)
                                           .field("shipmentUniqueId", &T::shipment_unique_id, kOptional)
                                           .field("stage", &T::stage)
                                           .field("status", &T::status)
                                           .field("errorCode", &T::error_code, kOptional)
                                           .field("message", &T::message, kOptional)
                                           .field("shipment", &T::shipment, kOptional)
                                           .field("leaseRefreshAfterSeconds", &T::lease_refresh_after_seconds);
  return codec;
}

}  // namespace brenvia
