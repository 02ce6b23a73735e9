// The state behind the background status that the desktop program and the updater read over the control pipe:
// the machine-control worker's status code and active run, the device name of the last authorization, the
// maintenance handshake, and the pending print checks with the answers a person gave to them.
//
// Two parts, each behind its own lock, never both held at once: the command status (A) and the print checks (B).
// Every operation only copies under its lock; no cloud call is made under either. Nothing here can leave a lock
// half-updated: values are built before the lock is taken and moved in with non-throwing moves, so the
// "unusable lock" states that a crashed holder would cause have no way to arise and are not modelled.
#pragma once

#include "agent-protocol/device_value_texts.hpp"
#include "agent-protocol/service_background_status.hpp"
#include "agent-protocol/shipping_print_records.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia::service {

inline constexpr std::chrono::seconds kMaintenanceRequestLifetime{300};
inline constexpr std::size_t kBackgroundStatusPrintChecks = 20;

struct PrintCheckAnswer {
  std::string attempt_id;
  PrintCheckOutcomeV1 outcome = PrintCheckOutcomeV1::OUTPUT_CONFIRMED;
  friend bool operator==(const PrintCheckAnswer&, const PrintCheckAnswer&) = default;
};

class WorkerStatus {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `clock` gives the monotonic instants of the maintenance deadline and the print-check refresh; none means
  // std::chrono::steady_clock. `on_maintenance_request` runs (outside the lock) after each request that was
  // recorded, so that a sleeping worker can be woken to answer it; none: nothing is woken.
  explicit WorkerStatus(Clock clock = {}, std::function<void()> on_maintenance_request = {});
  WorkerStatus(const WorkerStatus&) = delete;
  WorkerStatus& operator=(const WorkerStatus&) = delete;

  // The record: the first 20 print checks, their total (saturating), the notice; then the command status.
  ServiceBackgroundStatusV1 build_background_status() const;

  // Part A.
  void publish_worker_status(std::uint8_t status_code, std::optional<std::string> active_run_id);
  void set_status_device_name(std::optional<std::string> device_name);
  // Recorded only while no run is active; a repeat restarts the 300 s.
  void record_maintenance_request();
  void clear_maintenance_request();
  // Expires a request 300 s old first; whether one is (still) recorded.
  bool maintenance_pending();
  void mark_maintenance_ready();
  // Whether the worker has released the command session for the pending request.
  bool maintenance_ready() const;

  // Part B.
  void clear_print_check_state();
  // Queues the answer for a listed check that has none queued yet, and shows it as SUBMITTING.
  void record_print_check_answer(std::string_view attempt_id, PrintCheckOutcomeV1 outcome);
  // The oldest queued answer, taken off the queue.
  std::optional<PrintCheckAnswer> take_print_check_answer();
  // The outcome of resolving an answer with the cloud: APPLIED or ALREADY_RESOLVED drop the attempt's checks and
  // make the list due again; FAILED keeps both. `outcome` is the answer's, or the cloud's for ALREADY_RESOLVED.
  void record_print_check_resolution(std::string_view attempt_id, PrintCheckAnswerStateV1 state,
                                     std::optional<PrintCheckOutcomeV1> outcome);
  // Whether the list is due: never read, or read at least 10 s ago.
  bool print_check_refresh_due() const;
  // A list read now (success replaces the checks) or a failed read (keeps them); both restart the 10 s.
  void record_print_check_refresh(std::optional<std::vector<ShippingPrintCheckV1>> checks);

 private:
  std::chrono::steady_clock::time_point now() const;

  Clock clock_;
  std::function<void()> on_maintenance_request_;

  mutable std::mutex status_mutex_;  // part A
  std::optional<std::string> device_name_;
  std::optional<std::string> active_run_id_;
  std::optional<std::chrono::steady_clock::time_point> maintenance_deadline_;
  bool maintenance_ready_ = false;
  std::uint8_t status_code_ = 0;

  mutable std::mutex print_check_mutex_;  // part B
  std::vector<ShippingPrintCheckV1> print_checks_;
  std::deque<PrintCheckAnswer> answers_;
  std::optional<PrintCheckNoticeV1> notice_;
  std::optional<std::chrono::steady_clock::time_point> last_refresh_;
};

}  // namespace brenvia::service
