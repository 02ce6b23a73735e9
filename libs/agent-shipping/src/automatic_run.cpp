/*
 * Picks the next shipment for an automatic print run by rotating over the run's accounts.
 * refresh_automation_run_accounts keeps one AutomationRunState per run. It fetches and validates
 * the account list once, and fetches again only after a poll error has set reload_requested; a
 * reload whose selection differs is refused. pick_next_automation_shipment refreshes first, then
 * polls the accounts starting at state.cursor. It returns the first takeable shipment, or an idle
 * pick that counts the skipped accounts, and on either answer it moves the cursor so the next call
 * starts elsewhere. The same state object must be passed to consecutive calls for one run.
 */
#include "agent-shipping/automatic_run.hpp"

#include <algorithm>
#include <utility>

#include "agent-core/ascii.hpp"
#include "agent-core/unicode.hpp"

namespace brenvia::shipping {
namespace {

// Caps the account list; it also keeps the duplicate scan in accounts_acceptable, which compares
// every pair, small.
constexpr std::size_t kMaxRunAccounts = 128;
constexpr std::uint32_t kMaxIdlePollSeconds = 300;

AgentError invalid_answer() { return AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE); }

bool is_identifier(std::string_view text) { return is_path_identifier(text, 1, 64); }

// Accepts an answer only when it is for this run and has a nonzero selection version and 1 to 128
// accounts. Both intervals must be within their bounds, and each account needs a unique
// identifier-shaped id and a non-blank platform code.
bool accounts_acceptable(const ShippingAutomationRunAccountsV1& answer, std::string_view run_id) {
  if (answer.run_id != run_id || answer.account_selection_version == 0 || answer.accounts.empty() ||
      answer.accounts.size() > kMaxRunAccounts) {
    return false;
  }
  if (answer.next_order_interval_ms < kNextOrderIntervalMinMs || answer.next_order_interval_ms > kNextOrderIntervalMaxMs ||
      answer.idle_order_poll_interval_seconds == 0 || answer.idle_order_poll_interval_seconds > kMaxIdlePollSeconds) {
    return false;
  }
  // At most 128 accounts: a scan of the ones before is cheap enough.
  for (auto account = answer.accounts.begin(); account != answer.accounts.end(); ++account) {
    if (!is_identifier(account->unique_id) || is_blank(account->platform_code)) return false;
    // Only earlier entries are compared, so a duplicate pair is caught at its second occurrence.
    const bool repeated = std::any_of(answer.accounts.begin(), account, [&](const ShippingAccountV1& earlier) {
      return earlier.unique_id == account->unique_id;
    });
    if (repeated) return false;
  }
  return true;
}

// A reload may only confirm what the run started with; a changed selection mid-run must not silently switch
// the accounts the device prints for.
bool same_selection(const ShippingAutomationRunAccountsV1& stored, const ShippingAutomationRunAccountsV1& answer) {
  // Order counts as well as ids: the same accounts in another order also fail, which keeps each
  // cursor position pointing at the same account.
  return stored.account_selection_version == answer.account_selection_version &&
         std::equal(stored.accounts.begin(), stored.accounts.end(), answer.accounts.begin(), answer.accounts.end(),
                    [](const ShippingAccountV1& a, const ShippingAccountV1& b) { return a.unique_id == b.unique_id; });
}

// These say the cloud no longer sees the run as the device does, so the account list must be checked again.
bool requests_reload(AgentErrorCode code) {
  return code == AgentErrorCode::CONFIGURATION_MISSING || code == AgentErrorCode::AUTHORIZATION_REJECTED ||
         code == AgentErrorCode::COMMAND_CONFLICT;
}

// The server's READY is not enough: the shipment must be present, have a non-blank id and not be
// one the caller excluded.
bool shipment_takeable(const ShippingAutomationPollResultV1& answer, const std::vector<std::string>& excluded) {
  if (answer.status != ShippingAutomationPollStatusV1::READY || !answer.shipment) return false;
  const std::string& unique_id = answer.shipment->unique_id;
  return !is_blank(unique_id) && std::find(excluded.begin(), excluded.end(), unique_id) == excluded.end();
}

}  // namespace

Result<void, AgentError> refresh_automation_run_accounts(AutomationRunState& state,
                                                         const ShippingOperations& operations,
                                                         std::string_view bridge_session_id, std::string_view run_id) {
  // Malformed ids clear the state, so nothing cached from an earlier run survives the rejected
  // call.
  if (!is_identifier(bridge_session_id) || !is_identifier(run_id)) {
    state.reset();
    return fail(AgentError::of(AgentErrorCode::BACKEND_REQUEST_REJECTED));
  }
  // A different session or run discards the accounts, cursor and reload flag before the new ids
  // are remembered.
  if (state.bridge_session_id != bridge_session_id || state.run_id != run_id) {
    state.reset();
    state.bridge_session_id = std::string(bridge_session_id);
    state.run_id = std::string(run_id);
  }
  // Cached accounts are reused with no call until a poll error sets reload_requested.
  if (state.accounts && !state.reload_requested) return {};

  auto answer = operations.get_automation_run_accounts(bridge_session_id, run_id);
  if (!answer) return fail(std::move(answer).error());
  if (!accounts_acceptable(*answer, run_id)) return fail(invalid_answer());
  // A changed selection fails and leaves both the old accounts and the reload flag in place, so
  // the next call asks again.
  if (state.accounts && !same_selection(*state.accounts, *answer)) return fail(invalid_answer());

  state.accounts = std::move(answer).value();
  state.reload_requested = false;
  return {};
}

Result<AutomationPick, AgentError> pick_next_automation_shipment(
    AutomationRunState& state, const ShippingOperations& operations, std::string_view bridge_session_id,
    std::string_view run_id, const std::vector<std::string>& excluded_shipment_unique_ids,
    const std::vector<ShippingPrinterTargetV1>& ready_printer_targets) {
  if (auto refreshed = refresh_automation_run_accounts(state, operations, bridge_session_id, run_id); !refreshed) {
    return fail(std::move(refreshed).error());
  }
  if (!state.accounts || state.accounts->accounts.empty()) return fail(invalid_answer());

  const ShippingAutomationRunAccountsV1& run = *state.accounts;
  const std::uint64_t count = run.accounts.size();
  // Worked example: with 3 accounts and cursor 4, start is 1 and the loop visits indexes 1, 2 and
  // 0.
  const std::uint64_t start = state.cursor % count;
  std::uint64_t skipped = 0;
  for (std::uint64_t step = 0; step < count; ++step) {
    const std::uint64_t index = (start + step) % count;
    const ShippingAccountV1& account = run.accounts[index];
    auto answer = operations.poll_next_automation_shipment(bridge_session_id, run_id, account.unique_id,
                                                           excluded_shipment_unique_ids, ready_printer_targets);
    if (!answer) {
      // Only errors that mean the cloud sees the run differently end the round; they mark the list
      // for reload and leave the cursor as it was. Any other error just skips this account.
      if (requests_reload(answer.error().code)) {
        state.reload_requested = true;
        return fail(std::move(answer).error());
      }
      ++skipped;
      continue;
    }
    // An answer about some other account than the one asked for is ignored and counted as skipped.
    if (answer->account_unique_id != account.unique_id) {
      ++skipped;
      continue;
    }
    if (shipment_takeable(*answer, excluded_shipment_unique_ids)) {
      // The next call starts after the account that gave the shipment; with 3 accounts, a pick at
      // index 2 sets the cursor to 0.
      state.cursor = index + 1 == count ? 0 : index + 1;
      return AutomationPick{AutomationShipmentPick{account.unique_id,
                                                   std::chrono::milliseconds(run.next_order_interval_ms),
                                                   std::move(*answer->shipment)}};
    }
    // A plain idle answer is the normal "nothing now"; everything else is worth counting.
    const bool plain_idle = answer->status == ShippingAutomationPollStatusV1::IDLE && !answer->shipment;
    if (!plain_idle) ++skipped;
  }
  // A round that took nothing moves the start on by one, so the next round begins at the following
  // account rather than where this one began.
  state.cursor = start + 1 == count ? 0 : start + 1;
  return AutomationPick{AutomationIdlePick{skipped, std::chrono::seconds(run.idle_order_poll_interval_seconds)}};
}

}  // namespace brenvia::shipping
