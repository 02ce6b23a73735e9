/*
 * Keeps a due time and an interval for each of four channels on a grid of Unix seconds, with
 * arithmetic pinned at the int64 limits. `create` makes every channel due at now plus the initial
 * delay. `tick` returns a mask with one bit per due channel and moves each of those past now on
 * its own grid. The `_due_now` calls and `change_interval` only pull a due time earlier between
 * ticks.
 */
#include "agent-sync/sync_schedule.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <numeric>

namespace brenvia::sync {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t sum = 0;
  // On overflow the sum pins to the limit in b's direction.
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kMax : kMin;
  return sum;
}

// The next due time after `now` on the channel's grid due + k * interval.
std::int64_t next_due(std::int64_t due, std::uint32_t interval, std::int64_t now) noexcept {
  std::int64_t elapsed = 0;
  if (__builtin_sub_overflow(now, due, &elapsed)) elapsed = kMax;  // now >= due, so only the top can be crossed
  elapsed = std::max<std::int64_t>(elapsed, 0);
  // Due 100, interval 60, now 250: elapsed 150, two whole intervals, three steps, next due 280,
  // the first grid point strictly after now.
  const std::int64_t whole_intervals = elapsed / interval;
  const std::int64_t steps = whole_intervals == kMax ? kMax : whole_intervals + 1;
  std::int64_t advance = 0;
  if (__builtin_mul_overflow(steps, static_cast<std::int64_t>(interval), &advance)) advance = kMax;
  return saturating_add(due, advance);
}

// Channel 0 is bit 0, channel 1 bit 8, channel 2 bit 16, channel 3 bit 24.
constexpr std::uint32_t due_bit(std::size_t channel) noexcept { return 1u << (8 * channel); }

}  // namespace

std::optional<SyncSchedule> SyncSchedule::create(std::int64_t now, std::uint32_t initial_delay_seconds,
                                                 SyncIntervals intervals) {
  const std::uint32_t in_order[4] = {intervals.products, intervals.reporting, intervals.order_review,
                                     intervals.station_catalog};
  // A zero interval anywhere refuses the whole schedule, since next_due divides by it.
  if (std::find(std::begin(in_order), std::end(in_order), 0u) != std::end(in_order)) return std::nullopt;
  SyncSchedule schedule;
  const std::int64_t first_due = saturating_add(now, initial_delay_seconds);
  for (std::size_t channel = 0; channel < 4; ++channel) {
    schedule.due_[channel] = first_due;
    schedule.interval_[channel] = in_order[channel];
  }
  return schedule;
}

std::uint32_t SyncSchedule::tick(std::int64_t now) {
  std::uint32_t mask = 0;
  for (std::size_t channel = 0; channel < 4; ++channel) {
    if (due_[channel] > now) continue;
    mask |= due_bit(channel);
    if (channel == index(ScheduledChannel::products)) last_products_tick_ = now;
    due_[channel] = next_due(due_[channel], interval_[channel], now);
  }
  return mask;
}

std::int64_t SyncSchedule::products_due_now(std::int64_t now) {
  // With no earlier products tick, a prompt run may start now; otherwise not before that tick plus
  // the gap. The due time only ever moves earlier.
  const std::int64_t earliest =
      last_products_tick_ ? saturating_add(*last_products_tick_, kPromptProductsGapSeconds) : now;
  std::int64_t& due = due_[index(ScheduledChannel::products)];
  due = std::min(due, std::max(now, earliest));
  return earliest;
}

void SyncSchedule::station_catalog_due_now(std::int64_t now) {
  std::int64_t& due = due_[index(ScheduledChannel::station_catalog)];
  due = std::min(due, now);
}

bool SyncSchedule::change_interval(ScheduledChannel channel, std::uint32_t interval_seconds, std::int64_t now) {
  if (interval_seconds == 0) return false;
  interval_[index(channel)] = interval_seconds;
  // The new interval takes effect by making the channel due at once.
  due_[index(channel)] = now;
  return true;
}

std::uint32_t schedule_tick_seconds(const SyncSchedule& schedule) noexcept {
  std::uint32_t divisor = std::gcd(schedule.interval(ScheduledChannel::products),
                                   schedule.interval(ScheduledChannel::reporting));
  divisor = std::gcd(divisor, schedule.interval(ScheduledChannel::order_review));
  divisor = std::gcd(divisor, schedule.interval(ScheduledChannel::station_catalog));
  // Every due time lands on a tick of the intervals' gcd: 300, 600, 900 and 3600 give 300.
  return divisor == 0 ? 1 : divisor;
}

}  // namespace brenvia::sync
