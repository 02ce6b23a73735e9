/*
 * Defines the JSON codecs for an invalid row and for an ERP source observation, and two thin
 * wrappers that write and read an observation through them. Both records refuse unknown keys.
 * Optional fields are left out of the written text when they hold nothing. The wrappers return the
 * json library's own error, and the outbox code turns that into its own field error.
 */
#include "agent-storage/erp_source_observation.hpp"

namespace brenvia::storage {

const json::Record<ErpInvalidRowV1>& json_codec(json::Tag<ErpInvalidRowV1>) {
  // A function-local static, so the codec is built once on first use; C++ makes that first
  // construction thread-safe.
  static const json::Record<ErpInvalidRowV1> codec =
      json::Record<ErpInvalidRowV1>("ErpInvalidRowV1", json::UnknownKeys::refuse)
          .field("sourceGoodsCode", &ErpInvalidRowV1::sourceGoodsCode)
          .field("reason", &ErpInvalidRowV1::reason)
          .field("field", &ErpInvalidRowV1::field, json::Presence::optional)
          .omit_if_none();
  return codec;
}

const json::Record<ErpSourceObservationV1>& json_codec(json::Tag<ErpSourceObservationV1>) {
  using O = ErpSourceObservationV1;
  // Key order in the builder follows the record's fields; each optional or defaulted field is
  // followed by the rule for leaving it out on write.
  static const json::Record<O> codec =
      json::Record<O>("ErpSourceObservationV1", json::UnknownKeys::refuse)
          .field("eventId", &O::eventId)
          .field("sourceKey", &O::sourceKey)
          .field("phase", &O::phase)
          .field("observedAt", &O::observedAt)
          .field("firstSeenAt", &O::firstSeenAt)
          .field("occurrenceCount", &O::occurrenceCount)
          .field("errorCode", &O::errorCode, json::Presence::optional)
          .field("invalidRowCount", &O::invalidRowCount, json::Presence::optional)
          .omit_if_none()
          .field("invalidRows", &O::invalidRows, json::Presence::defaulted)
          .omit_if_empty()
          .field("errorDetail", &O::errorDetail, json::Presence::optional)
          .omit_if_none();
  return codec;
}

brenvia::Result<std::string, json::Error> write_erp_source_observation(const ErpSourceObservationV1& observation) {
  return json::to_json(observation);
}

brenvia::Result<ErpSourceObservationV1, json::Error> read_erp_source_observation(std::string_view text) {
  return json::from_json<ErpSourceObservationV1>(text);
}

}  // namespace brenvia::storage
