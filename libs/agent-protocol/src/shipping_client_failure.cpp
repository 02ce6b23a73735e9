/*
 * Reads and checks client-side shipping failure reports. A Record codec that refuses unknown keys
 * reads the request. validate_shipping_client_failure then tests the identifier formats and
 * requires that the error code be one the reported stage may raise.
 */
#include "agent-protocol/shipping_client_failure.hpp"

#include "agent-core/ascii.hpp"

#include <array>

namespace brenvia {
namespace {

using Stage = ShippingClientFailureStageV1;

constexpr std::array<std::string_view, 5> kStageTexts = {"LABEL_DOWNLOAD", "PRINT_CONFIGURATION", "PDF_RENDER",
                                                         "RASTERIZE", "PAGE_VALIDATION"};

// Each stage accepts a fixed set of codes: one code per stage, except PDF_RENDER, which accepts
// two. For example, RASTERIZE with LABEL_RENDER_FAILED gives false. The final return covers a
// stage value outside the five cases.
bool error_code_fits_stage(Stage stage, std::string_view code) noexcept {
  switch (stage) {
    case Stage::LABEL_DOWNLOAD: return code == "LABEL_DOWNLOAD_FAILED";
    case Stage::PRINT_CONFIGURATION: return code == "PRINT_CONFIGURATION_INVALID";
    case Stage::PDF_RENDER: return code == "LABEL_RENDER_FAILED" || code == "LABEL_TEXT_OVERFLOW";
    case Stage::RASTERIZE: return code == "LABEL_RASTERIZE_FAILED";
    case Stage::PAGE_VALIDATION: return code == "LABEL_DIMENSIONS_INVALID";
  }
  return false;
}

}  // namespace

std::span<const std::string_view> json_enum_texts(json::Tag<ShippingClientFailureStageV1>) noexcept {
  return kStageTexts;
}

const json::Record<ShippingClientFailureRequestV1>& json_codec(json::Tag<ShippingClientFailureRequestV1>) {
  using T = ShippingClientFailureRequestV1;
  static const json::Record<T> codec =
      json::Record<T>("ShippingClientFailureRequestV1", json::UnknownKeys::refuse)
          .array_form()
          .field("eventId", &T::event_id)
          .field("runId", &T::run_id)
          .field("bridgeSessionId", &T::bridge_session_id)
          .field("parcelUniqueId", &T::parcel_unique_id, json::Presence::optional)
          .field("stage", &T::stage)
          .field("errorCode", &T::error_code);
  return codec;
}

// Every condition must hold. A missing parcelUniqueId passes, while one that is present must be
// ULID text.
bool validate_shipping_client_failure(const ShippingClientFailureRequestV1& report) noexcept {
  return is_lower_hex64(report.event_id) && is_ulid_text(report.run_id) &&
         is_path_identifier(report.bridge_session_id) &&
         (!report.parcel_unique_id || is_ulid_text(*report.parcel_unique_id)) &&
         error_code_fits_stage(report.stage, report.error_code);
}

}  // namespace brenvia
