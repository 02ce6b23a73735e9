// The label-PDF preview records beside the preview command (label_pdf_preview_command.hpp): the renderer
// runtime the heartbeat reports, the source snapshot, lease and artifact of the preview endpoints, and the
// upload metadata that the control pipe hands to the service and the service sends on to the cloud. Every
// reader refuses unknown and repeated keys and accepts the array form; writers emit compact JSON in
// declaration order.
//
//   auto snapshot = json::from_json<LabelPdfPreviewSourceSnapshotV1>(data_text);
#pragma once

#include "agent-json/codec.hpp"
#include "agent-json/record.hpp"
#include "agent-protocol/label_pdf_preview_command.hpp"  // LabelPdfPreviewRendererKeyV1

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brenvia {

// Whether the label renderer can render, and the templates it has built in (listed even when not ready).
struct LabelRendererRuntimeV1 {
  bool ready = false;
  std::vector<LabelPdfPreviewRendererKeyV1> capabilities;

  // Not ready and nothing listed: the value an absent heartbeat member stands for.
  bool is_idle() const noexcept { return !ready && capabilities.empty(); }

  friend bool operator==(const LabelRendererRuntimeV1&, const LabelRendererRuntimeV1&) = default;
};

// A stored preview file as the cloud accepted it; also carried back in the command acknowledgement.
struct LabelPdfPreviewArtifactV1 {
  std::string artifact_id;
  std::string sha256;
  std::uint32_t size_bytes = 0;
  std::uint8_t page_count = 0;
  double page_width_mm = 0;
  double page_height_mm = 0;
  std::string source_snapshot_id;
  std::string provider_code;
  std::string official_template_code;
  std::string paper_spec_key;
  std::uint16_t layout_version = 0;
  std::uint16_t input_contract_version = 0;
  std::uint16_t font_version = 0;
  std::string expires_at;

  friend bool operator==(const LabelPdfPreviewArtifactV1&, const LabelPdfPreviewArtifactV1&) = default;
};

// Whether both page sizes are finite. The writer refuses an artifact that is not: the reader on the other
// side refuses the null that would stand there, so the artifact is refused before it is sent.
bool label_pdf_preview_artifact_writable(const LabelPdfPreviewArtifactV1& artifact) noexcept;

// The texts printed on a preview label.
struct LabelPdfPreviewRenderContentV1 {
  std::string recipient_name_masked;
  std::string recipient_contact;
  std::string recipient_address;
  std::string sender_name_masked;
  std::string sender_contact;
  std::string sender_address;
  std::string company_name;
  std::string notes;

  friend bool operator==(const LabelPdfPreviewRenderContentV1&, const LabelPdfPreviewRenderContentV1&) = default;
};

// What to render and from which source PDF (reply of the preview-source request).
struct LabelPdfPreviewSourceSnapshotV1 {
  std::uint16_t schema_version = 0;
  std::string source_snapshot_id;
  std::string source_pdf_sha256;
  LabelPdfPreviewRendererKeyV1 renderer;
  LabelPdfPreviewRenderContentV1 content;

  friend bool operator==(const LabelPdfPreviewSourceSnapshotV1&, const LabelPdfPreviewSourceSnapshotV1&) = default;
};

// How long the device may keep working on a preview command; times as the cloud sends them.
struct LabelPdfPreviewLeaseV1 {
  std::string command_id;
  std::string lease_expires_at;
  std::string hard_expires_at;

  friend bool operator==(const LabelPdfPreviewLeaseV1&, const LabelPdfPreviewLeaseV1&) = default;
};

// One PDF carried in chunks over the control pipe: the "transfer" of an artifact upload's start and the
// answer to a source PDF's start.
struct LabelPdfPreviewTransferV1 {
  std::string transfer_id;
  std::uint32_t size_bytes = 0;
  std::string sha256;  // not checked by the readers
  std::uint16_t chunk_count = 0;

  friend bool operator==(const LabelPdfPreviewTransferV1&, const LabelPdfPreviewTransferV1&) = default;
};

// The answer to the start of an artifact upload.
struct LabelPdfPreviewUploadStartedV1 {
  std::string transfer_id;
  std::uint32_t chunk_size_bytes = 0;
  std::uint16_t chunk_count = 0;

  friend bool operator==(const LabelPdfPreviewUploadStartedV1&, const LabelPdfPreviewUploadStartedV1&) = default;
};

// Names one chunk of a transfer: a chunk written by the client was taken, or the chunk whose bytes follow
// the reply. The result kind tells the two apart.
struct LabelPdfPreviewChunkAcceptedV1 {
  std::string transfer_id;
  std::uint16_t chunk_index = 0;

  friend bool operator==(const LabelPdfPreviewChunkAcceptedV1&, const LabelPdfPreviewChunkAcceptedV1&) = default;
};

// What a rendered preview PDF was made from, sent ahead of its bytes: the "metadata" of a pipe upload and
// the metadata part of the cloud upload.
struct LabelPdfPreviewArtifactUploadV1 {
  std::string bridge_session_id;
  std::string source_snapshot_id;
  std::string source_pdf_sha256;
  LabelPdfPreviewRendererKeyV1 renderer;

  friend bool operator==(const LabelPdfPreviewArtifactUploadV1&, const LabelPdfPreviewArtifactUploadV1&) = default;
};

const json::Record<LabelRendererRuntimeV1>& json_codec(json::Tag<LabelRendererRuntimeV1>);
const json::Record<LabelPdfPreviewArtifactV1>& json_codec(json::Tag<LabelPdfPreviewArtifactV1>);
const json::Record<LabelPdfPreviewRenderContentV1>& json_codec(json::Tag<LabelPdfPreviewRenderContentV1>);
const json::Record<LabelPdfPreviewSourceSnapshotV1>& json_codec(json::Tag<LabelPdfPreviewSourceSnapshotV1>);
const json::Record<LabelPdfPreviewLeaseV1>& json_codec(json::Tag<LabelPdfPreviewLeaseV1>);
const json::Record<LabelPdfPreviewArtifactUploadV1>& json_codec(json::Tag<LabelPdfPreviewArtifactUploadV1>);
const json::Record<LabelPdfPreviewTransferV1>& json_codec(json::Tag<LabelPdfPreviewTransferV1>);
const json::Record<LabelPdfPreviewUploadStartedV1>& json_codec(json::Tag<LabelPdfPreviewUploadStartedV1>);
const json::Record<LabelPdfPreviewChunkAcceptedV1>& json_codec(json::Tag<LabelPdfPreviewChunkAcceptedV1>);

}  // namespace brenvia
