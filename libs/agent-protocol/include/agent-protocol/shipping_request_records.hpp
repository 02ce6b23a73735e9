// The requests of the shipping operations: the three list queries and the request bodies that the control
// pipe carries and the cloud client sends on unchanged. One declaration each serves the pipe (read from text
// or from a held value) and the cloud (written as the request body, or turned into a query string).
//
// Every record here refuses a key it does not declare, refuses a key given twice, and also reads as a JSON
// array of its values in declaration order. Written forms are compact, keys in declaration order; an absent
// optional value is written as null, except the two members that are left out (readyPrinterTargets when
// empty, deferOnly when false).
#pragma once

#include "agent-json/codec.hpp"
#include "agent-json/record.hpp"
#include "agent-protocol/device_value_texts.hpp"
#include "agent-protocol/print_profile_records.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia {

// Which test orders a list shows.
enum class ShippingTestOrderScopeV1 : std::uint8_t { PLATFORM = 0, ACTIVE = 1 };
std::span<const std::string_view> json_enum_texts(json::Tag<ShippingTestOrderScopeV1>) noexcept;
std::string_view shipping_test_order_scope_text(ShippingTestOrderScopeV1 value) noexcept;

// One page of the shipment list; the filters go to the cloud unchanged.
struct ShipmentListQueryV1 {
  std::uint32_t page = 0;
  std::uint16_t page_size = 0;
  std::optional<std::string> platform;
  std::optional<std::string> status;
  std::optional<std::string> search;
  friend bool operator==(const ShipmentListQueryV1&, const ShipmentListQueryV1&) = default;
};
const json::Record<ShipmentListQueryV1>& json_codec(json::Tag<ShipmentListQueryV1>);

// One page of the test orders of one shipping account.
struct ShippingTestOrdersQueryV1 {
  std::string account_unique_id;
  std::optional<std::string> search;
  std::uint32_t page = 0;
  std::uint16_t page_size = 0;
  ShippingTestOrderScopeV1 scope = ShippingTestOrderScopeV1::PLATFORM;
  friend bool operator==(const ShippingTestOrdersQueryV1&, const ShippingTestOrdersQueryV1&) = default;
};
const json::Record<ShippingTestOrdersQueryV1>& json_codec(json::Tag<ShippingTestOrdersQueryV1>);

// One page of the platform order pool of the automatic run.
struct ShippingPlatformOrderPoolQueryV1 {
  std::optional<std::string> account_unique_id;
  std::optional<std::string> platform;
  std::optional<std::string> category;
  std::optional<std::string> search;
  std::uint32_t page = 0;
  std::uint16_t page_size = 0;
  friend bool operator==(const ShippingPlatformOrderPoolQueryV1&, const ShippingPlatformOrderPoolQueryV1&) = default;
};
const json::Record<ShippingPlatformOrderPoolQueryV1>& json_codec(json::Tag<ShippingPlatformOrderPoolQueryV1>);

// One step of a test-batch item. readyPrinterTargets: a missing key reads as empty, null fails, and an empty
// list is left out when written. errorCode and failedStage belong to REPORT_ERROR only.
struct ShippingTestBatchStepRequestV1 {
  std::vector<ShippingPrinterTargetV1> ready_printer_targets;
  std::string bridge_session_id;
  ShippingTestBatchStepV1 step = ShippingTestBatchStepV1::PREPARE;
  std::optional<std::string> error_code;
  std::optional<ShippingTestBatchStageV1> failed_stage;
  friend bool operator==(const ShippingTestBatchStepRequestV1&, const ShippingTestBatchStepRequestV1&) = default;
};
const json::Record<ShippingTestBatchStepRequestV1>& json_codec(json::Tag<ShippingTestBatchStepRequestV1>);

// A candidate order a person picked from the platform order pool.
struct ShippingProcessCandidateRequestV1 {
  std::string account_unique_id;
  std::string source_order_ref;
  friend bool operator==(const ShippingProcessCandidateRequestV1&, const ShippingProcessCandidateRequestV1&) = default;
};
const json::Record<ShippingProcessCandidateRequestV1>& json_codec(json::Tag<ShippingProcessCandidateRequestV1>);

// One test order of a test run.
struct ShippingProcessTestOrderRequestV1 {
  std::string account_unique_id;
  std::string source_order_ref;
  std::string test_run_id;
  friend bool operator==(const ShippingProcessTestOrderRequestV1&, const ShippingProcessTestOrderRequestV1&) = default;
};
const json::Record<ShippingProcessTestOrderRequestV1>& json_codec(json::Tag<ShippingProcessTestOrderRequestV1>);

// The start of a print attempt (first print and reprint alike).
struct ShippingPrintAttemptBeginRequestV1 {
  std::string attempt_id;
  std::string parcel_unique_id;
  std::string label_sha256;
  std::string printer_name;
  friend bool operator==(const ShippingPrintAttemptBeginRequestV1&, const ShippingPrintAttemptBeginRequestV1&) = default;
};
const json::Record<ShippingPrintAttemptBeginRequestV1>& json_codec(json::Tag<ShippingPrintAttemptBeginRequestV1>);

// The completion of a print attempt. deferOnly: a missing key (or a missing third array element) reads as
// false; false is left out when written.
struct ShippingPrintAttemptCompleteRequestV1 {
  std::uint32_t spooler_job_id = 0;
  PrintCompletionModeV1 completion_mode = PrintCompletionModeV1::STRICT_SPOOLER;
  bool defer_only = false;
  friend bool operator==(const ShippingPrintAttemptCompleteRequestV1&,
                         const ShippingPrintAttemptCompleteRequestV1&) = default;
};
const json::Record<ShippingPrintAttemptCompleteRequestV1>& json_codec(
    json::Tag<ShippingPrintAttemptCompleteRequestV1>);

// A print attempt whose outcome cannot be established.
struct ShippingPrintAttemptUnknownRequestV1 {
  std::optional<std::uint32_t> spooler_job_id;
  std::string error_code;
  std::string error_message;
  friend bool operator==(const ShippingPrintAttemptUnknownRequestV1&,
                         const ShippingPrintAttemptUnknownRequestV1&) = default;
};
const json::Record<ShippingPrintAttemptUnknownRequestV1>& json_codec(json::Tag<ShippingPrintAttemptUnknownRequestV1>);

}  // namespace brenvia
