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

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-cloud/cloud_error.hpp"
#include "agent-protocol/label_pdf_preview_records.hpp"  // LabelPdfPreviewArtifactUploadV1 and the replies

namespace brenvia::cloud {

// The downloaded source PDF with its SHA-256 in lower-case hexadecimal; comparing it is the caller's.
struct PreviewSourcePdf {
  std::string bytes;
  std::string sha256;
};

class LabelPreviewCloud {
 public:
  virtual ~LabelPreviewCloud() = default;
  virtual CloudResult<LabelPdfPreviewSourceSnapshotV1> fetch_label_preview_source(
      std::string_view device_token, std::string_view bridge_session_id, std::string_view command_id) const = 0;
  // The 2xx body is the PDF itself (no envelope): at least 8 bytes starting "%PDF-", at most 20 MiB.
  virtual CloudResult<PreviewSourcePdf> download_label_preview_source_pdf(std::string_view device_token,
                                                                          std::string_view bridge_session_id,
                                                                          std::string_view command_id) const = 0;
  virtual CloudResult<LabelPdfPreviewLeaseV1> renew_label_preview_lease(std::string_view device_token,
                                                                        std::string_view bridge_session_id,
                                                                        std::string_view command_id) const = 0;
  virtual CloudResult<LabelPdfPreviewArtifactV1> upload_label_preview_pdf(
      std::string_view device_token, std::string_view command_id, const LabelPdfPreviewArtifactUploadV1& metadata,
      std::span<const std::uint8_t> pdf) const = 0;
};

class CloudLabelPreview final : public LabelPreviewCloud {
 public:
  CloudLabelPreview() : endpoint_(default_cloud_endpoint()) {}
  explicit CloudLabelPreview(CloudEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

  CloudResult<LabelPdfPreviewSourceSnapshotV1> fetch_label_preview_source(std::string_view device_token,
                                                                          std::string_view bridge_session_id,
                                                                          std::string_view command_id) const override;
  CloudResult<PreviewSourcePdf> download_label_preview_source_pdf(std::string_view device_token,
                                                                  std::string_view bridge_session_id,
                                                                  std::string_view command_id) const override;
  CloudResult<LabelPdfPreviewLeaseV1> renew_label_preview_lease(std::string_view device_token,
                                                                std::string_view bridge_session_id,
                                                                std::string_view command_id) const override;
  CloudResult<LabelPdfPreviewArtifactV1> upload_label_preview_pdf(std::string_view device_token,
                                                                  std::string_view command_id,
                                                                  const LabelPdfPreviewArtifactUploadV1& metadata,
                                                                  std::span<const std::uint8_t> pdf) const override;

 private:
  CloudEndpoint endpoint_;
};

}  // namespace brenvia::cloud
