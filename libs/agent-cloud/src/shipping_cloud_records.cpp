/*
 * Defines the JSON codecs for the machine-shipping records and the check applied to a decoded
 * client-failure result. Every codec here refuses unknown keys, and the two result records also
 * take the array form. client_failure_result_accepted ties a result to the event and shipment it
 * answers. It also requires the disposition, the manualRequired flag and the retryAfter field to
 * agree.
 */
#include "agent-cloud/shipping_cloud_records.hpp"

#include <array>

#include "agent-core/unicode.hpp"

namespace brenvia::cloud {
namespace {

// These are the wire texts of the disposition enum, handed out by json_enum_texts.
constexpr std::array<std::string_view, 3> kDispositionTexts = {"MANUAL_REQUIRED", "RETRY_AFTER", "RESOLVED"};
// The longest retryAfter text that is accepted, in bytes.
constexpr std::size_t kMaxRetryAfterBytes = 64;

using json::Presence;
using json::Record;
using json::UnknownKeys;

}  // namespace

const Record<ShippingRecoveryAuthorizationExecutionV1>& json_codec(json::Tag<ShippingRecoveryAuthorizationExecutionV1>) {
  using T = ShippingRecoveryAuthorizationExecutionV1;
  static const Record<T> codec = Record<T>("ShippingRecoveryAuthorizationExecutionV1", UnknownKeys::refuse)
                                     .array_form()
                                     .field("recoveryAuthorizationId", &T::recovery_authorization_id)
                                     .field("applied", &T::applied);
  return codec;
}

std::span<const std::string_view> json_enum_texts(json::Tag<ShippingClientFailureDispositionV1>) noexcept {
  return kDispositionTexts;
}

const Record<ShippingClientFailureResultV1>& json_codec(json::Tag<ShippingClientFailureResultV1>) {
  using T = ShippingClientFailureResultV1;
  static const Record<T> codec = Record<T>("ShippingClientFailureResultV1", UnknownKeys::refuse)
                                     .array_form()
                                     .field("eventId", &T::event_id)
                                     .field("shipmentUniqueId", &T::shipment_unique_id)
                                     .field("disposition", &T::disposition)
                                     .field("retryAfter", &T::retry_after, Presence::optional)
                                     .field("manualRequired", &T::manual_required);
  return codec;
}

bool client_failure_result_accepted(const ShippingClientFailureResultV1& result, std::string_view event_id,
                                    std::string_view shipment_unique_id) noexcept {
  using Disposition = ShippingClientFailureDispositionV1;
  // Both ids must match the request byte for byte.
  if (result.event_id != event_id || result.shipment_unique_id != shipment_unique_id) return false;
  // manualRequired must be true exactly when the disposition is MANUAL_REQUIRED. For example,
  // RESOLVED with manualRequired true is refused.
  if (result.manual_required != (result.disposition == Disposition::MANUAL_REQUIRED)) return false;
  // retryAfter must be present exactly when the disposition is RETRY_AFTER, and absent otherwise.
  if (result.retry_after.has_value() != (result.disposition == Disposition::RETRY_AFTER)) return false;
  if (result.retry_after) {
    const std::string& text = *result.retry_after;
    // The text must be non-empty, at most 64 bytes and free of control characters; a 65-byte text
    // is refused.
    if (text.empty() || text.size() > kMaxRetryAfterBytes || contains_control(text)) return false;
  }
  return true;
}

// Unlike the two result records, no array_form is given here.
const Record<ShippingBridgeRequestEnvelope>& json_codec(json::Tag<ShippingBridgeRequestEnvelope>) {
  using T = ShippingBridgeRequestEnvelope;
  static const Record<T> codec = Record<T>("ShippingBridgeRequestEnvelope", UnknownKeys::refuse)
                                     .field("bridgeSessionId", &T::bridge_session_id)
                                     .field("request", &T::request);
  return codec;
}

const Record<ShippingBridgeSessionRequest>& json_codec(json::Tag<ShippingBridgeSessionRequest>) {
  using T = ShippingBridgeSessionRequest;
  static const Record<T> codec =
      Record<T>("ShippingBridgeSessionRequest", UnknownKeys::refuse).field("bridgeSessionId", &T::bridge_session_id);
  return codec;
}

const Record<ShippingPrintCheckResolutionRequest>& json_codec(json::Tag<ShippingPrintCheckResolutionRequest>) {
  using T = ShippingPrintCheckResolutionRequest;
  static const Record<T> codec =
      Record<T>("ShippingPrintCheckResolutionRequest", UnknownKeys::refuse).field("outcome", &T::outcome);
  return codec;
}

}  // namespace brenvia::cloud
