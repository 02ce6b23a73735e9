// Rendering a shipment's parcel label straight from the cloud's shipment record: the parcel lookup, the
// eight texts taken from the shipment, and the shipment road's entry with its error conversion. Of the
// shipment the renderer reads its provider and template codes, purpose, recipient address, label texts,
// render mode and, per parcel, the id and the label's ready and expired flags.
#pragma once

#include "agent-protocol/shipment_records.hpp"
#include "agent-render/label_render.hpp"

#include <string_view>

namespace brenvia::render {

// The texts of a shipment: template check (UnsupportedTemplate), recipient and content present, texts 0-5 not
// blank (MissingContent); the recipient's address is text 2. Texts are passed on untrimmed.
Result<LabelTexts, LabelRenderError> label_content_from_shipment(const ShipmentV1& shipment);
// The one parcel with this id (ParcelNotFound, AmbiguousParcel), ready and not expired
// (ParcelLabelUnavailable), and the shipment's texts.
Result<LabelTexts, LabelRenderError> find_parcel(const ShipmentV1& shipment, std::string_view parcel_unique_id);

// The shipment road. INVALID_SERVER_RESPONSE when the shipment's provider or template differs from the key
// or an ORIGINAL shipment is not a test; renderer failures as LABEL_TEXT_OVERFLOW or BACKEND_REQUEST_REJECTED
// without a message. The renderer must be ready.
Result<LabelRenderResult, AgentError> render_shipment_label(const LabelRenderer& renderer,
                                                            const LabelPdfPreviewRendererKeyV1& key,
                                                            const ShipmentV1& shipment,
                                                            std::string_view parcel_unique_id,
                                                            std::string_view courier_pdf);

}  // namespace brenvia::render
