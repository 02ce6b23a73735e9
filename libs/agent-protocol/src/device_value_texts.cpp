/*
 * Supplies wire texts for the print-check and shipping test-batch enums, the JSON record of a
 * printer target, and the body of an automation poll request. The poll body writes the ready
 * targets and excluded shipment ids as one object through the same codecs used for those types
 * elsewhere.
 */
#include "agent-protocol/device_value_texts.hpp"

#include "agent-json/writer.hpp"
#include "enum_texts.hpp"

#include <array>

namespace brenvia {
namespace {

constexpr std::array<std::string_view, 2> kPrintCheckOutcomeTexts = {"OUTPUT_CONFIRMED", "NOT_OUTPUT"};
// Steps and stages share names but are separate enums with their own indexes: BACKFILL is 2 as a
// step but 4 as a stage, so casting one enum to the other changes its text.
constexpr std::array<std::string_view, 5> kTestBatchStepTexts = {"PREPARE", "CANCEL_LOGISTICS", "BACKFILL",
                                                                 "CANCEL_BACKFILL", "REPORT_ERROR"};
constexpr std::array<std::string_view, 6> kTestBatchStageTexts = {"PENDING",  "PREPARE",         "PRINT",
                                                                  "CANCEL_LOGISTICS", "BACKFILL", "CANCEL_BACKFILL"};

}  // namespace

std::span<const std::string_view> json_enum_texts(json::Tag<PrintCheckOutcomeV1>) noexcept {
  return kPrintCheckOutcomeTexts;
}
std::span<const std::string_view> json_enum_texts(json::Tag<ShippingTestBatchStepV1>) noexcept {
  return kTestBatchStepTexts;
}
std::span<const std::string_view> json_enum_texts(json::Tag<ShippingTestBatchStageV1>) noexcept {
  return kTestBatchStageTexts;
}

std::string_view shipping_test_batch_stage_text(ShippingTestBatchStageV1 value) noexcept {
  return detail::enum_text(kTestBatchStageTexts, value);
}

const json::Record<ShippingPrinterTargetV1>& json_codec(json::Tag<ShippingPrinterTargetV1>) {
  using T = ShippingPrinterTargetV1;
  static const json::Record<T> codec = json::Record<T>("ShippingPrinterTargetV1", json::UnknownKeys::refuse)
                                          .array_form()
                                          .field("providerCode", &T::provider_code)
                                          .field("templateCode", &T::template_code);
  return codec;
}

Result<std::string, json::Error> serialize_automation_poll_body(const std::vector<ShippingPrinterTargetV1>& ready_targets,
                                                                const std::vector<std::string>& excluded_shipment_ids) {
  // Most polls carry a handful of targets and exclusions.
  json::Writer w(128);
  // Keys are always written in this order, targets before exclusions, and both keys appear even
  // when their lists are empty.
  w.begin_object();
  w.key("readyPrinterTargets");
  json::Codec<std::vector<ShippingPrinterTargetV1>>{}.write(w, ready_targets);
  w.key("excludedShipmentUniqueIds");
  json::Codec<std::vector<std::string>>{}.write(w, excluded_shipment_ids);
  w.end_object();
  // finish consumes the writer and yields either the JSON text or an error recorded while writing.
  return std::move(w).finish();
}

}  // namespace brenvia
