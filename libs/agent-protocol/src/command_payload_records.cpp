/*
 * Gives the wire texts of the command-payload enums and the JSON codecs of the command payload
 * records. Each codec is a function-local static built once by chaining field declarations. Every
 * record refuses keys it does not declare and also reads in array form, whose elements follow the
 * order of the field calls, so reordering fields changes that form. ErpSourceSelectionV1 and
 * RecoveryResolutionPayload mark their second field optional_defaulted and add omit_if_none; the
 * other records mark optional fields with plain optional.
 */
#include "agent-protocol/command_payload_records.hpp"

#include "enum_texts.hpp"

#include <array>

namespace brenvia {
namespace {

using json::Presence;
using json::Record;
using json::UnknownKeys;

// These texts are camelCase, unlike the upper-case texts of the other tables. Each table's order
// is tied to its enum's values through the shared helpers, so an entry is not moved or removed
// without the enum.
constexpr std::array<std::string_view, 11> kErpSourceKeyTexts = {
    "productInfo", "productStock", "productPrice", "erpProductInfo",     "erpPurchase",        "erpSales",
    "erpInventory", "orderReview",  "orderReviewStation", "erpCustomer", "erpCustomerDocument"};
constexpr std::array<std::string_view, 3> kCandidateModeTexts = {"PRINT_AND_BACKFILL", "PRINT_ONLY", "BACKFILL_ONLY"};
constexpr std::array<std::string_view, 3> kTestBatchActionTexts = {"TEST_ORDER", "BACKFILL", "CANCEL_BACKFILL"};
constexpr std::array<std::string_view, 4> kDiagnosticLevelTexts = {"ERROR", "WARNING", "INFO", "DEBUG"};
constexpr std::array<std::string_view, 5> kDiagnosticModuleTexts = {"BRIDGE", "SERVICE", "STORAGE", "SYNC",
                                                                    "SHIPPING"};
constexpr std::array<std::string_view, 3> kDiagnosticResultTexts = {"SUCCESS", "FAILED", "UNKNOWN"};
// A single entry: RECENT_24_HOURS is the only text a package scope can have on the wire.
constexpr std::array<std::string_view, 1> kPackageScopeTexts = {"RECENT_24_HOURS"};

}  // namespace

// Each overload returns its whole table and is found through its json::Tag, so generic code can
// look up any enum's texts by type.
std::span<const std::string_view> json_enum_texts(json::Tag<ErpSourceKeyV1>) noexcept { return kErpSourceKeyTexts; }
std::span<const std::string_view> json_enum_texts(json::Tag<CandidateProcessingModeV1>) noexcept {
  return kCandidateModeTexts;
}
std::span<const std::string_view> json_enum_texts(json::Tag<TestBatchActionV1>) noexcept {
  return kTestBatchActionTexts;
}
std::span<const std::string_view> json_enum_texts(json::Tag<DiagnosticLevelV1>) noexcept {
  return kDiagnosticLevelTexts;
}
std::span<const std::string_view> json_enum_texts(json::Tag<DiagnosticModuleV1>) noexcept {
  return kDiagnosticModuleTexts;
}
std::span<const std::string_view> json_enum_texts(json::Tag<DiagnosticResultV1>) noexcept {
  return kDiagnosticResultTexts;
}
std::span<const std::string_view> json_enum_texts(json::Tag<DiagnosticPackageScopeV1>) noexcept {
  return kPackageScopeTexts;
}

// Of the enums here, only the ERP source key also has named text conversions. They use the same
// table its codec uses, so both agree on every key.
std::string_view erp_source_key_text(ErpSourceKeyV1 key) noexcept {
  return detail::enum_text(kErpSourceKeyTexts, key);
}
std::optional<ErpSourceKeyV1> erp_source_key_from_text(std::string_view text) noexcept {
  return detail::enum_from_text<ErpSourceKeyV1>(kErpSourceKeyTexts, text);
}

// Declares no field and refuses unknown keys, so an object with any member fails to read.
const Record<EmptyCommandPayload>& json_codec(json::Tag<EmptyCommandPayload>) {
  static const Record<EmptyCommandPayload> codec =
      Record<EmptyCommandPayload>("EmptyCommandPayload", UnknownKeys::refuse).array_form();
  return codec;
}

// sourceKey is required and sourceCustomerId alone is optional; the record adds omit_if_none, in
// the same pattern as RecoveryResolutionPayload's shipment id.
const Record<ErpSourceSelectionV1>& json_codec(json::Tag<ErpSourceSelectionV1>) {
  using T = ErpSourceSelectionV1;
  static const Record<T> codec =
      Record<T>("ErpSourceSelectionV1", UnknownKeys::refuse)
          .array_form()
          .field("sourceKey", &T::source_key)
          .field("sourceCustomerId", &T::source_customer_id, Presence::optional_defaulted)
          .omit_if_none();
  return codec;
}

// One required field, testId; both ERP connection-test command kinds carry this record.
const Record<ErpConnectionTestSelectionV1>& json_codec(json::Tag<ErpConnectionTestSelectionV1>) {
  using T = ErpConnectionTestSelectionV1;
  static const Record<T> codec =
      Record<T>("ErpConnectionTestSelectionV1", UnknownKeys::refuse).array_form().field("testId", &T::test_id);
  return codec;
}

// Both ids are required; the array form is [shipmentUniqueId, parcelUniqueId].
const Record<ReprintParcelPayload>& json_codec(json::Tag<ReprintParcelPayload>) {
  using T = ReprintParcelPayload;
  static const Record<T> codec = Record<T>("ReprintParcelPayload", UnknownKeys::refuse)
                                    .array_form()
                                    .field("shipmentUniqueId", &T::shipment_unique_id)
                                    .field("parcelUniqueId", &T::parcel_unique_id);
  return codec;
}

// Both fields are required; the array form is [shipmentUniqueId, reason].
const Record<CancelShipmentPayload>& json_codec(json::Tag<CancelShipmentPayload>) {
  using T = CancelShipmentPayload;
  static const Record<T> codec = Record<T>("CancelShipmentPayload", UnknownKeys::refuse)
                                    .array_form()
                                    .field("shipmentUniqueId", &T::shipment_unique_id)
                                    .field("reason", &T::reason);
  return codec;
}

// One field, so the array form is a one-element array holding the shipment id list.
const Record<ProcessShipmentPayload>& json_codec(json::Tag<ProcessShipmentPayload>) {
  using T = ProcessShipmentPayload;
  static const Record<T> codec = Record<T>("ProcessShipmentPayload", UnknownKeys::refuse)
                                    .array_form()
                                    .field("shipmentUniqueIds", &T::shipment_unique_ids);
  return codec;
}

// shipmentUniqueId is the only optional field. The array form gives the two required ids first and
// then the shipment id.
const Record<SelectedCandidateItemV1>& json_codec(json::Tag<SelectedCandidateItemV1>) {
  using T = SelectedCandidateItemV1;
  static const Record<T> codec = Record<T>("SelectedCandidateItemV1", UnknownKeys::refuse)
                                    .array_form()
                                    .field("accountUniqueId", &T::account_unique_id)
                                    .field("sourceOrderRef", &T::source_order_ref)
                                    .field("shipmentUniqueId", &T::shipment_unique_id, Presence::optional);
  return codec;
}

// Both fields are required; the array form is [mode, items], and each item reads through the
// SelectedCandidateItemV1 codec.
const Record<ProcessSelectedCandidatesPayload>& json_codec(json::Tag<ProcessSelectedCandidatesPayload>) {
  using T = ProcessSelectedCandidatesPayload;
  static const Record<T> codec = Record<T>("ProcessSelectedCandidatesPayload", UnknownKeys::refuse)
                                    .array_form()
                                    .field("mode", &T::mode)
                                    .field("items", &T::items);
  return codec;
}

// accountUniqueId and sourceOrderRef are required, while testRunId is optional here.
const Record<ProcessTestOrderPayload>& json_codec(json::Tag<ProcessTestOrderPayload>) {
  using T = ProcessTestOrderPayload;
  static const Record<T> codec = Record<T>("ProcessTestOrderPayload", UnknownKeys::refuse)
                                    .array_form()
                                    .field("accountUniqueId", &T::account_unique_id)
                                    .field("sourceOrderRef", &T::source_order_ref)
                                    .field("testRunId", &T::test_run_id, Presence::optional);
  return codec;
}

// The same two required ids as the selected-candidate item, plus two optional ones. The array
// order is account, order ref, shipment id, test run id.
const Record<TestBatchItemV1>& json_codec(json::Tag<TestBatchItemV1>) {
  using T = TestBatchItemV1;
  static const Record<T> codec = Record<T>("TestBatchItemV1", UnknownKeys::refuse)
                                    .array_form()
                                    .field("accountUniqueId", &T::account_unique_id)
                                    .field("sourceOrderRef", &T::source_order_ref)
                                    .field("shipmentUniqueId", &T::shipment_unique_id, Presence::optional)
                                    .field("testRunId", &T::test_run_id, Presence::optional);
  return codec;
}

// Both fields are required; each element of items reads through the TestBatchItemV1 codec.
const Record<TestBatchPayload>& json_codec(json::Tag<TestBatchPayload>) {
  using T = TestBatchPayload;
  static const Record<T> codec = Record<T>("TestBatchPayload", UnknownKeys::refuse)
                                    .array_form()
                                    .field("action", &T::action)
                                    .field("items", &T::items);
  return codec;
}

// recoveryAuthorizationId is required; shipmentUniqueId is optional_defaulted with omit_if_none,
// the same pattern as ErpSourceSelectionV1.
const Record<RecoveryResolutionPayload>& json_codec(json::Tag<RecoveryResolutionPayload>) {
  using T = RecoveryResolutionPayload;
  static const Record<T> codec =
      Record<T>("RecoveryResolutionPayload", UnknownKeys::refuse)
          .array_form()
          .field("recoveryAuthorizationId", &T::recovery_authorization_id)
          .field("shipmentUniqueId", &T::shipment_unique_id, Presence::optional_defaulted)
          .omit_if_none();
  return codec;
}

// All six filter fields are marked optional, so none of them has to be present for the filter to
// read.
const Record<DiagnosticQueryFilterV1>& json_codec(json::Tag<DiagnosticQueryFilterV1>) {
  using T = DiagnosticQueryFilterV1;
  static const Record<T> codec = Record<T>("DiagnosticQueryFilterV1", UnknownKeys::refuse)
                                    .array_form()
                                    .field("module", &T::module, Presence::optional)
                                    .field("level", &T::level, Presence::optional)
                                    .field("result", &T::result, Presence::optional)
                                    .field("from", &T::from, Presence::optional)
                                    .field("to", &T::to, Presence::optional)
                                    .field("correlationId", &T::correlation_id, Presence::optional);
  return codec;
}

// filter is required even though its own fields are all optional; page and pageSize are required
// as well.
const Record<ReadDiagnosticsPayload>& json_codec(json::Tag<ReadDiagnosticsPayload>) {
  using T = ReadDiagnosticsPayload;
  static const Record<T> codec = Record<T>("ReadDiagnosticsPayload", UnknownKeys::refuse)
                                    .array_form()
                                    .field("filter", &T::filter)
                                    .field("page", &T::page)
                                    .field("pageSize", &T::page_size);
  return codec;
}

// One required field, scope, whose only text is the single package scope.
const Record<GenerateDiagnosticPackagePayload>& json_codec(json::Tag<GenerateDiagnosticPackagePayload>) {
  using T = GenerateDiagnosticPackagePayload;
  static const Record<T> codec =
      Record<T>("GenerateDiagnosticPackagePayload", UnknownKeys::refuse).array_form().field("scope", &T::scope);
  return codec;
}

// All four fields are required, preview included; the array order is provider code, template code,
// profile version, preview.
const Record<TestPrintPayload>& json_codec(json::Tag<TestPrintPayload>) {
  using T = TestPrintPayload;
  static const Record<T> codec = Record<T>("TestPrintPayload", UnknownKeys::refuse)
                                    .array_form()
                                    .field("providerCode", &T::provider_code)
                                    .field("officialTemplateCode", &T::official_template_code)
                                    .field("profileVersion", &T::profile_version)
                                    .field("preview", &T::preview);
  return codec;
}

// One required field, revisionVersion.
const Record<ApplyPrintProfilePayload>& json_codec(json::Tag<ApplyPrintProfilePayload>) {
  using T = ApplyPrintProfilePayload;
  static const Record<T> codec = Record<T>("ApplyPrintProfilePayload", UnknownKeys::refuse)
                                    .array_form()
                                    .field("revisionVersion", &T::revision_version);
  return codec;
}

}  // namespace brenvia
