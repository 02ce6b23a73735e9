/*
 * Describes the label PDF preview command as JSON records: a schema version, and a source that is
 * one of two variants chosen by a tag. Both variants carry a renderer key. In V2 the command also
 * has an optional profile snapshot. The source union maps each wire tag to its variant record, and
 * those records name the union in their errors. Every codec is built once as a function-local
 * static and shared by reference.
 */
#include "agent-protocol/label_pdf_preview_command.hpp"

namespace brenvia {
namespace {

using json::Presence;
using json::Record;
using json::UnknownKeys;

}  // namespace

const Record<LabelPdfPreviewRendererKeyV1>& json_codec(json::Tag<LabelPdfPreviewRendererKeyV1>) {
  using T = LabelPdfPreviewRendererKeyV1;
  // Six members identify the renderer, written in this order in the array form. Any extra key
  // makes the record unreadable.
  static const Record<T> codec = Record<T>("LabelPdfPreviewRendererKeyV1", UnknownKeys::refuse)
                                    .array_form()
                                    .field("providerCode", &T::provider_code)
                                    .field("officialTemplateCode", &T::official_template_code)
                                    .field("paperSpecKey", &T::paper_spec_key)
                                    .field("layoutVersion", &T::layout_version)
                                    .field("inputContractVersion", &T::input_contract_version)
                                    .field("fontVersion", &T::font_version);
  return codec;
}

// The variant records are only ever read through the source union, which names them in its errors as
// "struct variant LabelPdfPreviewCommandSourceV1::<Variant>".
const Record<LabelPdfPreviewTemplateSampleV1>& json_codec(json::Tag<LabelPdfPreviewTemplateSampleV1>) {
  using T = LabelPdfPreviewTemplateSampleV1;
  // Besides catalog entry and content versions, a template sample holds the source snapshot id,
  // the PDF hash and the renderer key. The shipment-parcel variant ends with the same trio.
  static const Record<T> codec = Record<T>("LabelPdfPreviewCommandSourceV1::TemplateSample", UnknownKeys::refuse)
                                    .expected("struct variant LabelPdfPreviewCommandSourceV1::TemplateSample")
                                    .array_form()
                                    .field("catalogEntryId", &T::catalog_entry_id)
                                    .field("sampleVersion", &T::sample_version)
                                    .field("demoContentVersion", &T::demo_content_version)
                                    .field("sourceSnapshotId", &T::source_snapshot_id)
                                    .field("sourcePdfSha256", &T::source_pdf_sha256)
                                    .field("renderer", &T::renderer);
  return codec;
}

const Record<LabelPdfPreviewShipmentParcelV1>& json_codec(json::Tag<LabelPdfPreviewShipmentParcelV1>) {
  using T = LabelPdfPreviewShipmentParcelV1;
  // The tag is not among these fields; the union pairs SHIPMENT_PARCEL with this record, which is
  // identified by shipment and parcel ids instead of a catalog entry.
  static const Record<T> codec = Record<T>("LabelPdfPreviewCommandSourceV1::ShipmentParcel", UnknownKeys::refuse)
                                    .expected("struct variant LabelPdfPreviewCommandSourceV1::ShipmentParcel")
                                    .array_form()
                                    .field("shipmentUniqueId", &T::shipment_unique_id)
                                    .field("parcelUniqueId", &T::parcel_unique_id)
                                    .field("sourceSnapshotId", &T::source_snapshot_id)
                                    .field("sourcePdfSha256", &T::source_pdf_sha256)
                                    .field("renderer", &T::renderer);
  return codec;
}

const json::InternalUnion<LabelPdfPreviewCommandSourceV1>& json_codec(json::Tag<LabelPdfPreviewCommandSourceV1>) {
  // Each pair maps a wire tag to a variant name: TEMPLATE_SAMPLE selects the record named
  // LabelPdfPreviewCommandSourceV1::TemplateSample. A tag outside these two pairs matches no
  // variant.
  static const json::InternalUnion<LabelPdfPreviewCommandSourceV1> codec(
      "LabelPdfPreviewCommandSourceV1", {{"TEMPLATE_SAMPLE", "TemplateSample"}, {"SHIPMENT_PARCEL", "ShipmentParcel"}});
  return codec;
}

const Record<LabelPdfPreviewProfileSnapshotV2>& json_codec(json::Tag<LabelPdfPreviewProfileSnapshotV2>) {
  using T = LabelPdfPreviewProfileSnapshotV2;
  // Twelve members, none with a Presence argument, so within a snapshot they follow the record's
  // default presence rule. In V2 the snapshot as a whole is optional.
  static const Record<T> codec = Record<T>("LabelPdfPreviewProfileSnapshotV2", UnknownKeys::refuse)
                                    .array_form()
                                    .field("providerCode", &T::provider_code)
                                    .field("officialTemplateCode", &T::official_template_code)
                                    .field("queueName", &T::queue_name)
                                    .field("paperId", &T::paper_id)
                                    .field("paperWidthTenthsMm", &T::paper_width_tenths_mm)
                                    .field("paperHeightTenthsMm", &T::paper_height_tenths_mm)
                                    .field("orientation", &T::orientation)
                                    .field("rotationDegrees", &T::rotation_degrees)
                                    .field("scalePercent", &T::scale_percent)
                                    .field("horizontalScalePercent", &T::horizontal_scale_percent)
                                    .field("offsetXTenthsMm", &T::offset_x_tenths_mm)
                                    .field("offsetYTenthsMm", &T::offset_y_tenths_mm);
  return codec;
}

const Record<LabelPdfPreviewCommandV1>& json_codec(json::Tag<LabelPdfPreviewCommandV1>) {
  using T = LabelPdfPreviewCommandV1;
  // Carries only the schema version and the source, both without a Presence argument, unlike
  // profilePreview in V2.
  static const Record<T> codec = Record<T>("LabelPdfPreviewCommandV1", UnknownKeys::refuse)
                                    .array_form()
                                    .field("schemaVersion", &T::schema_version)
                                    .field("source", &T::source);
  return codec;
}

const Record<LabelPdfPreviewCommandV2>& json_codec(json::Tag<LabelPdfPreviewCommandV2>) {
  using T = LabelPdfPreviewCommandV2;
  // profilePreview may be missing on reading and is left out on writing when it holds nothing, so
  // such a V2 command writes the same two keys as V1.
  static const Record<T> codec = Record<T>("LabelPdfPreviewCommandV2", UnknownKeys::refuse)
                                    .array_form()
                                    .field("schemaVersion", &T::schema_version)
                                    .field("source", &T::source)
                                    .field("profilePreview", &T::profile_preview, Presence::optional_defaulted)
                                    .omit_if_none();
  return codec;
}

}  // namespace brenvia
