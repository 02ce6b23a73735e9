/*
 * Holds the JSON codecs for print attempts and print checks, and the test of whether the cloud's
 * answer to a print attempt call belongs to that call and reached the state the call asked for.
 * print_attempt_answer_accepted first matches the attempt, shipment and parcel ids through
 * same_attempt. It then applies the rule for the call's kind to status, printer, purpose and
 * spooler job id. The attempt record skips unknown keys, while the print check, check list and
 * resolution records refuse them.
 */
#include "agent-protocol/shipping_print_records.hpp"

#include "agent-core/unicode.hpp"

namespace brenvia {
namespace {

constexpr auto kOptional = json::Presence::optional;

// All three ids must match, so an answer for another parcel under the same attempt id is refused.
bool same_attempt(const ShippingPrintAttemptV1& answer, const PrintAttemptCallV1& call) noexcept {
  return answer.attempt_id == call.attempt_id && answer.shipment_unique_id == call.shipment_unique_id &&
         answer.parcel_unique_id == call.parcel_unique_id;
}

// Taken from call.reprint, not from call.kind, so a begin_reprint call expects REPRINT only when
// reprint is also set on the call.
std::string_view purpose_text(const PrintAttemptCallV1& call) noexcept { return call.reprint ? "REPRINT" : "INITIAL"; }

}  // namespace

const json::Record<ShippingPrintAttemptV1>& json_codec(json::Tag<ShippingPrintAttemptV1>) {
  using T = ShippingPrintAttemptV1;
  static const json::Record<T> codec = json::Record<T>("ShippingPrintAttemptV1", json::UnknownKeys::skip)
                                           .array_form()
                                           .field("attemptId", &T::attempt_id)
                                           .field("purpose", &T::purpose)
                                           .field("shipmentUniqueId", &T::shipment_unique_id)
                                           .field("parcelUniqueId", &T::parcel_unique_id)
                                           .field("deviceUniqueId", &T::device_unique_id)
                                           .field("status", &T::status)
                                           .field("printerName", &T::printer_name)
                                           .field("spoolerJobId", &T::spooler_job_id, kOptional)
                                           .field("completionMode", &T::completion_mode, kOptional);
  return codec;
}

// Any answer not tied to this call gives false before its kind is looked at.
bool print_attempt_answer_accepted(const ShippingPrintAttemptV1& answer, const PrintAttemptCallV1& call) noexcept {
  if (!same_attempt(answer, call)) return false;
  switch (call.kind) {
    // A begin answer must be PREPARED on the printer the call named and have the expected purpose.
    // Its device id must not be blank after trimming, and it must not yet carry a spooler job id.
    case PrintAttemptCallKind::begin:
    case PrintAttemptCallKind::begin_reprint:
      // The completion mode is not looked at: the cloud may already hold the profile's.
      return answer.status == "PREPARED" && answer.printer_name == call.printer_name &&
             answer.purpose == purpose_text(call) && !trim_white_space(answer.device_unique_id).empty() &&
             !answer.spooler_job_id.has_value();
    case PrintAttemptCallKind::complete:
      // Completion needs a job id in the call, echoed by the answer. A call with no id is refused
      // even when the answer has none either. completionMode compares as optionals, so two absent
      // modes count as equal.
      return answer.status == "COMPLETED" && call.spooler_job_id.has_value() &&
             answer.spooler_job_id == call.spooler_job_id && answer.completion_mode == call.completion_mode;
    case PrintAttemptCallKind::abort:
      // Besides the ids, abort checks only status and purpose; printer and job id are not
      // compared.
      return answer.status == "ABORTED" && answer.purpose == purpose_text(call);
    case PrintAttemptCallKind::mark_unknown:
      if (answer.status != "RESULT_UNKNOWN") return false;
      // Job 0 is no job: it never confirms a job that was sent, nor stands in for one that was not.
      if (call.spooler_job_id) return answer.spooler_job_id == call.spooler_job_id && *call.spooler_job_id != 0;
      return !answer.spooler_job_id || *answer.spooler_job_id != 0;
  }
  // Reached only by a kind value outside the listed enumerators.
  return false;
}

const json::Record<ShippingPrintCheckV1>& json_codec(json::Tag<ShippingPrintCheckV1>) {
  using T = ShippingPrintCheckV1;
  // The array form may leave off pharmacyName, its last element: optional and defaulted to none.
  static const json::Record<T> codec = json::Record<T>("ShippingPrintCheckV1", json::UnknownKeys::refuse)
                                           .array_form()
                                           .field("attemptId", &T::attempt_id)
                                           .field("shipmentUniqueId", &T::shipment_unique_id)
                                           .field("parcelUniqueId", &T::parcel_unique_id)
                                           .field("parcelSequence", &T::parcel_sequence)
                                           .field("plannedPackageCount", &T::planned_package_count)
                                           .field("waybillNo", &T::waybill_no)
                                           .field("sourceOrderNo", &T::source_order_no)
                                           .field("pharmacyName", &T::pharmacy_name, json::Presence::optional_defaulted);
  return codec;
}

// The list has items as its only field and, like the check itself, refuses unknown keys.
const json::Record<ShippingPrintCheckListV1>& json_codec(json::Tag<ShippingPrintCheckListV1>) {
  using T = ShippingPrintCheckListV1;
  static const json::Record<T> codec =
      json::Record<T>("ShippingPrintCheckListV1", json::UnknownKeys::refuse).array_form().field("items", &T::items);
  return codec;
}

// applied is required; outcome may be absent, for instance when applied is false.
const json::Record<ShippingPrintCheckResolutionV1>& json_codec(json::Tag<ShippingPrintCheckResolutionV1>) {
  using T = ShippingPrintCheckResolutionV1;
  static const json::Record<T> codec = json::Record<T>("ShippingPrintCheckResolutionV1", json::UnknownKeys::refuse)
                                           .array_form()
                                           .field("attemptId", &T::attempt_id)
                                           .field("shipmentUniqueId", &T::shipment_unique_id)
                                           .field("applied", &T::applied)
                                           .field("outcome", &T::outcome, kOptional);
  return codec;
}

}  // namespace brenvia
