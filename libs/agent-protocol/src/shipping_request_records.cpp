/*
 * Defines the JSON codecs of the shipping request bodies and the texts of the test order scope.
 * The bodies are the shipment list, test order and platform order pool queries, the test batch
 * step, candidate and test order processing, and the begin, complete and mark-unknown print
 * attempt calls. Every record refuses unknown keys, has an array form in field order, and is built
 * once in a function-local static. Scope values become text through detail::enum_text over the
 * same table that json_enum_texts gives the codec, so the text written and the text read come from
 * one list.
 */
#include "agent-protocol/shipping_request_records.hpp"

#include "enum_texts.hpp"

#include <array>

namespace brenvia {
namespace {

// The single table for the scope, shared by json_enum_texts and shipping_test_order_scope_text and
// read by position.
constexpr std::array<std::string_view, 2> kScopeTexts = {"PLATFORM", "ACTIVE"};

using json::Presence;
using json::Record;
using json::UnknownKeys;

}  // namespace

std::span<const std::string_view> json_enum_texts(json::Tag<ShippingTestOrderScopeV1>) noexcept { return kScopeTexts; }

// Looks the value up by its position in kScopeTexts; what an out-of-range value yields is left to
// detail::enum_text.
std::string_view shipping_test_order_scope_text(ShippingTestOrderScopeV1 value) noexcept {
  return detail::enum_text(kScopeTexts, value);
}

// page and pageSize are required, while the platform, status and search filters may each be
// absent.
const Record<ShipmentListQueryV1>& json_codec(json::Tag<ShipmentListQueryV1>) {
  using T = ShipmentListQueryV1;
  static const Record<T> codec = Record<T>("ShipmentListQueryV1", UnknownKeys::refuse)
                                     .array_form()
                                     .field("page", &T::page)
                                     .field("pageSize", &T::page_size)
                                     .field("platform", &T::platform, Presence::optional)
                                     .field("status", &T::status, Presence::optional)
                                     .field("search", &T::search, Presence::optional);
  return codec;
}

// scope has no presence marker, so every query must name PLATFORM or ACTIVE, while search alone
// may be left out.
const Record<ShippingTestOrdersQueryV1>& json_codec(json::Tag<ShippingTestOrdersQueryV1>) {
  using T = ShippingTestOrdersQueryV1;
  static const Record<T> codec = Record<T>("ShippingTestOrdersQueryV1", UnknownKeys::refuse)
                                     .array_form()
                                     .field("accountUniqueId", &T::account_unique_id)
                                     .field("search", &T::search, Presence::optional)
                                     .field("page", &T::page)
                                     .field("pageSize", &T::page_size)
                                     .field("scope", &T::scope);
  return codec;
}

// Every filter, the account included, is optional; only page and pageSize must be given.
const Record<ShippingPlatformOrderPoolQueryV1>& json_codec(json::Tag<ShippingPlatformOrderPoolQueryV1>) {
  using T = ShippingPlatformOrderPoolQueryV1;
  static const Record<T> codec = Record<T>("ShippingPlatformOrderPoolQueryV1", UnknownKeys::refuse)
                                     .array_form()
                                     .field("accountUniqueId", &T::account_unique_id, Presence::optional)
                                     .field("platform", &T::platform, Presence::optional)
                                     .field("category", &T::category, Presence::optional)
                                     .field("search", &T::search, Presence::optional)
                                     .field("page", &T::page)
                                     .field("pageSize", &T::page_size);
  return codec;
}

// The omit_if_empty call sits right after readyPrinterTargets in the chain; keep the two together
// when fields are reordered. bridgeSessionId and step are required, while errorCode and
// failedStage are optional.
const Record<ShippingTestBatchStepRequestV1>& json_codec(json::Tag<ShippingTestBatchStepRequestV1>) {
  using T = ShippingTestBatchStepRequestV1;
  static const Record<T> codec = Record<T>("ShippingTestBatchStepRequestV1", UnknownKeys::refuse)
                                     .array_form()
                                     .field("readyPrinterTargets", &T::ready_printer_targets, Presence::defaulted)
                                     .omit_if_empty()
                                     .field("bridgeSessionId", &T::bridge_session_id)
                                     .field("step", &T::step)
                                     .field("errorCode", &T::error_code, Presence::optional)
                                     .field("failedStage", &T::failed_stage, Presence::optional);
  return codec;
}

// Both fields are required; one candidate is named by its account and source order reference.
const Record<ShippingProcessCandidateRequestV1>& json_codec(json::Tag<ShippingProcessCandidateRequestV1>) {
  using T = ShippingProcessCandidateRequestV1;
  static const Record<T> codec = Record<T>("ShippingProcessCandidateRequestV1", UnknownKeys::refuse)
                                     .array_form()
                                     .field("accountUniqueId", &T::account_unique_id)
                                     .field("sourceOrderRef", &T::source_order_ref);
  return codec;
}

// Like the candidate request but also required to carry testRunId.
const Record<ShippingProcessTestOrderRequestV1>& json_codec(json::Tag<ShippingProcessTestOrderRequestV1>) {
  using T = ShippingProcessTestOrderRequestV1;
  static const Record<T> codec = Record<T>("ShippingProcessTestOrderRequestV1", UnknownKeys::refuse)
                                     .array_form()
                                     .field("accountUniqueId", &T::account_unique_id)
                                     .field("sourceOrderRef", &T::source_order_ref)
                                     .field("testRunId", &T::test_run_id);
  return codec;
}

// All four fields are required: attempt, parcel, label hash and printer name.
const Record<ShippingPrintAttemptBeginRequestV1>& json_codec(json::Tag<ShippingPrintAttemptBeginRequestV1>) {
  using T = ShippingPrintAttemptBeginRequestV1;
  static const Record<T> codec = Record<T>("ShippingPrintAttemptBeginRequestV1", UnknownKeys::refuse)
                                     .array_form()
                                     .field("attemptId", &T::attempt_id)
                                     .field("parcelUniqueId", &T::parcel_unique_id)
                                     .field("labelSha256", &T::label_sha256)
                                     .field("printerName", &T::printer_name);
  return codec;
}

// spoolerJobId and completionMode are required. deferOnly is defaulted, and the omit_if_default
// call placed right after it must stay next to it.
const Record<ShippingPrintAttemptCompleteRequestV1>& json_codec(json::Tag<ShippingPrintAttemptCompleteRequestV1>) {
  using T = ShippingPrintAttemptCompleteRequestV1;
  static const Record<T> codec = Record<T>("ShippingPrintAttemptCompleteRequestV1", UnknownKeys::refuse)
                                     .array_form()
                                     .field("spoolerJobId", &T::spooler_job_id)
                                     .field("completionMode", &T::completion_mode)
                                     .field("deferOnly", &T::defer_only, Presence::defaulted)
                                     .omit_if_default();
  return codec;
}

// The spooler job id is optional here, matching the mark-unknown answer rule that accepts a call
// with no job. errorCode and errorMessage are required.
const Record<ShippingPrintAttemptUnknownRequestV1>& json_codec(json::Tag<ShippingPrintAttemptUnknownRequestV1>) {
  using T = ShippingPrintAttemptUnknownRequestV1;
  static const Record<T> codec = Record<T>("ShippingPrintAttemptUnknownRequestV1", UnknownKeys::refuse)
                                     .array_form()
                                     .field("spoolerJobId", &T::spooler_job_id, Presence::optional)
                                     .field("errorCode", &T::error_code)
                                     .field("errorMessage", &T::error_message);
  return codec;
}

}  // namespace brenvia
