#include "agent-protocol/shipping_operation_bodies.hpp"

#include <array>
#include <utility>

namespace brenvia {
namespace {

// Sized by kShippingOperationKindCount, the same count that sizes kReaders. Listing more texts
// than that count fails to compile.
constexpr std::array<std::string_view, kShippingOperationKindCount> kKindTexts = {
    "LIST_SHIPMENTS",
    "GET_SHIPMENT",
    "DOWNLOAD_PARCEL_LABEL",
    "LIST_TEST_ORDER_ACCOUNTS",
    "LIST_AUTOMATION_ACCOUNTS",
    "GET_AUTOMATION_RUN_ACCOUNTS",
    "POLL_NEXT_AUTOMATION_SHIPMENT",
    "LIST_TEST_ORDERS",
    "LIST_PLATFORM_ORDER_POOL",
    "PROCESS_SELECTED_CANDIDATE",
    "PROCESS_TEST_ORDER",
    "TEST_BATCH_STEP",
    "BACKFILL_SHIPMENT",
    "BEGIN_PRINT_ATTEMPT",
    "BEGIN_REPRINT_ATTEMPT",
    "COMPLETE_PRINT_ATTEMPT",
    "ABORT_PRINT_ATTEMPT",
    "MARK_PRINT_ATTEMPT_UNKNOWN",
    "EXECUTE_RECOVERY_AUTHORIZATION",
    "LIST_PRINT_CHECKS",
    "RESOLVE_PRINT_CHECK",
};

// A body: object form only, undeclared members skipped, named after its kind's variant in errors.
template <class T>
json::Record<T> body_record(std::string_view variant) {
  // The name includes the variant, as in ShippingRpcOperationV1::GetShipment, and the expected
  // text reuses it, for example struct variant ShippingRpcOperationV1::GetShipment.
  const std::string name = "ShippingRpcOperationV1::" + std::string(variant);
  return std::move(json::Record<T>(name, json::UnknownKeys::skip).expected("struct variant " + name));
}

template <std::size_t I>
Result<ShippingOperationBody, json::Error> read_alternative(json::Source& src) {
  std::variant_alternative_t<I, ShippingOperationBody> body{};
  if (auto r = json::Codec<decltype(body)>{}.read(src, body); !r) return fail(std::move(r).error());
  return ShippingOperationBody(std::in_place_index<I>, std::move(body));
}

// Expands to one function pointer per index, read_alternative<0> up to read_alternative<N-1>, all
// resolved at compile time, so dispatch is a single array lookup.
template <std::size_t... I>
constexpr auto make_readers(std::index_sequence<I...>) {
  return std::array<Result<ShippingOperationBody, json::Error> (*)(json::Source&), sizeof...(I)>{&read_alternative<I>...};
}

// Because this uses kShippingOperationKindCount, the variant must have at least that many
// alternatives; variant_alternative_t with a larger index does not compile.
constexpr auto kReaders = make_readers(std::make_index_sequence<kShippingOperationKindCount>{});

}  // namespace

// Hands kKindTexts to the enum codec for ShippingOperationKindV1.
std::span<const std::string_view> json_enum_texts(json::Tag<ShippingOperationKindV1>) noexcept { return kKindTexts; }

// The kind's underlying value selects the reader directly. For example, a kind with value 1 runs
// read_alternative<1> and yields a body that holds alternative 1.
Result<ShippingOperationBody, json::Error> read_shipping_body(ShippingOperationKindV1 kind, json::Source& src) {
  const auto index = static_cast<std::size_t>(kind);
  // A kind outside 0 to count-1, such as one cast from a stray number, ends in a custom error and
  // never indexes past the table.
  if (index >= kReaders.size()) return fail(json::Error::custom("unknown shipping operation kind"));
  return kReaders[index](src);
}

Result<ShippingOperationBody, json::Error> read_held_shipping_body(ShippingOperationKindV1 kind,
                                                                   const json::OrderedTree& body) {
  // The held tree is read through a Source in ReadPath::buffered mode. Dispatch is then shared
  // with read_shipping_body, so bodies from a held tree go through the same readers as those from
  // any other Source.
  json::Source src(body, json::ReadPath::buffered);
  return read_shipping_body(kind, src);
}

namespace shipping_operation {

// Each body below comes from body_record, so unknown members are skipped. Members given no
// presence argument are required.
const json::Record<ListShipments>& json_codec(json::Tag<ListShipments>) {
  using T = ListShipments;
  static const json::Record<T> codec =
      body_record<T>("ListShipments").field("bridgeSessionId", &T::bridge_session_id).field("query", &T::query);
  return codec;
}

const json::Record<GetShipment>& json_codec(json::Tag<GetShipment>) {
  using T = GetShipment;
  static const json::Record<T> codec = body_record<T>("GetShipment")
                                           .field("bridgeSessionId", &T::bridge_session_id)
                                           .field("shipmentUniqueId", &T::shipment_unique_id);
  return codec;
}

const json::Record<DownloadParcelLabel>& json_codec(json::Tag<DownloadParcelLabel>) {
  using T = DownloadParcelLabel;
  static const json::Record<T> codec = body_record<T>("DownloadParcelLabel")
                                           .field("bridgeSessionId", &T::bridge_session_id)
                                           .field("shipmentUniqueId", &T::shipment_unique_id)
                                           .field("parcelUniqueId", &T::parcel_unique_id);
  return codec;
}

const json::Record<ListTestOrderAccounts>& json_codec(json::Tag<ListTestOrderAccounts>) {
  using T = ListTestOrderAccounts;
  static const json::Record<T> codec =
      body_record<T>("ListTestOrderAccounts").field("bridgeSessionId", &T::bridge_session_id);
  return codec;
}

const json::Record<ListAutomationAccounts>& json_codec(json::Tag<ListAutomationAccounts>) {
  using T = ListAutomationAccounts;
  static const json::Record<T> codec =
      body_record<T>("ListAutomationAccounts").field("bridgeSessionId", &T::bridge_session_id);
  return codec;
}

const json::Record<GetAutomationRunAccounts>& json_codec(json::Tag<GetAutomationRunAccounts>) {
  using T = GetAutomationRunAccounts;
  static const json::Record<T> codec = body_record<T>("GetAutomationRunAccounts")
                                           .field("bridgeSessionId", &T::bridge_session_id)
                                           .field("runId", &T::run_id);
  return codec;
}

const json::Record<PollNextAutomationShipment>& json_codec(json::Tag<PollNextAutomationShipment>) {
  using T = PollNextAutomationShipment;
  // Only readyPrinterTargets and excludedShipmentUniqueIds may be absent, and they then read as
  // empty vectors. The session, run and account ids are required.
  static const json::Record<T> codec =
      body_record<T>("PollNextAutomationShipment")
          .field("readyPrinterTargets", &T::ready_printer_targets, json::defaulted(std::vector<ShippingPrinterTargetV1>{}))
          .field("bridgeSessionId", &T::bridge_session_id)
          .field("runId", &T::run_id)
          .field("accountUniqueId", &T::account_unique_id)
          .field("excludedShipmentUniqueIds", &T::excluded_shipment_unique_ids, json::defaulted(std::vector<std::string>{}));
  return codec;
}

const json::Record<ListTestOrders>& json_codec(json::Tag<ListTestOrders>) {
  using T = ListTestOrders;
  static const json::Record<T> codec =
      body_record<T>("ListTestOrders").field("bridgeSessionId", &T::bridge_session_id).field("query", &T::query);
  return codec;
}

const json::Record<ListPlatformOrderPool>& json_codec(json::Tag<ListPlatformOrderPool>) {
  using T = ListPlatformOrderPool;
  static const json::Record<T> codec =
      body_record<T>("ListPlatformOrderPool").field("bridgeSessionId", &T::bridge_session_id).field("query", &T::query);
  return codec;
}

const json::Record<ProcessSelectedCandidate>& json_codec(json::Tag<ProcessSelectedCandidate>) {
  using T = ProcessSelectedCandidate;
  static const json::Record<T> codec = body_record<T>("ProcessSelectedCandidate")
                                           .field("bridgeSessionId", &T::bridge_session_id)
                                           .field("request", &T::request);
  return codec;
}

const json::Record<ProcessTestOrder>& json_codec(json::Tag<ProcessTestOrder>) {
  using T = ProcessTestOrder;
  static const json::Record<T> codec =
      body_record<T>("ProcessTestOrder").field("bridgeSessionId", &T::bridge_session_id).field("request", &T::request);
  return codec;
}

const json::Record<TestBatchStep>& json_codec(json::Tag<TestBatchStep>) {
  using T = TestBatchStep;
  // Unlike the bodies around it, this one has no bridgeSessionId. It is keyed by commandId and
  // itemIndex.
  static const json::Record<T> codec = body_record<T>("TestBatchStep")
                                           .field("commandId", &T::command_id)
                                           .field("itemIndex", &T::item_index)
                                           .field("request", &T::request);
  return codec;
}

const json::Record<BackfillShipment>& json_codec(json::Tag<BackfillShipment>) {
  using T = BackfillShipment;
  static const json::Record<T> codec = body_record<T>("BackfillShipment")
                                           .field("bridgeSessionId", &T::bridge_session_id)
                                           .field("shipmentUniqueId", &T::shipment_unique_id);
  return codec;
}

const json::Record<BeginPrintAttempt>& json_codec(json::Tag<BeginPrintAttempt>) {
  using T = BeginPrintAttempt;
  static const json::Record<T> codec = body_record<T>("BeginPrintAttempt")
                                           .field("bridgeSessionId", &T::bridge_session_id)
                                           .field("shipmentUniqueId", &T::shipment_unique_id)
                                           .field("request", &T::request);
  return codec;
}

const json::Record<BeginReprintAttempt>& json_codec(json::Tag<BeginReprintAttempt>) {
  using T = BeginReprintAttempt;
  // Has the same members as BeginPrintAttempt plus a required commandId.
  static const json::Record<T> codec = body_record<T>("BeginReprintAttempt")
                                           .field("bridgeSessionId", &T::bridge_session_id)
                                           .field("commandId", &T::command_id)
                                           .field("shipmentUniqueId", &T::shipment_unique_id)
                                           .field("request", &T::request);
  return codec;
}

const json::Record<CompletePrintAttempt>& json_codec(json::Tag<CompletePrintAttempt>) {
  using T = CompletePrintAttempt;
  static const json::Record<T> codec = body_record<T>("CompletePrintAttempt")
                                           .field("bridgeSessionId", &T::bridge_session_id)
                                           .field("attemptId", &T::attempt_id)
                                           .field("request", &T::request);
  return codec;
}

const json::Record<AbortPrintAttempt>& json_codec(json::Tag<AbortPrintAttempt>) {
  using T = AbortPrintAttempt;
  // Carries no request member, unlike CompletePrintAttempt and MarkPrintAttemptUnknown, which take
  // the same two ids plus a request.
  static const json::Record<T> codec = body_record<T>("AbortPrintAttempt")
                                           .field("bridgeSessionId", &T::bridge_session_id)
                                           .field("attemptId", &T::attempt_id);
  return codec;
}

const json::Record<MarkPrintAttemptUnknown>& json_codec(json::Tag<MarkPrintAttemptUnknown>) {
  using T = MarkPrintAttemptUnknown;
  static const json::Record<T> codec = body_record<T>("MarkPrintAttemptUnknown")
                                           .field("bridgeSessionId", &T::bridge_session_id)
                                           .field("attemptId", &T::attempt_id)
                                           .field("request", &T::request);
  return codec;
}

const json::Record<ExecuteRecoveryAuthorization>& json_codec(json::Tag<ExecuteRecoveryAuthorization>) {
  using T = ExecuteRecoveryAuthorization;
  static const json::Record<T> codec = body_record<T>("ExecuteRecoveryAuthorization")
                                           .field("bridgeSessionId", &T::bridge_session_id)
                                           .field("recoveryAuthorizationId", &T::recovery_authorization_id);
  return codec;
}

const json::Record<ListPrintChecks>& json_codec(json::Tag<ListPrintChecks>) {
  using T = ListPrintChecks;
  // The smallest body here: only the bridge session id.
  static const json::Record<T> codec = body_record<T>("ListPrintChecks").field("bridgeSessionId", &T::bridge_session_id);
  return codec;
}

const json::Record<ResolvePrintCheck>& json_codec(json::Tag<ResolvePrintCheck>) {
  using T = ResolvePrintCheck;
  // outcome is required along with the session and attempt ids.
  static const json::Record<T> codec = body_record<T>("ResolvePrintCheck")
                                           .field("bridgeSessionId", &T::bridge_session_id)
                                           .field("attemptId", &T::attempt_id)
                                           .field("outcome", &T::outcome);
  return codec;
}

}  // namespace shipping_operation
}  // namespace brenvia
