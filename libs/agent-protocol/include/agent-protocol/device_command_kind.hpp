// The kind of a claimed machine command. The value order is the wire index order; texts are matched exactly.
#pragma once

#include "agent-json/codec.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace brenvia {

enum class MiddlewareDeviceCommandKind : std::uint8_t {
  START_AUTO = 0,
  STOP_AUTO = 1,
  REFRESH_PRINTERS = 2,
  RENDER_LABEL_PDF_PREVIEW = 3,
  TEST_PRINT = 4,
  PROCESS_SELECTED_CANDIDATES = 5,
  PROCESS_TEST_ORDER = 6,
  TEST_BATCH = 7,
  PROCESS_SHIPMENT = 8,
  REPRINT_PARCEL = 9,
  CANCEL_SHIPMENT = 10,
  MANUAL_SYNC = 11,
  TEST_ERP_CONNECTION = 12,
  TEST_ERP_STAGING_CONNECTION = 13,
  PREVIEW_ERP_SOURCE = 14,
  APPLY_PRINT_PROFILE = 15,
  RECOVERY_RESOLUTION = 16,
  READ_DIAGNOSTICS = 17,
  GENERATE_DIAGNOSTIC_PACKAGE = 18,
};

inline constexpr std::size_t kMiddlewareDeviceCommandKindCount = 19;

// Texts in index order; the codec reads "TEXT" or {"TEXT":null} and writes "TEXT".
std::span<const std::string_view> json_enum_texts(json::Tag<MiddlewareDeviceCommandKind>) noexcept;

std::string_view middleware_device_command_kind_text(MiddlewareDeviceCommandKind kind) noexcept;

}  // namespace brenvia
