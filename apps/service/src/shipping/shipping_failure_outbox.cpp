#include "shipping/shipping_failure_outbox.hpp"

#include "machine_control/machine_control_worker.hpp"

#include "agent-storage/diagnostic_events.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace brenvia::service {
namespace {

using Code = AgentErrorCode;

constexpr std::int64_t kLongestRetryDelaySeconds = 60;
// The longest the loop trusts an empty outbox without asking the store again.
constexpr std::int64_t kOutboxRelookSeconds = 30;

// 2, 4, 8, 16, 32 s for a row that failed 0 to 4 times before, 60 s from then on.
std::int64_t retry_delay_seconds(std::uint32_t attempts) noexcept {
  const std::uint32_t exponent = std::min<std::uint32_t>(attempts, 5) + 1;
  return std::min<std::int64_t>(std::int64_t{1} << exponent, kLongestRetryDelaySeconds);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
  if (a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

// The cloud refused this report itself for good: asking again would only be refused again. A refusal judged
// BACKEND_REQUEST_REJECTED counts with its final statuses. The client judges 401 and 403 alike as authorization
// failures; a 401 is tried again (the next authorization may cure it), but a 403 refuses this device the report
// itself, and retrying it would post the row once a minute for good.
bool is_final_rejection(const AgentError& error) noexcept {
  if (!error.backend_code) return false;
  if (error.code == Code::AUTHORIZATION_REJECTED) return *error.backend_code == 403;
  if (error.code != Code::BACKEND_REQUEST_REJECTED) return false;
  switch (*error.backend_code) {
    case 400:
    case 403:
    case 404:
    case 409:
    case 422:
      return true;
    default:
      return false;
  }
}

void record_rejection(storage::LocalStore& store, const storage::DueShippingFailure& row, std::int64_t now_unix) {
  storage::DiagnosticEvent event;
  event.occurred_at_unix = now_unix;
  event.severity = storage::kDiagnosticSeverityError;
  event.module = "SHIPPING";
  event.stage = "FAILURE_REPORT";
  event.result = "REJECTED";
  event.error_code = std::string(agent_error_code_text(Code::BACKEND_REQUEST_REJECTED));
  event.correlation_id = row.shipment_unique_id;
  event.detail = "eventId=" + row.payload.event_id;
  // The row is closed either way; a lost event loses only the note of it.
  (void)storage::record_diagnostic_event(store, event);
}

std::int64_t clamped_unix_now(const ShippingFailureOutboxDependencies& d) {
  return std::max<std::int64_t>(d.unix_clock(), 0);
}

}  // namespace

// ---- the delivered-report queue ----

void DeliveredFailureReportQueue::add(DeliveredFailureReport report) noexcept {
  std::lock_guard lock(mutex_);
  if (count_ == kDeliveredFailureReportLimit) {
    // Full: the newest takes the oldest's slot.
    slots_[head_] = std::move(report);
    head_ = (head_ + 1) % kDeliveredFailureReportLimit;
    return;
  }
  slots_[(head_ + count_) % kDeliveredFailureReportLimit] = std::move(report);
  ++count_;
}

std::vector<DeliveredFailureReport> DeliveredFailureReportQueue::take_all() {
  Slots taken;
  std::size_t head = 0;
  std::size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    taken.swap(slots_);
    head = std::exchange(head_, 0);
    count = std::exchange(count_, 0);
  }
  std::vector<DeliveredFailureReport> entries;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    entries.push_back(std::move(taken[(head + i) % kDeliveredFailureReportLimit]));
  }
  return entries;
}

// ---- error code texts ----

std::string_view shipping_failure_code_text(AgentErrorCode code) noexcept {
  switch (code) {
    case Code::CONFIGURATION_MISSING:
    case Code::AUTHORIZATION_REJECTED:
    case Code::BACKEND_UNAVAILABLE:
    case Code::BACKEND_REQUEST_REJECTED:
    case Code::INVALID_SERVER_RESPONSE:
    case Code::LOCAL_CONFIGURATION_FAILED:
    case Code::COMMAND_CONFLICT:
      return agent_error_code_text(code);
    default:
      return agent_error_code_text(Code::BACKEND_UNAVAILABLE);
  }
}

// ---- one row ----

void deliver_shipping_failure_row(const ShippingFailureOutboxDependencies& d, storage::LocalStore& store,
                                  const storage::DueShippingFailure& row, std::int64_t now_unix) {
  const std::string& device = row.device_unique_id;
  const std::string& event_id = row.payload.event_id;
  auto answer = d.shipping.deliver_shipping_failure_event(device, row.shipment_unique_id, row.payload);
  // Byte for byte: a confirmation of another report confirms nothing about this one.
  if (answer && (answer->event_id != event_id || answer->shipment_unique_id != row.shipment_unique_id)) {
    answer = fail(AgentError::of(Code::INVALID_SERVER_RESPONSE));
  }

  if (answer) {
    // Queued only once the row is gone: a row that stays pending will be delivered (and queued) again.
    if (storage::delete_shipping_failure(store, device, event_id)) {
      d.delivered.add(DeliveredFailureReport{device, row.shipment_unique_id});
    }
    return;
  }

  const AgentError& error = answer.error();
  if (is_final_rejection(error)) {
    const std::string_view rejected = agent_error_code_text(Code::BACKEND_REQUEST_REJECTED);
    if (storage::abandon_shipping_failure(store, device, event_id, rejected)) {
      record_rejection(store, row, now_unix);
    }
    return;
  }

  const std::int64_t next_attempt = saturating_add(now_unix, retry_delay_seconds(row.attempts));
  (void)storage::retry_shipping_failure(store, device, event_id, next_attempt, shipping_failure_code_text(error.code));
}

// ---- the thread ----

namespace {

// The outbox is nearly always empty, and a claim costs SQL work twice a second. After a claim that found nothing,
// nothing can fall due before the earliest pending row's next attempt unless something is written through the
// store, so the loop claims again only then, after a write, or at the latest kOutboxRelookSeconds later. Only a
// new failure record can make a row due sooner, and the service announces each one, so in the service the loop
// sleeps through the quiet time instead of looking for writes every half second.
class QuietOutbox {
 public:
  static std::optional<QuietOutbox> after_empty_claim(storage::LocalStore& store, const std::string& device,
                                                      std::uint64_t writes, std::int64_t now) {
    auto next_due = storage::next_shipping_failure_due(store, device);
    if (!next_due) return std::nullopt;
    const std::int64_t relook = saturating_add(now, kOutboxRelookSeconds);
    const std::int64_t until = *next_due ? std::min(**next_due, relook) : relook;
    if (until <= now) return std::nullopt;
    return QuietOutbox(device, writes, until);
  }

  // Until the relook (still_quiet holds, so it lies ahead), and never longer than a relook period even when the
  // wall clock was set back meanwhile.
  std::chrono::milliseconds time_left(std::int64_t now) const {
    return std::chrono::seconds(std::min(until_unix_ - now, kOutboxRelookSeconds));
  }

  bool still_quiet(storage::LocalStore& store, const std::string& device, std::int64_t now) const {
    if (device != device_ || now >= until_unix_) return false;
    const auto writes = storage::store_write_count(store);
    return writes && *writes == writes_;
  }

 private:
  QuietOutbox(std::string device, std::uint64_t writes, std::int64_t until_unix)
      : device_(std::move(device)), writes_(writes), until_unix_(until_unix) {}

  std::string device_;
  std::uint64_t writes_;
  std::int64_t until_unix_;  // no row of the device is due before this
};

}  // namespace

void run_shipping_failure_outbox_thread(const ShippingFailureOutboxDependencies& d) {
  ReadyFollower ready;
  std::optional<QuietOutbox> quiet;
  while (true) {
    const ReadyFollower::Look look = ready.look(d.flags);
    if (look == ReadyFollower::Look::End) return;
    if (look == ReadyFollower::Look::Wait || !d.flags.shipping_print.load(std::memory_order_acquire)) {
      d.sleep(kOutboxPollPeriod);
      continue;
    }
    auto device = current_device_authorization(d.authorization);
    auto store = d.store();
    if (!device || !store) {
      d.sleep(kOutboxPollPeriod);
      continue;
    }
    const std::int64_t now = clamped_unix_now(d);
    if (quiet && quiet->still_quiet(**store, *device, now)) {
      if (d.quiet_wait) {
        d.quiet_wait(quiet->time_left(now));
      } else {
        d.sleep(kOutboxPollPeriod);
      }
      continue;
    }
    quiet.reset();
    // Counted before the claim: a write that races with the claim and the look below makes the next turn look
    // again.
    const auto writes = storage::store_write_count(**store);
    auto due = storage::claim_due_shipping_failures(**store, *device, now, 1);
    if (due && !due->empty()) {
      deliver_shipping_failure_row(d, **store, due->front(), now);
    } else if (due && writes) {
      quiet = QuietOutbox::after_empty_claim(**store, *device, *writes, now);
    }
    d.sleep(kOutboxPollPeriod);
  }
}

}  // namespace brenvia::service
