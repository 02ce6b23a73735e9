/*
 * Defines the JSON shape of printer inventory records and builds the body for an inventory upload.
 * Enum tables give queue kinds, availability states and issue kinds their texts. Static Record
 * codecs, each built once on first call and all refusing unknown keys, describe paper forms,
 * resolutions, queues, queue issues, the upload and its acceptance. printer_inventory_queues_json
 * writes a queue list as one JSON array. printer_inventory_sha256 hashes that text, and
 * printer_inventory_cloud_body embeds the same text next to its hash, so both describe the same
 * bytes.
 */
#include "agent-protocol/printer_records.hpp"

#include "agent-core/crypto.hpp"

#include <array>

namespace brenvia {
namespace {

constexpr std::array<std::string_view, 4> kQueueKindTexts = {"PHYSICAL", "VIRTUAL", "NETWORK", "UNCONFIRMED"};
constexpr std::array<std::string_view, 5> kAvailabilityTexts = {"AVAILABLE", "OFFLINE", "PAUSED", "ERROR",
                                                                "UNCONFIRMED"};
constexpr std::array<std::string_view, 3> kIssueKindTexts = {"UNAVAILABLE", "BUSY", "PROFILE_MISMATCH"};

using json::Presence;
using json::Record;
using json::UnknownKeys;

}  // namespace

std::span<const std::string_view> json_enum_texts(json::Tag<PrinterQueueKindV1>) noexcept { return kQueueKindTexts; }

std::span<const std::string_view> json_enum_texts(json::Tag<PrinterAvailabilityV1>) noexcept {
  return kAvailabilityTexts;
}

std::span<const std::string_view> json_enum_texts(json::Tag<PrinterQueueIssueKindV1>) noexcept {
  return kIssueKindTexts;
}

const Record<PrinterPaperFormV1>& json_codec(json::Tag<PrinterPaperFormV1>) {
  using T = PrinterPaperFormV1;
  // array_form(4) asks for the four leading required members. printableWidthTenthsMm is
  // optional_defaulted with omit_if_none, as the paper size is in the template profile, so a
  // four-element array is a complete paper form.
  static const Record<T> codec = Record<T>("PrinterPaperFormV1", UnknownKeys::refuse)
                                    .array_form(4)
                                    .field("paperId", &T::paper_id)
                                    .field("formName", &T::form_name)
                                    .field("widthTenthsMm", &T::width_tenths_mm)
                                    .field("heightTenthsMm", &T::height_tenths_mm)
                                    .field("printableWidthTenthsMm", &T::printable_width_tenths_mm,
                                           Presence::optional_defaulted)
                                    .omit_if_none();
  return codec;
}

const Record<PrinterResolutionV1>& json_codec(json::Tag<PrinterResolutionV1>) {
  using T = PrinterResolutionV1;
  static const Record<T> codec = Record<T>("PrinterResolutionV1", UnknownKeys::refuse)
                                    .array_form()
                                    .field("horizontalDpi", &T::horizontal_dpi)
                                    .field("verticalDpi", &T::vertical_dpi);
  return codec;
}

const Record<PrinterQueueV1>& json_codec(json::Tag<PrinterQueueV1>) {
  using T = PrinterQueueV1;
  // All five members are required. None of them has a default, so the array form needs every one.
  static const Record<T> codec = Record<T>("PrinterQueueV1", UnknownKeys::refuse)
                                    .array_form()
                                    .field("queueName", &T::queue_name)
                                    .field("kind", &T::kind)
                                    .field("availability", &T::availability)
                                    .field("paperForms", &T::paper_forms)
                                    .field("resolutions", &T::resolutions);
  return codec;
}

const Record<PrinterQueueIssueV1>& json_codec(json::Tag<PrinterQueueIssueV1>) {
  using T = PrinterQueueIssueV1;
  static const Record<T> codec = Record<T>("PrinterQueueIssueV1", UnknownKeys::refuse)
                                    .array_form()
                                    .field("queueName", &T::queue_name)
                                    .field("issue", &T::issue);
  return codec;
}

const Record<PrinterInventoryUploadV1>& json_codec(json::Tag<PrinterInventoryUploadV1>) {
  using T = PrinterInventoryUploadV1;
  // This codec carries only the session id and the queues. The inventorySha256 member exists only
  // in the object that printer_inventory_cloud_body writes by hand, without using this codec.
  static const Record<T> codec = Record<T>("PrinterInventoryUploadV1", UnknownKeys::refuse)
                                    .array_form()
                                    .field("bridgeSessionId", &T::bridge_session_id)
                                    .field("queues", &T::queues);
  return codec;
}

const Record<PrinterInventoryAcceptedV1>& json_codec(json::Tag<PrinterInventoryAcceptedV1>) {
  using T = PrinterInventoryAcceptedV1;
  static const Record<T> codec =
      Record<T>("PrinterInventoryAcceptedV1", UnknownKeys::refuse).array_form().field("observedAt", &T::observed_at);
  return codec;
}

// Each queue goes through the PrinterQueueV1 codec in span order, so reordering the same queues
// changes the text. An empty span gives an empty array. This function learns of a writer error
// only through the Result that finish returns.
Result<std::string, json::Error> printer_inventory_queues_json(std::span<const PrinterQueueV1> queues) {
  json::Writer w;
  w.begin_array();
  for (const auto& queue : queues) json::Codec<PrinterQueueV1>{}.write(w, queue);
  w.end_array();
  return std::move(w).finish();
}

// Hashes the exact text that printer_inventory_queues_json produces, so two inventories hash alike
// only when they serialize to the same bytes, order included. A serialization error passes through
// as is, and a crypto failure becomes a custom json::Error that holds crypto_error_text.
Result<std::string, json::Error> printer_inventory_sha256(std::span<const PrinterQueueV1> queues) {
  auto text = printer_inventory_queues_json(queues);
  if (!text) return fail(std::move(text).error());
  auto hash = sha256_hex(*text);
  if (!hash) return fail(json::Error::custom(std::string(crypto_error_text(hash.error()))));
  return std::move(*hash);
}

// Serializes the queues once and uses that one string both for the hash and, through write_raw, as
// the queues member. As a result, inventorySha256 is always the digest of the bytes actually
// embedded, and nothing depends on two serializations matching. The object is written by hand with
// three keys in a fixed order: bridgeSessionId, queues, inventorySha256.
Result<std::string, json::Error> printer_inventory_cloud_body(const PrinterInventoryUploadV1& upload) {
  auto queues = printer_inventory_queues_json(upload.queues);
  if (!queues) return fail(std::move(queues).error());
  auto hash = sha256_hex(*queues);
  if (!hash) return fail(json::Error::custom(std::string(crypto_error_text(hash.error()))));
  json::Writer w;
  w.begin_object();
  w.key("bridgeSessionId");
  w.write_string(upload.bridge_session_id);
  w.key("queues");
  w.write_raw(*queues);
  w.key("inventorySha256");
  w.write_string(*hash);
  w.end_object();
  return std::move(w).finish();
}

}  // namespace brenvia
