// The bodies of the 21 shipping operations that the control pipe's SHIPPING operation carries, one record
// per kind, and the reading of a body that was held (parsed into a tree) because it came before its kind.
//
// Every body is a JSON object only (no array form), skips members it does not declare, refuses a declared
// member given twice and takes null nowhere; only POLL_NEXT_AUTOMATION_SHIPMENT's two lists may be absent
// (read as empty). Nested query and request records are read by their own codecs. The one difference of a
// held body: a code may also be written {"TEXT":{}} there.
//
//   auto tree = json::parse_tree_k(R"({"bridgeSessionId":"B","outcome":{"NOT_OUTPUT":{}},"attemptId":"A"})");
//   auto body = read_held_shipping_body(ShippingOperationKindV1::RESOLVE_PRINT_CHECK, *tree);
//   // std::get<shipping_operation::ResolvePrintCheck>(*body).outcome == PrintCheckOutcomeV1::NOT_OUTPUT
#pragma once

#include "agent-core/result.hpp"
#include "agent-json/codec.hpp"
#include "agent-json/error.hpp"
#include "agent-json/reader.hpp"
#include "agent-json/record.hpp"
#include "agent-json/tree.hpp"
#include "agent-protocol/device_value_texts.hpp"
#include "agent-protocol/shipping_request_records.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brenvia {

// The operation kinds in value order (0..20).
enum class ShippingOperationKindV1 : std::uint8_t {
  LIST_SHIPMENTS = 0,
  GET_SHIPMENT = 1,
  DOWNLOAD_PARCEL_LABEL = 2,
  LIST_TEST_ORDER_ACCOUNTS = 3,
  LIST_AUTOMATION_ACCOUNTS = 4,
  GET_AUTOMATION_RUN_ACCOUNTS = 5,
  POLL_NEXT_AUTOMATION_SHIPMENT = 6,
  LIST_TEST_ORDERS = 7,
  LIST_PLATFORM_ORDER_POOL = 8,
  PROCESS_SELECTED_CANDIDATE = 9,
  PROCESS_TEST_ORDER = 10,
  TEST_BATCH_STEP = 11,
  BACKFILL_SHIPMENT = 12,
  BEGIN_PRINT_ATTEMPT = 13,
  BEGIN_REPRINT_ATTEMPT = 14,
  COMPLETE_PRINT_ATTEMPT = 15,
  ABORT_PRINT_ATTEMPT = 16,
  MARK_PRINT_ATTEMPT_UNKNOWN = 17,
  EXECUTE_RECOVERY_AUTHORIZATION = 18,
  LIST_PRINT_CHECKS = 19,
  RESOLVE_PRINT_CHECK = 20,
};
inline constexpr std::size_t kShippingOperationKindCount = 21;
std::span<const std::string_view> json_enum_texts(json::Tag<ShippingOperationKindV1>) noexcept;

namespace shipping_operation {

// Texts are taken as given: no length, character or form check here (the empty text reads).
struct ListShipments {
  std::string bridge_session_id;
  ShipmentListQueryV1 query;
  friend bool operator==(const ListShipments&, const ListShipments&) = default;
};
struct GetShipment {
  std::string bridge_session_id;
  std::string shipment_unique_id;
  friend bool operator==(const GetShipment&, const GetShipment&) = default;
};
struct DownloadParcelLabel {
  std::string bridge_session_id;
  std::string shipment_unique_id;
  std::string parcel_unique_id;
  friend bool operator==(const DownloadParcelLabel&, const DownloadParcelLabel&) = default;
};
struct ListTestOrderAccounts {
  std::string bridge_session_id;
  friend bool operator==(const ListTestOrderAccounts&, const ListTestOrderAccounts&) = default;
};
struct ListAutomationAccounts {
  std::string bridge_session_id;
  friend bool operator==(const ListAutomationAccounts&, const ListAutomationAccounts&) = default;
};
struct GetAutomationRunAccounts {
  std::string bridge_session_id;
  std::string run_id;
  friend bool operator==(const GetAutomationRunAccounts&, const GetAutomationRunAccounts&) = default;
};
struct PollNextAutomationShipment {
  std::vector<ShippingPrinterTargetV1> ready_printer_targets;  // [] when absent; null fails
  std::string bridge_session_id;
  std::string run_id;
  std::string account_unique_id;
  std::vector<std::string> excluded_shipment_unique_ids;  // [] when absent; null fails
  friend bool operator==(const PollNextAutomationShipment&, const PollNextAutomationShipment&) = default;
};
struct ListTestOrders {
  std::string bridge_session_id;
  ShippingTestOrdersQueryV1 query;
  friend bool operator==(const ListTestOrders&, const ListTestOrders&) = default;
};
struct ListPlatformOrderPool {
  std::string bridge_session_id;
  ShippingPlatformOrderPoolQueryV1 query;
  friend bool operator==(const ListPlatformOrderPool&, const ListPlatformOrderPool&) = default;
};
struct ProcessSelectedCandidate {
  std::string bridge_session_id;
  ShippingProcessCandidateRequestV1 request;
  friend bool operator==(const ProcessSelectedCandidate&, const ProcessSelectedCandidate&) = default;
};
struct ProcessTestOrder {
  std::string bridge_session_id;
  ShippingProcessTestOrderRequestV1 request;
  friend bool operator==(const ProcessTestOrder&, const ProcessTestOrder&) = default;
};
// No bridgeSessionId of its own: the request carries the operation's bridge session.
struct TestBatchStep {
  std::string command_id;
  std::uint8_t item_index = 0;
  ShippingTestBatchStepRequestV1 request;
  friend bool operator==(const TestBatchStep&, const TestBatchStep&) = default;
};
struct BackfillShipment {
  std::string bridge_session_id;
  std::string shipment_unique_id;
  friend bool operator==(const BackfillShipment&, const BackfillShipment&) = default;
};
struct BeginPrintAttempt {
  std::string bridge_session_id;
  std::string shipment_unique_id;
  ShippingPrintAttemptBeginRequestV1 request;
  friend bool operator==(const BeginPrintAttempt&, const BeginPrintAttempt&) = default;
};
struct BeginReprintAttempt {
  std::string bridge_session_id;
  std::string command_id;
  std::string shipment_unique_id;
  ShippingPrintAttemptBeginRequestV1 request;
  friend bool operator==(const BeginReprintAttempt&, const BeginReprintAttempt&) = default;
};
struct CompletePrintAttempt {
  std::string bridge_session_id;
  std::string attempt_id;
  ShippingPrintAttemptCompleteRequestV1 request;
  friend bool operator==(const CompletePrintAttempt&, const CompletePrintAttempt&) = default;
};
struct AbortPrintAttempt {
  std::string bridge_session_id;
  std::string attempt_id;
  friend bool operator==(const AbortPrintAttempt&, const AbortPrintAttempt&) = default;
};
struct MarkPrintAttemptUnknown {
  std::string bridge_session_id;
  std::string attempt_id;
  ShippingPrintAttemptUnknownRequestV1 request;
  friend bool operator==(const MarkPrintAttemptUnknown&, const MarkPrintAttemptUnknown&) = default;
};
struct ExecuteRecoveryAuthorization {
  std::string bridge_session_id;
  std::string recovery_authorization_id;
  friend bool operator==(const ExecuteRecoveryAuthorization&, const ExecuteRecoveryAuthorization&) = default;
};
struct ListPrintChecks {
  std::string bridge_session_id;
  friend bool operator==(const ListPrintChecks&, const ListPrintChecks&) = default;
};
struct ResolvePrintCheck {
  std::string bridge_session_id;
  std::string attempt_id;
  PrintCheckOutcomeV1 outcome = PrintCheckOutcomeV1::OUTPUT_CONFIRMED;
  friend bool operator==(const ResolvePrintCheck&, const ResolvePrintCheck&) = default;
};

const json::Record<ListShipments>& json_codec(json::Tag<ListShipments>);
const json::Record<GetShipment>& json_codec(json::Tag<GetShipment>);
const json::Record<DownloadParcelLabel>& json_codec(json::Tag<DownloadParcelLabel>);
const json::Record<ListTestOrderAccounts>& json_codec(json::Tag<ListTestOrderAccounts>);
const json::Record<ListAutomationAccounts>& json_codec(json::Tag<ListAutomationAccounts>);
const json::Record<GetAutomationRunAccounts>& json_codec(json::Tag<GetAutomationRunAccounts>);
const json::Record<PollNextAutomationShipment>& json_codec(json::Tag<PollNextAutomationShipment>);
const json::Record<ListTestOrders>& json_codec(json::Tag<ListTestOrders>);
const json::Record<ListPlatformOrderPool>& json_codec(json::Tag<ListPlatformOrderPool>);
const json::Record<ProcessSelectedCandidate>& json_codec(json::Tag<ProcessSelectedCandidate>);
const json::Record<ProcessTestOrder>& json_codec(json::Tag<ProcessTestOrder>);
const json::Record<TestBatchStep>& json_codec(json::Tag<TestBatchStep>);
const json::Record<BackfillShipment>& json_codec(json::Tag<BackfillShipment>);
const json::Record<BeginPrintAttempt>& json_codec(json::Tag<BeginPrintAttempt>);
const json::Record<BeginReprintAttempt>& json_codec(json::Tag<BeginReprintAttempt>);
const json::Record<CompletePrintAttempt>& json_codec(json::Tag<CompletePrintAttempt>);
const json::Record<AbortPrintAttempt>& json_codec(json::Tag<AbortPrintAttempt>);
const json::Record<MarkPrintAttemptUnknown>& json_codec(json::Tag<MarkPrintAttemptUnknown>);
const json::Record<ExecuteRecoveryAuthorization>& json_codec(json::Tag<ExecuteRecoveryAuthorization>);
const json::Record<ListPrintChecks>& json_codec(json::Tag<ListPrintChecks>);
const json::Record<ResolvePrintCheck>& json_codec(json::Tag<ResolvePrintCheck>);

}  // namespace shipping_operation

// One alternative per kind, in kind order: the index of a body is the value of its kind.
using ShippingOperationBody =
    std::variant<shipping_operation::ListShipments, shipping_operation::GetShipment,
                 shipping_operation::DownloadParcelLabel, shipping_operation::ListTestOrderAccounts,
                 shipping_operation::ListAutomationAccounts, shipping_operation::GetAutomationRunAccounts,
                 shipping_operation::PollNextAutomationShipment, shipping_operation::ListTestOrders,
                 shipping_operation::ListPlatformOrderPool, shipping_operation::ProcessSelectedCandidate,
                 shipping_operation::ProcessTestOrder, shipping_operation::TestBatchStep,
                 shipping_operation::BackfillShipment, shipping_operation::BeginPrintAttempt,
                 shipping_operation::BeginReprintAttempt, shipping_operation::CompletePrintAttempt,
                 shipping_operation::AbortPrintAttempt, shipping_operation::MarkPrintAttemptUnknown,
                 shipping_operation::ExecuteRecoveryAuthorization, shipping_operation::ListPrintChecks,
                 shipping_operation::ResolvePrintCheck>;
static_assert(std::variant_size_v<ShippingOperationBody> == kShippingOperationKindCount);

// Reads the body of `kind` at the source's next value, by the rules of the source's road (straight from the
// text when the body followed its kind). A body that is not an object fails with invalid type
// "struct variant ShippingRpcOperationV1::<Kind>".
Result<ShippingOperationBody, json::Error> read_shipping_body(ShippingOperationKindV1 kind, json::Source& src);

// The body of `kind` from a held value (the buffered road).
Result<ShippingOperationBody, json::Error> read_held_shipping_body(ShippingOperationKindV1 kind,
                                                                   const json::OrderedTree& body);

}  // namespace brenvia
