// The label-PDF preview's source check: before a preview is uploaded, the preview command, the source snapshot
// the cloud returned for it and the source PDF downloaded for it must agree on identity, digest and renderer,
// the snapshot's texts must be complete, and the rendered preview must look like a PDF of sensible size.
//
// All three inputs come from the cloud, so every disagreement is INVALID_SERVER_RESPONSE without message; only
// the render function's own error is passed on as it is. Blank means empty after trimming white space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-protocol/label_pdf_preview_command.hpp"
#include "agent-protocol/label_pdf_preview_records.hpp"

namespace brenvia::shipping {

// Source PDFs and rendered previews: 20 MiB at most.
inline constexpr std::size_t kMaxPreviewPdfBytes = 20 * 1024 * 1024;
// The longest preview text, in characters (Unicode scalar values), not bytes.
inline constexpr std::size_t kMaxPreviewTextCharacters = 2048;

// The command side of the check: the preview command's source under the check's own schema (always 1).
struct PreviewSourceCheck {
  std::uint16_t schema_version = 1;
  LabelPdfPreviewCommandSourceV1 source;
};

// The source PDF as downloaded, with the SHA-256 text that came with it.
struct DownloadedPreviewSource {
  std::string_view bytes;
  std::string_view sha256;
};

struct CheckedPreview {
  std::string source_snapshot_id;  // the snapshot's
  std::string source_pdf_sha256;   // the download's text, as it came
  std::string pdf;                 // the rendered preview
  friend bool operator==(const CheckedPreview&, const CheckedPreview&) = default;
};

// Renders a preview: renderer key, source PDF bytes and texts in, PDF bytes or the renderer's error out.
using PreviewRenderFunction = std::function<Result<std::string, AgentError>(
    const LabelPdfPreviewRendererKeyV1& renderer, std::string_view source_pdf,
    const LabelPdfPreviewRenderContentV1& content)>;

// Requires the command's schema version 2, then checks its source as below.
Result<CheckedPreview, AgentError> build_preview_source_check(const LabelPdfPreviewCommandV2& command,
                                                              const LabelPdfPreviewSourceSnapshotV1& snapshot,
                                                              const DownloadedPreviewSource& download,
                                                              const PreviewRenderFunction& render);

// In this order: schema values 1; the source's identity present; snapshot ids equal and not blank; both digests
// 64 hex characters and equal ignoring case; renderer keys equal and complete; the six name, contact and address
// texts not blank and all eight at most 2048 characters; the download 5 bytes to 20 MiB, starting "%PDF-", its
// digest the command's; then the render, whose result must be 8 bytes to 20 MiB starting "%PDF-". The render
// function is called only when everything before it passed.
Result<CheckedPreview, AgentError> check_preview_source_snapshot(const PreviewSourceCheck& check,
                                                                 const LabelPdfPreviewSourceSnapshotV1& snapshot,
                                                                 const DownloadedPreviewSource& download,
                                                                 const PreviewRenderFunction& render);

}  // namespace brenvia::shipping
