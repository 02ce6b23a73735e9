// The print-profile records: one JSON form for the cloud's revision reply, the control-pipe result and the
// print-profile file. Readers refuse unknown and repeated keys, accept the array form, and check only form
// (key sets, JSON types, integer widths); the business checks of a revision belong to printing.
//
//   auto revision = json::from_json<DevicePrintProfileRevisionV1>(text);   // a whole text
//   auto text = json::to_json(revision);                                    // compact, declaration order
//
// Nested in a larger document the records are read through their codecs (json::Codec<T>); an optional
// member (std::optional<T>) reads JSON null as none.
#pragma once

#include "agent-json/codec.hpp"
#include "agent-json/record.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia {

enum class PrintOrientationV1 : std::uint8_t { PORTRAIT = 0, LANDSCAPE = 1 };
enum class PrintCompletionModeV1 : std::uint8_t { STRICT_SPOOLER = 0, QUEUE_IDLE = 1 };

std::span<const std::string_view> json_enum_texts(json::Tag<PrintOrientationV1>) noexcept;
std::span<const std::string_view> json_enum_texts(json::Tag<PrintCompletionModeV1>) noexcept;

// Exact match only.
std::optional<PrintCompletionModeV1> print_completion_mode_from_text(std::string_view text) noexcept;

// How one provider template is printed on a binding's queue. Sizes and offsets in tenths of a millimetre.
struct PrintTemplateProfileV1 {
  std::string official_template_code;
  std::uint16_t paper_id = 0;
  std::optional<std::uint32_t> paper_width_tenths_mm;   // left out of the JSON when none
  std::optional<std::uint32_t> paper_height_tenths_mm;  // left out of the JSON when none
  PrintOrientationV1 orientation = PrintOrientationV1::PORTRAIT;
  std::uint16_t rotation_degrees = 0;  // an absent key reads as 0; always written
  std::uint16_t scale_percent = 0;
  std::uint16_t horizontal_scale_percent = 0;
  std::int16_t offset_x_tenths_mm = 0;
  std::int16_t offset_y_tenths_mm = 0;
  PrintCompletionModeV1 completion_mode = PrintCompletionModeV1::STRICT_SPOOLER;

  friend bool operator==(const PrintTemplateProfileV1&, const PrintTemplateProfileV1&) = default;
};

// One printer queue and the templates it prints.
struct PrinterBindingV1 {
  std::string provider_code;
  std::string queue_name;  // the queue's name as the printer catalogue reports it
  std::vector<PrintTemplateProfileV1> templates;

  // Same length and, position by position, byte-equal texts and templates equal in every field (an optional
  // paper size equal when both are absent or both hold the same value). Order matters.
  static bool list_equals(const std::vector<PrinterBindingV1>& a, const std::vector<PrinterBindingV1>& b) {
    return a == b;
  }

  friend bool operator==(const PrinterBindingV1&, const PrinterBindingV1&) = default;
};

struct PrintProfileV1 {
  std::uint16_t schema_version = 0;
  std::vector<PrinterBindingV1> bindings;

  friend bool operator==(const PrintProfileV1&, const PrintProfileV1&) = default;
};

// One revision as the cloud issues it; `expected_version` is the applied version it takes as its baseline.
struct DevicePrintProfileRevisionV1 {
  std::uint32_t revision_version = 0;
  std::uint32_t expected_version = 0;
  PrintProfileV1 profile;

  friend bool operator==(const DevicePrintProfileRevisionV1&, const DevicePrintProfileRevisionV1&) = default;
};

const json::Record<PrintTemplateProfileV1>& json_codec(json::Tag<PrintTemplateProfileV1>);
const json::Record<PrinterBindingV1>& json_codec(json::Tag<PrinterBindingV1>);
const json::Record<PrintProfileV1>& json_codec(json::Tag<PrintProfileV1>);
const json::Record<DevicePrintProfileRevisionV1>& json_codec(json::Tag<DevicePrintProfileRevisionV1>);

}  // namespace brenvia
