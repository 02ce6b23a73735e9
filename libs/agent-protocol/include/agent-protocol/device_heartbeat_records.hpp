// The device heartbeat: the request the service sends each command cycle (also the body of the pipe
// operation HEARTBEAT) and the cloud's reply (also the pipe result HEARTBEAT). Readers refuse unknown and
// repeated keys. The request accepts the array form; the service reads the reply from an object only, as the
// cloud sends it, and the pipe clients' reader also from an array of 4 to 9 elements.
//
//   auto text = json::to_json(heartbeat);                                      // the request body
//   auto reply = json::from_json<MiddlewareDeviceHeartbeatOutV1>(data_text);    // the reply's data
#pragma once

#include "agent-core/agent_error.hpp"  // PrinterQueueIssueV1
#include "agent-json/codec.hpp"
#include "agent-json/record.hpp"
#include "agent-protocol/label_pdf_preview_records.hpp"  // LabelRendererRuntimeV1
#include "agent-protocol/printer_records.hpp"            // PrinterQueueIssueV1 codec

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia {

enum class MiddlewareDeviceAutoState : std::uint8_t { STOPPED = 0, STARTING = 1, RUNNING = 2, STOPPING = 3, UNKNOWN = 4 };
enum class MiddlewareDeviceServiceState : std::uint8_t {
  STOPPED = 0,
  START_PENDING = 1,
  RUNNING = 2,
  STOP_PENDING = 3,
  PAUSED = 4,
  UNKNOWN = 5,
};
enum class AutoPrintWaitingReasonV1 : std::uint8_t { PRINTER_UNAVAILABLE = 0, CONFIGURATION_MISSING = 1 };

std::span<const std::string_view> json_enum_texts(json::Tag<MiddlewareDeviceAutoState>) noexcept;
std::span<const std::string_view> json_enum_texts(json::Tag<MiddlewareDeviceServiceState>) noexcept;
std::span<const std::string_view> json_enum_texts(json::Tag<AutoPrintWaitingReasonV1>) noexcept;

struct PrinterSummaryV1 {
  std::uint32_t available = 0;
  std::uint32_t unavailable = 0;

  friend bool operator==(const PrinterSummaryV1&, const PrinterSummaryV1&) = default;
};

// Why the automatic run waits.
struct AutoPrintWaitingV1 {
  AutoPrintWaitingReasonV1 reason = AutoPrintWaitingReasonV1::PRINTER_UNAVAILABLE;
  std::vector<PrinterQueueIssueV1> printer_issues;  // absent reads as empty; left out when empty

  friend bool operator==(const AutoPrintWaitingV1&, const AutoPrintWaitingV1&) = default;
};

struct MiddlewareDeviceHeartbeatInV1 {
  std::string bridge_session_id;
  std::string bridge_version;
  std::optional<std::string> auto_run_id;                // written as null when none
  MiddlewareDeviceAutoState auto_state = MiddlewareDeviceAutoState::STOPPED;
  MiddlewareDeviceServiceState service_state = MiddlewareDeviceServiceState::RUNNING;
  std::optional<std::uint32_t> applied_print_profile_version;  // written as null when none; 0 is a value
  PrinterSummaryV1 printer_summary;
  LabelRendererRuntimeV1 label_renderer;                 // left out when idle (not ready, nothing listed)
  std::optional<AutoPrintWaitingV1> auto_waiting;        // left out when none
  std::string printer_inventory_sha256;

  friend bool operator==(const MiddlewareDeviceHeartbeatInV1&, const MiddlewareDeviceHeartbeatInV1&) = default;
};

// The wake-up signals the service acts on (exact, case-sensitive match); others are ignored.
inline constexpr std::string_view kCustomerDocumentSyncSignal = "CUSTOMER_DOCUMENT_SYNC";
inline constexpr std::string_view kGoodsSyncSignal = "GOODS_SYNC";

struct MiddlewareDeviceHeartbeatOutV1 {
  std::string server_time;  // as received
  std::uint32_t heartbeat_interval_seconds = 0;
  std::uint32_t online_window_seconds = 0;
  std::optional<std::string> stop_requested_run_id;
  std::optional<std::uint64_t> erp_configuration_version;
  std::optional<std::uint64_t> order_review_mapping_version;
  std::optional<std::uint64_t> erp_staging_configuration_version;
  std::optional<bool> erp_exports_pending;
  std::vector<std::string> signals;  // absent reads as empty; null is refused

  bool has_signal(std::string_view signal) const noexcept;

  friend bool operator==(const MiddlewareDeviceHeartbeatOutV1&, const MiddlewareDeviceHeartbeatOutV1&) = default;
};

const json::Record<PrinterSummaryV1>& json_codec(json::Tag<PrinterSummaryV1>);
const json::Record<AutoPrintWaitingV1>& json_codec(json::Tag<AutoPrintWaitingV1>);
const json::Record<MiddlewareDeviceHeartbeatInV1>& json_codec(json::Tag<MiddlewareDeviceHeartbeatInV1>);
const json::Record<MiddlewareDeviceHeartbeatOutV1>& json_codec(json::Tag<MiddlewareDeviceHeartbeatOutV1>);

}  // namespace brenvia
