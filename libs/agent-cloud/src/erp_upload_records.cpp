/*
 * Declares the JSON shapes of the ERP upload traffic, plus helpers that hash a payload and store a
 * product bundle. Each json_codec builds its Record once, in a function-local static, and returns
 * the same reference afterwards. Fields written to the cloud that may be absent are marked
 * omit_if_none, so an absent value leaves its key out. Reply records accept a missing retryable or
 * errorMessage. payload_hash writes the canonical tree to text and takes its SHA-256 hex, turning
 * a crypto failure into a json::Error so callers see one error type.
 */
#include "agent-cloud/erp_upload_records.hpp"

#include "agent-core/crypto.hpp"

namespace brenvia::cloud {

using json::Presence;

// eventId, objectType and payloadJson are required. payloadHash, sourceTable, sourcePrimaryKey,
// operation and checkpointValue may be absent when read, and their keys are left out when written
// with no value.
const json::Record<ExternalDatabaseUploadItemV1>& json_codec(json::Tag<ExternalDatabaseUploadItemV1>) {
  using R = ExternalDatabaseUploadItemV1;
  static const json::Record<R> codec = json::Record<R>("ExternalDatabaseUploadItemV1", json::UnknownKeys::skip)
                                          .array_form()
                                          .field("eventId", &R::event_id)
                                          .field("objectType", &R::object_type)
                                          .field("payloadHash", &R::payload_hash, Presence::optional)
                                          .omit_if_none()
                                          .field("payloadJson", &R::payload_json)
                                          .field("sourceTable", &R::source_table, Presence::optional)
                                          .omit_if_none()
                                          .field("sourcePrimaryKey", &R::source_primary_key, Presence::optional)
                                          .omit_if_none()
                                          .field("operation", &R::operation, Presence::optional)
                                          .omit_if_none()
                                          .field("checkpointValue", &R::checkpoint_value, Presence::optional)
                                          .omit_if_none();
  return codec;
}

// The body that upload_product_bundle_events posts: an object type, a client id and the item list,
// all required.
const json::Record<ProductBundleUploadV1>& json_codec(json::Tag<ProductBundleUploadV1>) {
  using R = ProductBundleUploadV1;
  static const json::Record<R> codec = json::Record<R>("ProductBundleUploadV1", json::UnknownKeys::skip)
                                          .array_form()
                                          .field("objectType", &R::object_type)
                                          .field("clientId", &R::client_id)
                                          .field("items", &R::items);
  return codec;
}

// The locally kept form of a bundle: a source goods code paired with the whole upload request.
// Both fields are required, so a stored text lacking either one fails to read.
const json::Record<StoredProductBundle>& json_codec(json::Tag<StoredProductBundle>) {
  using R = StoredProductBundle;
  static const json::Record<R> codec = json::Record<R>("StoredProductBundle", json::UnknownKeys::skip)
                                          .array_form()
                                          .field("sourceGoodsCode", &R::source_goods_code)
                                          .field("request", &R::request);
  return codec;
}

// payload_hash digests exactly this text, so a stored hash can be checked against the text this
// gives for the same tree.
Result<std::string, json::Error> canonical_payload_text(const json::CanonicalTree& payload) { return json::write_tree(payload); }

// There are two ways to fail. Writing the tree passes its json::Error through. A digest failure
// becomes a custom json::Error carrying crypto_error_text.
Result<std::string, json::Error> payload_hash(const json::CanonicalTree& payload) {
  auto text = canonical_payload_text(payload);
  if (!text) return fail(std::move(text).error());
  auto hash = sha256_hex(*text);
  if (!hash) return fail(json::Error::custom(std::string(crypto_error_text(hash.error()))));
  return std::move(*hash);
}

// The write half of a round trip through StoredProductBundle's codec; read_stored_product_bundle
// below is the other half.
Result<std::string, json::Error> write_stored_product_bundle(const StoredProductBundle& bundle) {
  return json::to_json(bundle);
}

// Fails on any text that the codec cannot read into both fields.
Result<StoredProductBundle, json::Error> read_stored_product_bundle(std::string_view text) {
  return json::from_json<StoredProductBundle>(text);
}

// A per-event result in a bundle reply. A missing retryable reads as false, and errorMessage may
// be absent. eventId and status are required.
const json::Record<ProductBundleUploadItemResultV1>& json_codec(json::Tag<ProductBundleUploadItemResultV1>) {
  using R = ProductBundleUploadItemResultV1;
  static const json::Record<R> codec =
      json::Record<R>("ProductBundleUploadItemResultV1", json::UnknownKeys::skip)
          .array_form()
          .field("eventId", &R::event_id)
          .field("status", &R::status)
          .field("retryable", &R::retryable, json::defaulted(false))
          .field("errorMessage", &R::error_message, Presence::optional_defaulted);
  return codec;
}

// The reply to a bundle upload. Only its results list is read; other keys are skipped.
const json::Record<ProductBundleUploadResponseV1>& json_codec(json::Tag<ProductBundleUploadResponseV1>) {
  using R = ProductBundleUploadResponseV1;
  static const json::Record<R> codec = json::Record<R>("ProductBundleUploadResponseV1", json::UnknownKeys::skip)
                                          .array_form()
                                          .field("results", &R::results);
  return codec;
}

// One target of a sync run: a goods code and whether a stock snapshot is required for it. Both are
// required.
const json::Record<ExternalDatabaseSyncTargetV1>& json_codec(json::Tag<ExternalDatabaseSyncTargetV1>) {
  using R = ExternalDatabaseSyncTargetV1;
  static const json::Record<R> codec = json::Record<R>("ExternalDatabaseSyncTargetV1", json::UnknownKeys::skip)
                                          .array_form()
                                          .field("sourceGoodsCode", &R::source_goods_code)
                                          .field("stockSnapshotRequired", &R::stock_snapshot_required);
  return codec;
}

// The reply to create_sync_run: the round number and its targets, both required.
const json::Record<ExternalDatabaseSyncRunV1>& json_codec(json::Tag<ExternalDatabaseSyncRunV1>) {
  using R = ExternalDatabaseSyncRunV1;
  static const json::Record<R> codec = json::Record<R>("ExternalDatabaseSyncRunV1", json::UnknownKeys::skip)
                                          .array_form()
                                          .field("syncRound", &R::sync_round)
                                          .field("targets", &R::targets);
  return codec;
}

// The reply to a reporting upload. Only results is read, and it is required.
const json::Record<ErpReportingBatchUploadResponseV1>& json_codec(json::Tag<ErpReportingBatchUploadResponseV1>) {
  using R = ErpReportingBatchUploadResponseV1;
  static const json::Record<R> codec = json::Record<R>("ErpReportingBatchUploadResponseV1", json::UnknownKeys::skip)
                                          .array_form()
                                          .field("results", &R::results);
  return codec;
}

// The reply to a customer batch. Both accepted and deactivated must be present.
const json::Record<ErpCustomerSyncBatchAckV1>& json_codec(json::Tag<ErpCustomerSyncBatchAckV1>) {
  using R = ErpCustomerSyncBatchAckV1;
  static const json::Record<R> codec = json::Record<R>("ErpCustomerSyncBatchAckV1", json::UnknownKeys::skip)
                                          .array_form()
                                          .field("accepted", &R::accepted)
                                          .field("deactivated", &R::deactivated);
  return codec;
}

// Built without array_form, unlike the item and reply records above. This record is posted by
// upload_erp_reporting_events, with merchantCode and clientId left out when they have no value.
const json::Record<ErpReportingBatchUploadV1>& json_codec(json::Tag<ErpReportingBatchUploadV1>) {
  using R = ErpReportingBatchUploadV1;
  static const json::Record<R> codec = json::Record<R>("ErpReportingBatchUploadV1", json::UnknownKeys::skip)
                                          .field("objectType", &R::object_type)
                                          .field("merchantCode", &R::merchant_code, Presence::optional)
                                          .omit_if_none()
                                          .field("clientId", &R::client_id, Presence::optional)
                                          .omit_if_none()
                                          .field("items", &R::items);
  return codec;
}

// A customer batch posted by upload_erp_customer_batch. All four fields are required, including
// the invalid list and the complete flag.
const json::Record<ErpCustomerSyncBatchV1>& json_codec(json::Tag<ErpCustomerSyncBatchV1>) {
  using R = ErpCustomerSyncBatchV1;
  static const json::Record<R> codec = json::Record<R>("ErpCustomerSyncBatchV1", json::UnknownKeys::skip)
                                          .field("syncId", &R::sync_id)
                                          .field("records", &R::records)
                                          .field("invalid", &R::invalid)
                                          .field("complete", &R::complete);
  return codec;
}

// Every heartbeat field may be left out. An observation list that is missing when read defaults to
// empty, and an empty one is omitted when written. Each status and error field is omitted when it
// has no value.
const json::Record<ErpHeartbeatV1>& json_codec(json::Tag<ErpHeartbeatV1>) {
  using R = ErpHeartbeatV1;
  static const json::Record<R> codec = json::Record<R>("ErpHeartbeatV1", json::UnknownKeys::skip)
                                          .field("sourceObservations", &R::source_observations, json::defaulted(std::vector<json::RawJson>{}))
                                          .omit_if_empty()
                                          .field("databaseStatus", &R::database_status, Presence::optional)
                                          .omit_if_none()
                                          .field("databaseMessage", &R::database_message, Presence::optional)
                                          .omit_if_none()
                                          .field("syncStatus", &R::sync_status, Presence::optional)
                                          .omit_if_none()
                                          .field("syncErrorCode", &R::sync_error_code, Presence::optional)
                                          .omit_if_none()
                                          .field("syncErrorMessage", &R::sync_error_message, Presence::optional)
                                          .omit_if_none()
                                          .field("syncErrorDetail", &R::sync_error_detail, Presence::optional)
                                          .omit_if_none();
  return codec;
}

}  // namespace brenvia::cloud
