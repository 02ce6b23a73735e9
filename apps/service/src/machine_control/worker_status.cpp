/*
 * Keeps the worker's status and print-check state in two parts, each under its own mutex, and
 * copies them into the background status record. Part A holds the status code, active run, device
 * name and the maintenance handshake: a request sets a deadline, the worker marks it ready once it
 * has let the session go, and maintenance_pending drops it after the deadline. Part B holds the
 * listed checks, a first-in first-out queue of answers to submit, the last notice and the time of
 * the last list read.
 */
#include "machine_control/worker_status.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace brenvia::service {
namespace {

constexpr std::chrono::seconds kPrintCheckRefreshInterval{10};

}  // namespace

WorkerStatus::WorkerStatus(Clock clock, std::function<void()> on_maintenance_request)
    : clock_(std::move(clock)), on_maintenance_request_(std::move(on_maintenance_request)) {}

std::chrono::steady_clock::time_point WorkerStatus::now() const {
  // Tests can inject a clock to drive deadlines and refresh intervals; without one the real steady
  // clock is read.
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

ServiceBackgroundStatusV1 WorkerStatus::build_background_status() const {
  ServiceBackgroundStatusV1 status;
  {
    // Part B is copied and released before part A is locked, so the two locks are never held
    // together.
    std::lock_guard lock(print_check_mutex_);
    // With 25 listed checks this gives 20 entries and a total of 25; a count above the uint32
    // maximum reports that maximum.
    const std::size_t shown = std::min(print_checks_.size(), kBackgroundStatusPrintChecks);
    status.print_checks.assign(print_checks_.begin(), print_checks_.begin() + static_cast<std::ptrdiff_t>(shown));
    constexpr auto kMaxTotal = std::numeric_limits<std::uint32_t>::max();
    status.print_check_total = print_checks_.size() > kMaxTotal ? kMaxTotal
                                                                : static_cast<std::uint32_t>(print_checks_.size());
    status.print_check_notice = notice_;
  }
  std::lock_guard lock(status_mutex_);
  status.device_name = device_name_;
  status.status_code = status_code_;
  status.active_run_id = active_run_id_;
  // Pending is read from the deadline without expiring it here, so an overdue request shows as
  // pending until maintenance_pending runs.
  status.maintenance_pending = maintenance_deadline_.has_value();
  status.maintenance_ready = maintenance_ready_;
  return status;
}

void WorkerStatus::publish_worker_status(std::uint8_t status_code, std::optional<std::string> active_run_id) {
  std::lock_guard lock(status_mutex_);
  status_code_ = status_code;
  active_run_id_ = std::move(active_run_id);
}

void WorkerStatus::set_status_device_name(std::optional<std::string> device_name) {
  std::lock_guard lock(status_mutex_);
  device_name_ = std::move(device_name);
}

void WorkerStatus::record_maintenance_request() {
  // The deadline is taken before locking; a request at t gives t+300 s, and a repeat moves it to
  // its own t+300 s and clears readiness again.
  const auto deadline = now() + kMaintenanceRequestLifetime;
  {
    std::lock_guard lock(status_mutex_);
    // Refused by not being recorded: a run in progress keeps the command session.
    if (active_run_id_) return;
    maintenance_deadline_ = deadline;
    maintenance_ready_ = false;
  }
  // The callback runs after the lock is released, so a woken worker reading the status does not
  // block on status_mutex_.
  if (on_maintenance_request_) on_maintenance_request_();
}

void WorkerStatus::clear_maintenance_request() {
  std::lock_guard lock(status_mutex_);
  maintenance_deadline_.reset();
  maintenance_ready_ = false;
}

bool WorkerStatus::maintenance_pending() {
  const auto instant = now();
  std::lock_guard lock(status_mutex_);
  // Expiry is lazy: with a deadline of t+300 s, a call at t+300 s or later clears it and reports
  // false.
  if (maintenance_deadline_ && *maintenance_deadline_ <= instant) {
    maintenance_deadline_.reset();
    maintenance_ready_ = false;
  }
  return maintenance_deadline_.has_value();
}

void WorkerStatus::mark_maintenance_ready() {
  std::lock_guard lock(status_mutex_);
  // Readiness can be set only while a request is recorded; with no deadline this resets it to
  // false.
  maintenance_ready_ = maintenance_deadline_.has_value();
}

bool WorkerStatus::maintenance_ready() const {
  std::lock_guard lock(status_mutex_);
  return maintenance_ready_;
}

void WorkerStatus::clear_print_check_state() {
  std::lock_guard lock(print_check_mutex_);
  // Also drops answers not yet taken and makes the list due at once.
  print_checks_.clear();
  answers_.clear();
  notice_.reset();
  last_refresh_.reset();
}

void WorkerStatus::record_print_check_answer(std::string_view attempt_id, PrintCheckOutcomeV1 outcome) {
  // Built before the lock so that nothing under it can fail half-way.
  PrintCheckAnswer answer{std::string(attempt_id), outcome};
  PrintCheckNoticeV1 notice{std::string(attempt_id), {}, PrintCheckAnswerStateV1::SUBMITTING, outcome};
  std::lock_guard lock(print_check_mutex_);
  const auto check = std::find_if(print_checks_.begin(), print_checks_.end(),
                                  [&](const ShippingPrintCheckV1& c) { return c.attempt_id == attempt_id; });
  // Answers for attempts not in the current list are dropped, and a second answer for an attempt
  // already queued is ignored, so the first outcome wins.
  if (check == print_checks_.end()) return;
  const bool queued = std::any_of(answers_.begin(), answers_.end(),
                                  [&](const PrintCheckAnswer& a) { return a.attempt_id == attempt_id; });
  if (queued) return;
  notice.waybill_no = check->waybill_no;
  answers_.push_back(std::move(answer));
  notice_ = std::move(notice);
}

std::optional<PrintCheckAnswer> WorkerStatus::take_print_check_answer() {
  std::lock_guard lock(print_check_mutex_);
  if (answers_.empty()) return std::nullopt;
  std::optional<PrintCheckAnswer> oldest(std::move(answers_.front()));
  answers_.pop_front();
  return oldest;
}

void WorkerStatus::record_print_check_resolution(std::string_view attempt_id, PrintCheckAnswerStateV1 state,
                                                 std::optional<PrintCheckOutcomeV1> outcome) {
  PrintCheckNoticeV1 notice{std::string(attempt_id), {}, state, outcome};
  std::lock_guard lock(print_check_mutex_);
  const auto check = std::find_if(print_checks_.begin(), print_checks_.end(),
                                  [&](const ShippingPrintCheckV1& c) { return c.attempt_id == attempt_id; });
  // The notice is kept for an unlisted attempt too, only without a waybill number.
  if (check != print_checks_.end()) notice.waybill_no = check->waybill_no;
  notice_ = std::move(notice);
  if (state == PrintCheckAnswerStateV1::APPLIED || state == PrintCheckAnswerStateV1::ALREADY_RESOLVED) {
    // Removes every listed check with this attempt id, not only the one found above.
    std::erase_if(print_checks_, [&](const ShippingPrintCheckV1& c) { return c.attempt_id == attempt_id; });
    last_refresh_.reset();
  }
}

bool WorkerStatus::print_check_refresh_due() const {
  const auto instant = now();
  std::lock_guard lock(print_check_mutex_);
  // Last read at t: a call at t+9 s is not due, one at t+10 s is.
  return !last_refresh_ || instant - *last_refresh_ >= kPrintCheckRefreshInterval;
}

void WorkerStatus::record_print_check_refresh(std::optional<std::vector<ShippingPrintCheckV1>> checks) {
  const auto instant = now();
  std::lock_guard lock(print_check_mutex_);
  last_refresh_ = instant;
  // A failed read still stamps the time, so a failing list is retried once per 10 s rather than
  // every cycle.
  if (checks) print_checks_ = std::move(*checks);
}

}  // namespace brenvia::service
