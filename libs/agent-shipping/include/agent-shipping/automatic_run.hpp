// The automatic run's account rotation: the device's copy of the run's account list and the round that asks
// the accounts, one after the other, for the next shipment to print.
//
// The cloud owns the selection; the device loads it on the first pick of a run and again only after a poll
// error that says the cloud's view changed (configuration missing, authorization rejected, command conflict).
// Such a reload must confirm the same selection (version and account order): a run whose selection changed
// keeps failing with INVALID_SERVER_RESPONSE until the caller resets the state or the run changes.
//
//   AutomationRunState state;                     // kept by the machine-control worker from round to round
//   auto pick = pick_next_automation_shipment(state, operations, session, run, excluded, ready_targets);
//   if (pick && std::holds_alternative<AutomationShipmentPick>(*pick)) ... print, then wait pick's delay
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-protocol/device_value_texts.hpp"
#include "agent-protocol/shipment_records.hpp"
#include "agent-protocol/shipping_automation_records.hpp"
#include "agent-shipping/shipping_ports.hpp"

namespace brenvia::shipping {

// Owned by the caller and kept from round to round; used from one thread only.
struct AutomationRunState {
  std::optional<std::string> bridge_session_id;  // the session the copy was loaded for
  std::optional<std::string> run_id;             // the run the copy was loaded for
  std::optional<ShippingAutomationRunAccountsV1> accounts;
  std::uint64_t cursor = 0;       // where the next round starts, taken modulo the number of accounts
  bool reload_requested = false;  // the next refresh loads the accounts again

  void reset() { *this = AutomationRunState{}; }
};

// A shipment handed out by `account_unique_id`; wait `delay` (the run's next-order interval) before the next pick.
struct AutomationShipmentPick {
  std::string account_unique_id;
  std::chrono::nanoseconds delay{0};
  ShipmentV1 shipment;
  friend bool operator==(const AutomationShipmentPick&, const AutomationShipmentPick&) = default;
};

// No account had work. `skipped_accounts` counts the accounts whose answer was anything but a plain idle one
// (a dropped poll error, another account's answer, a shipment that cannot be taken); wait `delay` (the run's
// idle poll interval) before the next round.
struct AutomationIdlePick {
  std::uint64_t skipped_accounts = 0;
  std::chrono::nanoseconds delay{0};
  friend bool operator==(const AutomationIdlePick&, const AutomationIdlePick&) = default;
};

using AutomationPick = std::variant<AutomationShipmentPick, AutomationIdlePick>;

// Makes sure `state` holds the run's accounts. A session or run id that is not 1-64 bytes of letters, digits,
// '-' and '_' resets the state and fails with BACKEND_REQUEST_REJECTED before any call; another session or run
// than the stored one resets the state first. A cloud error is returned and the state keeps its copy and flag.
// The answer must name the run, have a selection version above 0, 1 to 128 accounts with distinct identifier
// ids and non-blank platform codes, a next-order interval of 0.1-60 s and an idle interval of 1-300 s;
// otherwise INVALID_SERVER_RESPONSE and nothing is stored. The cursor is never touched.
Result<void, AgentError> refresh_automation_run_accounts(AutomationRunState& state,
                                                         const ShippingOperations& operations,
                                                         std::string_view bridge_session_id, std::string_view run_id);

// One round: refreshes, then polls each account at most once, starting at `cursor` mod n, passing both lists
// unchanged to every poll. A READY answer for the polled account with a non-blank shipment id not in
// `excluded_shipment_unique_ids` (exact comparison) is taken and the cursor moves to the account after it.
// A poll error CONFIGURATION_MISSING, AUTHORIZATION_REJECTED or COMMAND_CONFLICT requests a reload and ends
// the round with that error, the cursor kept; every other poll error only skips the account. A round without
// work moves the cursor on by one.
Result<AutomationPick, AgentError> pick_next_automation_shipment(
    AutomationRunState& state, const ShippingOperations& operations, std::string_view bridge_session_id,
    std::string_view run_id, const std::vector<std::string>& excluded_shipment_unique_ids,
    const std::vector<ShippingPrinterTargetV1>& ready_printer_targets);

}  // namespace brenvia::shipping
