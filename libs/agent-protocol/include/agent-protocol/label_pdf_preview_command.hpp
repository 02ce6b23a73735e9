// The label-PDF preview command: what to preview (a template sample or a shipment's parcel), which
// renderer draws it and, for RENDER_LABEL_PDF_PREVIEW, an optional print template profile to preview with.
// LabelPdfPreviewCommandV1 (no profile) is the `preview` of a TEST_PRINT payload.
//
// All records are strict (an undeclared key is an unknown-field error) and read from an object or from an
// array of their values in declaration order; they check JSON types and integer widths only.
//
// The source is internally tagged by "kind": {"kind":"TEMPLATE_SAMPLE", ...fields} with the tag anywhere
// in the object, or ["SHIPMENT_PARCEL", ...values]. On a buffered payload the tag may also be the variant
// index (0 or 1). A tag error (missing, repeated, unknown) is reported before any field error.
//
//   auto cmd = json::from_json<LabelPdfPreviewCommandV2>(text);
//   auto out = json::to_json(*cmd);   // {"schemaVersion":2,"source":{"kind":...},...}; profilePreview left out
#pragma once

#include "agent-json/codec.hpp"
#include "agent-json/record.hpp"
#include "agent-json/union.hpp"
#include "agent-protocol/print_profile_records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace brenvia {

// Names one template of the label renderer.
struct LabelPdfPreviewRendererKeyV1 {
  std::string provider_code;
  std::string official_template_code;
  std::string paper_spec_key;
  std::uint16_t layout_version = 0;
  std::uint16_t input_contract_version = 0;
  std::uint16_t font_version = 0;
  friend bool operator==(const LabelPdfPreviewRendererKeyV1&, const LabelPdfPreviewRendererKeyV1&) = default;
};

// A sample of the cloud's template catalogue.
struct LabelPdfPreviewTemplateSampleV1 {
  std::string catalog_entry_id;
  std::uint32_t sample_version = 0;
  std::uint32_t demo_content_version = 0;
  std::string source_snapshot_id;  // the fetched snapshot must carry the same id
  std::string source_pdf_sha256;   // hexadecimal text, compared by the executor
  LabelPdfPreviewRendererKeyV1 renderer;
  friend bool operator==(const LabelPdfPreviewTemplateSampleV1&, const LabelPdfPreviewTemplateSampleV1&) = default;
};

// A parcel of a real shipment.
struct LabelPdfPreviewShipmentParcelV1 {
  std::string shipment_unique_id;
  std::string parcel_unique_id;
  std::string source_snapshot_id;
  std::string source_pdf_sha256;
  LabelPdfPreviewRendererKeyV1 renderer;
  friend bool operator==(const LabelPdfPreviewShipmentParcelV1&, const LabelPdfPreviewShipmentParcelV1&) = default;
};

// Variant 0 "TEMPLATE_SAMPLE", 1 "SHIPMENT_PARCEL".
struct LabelPdfPreviewCommandSourceV1 : std::variant<LabelPdfPreviewTemplateSampleV1, LabelPdfPreviewShipmentParcelV1> {
  using variant::variant;
  using TemplateSample = LabelPdfPreviewTemplateSampleV1;
  using ShipmentParcel = LabelPdfPreviewShipmentParcelV1;
};

// A print template profile to preview with; the executor turns it into a one-queue binding and checks it.
struct LabelPdfPreviewProfileSnapshotV2 {
  std::string provider_code;
  std::string official_template_code;
  std::string queue_name;
  std::uint16_t paper_id = 0;
  std::uint32_t paper_width_tenths_mm = 0;
  std::uint32_t paper_height_tenths_mm = 0;
  PrintOrientationV1 orientation = PrintOrientationV1::PORTRAIT;
  std::uint16_t rotation_degrees = 0;
  std::uint16_t scale_percent = 0;
  std::uint16_t horizontal_scale_percent = 0;
  std::int16_t offset_x_tenths_mm = 0;
  std::int16_t offset_y_tenths_mm = 0;
  friend bool operator==(const LabelPdfPreviewProfileSnapshotV2&, const LabelPdfPreviewProfileSnapshotV2&) = default;
};

struct LabelPdfPreviewCommandV1 {
  std::uint16_t schema_version = 0;  // any value reads; the executor judges it
  LabelPdfPreviewCommandSourceV1 source;
  friend bool operator==(const LabelPdfPreviewCommandV1&, const LabelPdfPreviewCommandV1&) = default;
};

// Array form: 2 values, or 3 with the profile (null for none).
struct LabelPdfPreviewCommandV2 {
  std::uint16_t schema_version = 0;
  LabelPdfPreviewCommandSourceV1 source;
  std::optional<LabelPdfPreviewProfileSnapshotV2> profile_preview;  // left out of the JSON when none
  friend bool operator==(const LabelPdfPreviewCommandV2&, const LabelPdfPreviewCommandV2&) = default;
};

const json::Record<LabelPdfPreviewRendererKeyV1>& json_codec(json::Tag<LabelPdfPreviewRendererKeyV1>);
const json::Record<LabelPdfPreviewTemplateSampleV1>& json_codec(json::Tag<LabelPdfPreviewTemplateSampleV1>);
const json::Record<LabelPdfPreviewShipmentParcelV1>& json_codec(json::Tag<LabelPdfPreviewShipmentParcelV1>);
const json::InternalUnion<LabelPdfPreviewCommandSourceV1>& json_codec(json::Tag<LabelPdfPreviewCommandSourceV1>);
const json::Record<LabelPdfPreviewProfileSnapshotV2>& json_codec(json::Tag<LabelPdfPreviewProfileSnapshotV2>);
const json::Record<LabelPdfPreviewCommandV1>& json_codec(json::Tag<LabelPdfPreviewCommandV1>);
const json::Record<LabelPdfPreviewCommandV2>& json_codec(json::Tag<LabelPdfPreviewCommandV2>);

}  // namespace brenvia
