// The payload records of claimed machine-control commands (all but the label-PDF preview, which has its
// own header), with the item and filter records and the enumerations inside them.
//
// Every record is strict (an undeclared key is an unknown-field error), reads from an object or from an
// array of its values in declaration order, and checks form, JSON types and integer widths only; the
// executor judges identifiers, versions and texts. Enumerations read "TEXT" or {"TEXT":null}.
//
//   auto p = json::from_json<ReprintParcelPayload>(R"({"shipmentUniqueId":"S1","parcelUniqueId":"P1"})");
//   auto text = json::to_json(*p);   // compact, declaration order
//
// Written forms: optional members are written as null, except `sourceCustomerId` of ErpSourceSelectionV1
// and `shipmentUniqueId` of RecoveryResolutionPayload, which are left out when none.
#pragma once

#include "agent-json/codec.hpp"
#include "agent-json/record.hpp"
#include "agent-protocol/label_pdf_preview_command.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia {

// The ERP source kinds; the enumerators are the wire texts.
enum class ErpSourceKeyV1 : std::uint8_t {
  productInfo = 0,
  productStock = 1,
  productPrice = 2,
  erpProductInfo = 3,
  erpPurchase = 4,
  erpSales = 5,
  erpInventory = 6,
  orderReview = 7,
  orderReviewStation = 8,
  erpCustomer = 9,
  erpCustomerDocument = 10,
};
enum class CandidateProcessingModeV1 : std::uint8_t { PRINT_AND_BACKFILL = 0, PRINT_ONLY = 1, BACKFILL_ONLY = 2 };
enum class TestBatchActionV1 : std::uint8_t { TEST_ORDER = 0, BACKFILL = 1, CANCEL_BACKFILL = 2 };
enum class DiagnosticLevelV1 : std::uint8_t { ERROR = 0, WARNING = 1, INFO = 2, DEBUG = 3 };
enum class DiagnosticModuleV1 : std::uint8_t { BRIDGE = 0, SERVICE = 1, STORAGE = 2, SYNC = 3, SHIPPING = 4 };
enum class DiagnosticResultV1 : std::uint8_t { SUCCESS = 0, FAILED = 1, UNKNOWN = 2 };
enum class DiagnosticPackageScopeV1 : std::uint8_t { RECENT_24_HOURS = 0 };

// Texts in index order.
std::span<const std::string_view> json_enum_texts(json::Tag<ErpSourceKeyV1>) noexcept;
std::span<const std::string_view> json_enum_texts(json::Tag<CandidateProcessingModeV1>) noexcept;
std::span<const std::string_view> json_enum_texts(json::Tag<TestBatchActionV1>) noexcept;
std::span<const std::string_view> json_enum_texts(json::Tag<DiagnosticLevelV1>) noexcept;
std::span<const std::string_view> json_enum_texts(json::Tag<DiagnosticModuleV1>) noexcept;
std::span<const std::string_view> json_enum_texts(json::Tag<DiagnosticResultV1>) noexcept;
std::span<const std::string_view> json_enum_texts(json::Tag<DiagnosticPackageScopeV1>) noexcept;

std::string_view erp_source_key_text(ErpSourceKeyV1 key) noexcept;
// Exact match only (lowerCamelCase, case counts).
std::optional<ErpSourceKeyV1> erp_source_key_from_text(std::string_view text) noexcept;

// {} or []: no members at all.
struct EmptyCommandPayload {
  friend bool operator==(const EmptyCommandPayload&, const EmptyCommandPayload&) = default;
};

// One source (MANUAL_SYNC of one source, PREVIEW_ERP_SOURCE). Array form: 1 or 2 values.
struct ErpSourceSelectionV1 {
  ErpSourceKeyV1 source_key = ErpSourceKeyV1::productInfo;
  std::optional<std::string> source_customer_id;
  friend bool operator==(const ErpSourceSelectionV1&, const ErpSourceSelectionV1&) = default;
};

// TEST_ERP_CONNECTION and TEST_ERP_STAGING_CONNECTION.
struct ErpConnectionTestSelectionV1 {
  std::string test_id;
  friend bool operator==(const ErpConnectionTestSelectionV1&, const ErpConnectionTestSelectionV1&) = default;
};

struct ReprintParcelPayload {
  std::string shipment_unique_id;
  std::string parcel_unique_id;
  friend bool operator==(const ReprintParcelPayload&, const ReprintParcelPayload&) = default;
};

struct CancelShipmentPayload {
  std::string shipment_unique_id;
  std::string reason;
  friend bool operator==(const CancelShipmentPayload&, const CancelShipmentPayload&) = default;
};

struct ProcessShipmentPayload {
  std::vector<std::string> shipment_unique_ids;
  friend bool operator==(const ProcessShipmentPayload&, const ProcessShipmentPayload&) = default;
};

// Array form: 3 values, null for no shipment.
struct SelectedCandidateItemV1 {
  std::string account_unique_id;
  std::string source_order_ref;
  std::optional<std::string> shipment_unique_id;
  friend bool operator==(const SelectedCandidateItemV1&, const SelectedCandidateItemV1&) = default;
};

struct ProcessSelectedCandidatesPayload {
  CandidateProcessingModeV1 mode = CandidateProcessingModeV1::PRINT_AND_BACKFILL;
  std::vector<SelectedCandidateItemV1> items;
  friend bool operator==(const ProcessSelectedCandidatesPayload&, const ProcessSelectedCandidatesPayload&) = default;
};

// Array form: 3 values, null for no test run.
struct ProcessTestOrderPayload {
  std::string account_unique_id;
  std::string source_order_ref;
  std::optional<std::string> test_run_id;
  friend bool operator==(const ProcessTestOrderPayload&, const ProcessTestOrderPayload&) = default;
};

// Array form: 4 values, null for none.
struct TestBatchItemV1 {
  std::string account_unique_id;
  std::string source_order_ref;
  std::optional<std::string> shipment_unique_id;
  std::optional<std::string> test_run_id;
  friend bool operator==(const TestBatchItemV1&, const TestBatchItemV1&) = default;
};

struct TestBatchPayload {
  TestBatchActionV1 action = TestBatchActionV1::TEST_ORDER;
  std::vector<TestBatchItemV1> items;
  friend bool operator==(const TestBatchPayload&, const TestBatchPayload&) = default;
};

// Array form: 1 or 2 values.
struct RecoveryResolutionPayload {
  std::string recovery_authorization_id;
  std::optional<std::string> shipment_unique_id;
  friend bool operator==(const RecoveryResolutionPayload&, const RecoveryResolutionPayload&) = default;
};

// Every member optional; {} is a filter with nothing set. Array form: 6 values, null for none.
struct DiagnosticQueryFilterV1 {
  std::optional<DiagnosticModuleV1> module;
  std::optional<DiagnosticLevelV1> level;
  std::optional<DiagnosticResultV1> result;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::string> correlation_id;
  friend bool operator==(const DiagnosticQueryFilterV1&, const DiagnosticQueryFilterV1&) = default;
};

// The diagnostics query judges the filter and the page values.
struct ReadDiagnosticsPayload {
  DiagnosticQueryFilterV1 filter;
  std::uint32_t page = 0;
  std::uint32_t page_size = 0;
  friend bool operator==(const ReadDiagnosticsPayload&, const ReadDiagnosticsPayload&) = default;
};

struct GenerateDiagnosticPackagePayload {
  DiagnosticPackageScopeV1 scope = DiagnosticPackageScopeV1::RECENT_24_HOURS;
  friend bool operator==(const GenerateDiagnosticPackagePayload&, const GenerateDiagnosticPackagePayload&) = default;
};

struct TestPrintPayload {
  std::string provider_code;
  std::string official_template_code;
  std::uint32_t profile_version = 0;
  LabelPdfPreviewCommandV1 preview;
  friend bool operator==(const TestPrintPayload&, const TestPrintPayload&) = default;
};

struct ApplyPrintProfilePayload {
  std::uint32_t revision_version = 0;
  friend bool operator==(const ApplyPrintProfilePayload&, const ApplyPrintProfilePayload&) = default;
};

const json::Record<EmptyCommandPayload>& json_codec(json::Tag<EmptyCommandPayload>);
const json::Record<ErpSourceSelectionV1>& json_codec(json::Tag<ErpSourceSelectionV1>);
const json::Record<ErpConnectionTestSelectionV1>& json_codec(json::Tag<ErpConnectionTestSelectionV1>);
const json::Record<ReprintParcelPayload>& json_codec(json::Tag<ReprintParcelPayload>);
const json::Record<CancelShipmentPayload>& json_codec(json::Tag<CancelShipmentPayload>);
const json::Record<ProcessShipmentPayload>& json_codec(json::Tag<ProcessShipmentPayload>);
const json::Record<SelectedCandidateItemV1>& json_codec(json::Tag<SelectedCandidateItemV1>);
const json::Record<ProcessSelectedCandidatesPayload>& json_codec(json::Tag<ProcessSelectedCandidatesPayload>);
const json::Record<ProcessTestOrderPayload>& json_codec(json::Tag<ProcessTestOrderPayload>);
const json::Record<TestBatchItemV1>& json_codec(json::Tag<TestBatchItemV1>);
const json::Record<TestBatchPayload>& json_codec(json::Tag<TestBatchPayload>);
const json::Record<RecoveryResolutionPayload>& json_codec(json::Tag<RecoveryResolutionPayload>);
const json::Record<DiagnosticQueryFilterV1>& json_codec(json::Tag<DiagnosticQueryFilterV1>);
const json::Record<ReadDiagnosticsPayload>& json_codec(json::Tag<ReadDiagnosticsPayload>);
const json::Record<GenerateDiagnosticPackagePayload>& json_codec(json::Tag<GenerateDiagnosticPackagePayload>);
const json::Record<TestPrintPayload>& json_codec(json::Tag<TestPrintPayload>);
const json::Record<ApplyPrintProfilePayload>& json_codec(json::Tag<ApplyPrintProfilePayload>);

}  // namespace brenvia
