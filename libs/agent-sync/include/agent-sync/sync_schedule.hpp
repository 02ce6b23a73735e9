// When each of the four scheduled ERP sync channels (products, reporting, order-review facts, review-station
// catalogue) is next due. The scheduler thread owns one schedule as a plain value, asks it at every tick which
// channels are due, and hands that mask to the round. Whole Unix seconds throughout; every sum saturates at the
// 64-bit limits instead of wrapping, so a clock near the end of time never turns due times negative.
#pragma once

#include <cstdint>
#include <optional>

namespace brenvia::sync {

// The due bits of a scheduled round (the round's DueChannels); every other bit stays 0.
inline constexpr std::uint32_t kProductsDue = 1u << 0;
inline constexpr std::uint32_t kReportingDue = 1u << 8;
inline constexpr std::uint32_t kOrderReviewFactsDue = 1u << 16;
inline constexpr std::uint32_t kStationCatalogDue = 1u << 24;
inline constexpr std::uint32_t kScheduledDueBits =
    kProductsDue | kReportingDue | kOrderReviewFactsDue | kStationCatalogDue;

enum class ScheduledChannel : std::uint8_t { products = 0, reporting = 1, order_review = 2, station_catalog = 3 };

// Seconds between runs; the scheduler's defaults.
struct SyncIntervals {
  std::uint32_t products = 60;
  std::uint32_t reporting = 600;
  std::uint32_t order_review = 60;
  std::uint32_t station_catalog = 86400;
};

inline constexpr std::uint32_t kInitialSyncDelaySeconds = 10;
// A prompt product sync never comes sooner than this after the last products tick.
inline constexpr std::int64_t kPromptProductsGapSeconds = 30;

class SyncSchedule {
 public:
  // Every channel first due at now + initial delay; nothing when any interval is 0.
  static std::optional<SyncSchedule> create(std::int64_t now, std::uint32_t initial_delay_seconds,
                                            SyncIntervals intervals);

  // The mask of the channels due at `now` (due time at or before now, as it was before this call). Each of them
  // moves to the first due + k * interval (k >= 1) after now: the phase is kept, and a long pause gives one run,
  // not a burst. A products bit also records now as the last products tick.
  std::uint32_t tick(std::int64_t now);

  // Pulls products forward to now, but never to less than 30 s after the last products tick and never later
  // than they already were. Returns that earliest time (now when products were never due yet).
  std::int64_t products_due_now(std::int64_t now);

  // Pulls the station catalogue forward to now (never later than it already was).
  void station_catalog_due_now(std::int64_t now);

  // A new interval from the configuration: the channel takes it and is due now. An interval of 0 changes
  // nothing and gives false.
  bool change_interval(ScheduledChannel channel, std::uint32_t interval_seconds, std::int64_t now);

  std::int64_t due_at(ScheduledChannel channel) const noexcept { return due_[index(channel)]; }
  std::uint32_t interval(ScheduledChannel channel) const noexcept { return interval_[index(channel)]; }
  std::optional<std::int64_t> last_products_tick() const noexcept { return last_products_tick_; }

 private:
  SyncSchedule() = default;
  static constexpr std::size_t index(ScheduledChannel channel) noexcept { return static_cast<std::size_t>(channel); }

  std::optional<std::int64_t> last_products_tick_;
  std::int64_t due_[4] = {};
  std::uint32_t interval_[4] = {};
};

// How long the scheduler sleeps between ticks: the greatest common divisor of the four intervals, at least 1.
std::uint32_t schedule_tick_seconds(const SyncSchedule& schedule) noexcept;

}  // namespace brenvia::sync
