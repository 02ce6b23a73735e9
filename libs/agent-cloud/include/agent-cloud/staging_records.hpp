// The records of the staging exchange ("/machine-erp") that its callers see: the claimed exports and the
// acknowledgements and heartbeat reply (read, unknown keys skipped), and the request bodies the service
// writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent-json/codec.hpp"
#include "agent-json/record.hpp"
#include "agent-json/tree.hpp"

namespace brenvia::cloud {

// ---- Claimed exports, acknowledgements, heartbeat reply (read only) ----------------------------------------

struct ErpExportItemV1 {
  std::string export_id;
  std::string kind;
  std::string business_type;
  std::string business_ref;
  std::uint64_t business_version = 0;
  std::string payload_schema_version;
  json::CanonicalTree payload;  // always an object
  std::string created_at;

  friend bool operator==(const ErpExportItemV1&, const ErpExportItemV1&) = default;
};

// A claimed export that does not read as ErpExportItemV1 but whose export id does: the exchange reports it as
// a failed delivery instead of letting one bad export stall every claim.
struct UnreadableErpExport {
  std::string export_id;
  std::string reason;  // the reading error's wording, for the failure report

  friend bool operator==(const UnreadableErpExport&, const UnreadableErpExport&) = default;
};

using ErpExportClaimEntry = std::variant<ErpExportItemV1, UnreadableErpExport>;

// Each item is read on its own. An item that does not read becomes an UnreadableErpExport when its exportId
// is a text (the one "exportId" key of an object, or the first element of an array); an item without a
// readable export id still fails the whole reply, since nothing could be reported for it.
struct ErpExportClaimResponseV1 {
  std::vector<ErpExportClaimEntry> items;
  std::optional<std::string> lease_expires_at;
  std::string server_time;

  friend bool operator==(const ErpExportClaimResponseV1&, const ErpExportClaimResponseV1&) = default;
};

struct ErpExportAckV1 {
  std::vector<std::string> accepted;
  std::vector<std::string> ignored;
  friend bool operator==(const ErpExportAckV1&, const ErpExportAckV1&) = default;
};

struct ErpExchangeHeartbeatResponseV1 {
  std::string server_time;
  std::string readiness_status;
  std::optional<bool> driver_supported;
  friend bool operator==(const ErpExchangeHeartbeatResponseV1&, const ErpExchangeHeartbeatResponseV1&) = default;
};

const json::Record<ErpExportItemV1>& json_codec(json::Tag<ErpExportItemV1>);
const json::Record<ErpExportClaimResponseV1>& json_codec(json::Tag<ErpExportClaimResponseV1>);
const json::Record<ErpExportAckV1>& json_codec(json::Tag<ErpExportAckV1>);
const json::Record<ErpExchangeHeartbeatResponseV1>& json_codec(json::Tag<ErpExchangeHeartbeatResponseV1>);

// ---- Request bodies (written only; "null when absent" unless said otherwise) ------------------------------

struct ErpExportFailureV1 {
  std::string export_id;
  std::string error_message;
};

struct ErpExportDeliveryV1 {
  std::vector<std::string> delivered;
  std::vector<ErpExportFailureV1> failed;
};

struct ErpExportResult {
  std::string export_id;
  std::optional<std::string> erp_processed_at;
  std::optional<std::string> erp_error_message;
  std::optional<std::string> erp_customer_id;
};

struct ErpExportResultsV1 {
  std::vector<ErpExportResult> results;
};

struct StagingImporterHeartbeatV1 {
  std::string importer_name;
  std::string last_run_at;
  std::optional<std::string> last_message;
};

struct ErpExchangeHeartbeatV1 {
  std::optional<std::string> agent_version;
  std::vector<std::string> supported_drivers;
  std::optional<std::vector<StagingImporterHeartbeatV1>> importers;  // left out when none; [] when empty
};

struct StagingServerProbeV1 {
  std::optional<std::string> product_name;
  std::optional<std::string> product_version;
  std::optional<std::string> major_version;
  std::optional<std::string> collation;
  std::optional<std::string> charset;
};

struct StagingColumnProbeV1 {
  std::string name;
  std::string data_type;
  std::optional<std::int64_t> max_length;
  std::optional<bool> nullable;
};

struct StagingTableProbeV1 {
  std::string name;
  bool exists = false;
  std::vector<StagingColumnProbeV1> columns;
};

struct StagingConnectionTestResultV1 {
  bool connected = false;
  bool driver_supported = false;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  std::vector<std::string> supported_drivers;
  std::optional<StagingServerProbeV1> probe;
  std::vector<StagingTableProbeV1> tables;
};

const json::Record<ErpExportFailureV1>& json_codec(json::Tag<ErpExportFailureV1>);
const json::Record<ErpExportDeliveryV1>& json_codec(json::Tag<ErpExportDeliveryV1>);
const json::Record<ErpExportResult>& json_codec(json::Tag<ErpExportResult>);
const json::Record<ErpExportResultsV1>& json_codec(json::Tag<ErpExportResultsV1>);
const json::Record<StagingImporterHeartbeatV1>& json_codec(json::Tag<StagingImporterHeartbeatV1>);
const json::Record<ErpExchangeHeartbeatV1>& json_codec(json::Tag<ErpExchangeHeartbeatV1>);
const json::Record<StagingServerProbeV1>& json_codec(json::Tag<StagingServerProbeV1>);
const json::Record<StagingColumnProbeV1>& json_codec(json::Tag<StagingColumnProbeV1>);
const json::Record<StagingTableProbeV1>& json_codec(json::Tag<StagingTableProbeV1>);
const json::Record<StagingConnectionTestResultV1>& json_codec(json::Tag<StagingConnectionTestResultV1>);

}  // namespace brenvia::cloud
