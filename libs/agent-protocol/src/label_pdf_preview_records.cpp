/*
 * Holds the JSON records of the label PDF preview flow: renderer runtime state, the produced
 * artifact, the source snapshot with its content, the command lease, and the upload records for a
 * transfer, its start and each accepted chunk. The artifact carries its page size and renderer
 * identity. Each codec is a function-local static returned by reference, and each refuses unknown
 * keys. Only the page sizes pass through a custom codec, which keeps non-finite numbers out of
 * written JSON. label_pdf_preview_artifact_writable lets a caller test for that before writing.
 */
#include "agent-protocol/label_pdf_preview_records.hpp"

#include <cmath>

namespace brenvia {
namespace {

using json::Presence;
using json::Record;
using json::UnknownKeys;

// A page size: any JSON number on reading; refused on writing when not finite, since the null the plain
// writer would put there is refused by every reader of the artifact.
struct PageSizeCodec {
  // Reading passes straight to the double codec; the finiteness check lives only on the writing
  // side.
  Result<void, json::Error> read(json::Source& src, double& out) const { return json::Codec<double>{}.read(src, out); }
  void write(json::Writer& w, double value) const {
    // NaN or either infinity sets a custom error on the writer instead of emitting a value. For
    // example, 100.0 is written, while 1.0/0.0 stops the write.
    if (!std::isfinite(value)) return w.fail(json::Error::custom("preview page size is not a finite number"));
    w.write_f64(value);
  }
};

}  // namespace

// Applies the same test as PageSizeCodec::write to both page sizes, so true means those two fields
// will not stop the write. No other field is checked here.
bool label_pdf_preview_artifact_writable(const LabelPdfPreviewArtifactV1& artifact) noexcept {
  return std::isfinite(artifact.page_width_mm) && std::isfinite(artifact.page_height_mm);
}

const Record<LabelRendererRuntimeV1>& json_codec(json::Tag<LabelRendererRuntimeV1>) {
  using T = LabelRendererRuntimeV1;
  static const Record<T> codec = Record<T>("LabelRendererRuntimeV1", UnknownKeys::refuse)
                                    .array_form()
                                    .field("ready", &T::ready)
                                    .field("capabilities", &T::capabilities);
  return codec;
}

const Record<LabelPdfPreviewArtifactV1>& json_codec(json::Tag<LabelPdfPreviewArtifactV1>) {
  using T = LabelPdfPreviewArtifactV1;
  // The renderer identity is repeated flat here, as the same six keys as the renderer key record,
  // rather than nested as in the snapshot and upload records. The page sizes pass
  // Presence::required only because the custom codec argument comes after the presence.
  static const Record<T> codec = Record<T>("LabelPdfPreviewArtifactV1", UnknownKeys::refuse)
                                    .array_form()
                                    .field("artifactId", &T::artifact_id)
                                    .field("sha256", &T::sha256)
                                    .field("sizeBytes", &T::size_bytes)
                                    .field("pageCount", &T::page_count)
                                    .field("pageWidthMm", &T::page_width_mm, Presence::required, PageSizeCodec{})
                                    .field("pageHeightMm", &T::page_height_mm, Presence::required, PageSizeCodec{})
                                    .field("sourceSnapshotId", &T::source_snapshot_id)
                                    .field("providerCode", &T::provider_code)
                                    .field("officialTemplateCode", &T::official_template_code)
                                    .field("paperSpecKey", &T::paper_spec_key)
                                    .field("layoutVersion", &T::layout_version)
                                    .field("inputContractVersion", &T::input_contract_version)
                                    .field("fontVersion", &T::font_version)
                                    .field("expiresAt", &T::expires_at);
  return codec;
}

const Record<LabelPdfPreviewRenderContentV1>& json_codec(json::Tag<LabelPdfPreviewRenderContentV1>) {
  using T = LabelPdfPreviewRenderContentV1;
  // Eight content members in this order; a source snapshot carries them under its content key.
  static const Record<T> codec = Record<T>("LabelPdfPreviewRenderContentV1", UnknownKeys::refuse)
                                    .array_form()
                                    .field("recipientNameMasked", &T::recipient_name_masked)
                                    .field("recipientContact", &T::recipient_contact)
                                    .field("recipientAddress", &T::recipient_address)
                                    .field("senderNameMasked", &T::sender_name_masked)
                                    .field("senderContact", &T::sender_contact)
                                    .field("senderAddress", &T::sender_address)
                                    .field("companyName", &T::company_name)
                                    .field("notes", &T::notes);
  return codec;
}

const Record<LabelPdfPreviewSourceSnapshotV1>& json_codec(json::Tag<LabelPdfPreviewSourceSnapshotV1>) {
  using T = LabelPdfPreviewSourceSnapshotV1;
  // Ties schemaVersion, the snapshot id and the PDF hash to the renderer key and content. The id
  // and hash pair also appears in the command source variants and the upload record.
  static const Record<T> codec = Record<T>("LabelPdfPreviewSourceSnapshotV1", UnknownKeys::refuse)
                                    .array_form()
                                    .field("schemaVersion", &T::schema_version)
                                    .field("sourceSnapshotId", &T::source_snapshot_id)
                                    .field("sourcePdfSha256", &T::source_pdf_sha256)
                                    .field("renderer", &T::renderer)
                                    .field("content", &T::content);
  return codec;
}

const Record<LabelPdfPreviewLeaseV1>& json_codec(json::Tag<LabelPdfPreviewLeaseV1>) {
  using T = LabelPdfPreviewLeaseV1;
  // Both expiry times are read and written as given; nothing in this record orders one against the
  // other.
  static const Record<T> codec = Record<T>("LabelPdfPreviewLeaseV1", UnknownKeys::refuse)
                                    .array_form()
                                    .field("commandId", &T::command_id)
                                    .field("leaseExpiresAt", &T::lease_expires_at)
                                    .field("hardExpiresAt", &T::hard_expires_at);
  return codec;
}

const Record<LabelPdfPreviewArtifactUploadV1>& json_codec(json::Tag<LabelPdfPreviewArtifactUploadV1>) {
  using T = LabelPdfPreviewArtifactUploadV1;
  // Names the bridge session with the same snapshot id, PDF hash and renderer key that the source
  // snapshot holds.
  static const Record<T> codec = Record<T>("LabelPdfPreviewArtifactUploadV1", UnknownKeys::refuse)
                                    .array_form()
                                    .field("bridgeSessionId", &T::bridge_session_id)
                                    .field("sourceSnapshotId", &T::source_snapshot_id)
                                    .field("sourcePdfSha256", &T::source_pdf_sha256)
                                    .field("renderer", &T::renderer);
  return codec;
}

const Record<LabelPdfPreviewTransferV1>& json_codec(json::Tag<LabelPdfPreviewTransferV1>) {
  using T = LabelPdfPreviewTransferV1;
  // transferId links the transfer, upload-started and chunk-accepted records. sizeBytes and
  // chunkCount are taken as given, and this record does not compare them with chunkSizeBytes.
  static const Record<T> codec = Record<T>("LabelPdfPreviewTransferV1", UnknownKeys::refuse)
                                    .array_form()
                                    .field("transferId", &T::transfer_id)
                                    .field("sizeBytes", &T::size_bytes)
                                    .field("sha256", &T::sha256)
                                    .field("chunkCount", &T::chunk_count);
  return codec;
}

const Record<LabelPdfPreviewUploadStartedV1>& json_codec(json::Tag<LabelPdfPreviewUploadStartedV1>) {
  using T = LabelPdfPreviewUploadStartedV1;
  static const Record<T> codec = Record<T>("LabelPdfPreviewUploadStartedV1", UnknownKeys::refuse)
                                    .array_form()
                                    .field("transferId", &T::transfer_id)
                                    .field("chunkSizeBytes", &T::chunk_size_bytes)
                                    .field("chunkCount", &T::chunk_count);
  return codec;
}

const Record<LabelPdfPreviewChunkAcceptedV1>& json_codec(json::Tag<LabelPdfPreviewChunkAcceptedV1>) {
  using T = LabelPdfPreviewChunkAcceptedV1;
  // chunkIndex is read as given; its range against chunkCount is not tested in this record.
  static const Record<T> codec = Record<T>("LabelPdfPreviewChunkAcceptedV1", UnknownKeys::refuse)
                                    .array_form()
                                    .field("transferId", &T::transfer_id)
                                    .field("chunkIndex", &T::chunk_index);
  return codec;
}

}  // namespace brenvia
