// Rendering a shipment's parcel label: the shipment's fields the renderer reads (filled by the shipping code
// from the cloud's shipment record), the parcel lookup, the eight texts taken from the shipment, and the
// shipment road's entry with its error conversion.
#pragma once

#include "agent-render/label_render.hpp"

#include <optional>
#include <string>
#include <vector>

namespace brenvia::render {

enum class ShipmentLabelRenderMode : std::uint8_t { Redrawn, Original };

struct ShipmentParcelInput {
  std::string unique_id;
  bool label_ready = false;
  bool label_expired = false;
};

struct ShipmentLabelContentInput {
  std::optional<std::string> recipient_name_masked;
  std::optional<std::string> recipient_contact_masked;
  std::optional<std::string> sender_name_masked;
  std::optional<std::string> sender_contact_masked;
  std::optional<std::string> sender_address;
  std::optional<std::string> recipient_unit;
  std::optional<std::string> notes;
};

// What the renderer reads of a shipment.
struct ShipmentLabelInput {
  std::string unique_id;
  std::string purpose;  // exactly "TEST" lets the courier's PDF through unchanged
  std::optional<std::string> logistics_platform_code;
  std::optional<std::string> label_template_code;
  std::optional<std::string> recipient_address;  // the recipient record's address; none without a recipient
  std::optional<ShipmentLabelContentInput> label_render_content;
  ShipmentLabelRenderMode label_render_mode = ShipmentLabelRenderMode::Redrawn;
  std::vector<ShipmentParcelInput> parcels;  // in the order received
};

// The texts of a shipment: template check (UnsupportedTemplate), recipient and content present, texts 0-5 not
// blank (MissingContent). Texts are passed on untrimmed.
Result<LabelTexts, LabelRenderError> label_content_from_shipment(const ShipmentLabelInput& shipment);
// The one parcel with this id (ParcelNotFound, AmbiguousParcel), ready and not expired
// (ParcelLabelUnavailable), and the shipment's texts.
Result<LabelTexts, LabelRenderError> find_parcel(const ShipmentLabelInput& shipment, std::string_view parcel_unique_id);

// The shipment road. INVALID_SERVER_RESPONSE when the shipment's provider or template differs from the key
// or an ORIGINAL shipment is not a test; renderer failures as LABEL_TEXT_OVERFLOW or BACKEND_REQUEST_REJECTED
// without a message. The renderer must be ready.
Result<LabelRenderResult, AgentError> render_shipment_label(const LabelRenderer& renderer,
                                                            const LabelPdfPreviewRendererKeyV1& key,
                                                            const ShipmentLabelInput& shipment,
                                                            std::string_view parcel_unique_id,
                                                            std::string_view courier_pdf);

}  // namespace brenvia::render
