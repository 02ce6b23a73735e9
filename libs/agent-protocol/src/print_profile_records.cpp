/*
 * Gives the print-profile records their JSON shape. Two enums get their wire texts, and four
 * Record codecs declare the member names and array order for the template profile, printer
 * binding, profile and device revision records. Each json_codec builds its Record once, in a
 * function-local static that its first call initializes, and afterwards hands out a reference to
 * that same object. Every codec here refuses unknown keys and offers an array form, and the order
 * of the field calls is also the order of the array elements.
 */
#include "agent-protocol/print_profile_records.hpp"

#include "enum_texts.hpp"

#include <array>

namespace brenvia {
namespace {

// The codec reaches these tables through json_enum_texts, and print_completion_mode_from_text
// reads kCompletionModeTexts directly, so one table decides the texts on both paths.
constexpr std::array<std::string_view, 2> kOrientationTexts = {"PORTRAIT", "LANDSCAPE"};
constexpr std::array<std::string_view, 2> kCompletionModeTexts = {"STRICT_SPOOLER", "QUEUE_IDLE"};

using json::Presence;
using json::Record;
using json::UnknownKeys;

}  // namespace

std::span<const std::string_view> json_enum_texts(json::Tag<PrintOrientationV1>) noexcept {
  return kOrientationTexts;
}

std::span<const std::string_view> json_enum_texts(json::Tag<PrintCompletionModeV1>) noexcept {
  return kCompletionModeTexts;
}

// Reads completion-mode text outside any codec by passing kCompletionModeTexts to enum_from_text,
// so it works from the same texts the codec uses.
std::optional<PrintCompletionModeV1> print_completion_mode_from_text(std::string_view text) noexcept {
  return detail::enum_from_text<PrintCompletionModeV1>(kCompletionModeTexts, text);
}

const Record<PrintTemplateProfileV1>& json_codec(json::Tag<PrintTemplateProfileV1>) {
  using T = PrintTemplateProfileV1;
  // Apart from width and height, only rotationDegrees may be absent, and it then reads as 0. The
  // other eight members, from the two leading codes to completionMode, are required. Since
  // required members follow rotationDegrees, a short array cannot end at it.
  static const Record<T> codec =
      Record<T>("PrintTemplateProfileV1", UnknownKeys::refuse)
          .array_form()
          .field("officialTemplateCode", &T::official_template_code)
          .field("paperId", &T::paper_id)
          // Absent values of their own: a short array names orientation, the next element without one.
          .field("paperWidthTenthsMm", &T::paper_width_tenths_mm, Presence::optional_defaulted)
          .omit_if_none()
          .field("paperHeightTenthsMm", &T::paper_height_tenths_mm, Presence::optional_defaulted)
          .omit_if_none()
          .field("orientation", &T::orientation)
          .field("rotationDegrees", &T::rotation_degrees, json::defaulted(std::uint16_t{0}))
          .field("scalePercent", &T::scale_percent)
          .field("horizontalScalePercent", &T::horizontal_scale_percent)
          .field("offsetXTenthsMm", &T::offset_x_tenths_mm)
          .field("offsetYTenthsMm", &T::offset_y_tenths_mm)
          .field("completionMode", &T::completion_mode);
  return codec;
}

const Record<PrinterBindingV1>& json_codec(json::Tag<PrinterBindingV1>) {
  using T = PrinterBindingV1;
  // All three members are required, and no unknown keys are accepted.
  static const Record<T> codec = Record<T>("PrinterBindingV1", UnknownKeys::refuse)
                                    .array_form()
                                    .field("providerCode", &T::provider_code)
                                    .field("queueName", &T::queue_name)
                                    .field("templates", &T::templates);
  return codec;
}

const Record<PrintProfileV1>& json_codec(json::Tag<PrintProfileV1>) {
  using T = PrintProfileV1;
  // schemaVersion is a plain required member, and this codec stores it without checking its value.
  static const Record<T> codec = Record<T>("PrintProfileV1", UnknownKeys::refuse)
                                    .array_form()
                                    .field("schemaVersion", &T::schema_version)
                                    .field("bindings", &T::bindings);
  return codec;
}

const Record<DevicePrintProfileRevisionV1>& json_codec(json::Tag<DevicePrintProfileRevisionV1>) {
  using T = DevicePrintProfileRevisionV1;
  // revisionVersion and expectedVersion are both required and stored as given. Nothing in this
  // file compares them.
  static const Record<T> codec = Record<T>("DevicePrintProfileRevisionV1", UnknownKeys::refuse)
                                    .array_form()
                                    .field("revisionVersion", &T::revision_version)
                                    .field("expectedVersion", &T::expected_version)
                                    .field("profile", &T::profile);
  return codec;
}

}  // namespace brenvia
