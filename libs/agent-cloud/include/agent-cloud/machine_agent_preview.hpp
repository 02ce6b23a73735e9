// The label-PDF-preview endpoints of one RENDER_LABEL_PDF_PREVIEW command, under
// "/machine-agent/commands/<commandId>/": the source snapshot, the source PDF, the lease, and the upload of
// the rendered preview as a two-part multipart body whose boundary never occurs in the PDF.
//
// Checks before anything is sent: the command identifier (Crockford base 32, 1 to 26 characters) and, for
// the upload, the PDF (8 to 20 MiB, starting "%PDF-") and a non-blank bridge session id give
// INVALID_SERVER_RESPONSE; the token gives CONFIGURATION_MISSING; bodies over their limits give
// INVALID_SERVER_RESPONSE; eight colliding boundaries give BACKEND_UNAVAILABLE. Replies are judged by the
// machine-agent family; the errors carry the code alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-cloud/cloud_error.hpp"
#include "agent-protocol/label_pdf_preview_records.hpp"  // LabelPdfPreviewArtifactUploadV1 and the replies

namespace brenvia::cloud {

inline constexpr std::size_t kMaxPreviewIdentifierBodyBytes = 16'384;
inline constexpr std::size_t kMaxPreviewSourcePdfRequestBytes = 4'096;
inline constexpr std::size_t kMinPreviewPdfBytes = 8;
inline constexpr std::size_t kMaxPreviewPdfBytes = 20'971'520;
inline constexpr std::size_t kMaxPreviewUploadBodyBytes = 20'979'712;
inline constexpr std::uint64_t kMaxPreviewUploadReplyBytes = 16'384;
inline constexpr int kMaxPreviewBoundaryCandidates = 8;

// The downloaded source PDF with its SHA-256 in lower-case hexadecimal; comparing it is the caller's.
struct PreviewSourcePdf {
  std::string bytes;
  std::string sha256;
};

CloudResult<LabelPdfPreviewSourceSnapshotV1> fetch_label_preview_source(const CloudEndpoint& endpoint,
                                                                        std::string_view device_token,
                                                                        std::string_view bridge_session_id,
                                                                        std::string_view command_id);

// The 2xx body is the PDF itself (no envelope): at least 8 bytes starting "%PDF-", at most 20 MiB.
CloudResult<PreviewSourcePdf> download_label_preview_source_pdf(const CloudEndpoint& endpoint,
                                                                std::string_view device_token,
                                                                std::string_view bridge_session_id,
                                                                std::string_view command_id);

CloudResult<LabelPdfPreviewLeaseV1> renew_label_preview_lease(const CloudEndpoint& endpoint,
                                                              std::string_view device_token,
                                                              std::string_view bridge_session_id,
                                                              std::string_view command_id);

CloudResult<LabelPdfPreviewArtifactV1> upload_label_preview_pdf(const CloudEndpoint& endpoint,
                                                                std::string_view device_token,
                                                                std::string_view command_id,
                                                                const LabelPdfPreviewArtifactUploadV1& metadata,
                                                                std::span<const std::uint8_t> pdf);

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
