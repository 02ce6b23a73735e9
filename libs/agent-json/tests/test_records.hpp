// Small records declared with the framework, shaped like the system's own wire records, and helpers
// for reading a text on each path.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent-json/json.hpp"

namespace brenvia::json::testing {

// ---- an envelope: {success, code, message, data} with the array form of 3 to 4 elements ----------
struct Envelope {
  bool success = false;
  std::int32_t code = 0;
  std::string message;
  // Holds any JSON value as an ordered tree. Both an absent key and null leave it empty.
  std::optional<OrderedTree> data;
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// This overload is found by the Tag<Envelope> argument. The static codec is built once on first
// use. "ApiResponseV1" is the name that appears in error texts, and skip lets unknown object keys
// pass.
inline const Record<Envelope>& json_codec(Tag<Envelope>) {
  static const Record<Envelope> codec = Record<Envelope>("ApiResponseV1", UnknownKeys::skip)
                                           .array_form()
                                           .field("success", &Envelope::success)
                                           .field("code", &Envelope::code)
                                           .field("message", &Envelope::message)
                                           .field("data", &Envelope::data, Presence::optional_defaulted);
  return codec;
}

// ---- enumerations ------------------------------------------------------------------------------
enum class Role : std::uint8_t { MAIN, CHILD };
// The texts are listed in the same order as the enumerators, and the array size matches their
// count. Reads match these texts exactly, and writes produce them.
inline constexpr std::array<std::string_view, 2> kRoleTexts{"MAIN", "CHILD"};
// This overload supplies the enumeration's wire texts to the framework.
constexpr std::span<const std::string_view> json_enum_texts(Tag<Role>) { return kRoleTexts; }

enum class RenderMode : std::uint8_t { REDRAWN, ORIGINAL };
inline constexpr std::array<std::string_view, 2> kRenderModeTexts{"REDRAWN", "ORIGINAL"};
constexpr std::span<const std::string_view> json_enum_texts(Tag<RenderMode>) { return kRenderModeTexts; }

// ---- a skipping record with defaults: a required field after defaulted ones accepts only the full array
struct Parcel {
  std::string parcel_id;
  Role role = Role::MAIN;
  std::vector<std::string> waybills;
  RenderMode render_mode = RenderMode::REDRAWN;
  std::optional<std::string> note;
  // weight is required and declared last, which is why a short Parcel array always lacks it.
  std::uint32_t weight = 0;
  friend bool operator==(const Parcel&, const Parcel&) = default;
};

// Field order fixes the array positions: parcelId 0, role 1, waybills 2, renderMode 3, note 4,
// weight 5. Because weight is required, an array form shorter than 6 fails with count 5 or lower.
inline const Record<Parcel>& json_codec(Tag<Parcel>) {
  static const Record<Parcel> codec = Record<Parcel>("ParcelV1", UnknownKeys::skip)
                                         .array_form()
                                         .field("parcelId", &Parcel::parcel_id)
                                         .field("role", &Parcel::role)
                                         .field("waybills", &Parcel::waybills, Presence::defaulted)
                                         .field("renderMode", &Parcel::render_mode, Presence::defaulted)
                                         .field("note", &Parcel::note, Presence::optional_defaulted)
                                         .field("weight", &Parcel::weight);
  return codec;
}

// ---- a refusing status record with write rules ----------------------------------------------------
struct Status {
  std::optional<std::string> device_name;
  // A u8, so 256 is refused with invalid value.
  std::uint8_t max_count = 0;
  bool paused = false;
  std::vector<Parcel> parcels;
  // The struct starts at 0, but an absent total reads as the codec's default 7.
  std::uint16_t total = 0;
  std::optional<std::int64_t> updated_at;
  friend bool operator==(const Status&, const Status&) = default;
};

// refuse makes any undeclared key an unknown field error that lists all six keys. omit_if_empty
// follows parcels and omit_if_none follows updatedAt in the chain. total's default is given as a
// typed value through defaulted().
inline const Record<Status>& json_codec(Tag<Status>) {
  static const Record<Status> codec = Record<Status>("StatusV1", UnknownKeys::refuse)
                                         .array_form()
                                         .field("deviceName", &Status::device_name, Presence::optional)
                                         .field("maxCount", &Status::max_count)
                                         .field("paused", &Status::paused)
                                         .field("parcels", &Status::parcels, Presence::defaulted)
                                         .omit_if_empty()
                                         .field("total", &Status::total, defaulted(std::uint16_t{7}))
                                         .field("updatedAt", &Status::updated_at, Presence::optional_defaulted)
                                         .omit_if_none();
  return codec;
}

// ---- a pipe-like result union ---------------------------------------------------------------------
struct ErrorBody {
  // Its wire keys are snake_case ("error_code"), unlike the other records.
  std::string error_code;
  std::optional<std::int32_t> backend_code;
  std::optional<std::string> trace_id;
  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};

// This codec has no array form, so arrays are type errors. number_marker_on_text makes a
// non-integer number on text read as a keyed object, which then misses error_code.
inline const Record<ErrorBody>& json_codec(Tag<ErrorBody>) {
  static const Record<ErrorBody> codec = Record<ErrorBody>("ErrorBody", UnknownKeys::skip)
                                            .number_marker_on_text()
                                            .field("error_code", &ErrorBody::error_code)
                                            .field("backend_code", &ErrorBody::backend_code, Presence::optional)
                                            .omit_if_none()
                                            .field("trace_id", &ErrorBody::trace_id, Presence::optional)
                                            .omit_if_none();
  return codec;
}

struct Label {
  // Both fields are required, and unknown keys are refused.
  std::string pdf_base64;
  std::string sha256;
  friend bool operator==(const Label&, const Label&) = default;
};

// Used directly and inside std::optional<Label>, where only the literal null is none.
inline const Record<Label>& json_codec(Tag<Label>) {
  static const Record<Label> codec = Record<Label>("LabelV1", UnknownKeys::refuse)
                                        .array_form()
                                        .field("pdfBase64", &Label::pdf_base64)
                                        .field("sha256", &Label::sha256);
  return codec;
}

// 0 STATUS, 1 SYNC_ACCEPTED (no body), 2 RECOVERY (optional body), 3 LABEL, 4 ERROR
struct PipeResult : std::variant<Status, Unit, std::optional<Label>, Label, ErrorBody> {
  using variant::variant;
};

// The entries follow the variant's alternatives by position, each pairing a wire tag with a name.
// SYNC_ACCEPTED holds Unit, RECOVERY an optional Label, and only ERROR carries kStructVariantBody.
// "response" is passed as the union's second name.
inline const TaggedUnion<PipeResult>& json_codec(Tag<PipeResult>) {
  static const TaggedUnion<PipeResult> codec("PipeResultV1", "response",
                                            {
                                                {"STATUS", "Status"},
                                                {"SYNC_ACCEPTED", "SyncAccepted"},
                                                {"RECOVERY", "Recovery"},
                                                {"LABEL", "Label"},
                                                {"ERROR", "Error", kStructVariantBody},
                                            });
  return codec;
}

// ---- a shipping-like operation union whose bodies are object-only skipping records ----------------
struct GetShipment {
  std::string shipment_id;
  friend bool operator==(const GetShipment&, const GetShipment&) = default;
};
inline const Record<GetShipment>& json_codec(Tag<GetShipment>) {
  static const Record<GetShipment> codec =
      Record<GetShipment>("GetShipment", UnknownKeys::skip).field("shipmentId", &GetShipment::shipment_id);
  return codec;
}

struct StepBody {
  // A u8, so an index above 255 is invalid value.
  std::uint8_t item_index = 0;
  friend bool operator==(const StepBody&, const StepBody&) = default;
};
inline const Record<StepBody>& json_codec(Tag<StepBody>) {
  static const Record<StepBody> codec =
      Record<StepBody>("StepBody", UnknownKeys::skip).field("itemIndex", &StepBody::item_index);
  return codec;
}

// StepBody appears at positions 0 (LIST) and 2 (STEP). The tag, not the type, tells them apart,
// and std::variant with a repeated type has to be built by index.
struct ShipOp : std::variant<StepBody, GetShipment, StepBody> {
  using variant::variant;
};
// Every entry carries kStructVariantBody, and the entries follow the variant positions.
inline const TaggedUnion<ShipOp>& json_codec(Tag<ShipOp>) {
  static const TaggedUnion<ShipOp> codec("ShipOpV1", "request",
                                        {
                                            {"LIST", "List", kStructVariantBody},
                                            {"GET_SHIPMENT", "GetShipment", kStructVariantBody},
                                            {"STEP", "Step", kStructVariantBody},
                                        });
  return codec;
}

// A pipe request envelope holding an operation (refuses unknown keys).
struct ShipRequest {
  std::uint16_t protocol_version = 0;
  // A nested tagged union read through its own json_codec.
  ShipOp operation;
  friend bool operator==(const ShipRequest&, const ShipRequest&) = default;
};
// Unknown keys are refused. The array form is [protocolVersion, operation].
inline const Record<ShipRequest>& json_codec(Tag<ShipRequest>) {
  static const Record<ShipRequest> codec = Record<ShipRequest>("ShipRequestV1", UnknownKeys::refuse)
                                              .array_form()
                                              .field("protocolVersion", &ShipRequest::protocol_version)
                                              .field("operation", &ShipRequest::operation);
  return codec;
}

// ---- the untagged payload union -------------------------------------------------------------------
struct EmptyPayload {
  // A record with no fields, built with the array form and refusing every key.
  friend bool operator==(const EmptyPayload&, const EmptyPayload&) = default;
};
inline const Record<EmptyPayload>& json_codec(Tag<EmptyPayload>) {
  static const Record<EmptyPayload> codec = Record<EmptyPayload>("EmptyPayload", UnknownKeys::refuse).array_form();
  return codec;
}

struct ReprintPayload {
  std::string shipment_id;
  std::string parcel_id;
  friend bool operator==(const ReprintPayload&, const ReprintPayload&) = default;
};
inline const Record<ReprintPayload>& json_codec(Tag<ReprintPayload>) {
  // The wire keys ("shipmentUniqueId", "parcelUniqueId") differ from the member names, and reads
  // and writes use the wire keys.
  static const Record<ReprintPayload> codec = Record<ReprintPayload>("ReprintPayload", UnknownKeys::refuse)
                                                 .array_form()
                                                 .field("shipmentUniqueId", &ReprintPayload::shipment_id)
                                                 .field("parcelUniqueId", &ReprintPayload::parcel_id);
  return codec;
}

struct ApplyProfilePayload {
  std::uint32_t revision = 0;
  friend bool operator==(const ApplyProfilePayload&, const ApplyProfilePayload&) = default;
};
inline const Record<ApplyProfilePayload>& json_codec(Tag<ApplyProfilePayload>) {
  // The wire name "ApplyPrintProfilePayload" is what error texts show for this record.
  static const Record<ApplyProfilePayload> codec =
      Record<ApplyProfilePayload>("ApplyPrintProfilePayload", UnknownKeys::refuse)
          .array_form()
          .field("revisionVersion", &ApplyProfilePayload::revision);
  return codec;
}

// resolution is required. shipment_id may be left off, and omit_if_none drops it on write when
// empty.
struct RecoveryPayload {
  std::string resolution;
  std::optional<std::string> shipment_id;
  friend bool operator==(const RecoveryPayload&, const RecoveryPayload&) = default;
};
inline const Record<RecoveryPayload>& json_codec(Tag<RecoveryPayload>) {
  static const Record<RecoveryPayload> codec =
      Record<RecoveryPayload>("RecoveryResolutionPayload", UnknownKeys::refuse)
          .array_form()
          .field("resolution", &RecoveryPayload::resolution)
          .field("shipmentUniqueId", &RecoveryPayload::shipment_id, Presence::optional_defaulted)
          .omit_if_none();
  return codec;
}

// Level is used by the payload-path enumeration checks in record_test.cpp, and by
// DiagnosticsPayload.
enum class Level : std::uint8_t { DEBUG, INFO, WARN, ERROR };
inline constexpr std::array<std::string_view, 4> kLevelTexts{"DEBUG", "INFO", "WARN", "ERROR"};
constexpr std::span<const std::string_view> json_enum_texts(Tag<Level>) { return kLevelTexts; }

struct DiagnosticsPayload {
  // Both fields are required, so a one-element array form is too short.
  Level level = Level::DEBUG;
  std::string test_id;
  friend bool operator==(const DiagnosticsPayload&, const DiagnosticsPayload&) = default;
};
inline const Record<DiagnosticsPayload>& json_codec(Tag<DiagnosticsPayload>) {
  static const Record<DiagnosticsPayload> codec =
      Record<DiagnosticsPayload>("ReadDiagnosticsPayload", UnknownKeys::refuse)
          .array_form()
          .field("level", &DiagnosticsPayload::level)
          .field("testId", &DiagnosticsPayload::test_id);
  return codec;
}

struct Payload : std::variant<EmptyPayload, ReprintPayload, ApplyProfilePayload, RecoveryPayload, DiagnosticsPayload> {
  using variant::variant;
};
// Only a name is given. The alternatives come from Payload's variant types, with no tag table.
inline const UntaggedUnion<Payload>& json_codec(Tag<Payload>) {
  static const UntaggedUnion<Payload> codec("CommandPayloadV1");
  return codec;
}

// ---- the internally tagged preview source ---------------------------------------------------------
struct TemplateSample {
  std::string template_id;
  std::uint16_t copies = 0;
  friend bool operator==(const TemplateSample&, const TemplateSample&) = default;
};
inline const Record<TemplateSample>& json_codec(Tag<TemplateSample>) {
  static const Record<TemplateSample> codec = Record<TemplateSample>("TemplateSample", UnknownKeys::refuse)
                                                 .array_form()
                                                 .field("templateId", &TemplateSample::template_id)
                                                 .field("copies", &TemplateSample::copies);
  return codec;
}
struct ShipmentParcel {
  std::string parcel_id;
  friend bool operator==(const ShipmentParcel&, const ShipmentParcel&) = default;
};
inline const Record<ShipmentParcel>& json_codec(Tag<ShipmentParcel>) {
  static const Record<ShipmentParcel> codec = Record<ShipmentParcel>("ShipmentParcel", UnknownKeys::refuse)
                                                 .array_form()
                                                 .field("parcelId", &ShipmentParcel::parcel_id);
  return codec;
}
struct PreviewSource : std::variant<TemplateSample, ShipmentParcel> {
  using variant::variant;
};
// Tag values map to the names of TemplateSample and ShipmentParcel, in variant order.
inline const InternalUnion<PreviewSource>& json_codec(Tag<PreviewSource>) {
  static const InternalUnion<PreviewSource> codec("PreviewSourceV1", {{"TEMPLATE_SAMPLE", "TemplateSample"},
                                                                     {"SHIPMENT_PARCEL", "ShipmentParcel"}});
  return codec;
}

// ---- reading on each path -------------------------------------------------------------------------

// "ok", the error kind, or a custom error's text, for table tests.
template <class T>
std::string outcome(const Result<T, Error>& r) {
  // A custom error stores its own text in `expected`, which is how a codec message such as
  // "interval out of range" reaches a table.
  if (r) return "ok";
  if (r.error().kind == ErrorKind::custom) return r.error().expected;
  return std::string(error_kind_text(r.error().kind));
}

// ReadPath T, the whole text.
template <class T>
Result<T, Error> on_text(std::string_view text) {
  // The codec is picked by json_codec lookup for T.
  return from_json<T>(text);
}

// ReadPath B or P: the text parsed into a OrderedTree first (its own parse errors are test failures).
template <class T>
Result<T, Error> on_tree(std::string_view text, ReadPath path = ReadPath::buffered) {
  // The text becomes an OrderedTree first. A parse failure is returned as the read's result, so a
  // table row sees it like any other error.
  auto tree = parse_tree_k(text);
  if (!tree) return fail(std::move(tree).error());
  // path picks between the buffered and payload rules, which differ for enumerations and for
  // repeated keys.
  return from_tree<T>(*tree, path);
}

// ReadPath V: the text parsed into a CanonicalTree first.
template <class T>
Result<T, Error> on_value(std::string_view text) {
  // parse_tree_l builds the CanonicalTree, where a repeated key keeps its later value.
  auto tree = parse_tree_l(text);
  if (!tree) return fail(std::move(tree).error());
  // No path argument is given, so this read uses the canonical tree's own rules.
  return from_tree<T>(*tree);
}

}  // namespace brenvia::json::testing
