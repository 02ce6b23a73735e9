/*
 * Gives the wire texts of the heartbeat enumerations and the JSON records of a heartbeat: the
 * request record with session, auto-print, service, printer and renderer state, and the reply
 * record with server timing, configuration version fields and signals. Each json_codec builds its
 * record once in a function-local static and returns the same reference on every call. Field order
 * and presence rules are therefore fixed for the program's life. The enum tables list texts in
 * value order, as the shared lookup expects.
 */
#include "agent-protocol/device_heartbeat_records.hpp"

#include <algorithm>
#include <array>

namespace brenvia {
namespace {

// Index i is the text of enum value i. The same text, such as STOPPED, RUNNING or UNKNOWN, can sit
// in two tables because each enum reads only its own.
constexpr std::array<std::string_view, 5> kAutoStateTexts = {"STOPPED", "STARTING", "RUNNING", "STOPPING", "UNKNOWN"};
constexpr std::array<std::string_view, 6> kServiceStateTexts = {"STOPPED",      "START_PENDING", "RUNNING",
                                                                "STOP_PENDING", "PAUSED",        "UNKNOWN"};
constexpr std::array<std::string_view, 2> kWaitingReasonTexts = {"PRINTER_UNAVAILABLE", "CONFIGURATION_MISSING"};

using json::Presence;
using json::Record;
using json::UnknownKeys;

}  // namespace

std::span<const std::string_view> json_enum_texts(json::Tag<MiddlewareDeviceAutoState>) noexcept {
  return kAutoStateTexts;
}

std::span<const std::string_view> json_enum_texts(json::Tag<MiddlewareDeviceServiceState>) noexcept {
  return kServiceStateTexts;
}

std::span<const std::string_view> json_enum_texts(json::Tag<AutoPrintWaitingReasonV1>) noexcept {
  return kWaitingReasonTexts;
}

// Linear search with exact string comparison; an empty signals list gives false.
bool MiddlewareDeviceHeartbeatOutV1::has_signal(std::string_view signal) const noexcept {
  return std::find(signals.begin(), signals.end(), signal) != signals.end();
}

const Record<PrinterSummaryV1>& json_codec(json::Tag<PrinterSummaryV1>) {
  using T = PrinterSummaryV1;
  // Unlisted keys are refused rather than skipped, so a summary with an extra member does not
  // read.
  static const Record<T> codec = Record<T>("PrinterSummaryV1", UnknownKeys::refuse)
                                    .array_form()
                                    .field("available", &T::available)
                                    .field("unavailable", &T::unavailable);
  return codec;
}

const Record<AutoPrintWaitingV1>& json_codec(json::Tag<AutoPrintWaitingV1>) {
  using T = AutoPrintWaitingV1;
  // printerIssues may be absent on reading and is left out on writing when empty, so a wait with
  // no issues writes only its reason.
  static const Record<T> codec = Record<T>("AutoPrintWaitingV1", UnknownKeys::refuse)
                                    .array_form()
                                    .field("reason", &T::reason)
                                    .field("printerIssues", &T::printer_issues, Presence::defaulted)
                                    .omit_if_empty();
  return codec;
}

// Field order here is the element order of the array form. labelRenderer is left out when idle and
// autoWaiting when it holds nothing, while printerInventorySha256 has no omit rule.
const Record<MiddlewareDeviceHeartbeatInV1>& json_codec(json::Tag<MiddlewareDeviceHeartbeatInV1>) {
  using T = MiddlewareDeviceHeartbeatInV1;
  // The array form has all ten elements: an element stands for each member, null only where null is allowed.
  static const Record<T> codec =
      Record<T>("MiddlewareDeviceHeartbeatInV1", UnknownKeys::refuse)
          .array_form(10)
          .field("bridgeSessionId", &T::bridge_session_id)
          .field("bridgeVersion", &T::bridge_version)
          .field("autoRunId", &T::auto_run_id, Presence::optional)
          .field("autoState", &T::auto_state)
          .field("serviceState", &T::service_state)
          .field("appliedPrintProfileVersion", &T::applied_print_profile_version, Presence::optional)
          .field("printerSummary", &T::printer_summary)
          .field("labelRenderer", &T::label_renderer, Presence::defaulted)
          .omit_if([](const T& r) { return r.label_renderer.is_idle(); })
          .field("autoWaiting", &T::auto_waiting, Presence::optional_defaulted)
          .omit_if_none()
          .field("printerInventorySha256", &T::printer_inventory_sha256);
  return codec;
}

// The four fields after stopRequestedRunId are optional_defaulted and signals is defaulted. A
// reply lacking them still reads, and has_signal then finds an empty list.
const Record<MiddlewareDeviceHeartbeatOutV1>& json_codec(json::Tag<MiddlewareDeviceHeartbeatOutV1>) {
  using T = MiddlewareDeviceHeartbeatOutV1;
  // The cloud sends an object, and the service reads nothing else; the pipe clients also take the array of
  // 4 to 9 elements (stopRequestedRunId's element always there, null allowed).
  static const Record<T> codec =
      Record<T>("MiddlewareDeviceHeartbeatOutV1", UnknownKeys::refuse)
          .array_form_on_clients()
          .field("serverTime", &T::server_time)
          .field("heartbeatIntervalSeconds", &T::heartbeat_interval_seconds)
          .field("onlineWindowSeconds", &T::online_window_seconds)
          .field("stopRequestedRunId", &T::stop_requested_run_id, Presence::optional)
          .field("erpConfigurationVersion", &T::erp_configuration_version, Presence::optional_defaulted)
          .field("orderReviewMappingVersion", &T::order_review_mapping_version, Presence::optional_defaulted)
          .field("erpStagingConfigurationVersion", &T::erp_staging_configuration_version,
                 Presence::optional_defaulted)
          .field("erpExportsPending", &T::erp_exports_pending, Presence::optional_defaulted)
          .field("signals", &T::signals, Presence::defaulted);
  return codec;
}

}  // namespace brenvia
