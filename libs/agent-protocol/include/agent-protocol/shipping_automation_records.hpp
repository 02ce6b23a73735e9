// The records of the automatic run: logistics accounts, the accounts automation may use and those selected
// for one run (each with its two pauses), and the answer to one poll of one account.
//
// nextOrderIntervalSeconds travels as a JSON number of seconds and is held as whole milliseconds: 0.1 to 60
// seconds reads (1.0005 s -> 1001 ms, halves away from zero), anything else fails with "interval out of
// range"; it is written back as seconds with a fraction part (1500 ms -> 1.5, 60000 ms -> 60.0) that reads
// to the same milliseconds. All records here skip undeclared members and take the full array form.
#pragma once

#include "agent-core/result.hpp"
#include "agent-json/codec.hpp"
#include "agent-json/error.hpp"
#include "agent-json/reader.hpp"
#include "agent-json/record.hpp"
#include "agent-json/writer.hpp"
#include "agent-protocol/shipment_records.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia {

inline constexpr std::uint32_t kNextOrderIntervalMinMs = 100;
inline constexpr std::uint32_t kNextOrderIntervalMaxMs = 60000;

// The seconds-as-milliseconds member: the same rule on every road, a held (buffered) body included.
struct IntervalSecondsCodec {
  Result<void, json::Error> read(json::Source& src, std::uint32_t& out_ms) const;
  void write(json::Writer& w, std::uint32_t ms) const;
};

// The rule alone, for one parsed value.
Result<std::uint32_t, json::Error> seconds_to_interval_checked(const json::CanonicalTree& value);

struct ShippingAccountV1 {
  std::string unique_id;
  std::string platform_code;
  std::string platform_name;
  std::string account_label;
  friend bool operator==(const ShippingAccountV1&, const ShippingAccountV1&) = default;
};

struct ShippingAutomationAccountsV1 {
  std::vector<ShippingAccountV1> accounts;
  std::uint32_t next_order_interval_ms = kNextOrderIntervalMinMs;  // pause after a shipment was taken
  std::uint32_t idle_order_poll_interval_seconds = 0;               // pause after a round that took nothing
  friend bool operator==(const ShippingAutomationAccountsV1&, const ShippingAutomationAccountsV1&) = default;
};

// The run's selection. The reader checks types only; the automatic run refuses a record whose run differs,
// whose version is 0, whose accounts are not 1..128 distinct identifiers, or whose idle pause is not 1..300.
struct ShippingAutomationRunAccountsV1 {
  std::string run_id;
  std::uint64_t account_selection_version = 0;
  std::vector<ShippingAccountV1> accounts;  // poll order
  std::uint32_t next_order_interval_ms = kNextOrderIntervalMinMs;
  std::uint32_t idle_order_poll_interval_seconds = 0;
  friend bool operator==(const ShippingAutomationRunAccountsV1&, const ShippingAutomationRunAccountsV1&) = default;
};

// IDLE comes first: value 0 is IDLE.
enum class ShippingAutomationPollStatusV1 : std::uint8_t { IDLE = 0, READY = 1 };
std::span<const std::string_view> json_enum_texts(json::Tag<ShippingAutomationPollStatusV1>) noexcept;

// Only READY with a shipment hands a shipment out; the run checks the rest.
struct ShippingAutomationPollResultV1 {
  ShippingAutomationPollStatusV1 status = ShippingAutomationPollStatusV1::IDLE;
  std::string account_unique_id;
  std::optional<ShipmentV1> shipment;
  friend bool operator==(const ShippingAutomationPollResultV1&, const ShippingAutomationPollResultV1&) = default;
};

const json::Record<ShippingAccountV1>& json_codec(json::Tag<ShippingAccountV1>);
const json::Record<ShippingAutomationAccountsV1>& json_codec(json::Tag<ShippingAutomationAccountsV1>);
const json::Record<ShippingAutomationRunAccountsV1>& json_codec(json::Tag<ShippingAutomationRunAccountsV1>);
const json::Record<ShippingAutomationPollResultV1>& json_codec(json::Tag<ShippingAutomationPollResultV1>);

}  // namespace brenvia
