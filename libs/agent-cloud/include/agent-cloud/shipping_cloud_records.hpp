// The machine-shipping records that only the cloud and this client exchange (none of them travels on the
// control pipe): the answers to a recovery execution and to a client-failure report, and the three bodies
// that the client puts together from its arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent-json/codec.hpp"
#include "agent-json/record.hpp"
#include "agent-protocol/device_value_texts.hpp"
#include "agent-protocol/shipping_request_records.hpp"

namespace brenvia::cloud {

// The cloud's account of an executed recovery authorization. Refuses undeclared keys; array form of
// exactly two elements.
struct ShippingRecoveryAuthorizationExecutionV1 {
  std::string recovery_authorization_id;
  bool applied = false;
  friend bool operator==(const ShippingRecoveryAuthorizationExecutionV1&,
                         const ShippingRecoveryAuthorizationExecutionV1&) = default;
};
const json::Record<ShippingRecoveryAuthorizationExecutionV1>& json_codec(
    json::Tag<ShippingRecoveryAuthorizationExecutionV1>);

// The cloud's verdict on a reported client failure.
enum class ShippingClientFailureDispositionV1 : std::uint8_t { MANUAL_REQUIRED = 0, RETRY_AFTER = 1, RESOLVED = 2 };
std::span<const std::string_view> json_enum_texts(json::Tag<ShippingClientFailureDispositionV1>) noexcept;

// The answer to a client-failure report. Refuses undeclared keys; array form of exactly five elements, the
// fourth (retryAfter) may be null. The reader checks types only: client_failure_result_accepted holds the
// rules that tie the members together.
struct ShippingClientFailureResultV1 {
  std::string event_id;
  std::string shipment_unique_id;
  ShippingClientFailureDispositionV1 disposition = ShippingClientFailureDispositionV1::RESOLVED;
  std::optional<std::string> retry_after;  // not interpreted: no time or unit is read from it
  bool manual_required = false;
  friend bool operator==(const ShippingClientFailureResultV1&, const ShippingClientFailureResultV1&) = default;
};
const json::Record<ShippingClientFailureResultV1>& json_codec(json::Tag<ShippingClientFailureResultV1>);

// The answer belongs to the report (same event, same shipment) and is consistent: manualRequired exactly
// with MANUAL_REQUIRED, retryAfter exactly with RETRY_AFTER and then 1 to 64 bytes without a control
// character.
bool client_failure_result_accepted(const ShippingClientFailureResultV1& result, std::string_view event_id,
                                    std::string_view shipment_unique_id) noexcept;

// The body of a reprint begin: the bridge session and the whole begin request nested.
struct ShippingBridgeRequestEnvelope {
  std::string bridge_session_id;
  ShippingPrintAttemptBeginRequestV1 request;
  friend bool operator==(const ShippingBridgeRequestEnvelope&, const ShippingBridgeRequestEnvelope&) = default;
};
const json::Record<ShippingBridgeRequestEnvelope>& json_codec(json::Tag<ShippingBridgeRequestEnvelope>);

// The body of a recovery authorization's execution.
struct ShippingBridgeSessionRequest {
  std::string bridge_session_id;
  friend bool operator==(const ShippingBridgeSessionRequest&, const ShippingBridgeSessionRequest&) = default;
};
const json::Record<ShippingBridgeSessionRequest>& json_codec(json::Tag<ShippingBridgeSessionRequest>);

// The body of a print-check answer.
struct ShippingPrintCheckResolutionRequest {
  PrintCheckOutcomeV1 outcome = PrintCheckOutcomeV1::OUTPUT_CONFIRMED;
  friend bool operator==(const ShippingPrintCheckResolutionRequest&,
                         const ShippingPrintCheckResolutionRequest&) = default;
};
const json::Record<ShippingPrintCheckResolutionRequest>& json_codec(json::Tag<ShippingPrintCheckResolutionRequest>);

}  // namespace brenvia::cloud
