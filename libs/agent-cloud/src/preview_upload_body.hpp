// The preview upload's two-part multipart body, with a boundary that never occurs in the PDF.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "agent-cloud/cloud_error.hpp"

namespace brenvia::cloud {

// "BrenviaPreview-<micros hex>-<counter hex>", lower case without leading zeros.
std::string preview_boundary(std::uint64_t micros, std::uint64_t counter);

struct PreviewUploadBody {
  std::string boundary;
  std::string body;
};

// Up to 8 candidates, each with a fresh clock reading and the next counter value (drawn also for candidates
// that collide); the first that does not occur in the PDF is used. BACKEND_UNAVAILABLE when all collide,
// INVALID_SERVER_RESPONSE for a body over 20,979,712 bytes. The process-wide form uses the system clock and
// the upload's own counter, which starts at 1.
CloudResult<PreviewUploadBody> build_preview_upload_body(std::string_view metadata_json,
                                                         std::span<const std::uint8_t> pdf);
CloudResult<PreviewUploadBody> build_preview_upload_body(std::string_view metadata_json,
                                                         std::span<const std::uint8_t> pdf,
                                                         const std::function<std::uint64_t()>& clock_micros,
                                                         std::atomic<std::uint64_t>& counter);

}  // namespace brenvia::cloud
