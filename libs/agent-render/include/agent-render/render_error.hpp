// LabelRenderError: the renderer's one error value, with its code texts, and the two conversions at the
// renderer's edge (the shipment road and the preview road).
#pragma once

#include "agent-core/agent_error.hpp"

#include <cstdint>
#include <string_view>

namespace brenvia::render {

enum class LabelRenderError : std::uint8_t {
  UnsupportedTemplate,     // "UNSUPPORTED_TEMPLATE"
  UnexpectedGeometry,      // "UNEXPECTED_GEOMETRY"
  MissingContent,          // "MISSING_CONTENT"
  ParcelNotFound,          // "PARCEL_NOT_FOUND"
  AmbiguousParcel,         // "AMBIGUOUS_PARCEL"
  ParcelLabelUnavailable,  // "PARCEL_LABEL_UNAVAILABLE"
  TextOverflow,            // "TEXT_OVERFLOW"
  PdfFailure,              // "PDF_FAILURE": any failure of the PDF engine
};

std::string_view label_render_error_text(LabelRenderError error) noexcept;

// The shipment road: LABEL_TEXT_OVERFLOW for TextOverflow, else BACKEND_REQUEST_REJECTED; no message.
AgentError shipment_render_agent_error(LabelRenderError error);
// The preview road: the same codes, with the message "preview-render:" followed by the code text.
AgentError preview_render_agent_error(LabelRenderError error);

}  // namespace brenvia::render
