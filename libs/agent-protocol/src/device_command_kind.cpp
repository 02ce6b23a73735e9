/*
 * Maps each device command kind to its wire text through one table kept in enum value order. The
 * JSON enum codec and the text lookup both use that table.
 */
#include "agent-protocol/device_command_kind.hpp"

#include "enum_texts.hpp"

#include <array>

namespace brenvia {
namespace {

// The text at index i names enum value i, so inserting or reordering an entry changes what every
// later kind reads and writes as.
constexpr std::array<std::string_view, kMiddlewareDeviceCommandKindCount> kKindTexts = {
    "START_AUTO",
    "STOP_AUTO",
    "REFRESH_PRINTERS",
    "RENDER_LABEL_PDF_PREVIEW",
    "TEST_PRINT",
    "PROCESS_SELECTED_CANDIDATES",
    "PROCESS_TEST_ORDER",
    "TEST_BATCH",
    "PROCESS_SHIPMENT",
    "REPRINT_PARCEL",
    "CANCEL_SHIPMENT",
    "MANUAL_SYNC",
    "TEST_ERP_CONNECTION",
    "TEST_ERP_STAGING_CONNECTION",
    "PREVIEW_ERP_SOURCE",
    "APPLY_PRINT_PROFILE",
    "RECOVERY_RESOLUTION",
    "READ_DIAGNOSTICS",
    "GENERATE_DIAGNOSTIC_PACKAGE",
};

}  // namespace

std::span<const std::string_view> json_enum_texts(json::Tag<MiddlewareDeviceCommandKind>) noexcept {
  return kKindTexts;
}

std::string_view middleware_device_command_kind_text(MiddlewareDeviceCommandKind kind) noexcept {
  // A value past the end of the table gives an empty view instead of failing.
  return detail::enum_text(kKindTexts, kind);
}

}  // namespace brenvia
