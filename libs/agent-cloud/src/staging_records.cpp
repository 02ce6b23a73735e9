/*
 * Defines the JSON codecs for the staging-database configuration, the ERP export exchange, and the
 * importer and connection-probe records. Each codec is a json::Record built once in a
 * function-local static and handed out by reference. The records down to the heartbeat response
 * are marked array_form; the request bodies after them are not. The claim response reads its items
 * through ClaimEntryCodec, which parses each item as a whole tree first. When an item does not
 * decode as ErpExportItemV1 but its export id can still be found, the entry becomes an
 * UnreadableErpExport holding that id and the error message, so one bad item does not fail the
 * whole claim.
 */
#include "agent-cloud/staging_records.hpp"

#include "staging_configuration.hpp"

namespace brenvia::cloud {
namespace {

using json::Presence;

// The export id of an item that does not read: the one "exportId" text of an object, or the text that opens
// an array.
std::optional<std::string> export_id_of(const json::OrderedTree& item) {
  // For an object, every member is scanned rather than stopping at the first "exportId", so that
  // an ambiguous id is never reported. For example, {"exportId":"a","exportId":"b"} gives none,
  // and so does {"exportId":7}.
  if (const auto* members = item.as_object()) {
    const std::string* found = nullptr;
    for (const auto& [key, value] : *members) {
      if (key != "exportId") continue;
      // A second "exportId" member, or one whose value is not a string, ends the search with none.
      if (found != nullptr || value.as_string() == nullptr) return std::nullopt;
      found = value.as_string();
    }
    // An object without any "exportId" member also gives none.
    if (found != nullptr) return *found;
    return std::nullopt;
  }
  // For an array, the first element is the id when it is a string, since "exportId" is the first
  // field declared for ErpExportItemV1. An empty array or a non-string first element gives none;
  // for example, ["x-1", 5] gives "x-1".
  if (const auto* elements = item.as_array(); elements != nullptr && !elements->empty()) {
    if (const auto* text = elements->front().as_string()) return *text;
  }
  return std::nullopt;
}

// Element codec handed to ListCodec for the claim's "items": read turns each element into either a
// decoded item or an unreadable entry, and write emits only decoded items.
struct ClaimEntryCodec {
  Result<void, json::Error> read(json::Source& src, ErpExportClaimEntry& out) const {
    // The item is taken whole first (its levels counted on top of the open ones), so a bad item leaves the
    // reader after it and the rest of the claim reads on.
    auto tree = src.read_tree_k();
    // If even the raw tree cannot be read, there is no item to salvage, so the reader's error is
    // passed straight up.
    if (!tree) return fail(std::move(tree).error());
    // The item is decoded from the buffered tree, not from the live source, so a failure inside
    // the item cannot leave the outer reader part-way through it.
    json::Source item_source(*tree, json::ReadPath::buffered);
    ErpExportItemV1 item;
    // Uses the same record codec as a stand-alone ErpExportItemV1, so the item's field rules apply
    // unchanged inside a claim.
    auto read = json_codec(json::Tag<ErpExportItemV1>{}).read(item_source, item);
    if (read) {
      out = std::move(item);
      return {};
    }
    auto export_id = export_id_of(*tree);
    // Without an export id the item cannot be reported back, so the item's own decode error fails
    // the read of the claim.
    if (!export_id) return read;
    // The decode error's message is kept beside the id so the unreadable item can later be named
    // with a reason.
    out = UnreadableErpExport{std::move(*export_id), read.error().message()};
    return {};
  }
  void write(json::Writer& w, const ErpExportClaimEntry& entry) const {
    // Any entry that is not an ErpExportItemV1 falls through to a JSON null.
    if (const auto* item = std::get_if<ErpExportItemV1>(&entry)) return json_codec(json::Tag<ErpExportItemV1>{}).write(w, *item);
    w.write_null();
  }
};

}  // namespace

// The dialect options are required and are kept as a raw JSON object through JsonObjectCodec
// rather than being decoded into fields.
const json::Record<StagingDatabaseTypeV1>& json_codec(json::Tag<StagingDatabaseTypeV1>) {
  using R = StagingDatabaseTypeV1;
  // The static is initialised once, on the first call, even with concurrent callers, so every
  // later call returns the same record.
  static const json::Record<R> codec =
      json::Record<R>("StagingDatabaseTypeV1", json::UnknownKeys::skip)
          .array_form()
          .field("code", &R::code)
          .field("driverKey", &R::driver_key)
          .field("engineVersion", &R::engine_version)
          .field("dialectOptions", &R::dialect_options, Presence::required, json::JsonObjectCodec{});
  return codec;
}

// The schema name, the username and the password envelope may be absent, while passwordConfigured
// is always declared with its default presence.
const json::Record<StagingDatabaseV1>& json_codec(json::Tag<StagingDatabaseV1>) {
  using R = StagingDatabaseV1;
  static const json::Record<R> codec = json::Record<R>("StagingDatabaseV1", json::UnknownKeys::skip)
                                          .array_form()
                                          .field("host", &R::host)
                                          .field("port", &R::port)
                                          .field("databaseName", &R::database_name)
                                          .field("schemaName", &R::schema_name, Presence::optional)
                                          .field("username", &R::username, Presence::optional)
                                          .field("passwordConfigured", &R::password_configured)
                                          .field("passwordEnvelope", &R::password_envelope, Presence::optional);
  return codec;
}

// The database type and the database itself may be absent, and testId is the only other optional
// field; the remaining fields use the record's default presence.
const json::Record<StagingConfigurationV1>& json_codec(json::Tag<StagingConfigurationV1>) {
  using R = StagingConfigurationV1;
  static const json::Record<R> codec = json::Record<R>("StagingConfigurationV1", json::UnknownKeys::skip)
                                          .array_form()
                                          .field("configured", &R::configured)
                                          .field("version", &R::version)
                                          .field("organizationUniqueId", &R::organization_unique_id)
                                          .field("envelopeScopeId", &R::envelope_scope_id)
                                          .field("testId", &R::test_id, Presence::optional)
                                          .field("readinessStatus", &R::readiness_status)
                                          .field("contractVersion", &R::contract_version)
                                          .field("expectedTables", &R::expected_tables)
                                          .field("databaseType", &R::database_type, Presence::optional)
                                          .field("database", &R::database, Presence::optional);
  return codec;
}

// The payload is required and is kept as a raw JSON object through JsonObjectCodec; its layout is
// recorded separately in payloadSchemaVersion.
const json::Record<ErpExportItemV1>& json_codec(json::Tag<ErpExportItemV1>) {
  using R = ErpExportItemV1;
  static const json::Record<R> codec =
      json::Record<R>("ErpExportItemV1", json::UnknownKeys::skip)
          .array_form()
          .field("exportId", &R::export_id)
          .field("kind", &R::kind)
          .field("businessType", &R::business_type)
          .field("businessRef", &R::business_ref)
          .field("businessVersion", &R::business_version)
          .field("payloadSchemaVersion", &R::payload_schema_version)
          .field("payload", &R::payload, Presence::required, json::JsonObjectCodec{})
          .field("createdAt", &R::created_at);
  return codec;
}

// The items list goes through ClaimEntryCodec, so a malformed item that still carries an export id
// does not reject the whole response. leaseExpiresAt may be absent.
const json::Record<ErpExportClaimResponseV1>& json_codec(json::Tag<ErpExportClaimResponseV1>) {
  using R = ErpExportClaimResponseV1;
  static const json::Record<R> codec =
      json::Record<R>("ErpExportClaimResponseV1", json::UnknownKeys::skip)
          .array_form()
          .field("items", &R::items, Presence::required, json::ListCodec<ErpExportClaimEntry, ClaimEntryCodec>{})
          .field("leaseExpiresAt", &R::lease_expires_at, Presence::optional)
          .field("serverTime", &R::server_time);
  return codec;
}

// The acknowledgement has two fields, accepted and ignored, both with the default presence.
const json::Record<ErpExportAckV1>& json_codec(json::Tag<ErpExportAckV1>) {
  using R = ErpExportAckV1;
  static const json::Record<R> codec = json::Record<R>("ErpExportAckV1", json::UnknownKeys::skip)
                                          .array_form()
                                          .field("accepted", &R::accepted)
                                          .field("ignored", &R::ignored);
  return codec;
}

// driverSupported may be absent from the heartbeat response; serverTime and readinessStatus use
// the default presence.
const json::Record<ErpExchangeHeartbeatResponseV1>& json_codec(json::Tag<ErpExchangeHeartbeatResponseV1>) {
  using R = ErpExchangeHeartbeatResponseV1;
  static const json::Record<R> codec = json::Record<R>("ErpExchangeHeartbeatResponseV1", json::UnknownKeys::skip)
                                          .array_form()
                                          .field("serverTime", &R::server_time)
                                          .field("readinessStatus", &R::readiness_status)
                                          .field("driverSupported", &R::driver_supported, Presence::optional);
  return codec;
}

// ---- Request bodies -------------------------------------------------------------------------------------

const json::Record<ErpExportClaimRequestV1>& json_codec(json::Tag<ErpExportClaimRequestV1>) {
  using R = ErpExportClaimRequestV1;
  // The claim request body carries only maxCount.
  static const json::Record<R> codec =
      json::Record<R>("ErpExportClaimRequestV1", json::UnknownKeys::skip).field("maxCount", &R::max_count);
  return codec;
}

// Names one export by id together with the message explaining why it failed.
const json::Record<ErpExportFailureV1>& json_codec(json::Tag<ErpExportFailureV1>) {
  using R = ErpExportFailureV1;
  static const json::Record<R> codec = json::Record<R>("ErpExportFailureV1", json::UnknownKeys::skip)
                                          .field("exportId", &R::export_id)
                                          .field("errorMessage", &R::error_message);
  return codec;
}

// Reports the delivered and failed exports of a batch in one body.
const json::Record<ErpExportDeliveryV1>& json_codec(json::Tag<ErpExportDeliveryV1>) {
  using R = ErpExportDeliveryV1;
  static const json::Record<R> codec = json::Record<R>("ErpExportDeliveryV1", json::UnknownKeys::skip)
                                          .field("delivered", &R::delivered)
                                          .field("failed", &R::failed);
  return codec;
}

// Only exportId uses the default presence; the ERP processing time, error message and customer id
// may each be absent.
const json::Record<ErpExportResult>& json_codec(json::Tag<ErpExportResult>) {
  using R = ErpExportResult;
  static const json::Record<R> codec = json::Record<R>("ErpExportResult", json::UnknownKeys::skip)
                                          .field("exportId", &R::export_id)
                                          .field("erpProcessedAt", &R::erp_processed_at, Presence::optional)
                                          .field("erpErrorMessage", &R::erp_error_message, Presence::optional)
                                          .field("erpCustomerId", &R::erp_customer_id, Presence::optional);
  return codec;
}

const json::Record<ErpExportResultsV1>& json_codec(json::Tag<ErpExportResultsV1>) {
  using R = ErpExportResultsV1;
  // Wraps the list of ErpExportResult entries under "results".
  static const json::Record<R> codec =
      json::Record<R>("ErpExportResultsV1", json::UnknownKeys::skip).field("results", &R::results);
  return codec;
}

const json::Record<StagingImporterHeartbeatV1>& json_codec(json::Tag<StagingImporterHeartbeatV1>) {
  using R = StagingImporterHeartbeatV1;
  // lastMessage may be absent; the importer name and last run time use the default presence.
  static const json::Record<R> codec = json::Record<R>("StagingImporterHeartbeatV1", json::UnknownKeys::skip)
                                          .field("importerName", &R::importer_name)
                                          .field("lastRunAt", &R::last_run_at)
                                          .field("lastMessage", &R::last_message, Presence::optional);
  return codec;
}

const json::Record<ErpExchangeHeartbeatV1>& json_codec(json::Tag<ErpExchangeHeartbeatV1>) {
  using R = ErpExchangeHeartbeatV1;
  // Of the records here, this is the only one built with omit_if_none; agentVersion and importers
  // may be absent.
  static const json::Record<R> codec = json::Record<R>("ErpExchangeHeartbeatV1", json::UnknownKeys::skip)
                                          .field("agentVersion", &R::agent_version, Presence::optional)
                                          .field("supportedDrivers", &R::supported_drivers)
                                          .field("importers", &R::importers, Presence::optional)
                                          .omit_if_none();
  return codec;
}

const json::Record<StagingServerProbeV1>& json_codec(json::Tag<StagingServerProbeV1>) {
  using R = StagingServerProbeV1;
  // Every field of the server probe may be absent.
  static const json::Record<R> codec = json::Record<R>("StagingServerProbeV1", json::UnknownKeys::skip)
                                          .field("productName", &R::product_name, Presence::optional)
                                          .field("productVersion", &R::product_version, Presence::optional)
                                          .field("majorVersion", &R::major_version, Presence::optional)
                                          .field("collation", &R::collation, Presence::optional)
                                          .field("charset", &R::charset, Presence::optional);
  return codec;
}

const json::Record<StagingColumnProbeV1>& json_codec(json::Tag<StagingColumnProbeV1>) {
  using R = StagingColumnProbeV1;
  // maxLength and nullable may be absent, for example on column types that have no length.
  static const json::Record<R> codec = json::Record<R>("StagingColumnProbeV1", json::UnknownKeys::skip)
                                          .field("name", &R::name)
                                          .field("dataType", &R::data_type)
                                          .field("maxLength", &R::max_length, Presence::optional)
                                          .field("nullable", &R::nullable, Presence::optional);
  return codec;
}

const json::Record<StagingTableProbeV1>& json_codec(json::Tag<StagingTableProbeV1>) {
  using R = StagingTableProbeV1;
  // exists is carried alongside columns, so a table that was probed but not found can still be
  // reported.
  static const json::Record<R> codec = json::Record<R>("StagingTableProbeV1", json::UnknownKeys::skip)
                                          .field("name", &R::name)
                                          .field("exists", &R::exists)
                                          .field("columns", &R::columns);
  return codec;
}

const json::Record<StagingConnectionTestResultV1>& json_codec(json::Tag<StagingConnectionTestResultV1>) {
  using R = StagingConnectionTestResultV1;
  // errorCode, errorMessage and probe may be absent; connected, driverSupported, supportedDrivers
  // and tables use the default presence.
  static const json::Record<R> codec = json::Record<R>("StagingConnectionTestResultV1", json::UnknownKeys::skip)
                                          .field("connected", &R::connected)
                                          .field("driverSupported", &R::driver_supported)
                                          .field("errorCode", &R::error_code, Presence::optional)
                                          .field("errorMessage", &R::error_message, Presence::optional)
                                          .field("supportedDrivers", &R::supported_drivers)
                                          .field("probe", &R::probe, Presence::optional)
                                          .field("tables", &R::tables);
  return codec;
}

}  // namespace brenvia::cloud
