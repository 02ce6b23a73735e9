// Wraps a label raster into a minimal PDF 1.4 file written byte by byte: one page of the raster's physical
// size showing the raster as one uncompressed 8-bit DeviceGray image (byte 0 of each pixel is the grey
// value). The same raster always gives the same bytes.
#pragma once

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-platform/label_raster.hpp"

#include <string>

namespace brenvia::render {

// BACKEND_REQUEST_REJECTED, no message, when: width or height is 0 or above 12000, a dpi is 0, the pixel
// bytes are more than 80 MiB or not width × height × 4, or the file would exceed 20 MiB.
Result<std::string, AgentError> write_raster_pdf(const LabelRaster& raster);

}  // namespace brenvia::render
