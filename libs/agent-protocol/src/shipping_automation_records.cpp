#include "agent-protocol/shipping_automation_records.hpp"

#include <array>
#include <cmath>

namespace brenvia {
namespace {

constexpr std::array<std::string_view, 2> kPollStatusTexts = {"IDLE", "READY"};

json::Error out_of_range() { return json::Error::custom("interval out of range"); }

}  // namespace

Result<void, json::Error> IntervalSecondsCodec::read(json::Source& src, std::uint32_t& out_ms) const {
  double seconds = 0;
  auto type = src.peek();
  if (!type) return fail(std::move(type).error());
  const auto where = src.mark();
  // Every road takes the same numbers: a held tree keeps a fraction as its text, and a reply must not be
  // refused only because its body came before its kind.
  if (*type != json::ValueType::number) return fail(src.unexpected("f64"));
  auto number = src.read_number();
  if (!number) return fail(std::move(number).error());
  // Beyond the double range this is infinite, which the bounds below refuse like any other stray value.
  seconds = number->to_double();
  // The bounds are tested on the double itself, so the text 0.1 (the double nearest a tenth) passes.
  if (!std::isfinite(seconds) || seconds < 0.1 || seconds > 60.0) return fail(src.at_mark(out_of_range(), where));
  // std::round takes halves away from zero; after the bounds the result lies in 100..60000.
  out_ms = static_cast<std::uint32_t>(std::round(seconds * 1000.0));
  return {};
}

void IntervalSecondsCodec::write(json::Writer& w, std::uint32_t ms) const {
  // The shortest double text, always with a fraction part; it reads back to the same milliseconds.
  w.write_f64(static_cast<double>(ms) / 1000.0);
}

Result<std::uint32_t, json::Error> seconds_to_interval_checked(const json::CanonicalTree& value) {
  std::uint32_t ms = 0;
  json::Source src(value);
  if (auto r = IntervalSecondsCodec{}.read(src, ms); !r) return fail(std::move(r).error());
  return ms;
}

std::span<const std::string_view> json_enum_texts(json::Tag<ShippingAutomationPollStatusV1>) noexcept {
  return kPollStatusTexts;
}

const json::Record<ShippingAccountV1>& json_codec(json::Tag<ShippingAccountV1>) {
  using T = ShippingAccountV1;
  static const json::Record<T> codec = json::Record<T>("ShippingAccountV1", json::UnknownKeys::skip)
                                           .array_form()
                                           .field("uniqueId", &T::unique_id)
                                           .field("platformCode", &T::platform_code)
                                           .field("platformName", &T::platform_name)
                                           .field("accountLabel", &T::account_label);
  return codec;
}

const json::Record<ShippingAutomationAccountsV1>& json_codec(json::Tag<ShippingAutomationAccountsV1>) {
  using T = ShippingAutomationAccountsV1;
  static const json::Record<T> codec =
      json::Record<T>("ShippingAutomationAccountsV1", json::UnknownKeys::skip)
          .array_form()
          .field("accounts", &T::accounts)
          .field("nextOrderIntervalSeconds", &T::next_order_interval_ms, json::Presence::required,
                 IntervalSecondsCodec{})
          .field("idleOrderPollIntervalSeconds", &T::idle_order_poll_interval_seconds);
  return codec;
}

const json::Record<ShippingAutomationRunAccountsV1>& json_codec(json::Tag<ShippingAutomationRunAccountsV1>) {
  using T = ShippingAutomationRunAccountsV1;
  static const json::Record<T> codec =
      json::Record<T>("ShippingAutomationRunAccountsV1", json::UnknownKeys::skip)
          .array_form()
          .field("runId", &T::run_id)
          .field("accountSelectionVersion", &T::account_selection_version)
          .field("accounts", &T::accounts)
          .field("nextOrderIntervalSeconds", &T::next_order_interval_ms, json::Presence::required,
                 IntervalSecondsCodec{})
          .field("idleOrderPollIntervalSeconds", &T::idle_order_poll_interval_seconds);
  return codec;
}

const json::Record<ShippingAutomationPollResultV1>& json_codec(json::Tag<ShippingAutomationPollResultV1>) {
  using T = ShippingAutomationPollResultV1;
  static const json::Record<T> codec = json::Record<T>("ShippingAutomationPollResultV1", json::UnknownKeys::skip)
                                           .array_form()
                                           .field("status", &T::status)
                                           .field("accountUniqueId", &T::account_unique_id)
                                           .field("shipment", &T::shipment, json::Presence::optional);
  return codec;
}

}  // namespace brenvia
