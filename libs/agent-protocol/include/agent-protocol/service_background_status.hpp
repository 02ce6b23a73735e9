// What the desktop program and the updater see of the service: the device-command status, the maintenance
// handshake and the pending print checks with the progress of the last answer.
#pragma once

#include "agent-protocol/device_value_texts.hpp"  // PrintCheckOutcomeV1
#include "agent-protocol/shipping_print_records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brenvia {

// How far a person's answer to a print check has got.
enum class PrintCheckAnswerStateV1 : std::uint8_t { SUBMITTING = 0, APPLIED = 1, ALREADY_RESOLVED = 2, FAILED = 3 };

struct PrintCheckNoticeV1 {
  std::string attempt_id;
  std::string waybill_no;
  PrintCheckAnswerStateV1 state = PrintCheckAnswerStateV1::SUBMITTING;
  std::optional<PrintCheckOutcomeV1> outcome;
  friend bool operator==(const PrintCheckNoticeV1&, const PrintCheckNoticeV1&) = default;
};

// The device-command status codes the desktop program turns into its status line.
inline constexpr std::uint8_t kStatusNotBound = 0;
inline constexpr std::uint8_t kStatusOnlineWaiting = 2;
inline constexpr std::uint8_t kStatusCommandApplied = 3;
inline constexpr std::uint8_t kStatusCommandNotApplied = 4;
inline constexpr std::uint8_t kStatusCloudUnreachable = 5;
inline constexpr std::uint8_t kStatusDeviceRejected = 6;
inline constexpr std::uint8_t kStatusWaitingForMaintenance = 7;
inline constexpr std::uint8_t kStatusLocalChannelError = 8;
inline constexpr std::uint8_t kStatusServerResponseInvalid = 9;
inline constexpr std::uint8_t kStatusServerRefused = 10;
inline constexpr std::uint8_t kStatusLocalConfigurationFailed = 11;
inline constexpr std::uint8_t kStatusVerifyingAuthorization = 12;

struct ServiceBackgroundStatusV1 {
  std::optional<std::string> device_name;
  std::uint8_t status_code = 0;
  std::optional<std::string> active_run_id;
  bool maintenance_pending = false;
  bool maintenance_ready = false;
  std::vector<ShippingPrintCheckV1> print_checks;  // at most 20
  std::uint32_t print_check_total = 0;
  std::optional<PrintCheckNoticeV1> print_check_notice;
  friend bool operator==(const ServiceBackgroundStatusV1&, const ServiceBackgroundStatusV1&) = default;
};

}  // namespace brenvia
