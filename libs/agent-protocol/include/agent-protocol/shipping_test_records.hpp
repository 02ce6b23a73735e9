// Test orders (the accounts that offer them, one page of them) and the cloud's answer to one test-batch
// step. The test-order records skip undeclared members; the step result refuses them. All take the full
// array form.
#pragma once

#include "agent-json/codec.hpp"
#include "agent-json/record.hpp"
#include "agent-protocol/device_value_texts.hpp"  // ShippingTestBatchStageV1
#include "agent-protocol/shipment_records.hpp"
#include "agent-protocol/shipping_automation_records.hpp"  // ShippingAccountV1

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia {

struct ShippingTestOrderAccountsV1 {
  std::vector<ShippingAccountV1> accounts;
  friend bool operator==(const ShippingTestOrderAccountsV1&, const ShippingTestOrderAccountsV1&) = default;
};

struct ShippingTestOrderItemV1 {
  std::string account_unique_id;
  std::string account_label;
  std::string platform_code;
  std::string platform_name;
  std::string source_order_ref;  // with account_unique_id, names the order in test-order requests
  std::optional<ShipmentV1> shipment;
  bool can_select = false;
  bool can_print_without_backfill = false;
  bool can_backfill_shipment = false;
  std::optional<std::string> disabled_reason;
  friend bool operator==(const ShippingTestOrderItemV1&, const ShippingTestOrderItemV1&) = default;
};

// Not compared with the query that asked for it.
struct ShippingTestOrderListV1 {
  std::vector<ShippingTestOrderItemV1> items;
  std::uint64_t total = 0;
  std::uint32_t page = 0;
  std::uint16_t page_size = 0;
  friend bool operator==(const ShippingTestOrderListV1&, const ShippingTestOrderListV1&) = default;
};

const json::Record<ShippingTestOrderAccountsV1>& json_codec(json::Tag<ShippingTestOrderAccountsV1>);
const json::Record<ShippingTestOrderItemV1>& json_codec(json::Tag<ShippingTestOrderItemV1>);
const json::Record<ShippingTestOrderListV1>& json_codec(json::Tag<ShippingTestOrderListV1>);

// The state of a test-batch item at its stage.
enum class TestBatchStepStatusV1 : std::uint8_t { PENDING = 0, RUNNING = 1, APPLIED = 2, FAILED = 3, RESULT_UNKNOWN = 4 };
std::span<const std::string_view> json_enum_texts(json::Tag<TestBatchStepStatusV1>) noexcept;

// The item after one step. The reader checks types and widths only; the test batch judges the values
// (index echoed, shipment, lease of 1..20 s when it is told to print).
struct ShippingTestBatchStepResultV1 {
  std::uint8_t index = 0;
  std::string account_unique_id;
  std::string source_order_ref;
  std::optional<std::string> shipment_unique_id;
  ShippingTestBatchStageV1 stage = ShippingTestBatchStageV1::PENDING;
  TestBatchStepStatusV1 status = TestBatchStepStatusV1::PENDING;
  std::optional<std::string> error_code;  // free text, not an AgentErrorCode
  std::optional<std::string> message;
  std::optional<ShipmentV1> shipment;
  std::uint16_t lease_refresh_after_seconds = 0;
  friend bool operator==(const ShippingTestBatchStepResultV1&, const ShippingTestBatchStepResultV1&) = default;
};

const json::Record<ShippingTestBatchStepResultV1>& json_codec(json::Tag<ShippingTestBatchStepResultV1>);

}  // namespace brenvia
