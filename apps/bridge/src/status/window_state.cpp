/*
 * Keeps the values the worker and windows share, each under its own mutex and copied in or out.
 * The answer slot holds at most one print-check answer: the window fills it, the worker takes it
 * and puts it back when sending failed.
 */
#include "status/window_state.hpp"

#include "ui/view/status_texts.hpp"

namespace brenvia::bridge {

std::string SharedWindowState::read_device_name() const {
  std::lock_guard lock(name_mutex_);
  return device_name_ ? *device_name_ : std::string(view::kNoDeviceName);
}

void SharedWindowState::store_device_name(std::optional<std::string> name) {
  std::lock_guard lock(name_mutex_);
  device_name_ = std::move(name);
}

PrintCheckState SharedWindowState::read_print_check_snapshot() const {
  std::lock_guard lock(checks_mutex_);
  return checks_;
}

bool SharedWindowState::store_print_checks(const ServiceBackgroundStatusV1& status) {
  PrintCheckState fresh{status.print_checks, status.print_check_total, status.print_check_notice};
  std::lock_guard lock(checks_mutex_);
  // An unchanged status returns false, so the worker does not wake the window every cycle.
  if (fresh == checks_) return false;
  checks_ = std::move(fresh);
  return true;
}

void SharedWindowState::queue_print_check_answer(std::string attempt_id, PrintCheckOutcomeV1 outcome) {
  PrintCheckAnswer answer{std::move(attempt_id), outcome};
  std::lock_guard lock(answer_mutex_);
  answer_ = std::move(answer);
}

std::optional<PrintCheckAnswer> SharedWindowState::take_print_check_answer() {
  std::lock_guard lock(answer_mutex_);
  // Leaves the slot empty so each answer is sent once.
  return std::exchange(answer_, std::nullopt);
}

void SharedWindowState::return_print_check_answer(PrintCheckAnswer answer) {
  std::lock_guard lock(answer_mutex_);
  // An answer queued meanwhile is newer and wins over the failed one.
  if (!answer_) answer_ = std::move(answer);
}

std::vector<std::string> attempt_ids_of_checks(const std::vector<ShippingPrintCheckV1>& checks) {
  std::vector<std::string> ids;
  ids.reserve(checks.size());
  for (const auto& check : checks) ids.push_back(check.attempt_id);
  return ids;
}

}  // namespace brenvia::bridge
