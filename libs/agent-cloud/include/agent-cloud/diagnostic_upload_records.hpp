// The diagnostics exchange with the cloud: the two request bodies the device writes (a query result page
// and a package failure report) and the cloud's three replies. The replies refuse unknown and repeated keys
// and accept the array form; the request bodies are only written, compact, in declaration order.
//
//   auto body = json::to_json(upload);                                               // query result body
//   auto data = json::from_json<DiagnosticPackageUploadAcceptedV1>(data_text);       // a reply's data
#pragma once

#include "agent-json/codec.hpp"
#include "agent-json/record.hpp"
#include "agent-protocol/command_payload.hpp"          // DeviceCommandStatus
#include "agent-protocol/command_payload_records.hpp"  // DiagnosticLevelV1, DiagnosticResultV1

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia::cloud {

// Why no diagnostic package was uploaded, in the order of the values.
enum class DiagnosticPackageFailureCode : std::uint8_t {
  DIAGNOSTIC_STORAGE_UNAVAILABLE = 0,
  DIAGNOSTIC_PACKAGE_REDACTION_FAILED = 1,
  DIAGNOSTIC_PACKAGE_TOO_LARGE = 2,
  DIAGNOSTIC_PACKAGE_BUILD_FAILED = 3,
};
std::span<const std::string_view> json_enum_texts(json::Tag<DiagnosticPackageFailureCode>) noexcept;

// One stored diagnostic event as a query result carries it. Nones are written as null.
struct DiagnosticEventV1 {
  std::string event_id;     // the event's row number in decimal
  std::string occurred_at;  // RFC 3339 UTC
  DiagnosticLevelV1 level = DiagnosticLevelV1::INFO;
  std::string module;  // free text, not limited to DiagnosticModuleV1
  std::string stage;
  DiagnosticResultV1 result = DiagnosticResultV1::UNKNOWN;
  std::optional<std::string> error_code;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> correlation_id;
  std::optional<std::string> detail;

  friend bool operator==(const DiagnosticEventV1&, const DiagnosticEventV1&) = default;
};
using DiagnosticQueryEvent = DiagnosticEventV1;

// One answered page of a diagnostics query. On a failed query: no items, total 0 and an error code.
struct DiagnosticQueryResultUpload {
  std::string bridge_session_id;
  std::vector<DiagnosticEventV1> items;
  std::uint64_t total = 0;
  std::uint32_t page = 1;
  std::uint32_t page_size = 1;
  std::string observed_at;                // RFC 3339 UTC
  std::optional<std::string> error_code;  // written as null when the query ran

  friend bool operator==(const DiagnosticQueryResultUpload&, const DiagnosticQueryResultUpload&) = default;
};

struct DiagnosticPackageFailureReport {
  std::string bridge_session_id;
  DiagnosticPackageFailureCode error_code = DiagnosticPackageFailureCode::DIAGNOSTIC_PACKAGE_BUILD_FAILED;

  friend bool operator==(const DiagnosticPackageFailureReport&, const DiagnosticPackageFailureReport&) = default;
};

struct DiagnosticQueryResultAcceptedV1 {
  std::string command_id;
  DeviceCommandStatus status = DeviceCommandStatus::CREATED;
  std::optional<std::string> expires_at;  // read, not used

  friend bool operator==(const DiagnosticQueryResultAcceptedV1&, const DiagnosticQueryResultAcceptedV1&) = default;
};

struct DiagnosticPackageUploadAcceptedV1 {
  std::string command_id;
  DeviceCommandStatus status = DeviceCommandStatus::CREATED;
  std::string sha256;  // of the package as the cloud received it
  std::uint32_t size_bytes = 0;
  std::string expires_at;  // read, not used

  friend bool operator==(const DiagnosticPackageUploadAcceptedV1&, const DiagnosticPackageUploadAcceptedV1&) = default;
};

struct DiagnosticPackageFailureAcceptedV1 {
  std::string command_id;
  DeviceCommandStatus status = DeviceCommandStatus::CREATED;
  std::string error_code;  // any text; read, not used

  friend bool operator==(const DiagnosticPackageFailureAcceptedV1&, const DiagnosticPackageFailureAcceptedV1&) = default;
};

const json::Record<DiagnosticEventV1>& json_codec(json::Tag<DiagnosticEventV1>);
const json::Record<DiagnosticQueryResultUpload>& json_codec(json::Tag<DiagnosticQueryResultUpload>);
const json::Record<DiagnosticPackageFailureReport>& json_codec(json::Tag<DiagnosticPackageFailureReport>);
const json::Record<DiagnosticQueryResultAcceptedV1>& json_codec(json::Tag<DiagnosticQueryResultAcceptedV1>);
const json::Record<DiagnosticPackageUploadAcceptedV1>& json_codec(json::Tag<DiagnosticPackageUploadAcceptedV1>);
const json::Record<DiagnosticPackageFailureAcceptedV1>& json_codec(json::Tag<DiagnosticPackageFailureAcceptedV1>);

}  // namespace brenvia::cloud
