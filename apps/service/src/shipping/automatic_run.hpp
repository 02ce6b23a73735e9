// The automatic run: one shipment at a time from the cloud's rotation over the run's accounts, printed through the
// shipment print road with failure records, failed shipments kept out of the next polls for a while. The worker
// calls one round per cycle while a run is active and SHIPPING_PRINT is granted; the round never sleeps and never
// fails: it answers how long the run wants to wait before its next round.
#pragma once

#include "shipping/shipment_print_road.hpp"

#include "agent-protocol/device_heartbeat_records.hpp"
#include "agent-shipping/automatic_run.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia::service {

inline constexpr std::size_t kMostExcludedShipments = 4096;

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

struct AutomaticRunState {
  std::deque<std::string> excluded_shipment_ids;  // insertion order, no repeats
  shipping::AutomationRunState accounts;
  std::optional<std::string> last_bridge_session_id;
  std::optional<std::string> last_run_id;
  std::optional<std::string> pending_shipment_id;
  std::optional<AutoPrintWaitingV1> waiting;
  std::chrono::nanoseconds next_order_delay{0};
  std::optional<std::chrono::steady_clock::time_point> next_poll_at;
  std::optional<std::chrono::steady_clock::time_point> exclusion_expires_at;
  // The failures this run has reported: a shipment retried every 2 s is reported once per run, not per retry.
  RecordedFailures recorded_failures;
};

void reset_automatic_run(AutomaticRunState& state);

// After a failed worker cycle: the accounts are read again and the next round may poll at once.
void note_failed_cycle(AutomaticRunState& state);

// Shipments whose failure reports the cloud accepted may be handed out again.
void lift_exclusions(AutomaticRunState& state, const std::vector<std::string>& shipment_unique_ids);

std::chrono::nanoseconds run_automatic_round(AutomaticRunState& state, const ShipmentPrintContext& context,
                                             std::string_view bridge_session_id, std::string_view run_id,
                                             const MonotonicClock& now);

}  // namespace brenvia::service
