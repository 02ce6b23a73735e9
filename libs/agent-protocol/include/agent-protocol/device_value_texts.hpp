// Device-side values that travel to the cloud in shipping request bodies: the enumeration texts (in index
// order) and the small records written whole. Writers give compact JSON, keys in the order declared here.
//
//   auto body = serialize_automation_poll_body({{"SF", "T1"}}, {});
//   // {"readyPrinterTargets":[{"providerCode":"SF","templateCode":"T1"}],"excludedShipmentUniqueIds":[]}
#pragma once

#include "agent-core/result.hpp"
#include "agent-json/codec.hpp"
#include "agent-json/error.hpp"
#include "agent-json/record.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia {

// What the operator found after a print check.
enum class PrintCheckOutcomeV1 : std::uint8_t { OUTPUT_CONFIRMED = 0, NOT_OUTPUT = 1 };
// A step that a test batch asks the cloud to take.
enum class ShippingTestBatchStepV1 : std::uint8_t {
  PREPARE = 0,
  CANCEL_LOGISTICS = 1,
  BACKFILL = 2,
  CANCEL_BACKFILL = 3,
  REPORT_ERROR = 4,
};
// The stage a test batch item has reached, or failed at.
enum class ShippingTestBatchStageV1 : std::uint8_t {
  PENDING = 0,
  PREPARE = 1,
  PRINT = 2,
  CANCEL_LOGISTICS = 3,
  BACKFILL = 4,
  CANCEL_BACKFILL = 5,
};

std::span<const std::string_view> json_enum_texts(json::Tag<PrintCheckOutcomeV1>) noexcept;
std::span<const std::string_view> json_enum_texts(json::Tag<ShippingTestBatchStepV1>) noexcept;
std::span<const std::string_view> json_enum_texts(json::Tag<ShippingTestBatchStageV1>) noexcept;

std::string_view shipping_test_batch_stage_text(ShippingTestBatchStageV1 value) noexcept;

// A provider template that a ready printer can print. Strict when read; array form [providerCode, templateCode].
struct ShippingPrinterTargetV1 {
  std::string provider_code;
  std::string template_code;
  friend bool operator==(const ShippingPrinterTargetV1&, const ShippingPrinterTargetV1&) = default;
};
const json::Record<ShippingPrinterTargetV1>& json_codec(json::Tag<ShippingPrinterTargetV1>);

// The body of the next-shipment poll: both lists always written, in the order given, [] when empty.
Result<std::string, json::Error> serialize_automation_poll_body(const std::vector<ShippingPrinterTargetV1>& ready_targets,
                                                                const std::vector<std::string>& excluded_shipment_ids);

}  // namespace brenvia
