/*
 * Gives each label render error a fixed upper-case name, and turns errors into agent errors. Only
 * TextOverflow becomes LABEL_TEXT_OVERFLOW; every other error becomes BACKEND_REQUEST_REJECTED.
 */
#include "agent-render/render_error.hpp"

#include <string>

namespace brenvia::render {

std::string_view label_render_error_text(LabelRenderError error) noexcept {
  switch (error) {
    case LabelRenderError::UnsupportedTemplate: return "UNSUPPORTED_TEMPLATE";
    case LabelRenderError::UnexpectedGeometry: return "UNEXPECTED_GEOMETRY";
    case LabelRenderError::MissingContent: return "MISSING_CONTENT";
    case LabelRenderError::ParcelNotFound: return "PARCEL_NOT_FOUND";
    case LabelRenderError::AmbiguousParcel: return "AMBIGUOUS_PARCEL";
    case LabelRenderError::ParcelLabelUnavailable: return "PARCEL_LABEL_UNAVAILABLE";
    case LabelRenderError::TextOverflow: return "TEXT_OVERFLOW";
    case LabelRenderError::PdfFailure: return "PDF_FAILURE";
  }
  // Reached only for a value outside the listed enumerators, for example one cast from an integer;
  // such a value reads as PDF_FAILURE.
  return "PDF_FAILURE";
}

namespace {
AgentErrorCode agent_code(LabelRenderError error) {
  return error == LabelRenderError::TextOverflow ? AgentErrorCode::LABEL_TEXT_OVERFLOW
                                                 : AgentErrorCode::BACKEND_REQUEST_REJECTED;
}
}  // namespace

AgentError shipment_render_agent_error(LabelRenderError error) { return AgentError::of(agent_code(error)); }

// The message is the prefix plus the error's name; TextOverflow, for example, gives
// "preview-render:TEXT_OVERFLOW".
AgentError preview_render_agent_error(LabelRenderError error) {
  std::string message = "preview-render:";
  message += label_render_error_text(error);
  return AgentError::with_message(agent_code(error), std::move(message));
}

}  // namespace brenvia::render
