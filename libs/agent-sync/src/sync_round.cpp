/*
 * Runs one ERP sync round under a try-lock and turns each channel's result into error codes. The
 * `due` word carries the round kind in its top byte: kind 3 is a manual sync of the one source
 * named in the low byte, kind 2 forces all four channels, and otherwise each channel bit chooses.
 * When products or reporting are planned, the authorization context is loaded once, both plans are
 * made and at most one sync run is announced before channels start; otherwise only authorization
 * is checked. Faults thrown on the way become AGENT_INTERNAL_ERROR with a cleaned message.
 */
#include "agent-sync/sync_round.hpp"

#include <algorithm>
#include <utility>

#include "agent-core/unicode.hpp"
#include "agent-sync/round_channels.hpp"
#include "sync_round_faults.hpp"

namespace brenvia::sync {
namespace {

using Code = AgentErrorCode;
using detail::current_fault_error;
using detail::guarded;

// Cap on code points kept in a fault message.
constexpr std::size_t kFaultMessageCharacters = 500;
// Fixed prefix put before every fault message, followed by the fallback used when the fault
// carries no text of its own.
constexpr std::string_view kFaultPrefix = "中间件内部错误：";
constexpr std::string_view kUnknownFault = "未知原因";

// ---- Codes ------------------------------------------------------------------------------------------------

std::optional<Code> summary_code(const ProductSyncSummary& summary) {
  // An explicit stream error wins, first in stream order; then any invalid row gives
  // ERP_ROW_INVALID, and only after that a refused upload gives ERP_SYNC_REJECTED.
  for (const auto& code : summary.error_code) {
    if (code) return code;
  }
  const auto& invalid = summary.invalid_row_count;
  if (std::any_of(invalid.begin(), invalid.end(), [](std::uint32_t count) { return count != 0; })) {
    return Code::ERP_ROW_INVALID;
  }
  if (summary.rejected != 0) return Code::ERP_SYNC_REJECTED;
  return std::nullopt;
}

std::optional<Code> summary_code(const ReportingOutcome& outcome) {
  const ReportingSourceResult* steps[] = {&outcome.catalogue, &outcome.purchases, &outcome.sales, &outcome.inventory};
  // Steps are checked catalogue, purchases, sales, inventory, and an error on any step outranks
  // rejections on all of them.
  for (const auto* step : steps) {
    if (step->error_code) return step->error_code;
  }
  // The reporting channel has no ERP_ROW_INVALID of its own: unusable rows count as refused.
  for (const auto* step : steps) {
    if (step->rejected != 0 || step->invalid_count != 0) return Code::ERP_SYNC_REJECTED;
  }
  return std::nullopt;
}

std::optional<Code> summary_code(const CustomerSyncSummary& summary) {
  // Customers yield a code only for invalid rows; their other counts never produce one.
  if (summary.invalid_row_count != 0) return Code::ERP_ROW_INVALID;
  return std::nullopt;
}

std::optional<Code> summary_code(const OrderReviewChannelResult& result) {
  // Station is checked before facts at each level, and errors outrank invalid rows, which outrank
  // rejections: station rejected 1 with facts invalid 2 gives ERP_ROW_INVALID.
  if (result.station.error_code) return result.station.error_code;
  if (result.facts.error_code) return result.facts.error_code;
  if (result.station.invalid_rows != 0 || result.facts.invalid_rows != 0) return Code::ERP_ROW_INVALID;
  if (result.station.rejected != 0 || result.facts.rejected != 0) return Code::ERP_SYNC_REJECTED;
  return std::nullopt;
}

template <class Summary>
std::optional<Code> channel_code(const ChannelResult<Summary>& channel) {
  // A failed channel gives its error's code, a channel that ran defers to the summary_code
  // overload for its type, and a channel that did not run gives none.
  if (const auto* error = std::get_if<AgentError>(&channel)) return error->code;
  if (const auto* summary = std::get_if<Summary>(&channel)) return summary_code(*summary);
  return std::nullopt;
}

// ---- Fault messages ---------------------------------------------------------------------------------------

// The fault's own text, when it carries one.
std::optional<std::string> fault_text(const std::exception_ptr& fault) {
  // A throw of any other type, or a null char pointer, gives no text, and the caller then uses the
  // fixed fallback.
  if (!fault) return std::nullopt;
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& exception) {
    return std::string(exception.what());
  } catch (const std::string& text) {
    return text;
  } catch (const std::string_view& text) {
    return std::string(text);
  } catch (const char* text) {
    if (text != nullptr) return std::string(text);
  } catch (...) {
  }
  return std::nullopt;
}

// Control characters blanked, malformed bytes as U+FFFD (the message travels in JSON), cut after
// `max_characters` characters.
std::string clean_fault_message(std::string_view text, std::size_t max_characters) {
  std::string cleaned;
  cleaned.reserve(std::min(text.size(), max_characters * 4));
  std::size_t offset = 0;
  // Each turn consumes one decoded code point or one undecodable byte, and both count toward the
  // cap; a 600-character message keeps its first 500.
  for (std::size_t characters = 0; offset < text.size() && characters < max_characters; ++characters) {
    const auto decoded = decode_utf8_at(text, offset);
    if (!decoded) {
      append_utf8(cleaned, U'\uFFFD');
      // Advancing one byte means each undecodable byte, stray continuation bytes included, gives
      // its own U+FFFD.
      offset += 1;
      continue;
    }
    append_utf8(cleaned, is_control(decoded->value) ? U' ' : decoded->value);
    offset += decoded->length;
  }
  return cleaned;
}

// ---- The scheduled round ----------------------------------------------------------------------------------

constexpr std::uint32_t kFullManualRound = 2;
constexpr std::uint32_t kOneSourceRound = 3;

RoundChannelPlan due_channels(DueChannels due) {
  // Kind 2 in the top byte starts every channel whatever the low bits say: due = 0x02000000 gives
  // all four.
  if ((due >> 24) == kFullManualRound) return RoundChannelPlan{true, true, true, true};
  return RoundChannelPlan{(due & kProductsDue) != 0, (due & kReportingDue) != 0, (due & kOrderReviewFactsDue) != 0,
                          (due & kStationCatalogDue) != 0};
}

// Loads the context once, plans both channels and announces at most one sync run; `plan` keeps products and
// reporting only where a thread is to start. Sets the round code for a rejected device.
SharedSyncRound prepare_shared_round(std::string_view token, RoundChannelPlan& plan, const SyncRoundPorts& ports,
                                     const SyncChannelBodies& bodies, std::optional<Code>& round_code) {
  auto context = guarded([&] { return load_erp_sync_context(token, ports.authorizer, ports.configuration); });
  if (!context) {
    // The due channels start only to report the failure; the scheduler reacts to a rejected device through
    // the round code.
    if (context.error().code == Code::AUTHORIZATION_REJECTED) round_code = Code::AUTHORIZATION_REJECTED;
    // The shared round then carries only this code, which each started channel reports.
    return context.error().code;
  }
  PreparedSyncRound prepared{std::move(*context), NothingAnnounced{}, false, false, std::nullopt, std::nullopt};

  // A plan failure is recorded, not returned, so a failing products plan does not stop reporting
  // from planning and running.
  const auto products_plan = guarded([&] { return bodies.plan_products(prepared.context); });
  if (products_plan) prepared.products_ready = *products_plan;
  else prepared.products_plan_code = products_plan.error().code;
  const auto reporting_plan = guarded([&] { return bodies.plan_reporting(prepared.context); });
  if (reporting_plan) prepared.reporting_ready = *reporting_plan;
  else prepared.reporting_plan_code = reporting_plan.error().code;

  // Both channels upload under one run, announced by whichever of them will upload (the products channel
  // first); the two announcements are the same request.
  if ((plan.products && prepared.products_ready) || (plan.reporting && prepared.reporting_ready)) {
    // The run is requested with the token trimmed of white space; a failed request is stored as
    // its code for the uploading channels to report.
    const std::string_view trimmed = trim_white_space(token);
    auto run = guarded([&] { return ports.uploads.create_sync_run(trimmed); });
    if (run) prepared.sync_run = std::move(*run);
    else prepared.sync_run = run.error().code;
  }

  // A due channel whose plan found no work does not start; a failed plan starts it to report the failure.
  plan.products = plan.products && (prepared.products_ready || prepared.products_plan_code);
  plan.reporting = plan.reporting && (prepared.reporting_ready || prepared.reporting_plan_code);
  return prepared;
}

SyncRoundOutcome run_channels_round(std::string_view token, RoundChannelPlan plan, const SyncRoundPorts& ports,
                                    const SyncChannelBodies& bodies, const ChannelThreadStarter& start_thread) {
  SyncRoundOutcome outcome;
  std::optional<SharedSyncRound> shared;
  // A round of only order review or station catalogue needs no shared context; it just checks
  // authorization, and on refusal every channel stays not run.
  if (plan.products || plan.reporting) {
    shared = prepare_shared_round(token, plan, ports, bodies, outcome.authorization_code);
  } else {
    const auto authorized = guarded([&] { return check_erp_sync_authorization(token, ports.authorizer); });
    if (!authorized) {
      outcome.authorization_code = authorized.error().code;
      return outcome;
    }
  }
  RoundChannelResults results =
      run_round_channels(token, shared ? &*shared : nullptr, plan, ports, bodies, start_thread);
  // Customers are never filled here, so a scheduled round leaves that channel not run.
  outcome.products = std::move(results.products);
  outcome.reporting = std::move(results.reporting);
  outcome.order_review = std::move(results.order_review);
  return outcome;
}

SyncRoundOutcome run_one_source_round(std::string_view token, std::size_t source_kind, const SyncRoundPorts& ports,
                                      const SyncChannelBodies& bodies) {
  try {
    // A fault in the manual sync becomes a failure under the channel owning that source rather
    // than escaping the round.
    return run_manual_source_sync(token, source_kind, ports, bodies);
  } catch (...) {
    return SyncRoundOutcome::from_source_failure(source_kind, current_fault_error());
  }
}

}  // namespace

std::optional<AgentErrorCode> SyncRoundOutcome::products_error_code() const { return channel_code(products); }
std::optional<AgentErrorCode> SyncRoundOutcome::reporting_error_code() const { return channel_code(reporting); }
std::optional<AgentErrorCode> SyncRoundOutcome::customers_error_code() const { return channel_code(customers); }
std::optional<AgentErrorCode> SyncRoundOutcome::order_review_error_code() const {
  return channel_code(order_review);
}

std::optional<AgentErrorCode> SyncRoundOutcome::overall_error_code() const {
  // Authorization outranks every channel; after it the order is products, reporting, customers,
  // order review, and the first code found is the round's.
  if (authorization_code) return authorization_code;
  if (auto code = products_error_code()) return code;
  if (auto code = reporting_error_code()) return code;
  if (auto code = customers_error_code()) return code;
  return order_review_error_code();
}

SyncRoundOutcome SyncRoundOutcome::from_source_failure(std::size_t kind, AgentError error) {
  SyncRoundOutcome outcome;
  // Kinds 0-2 go to products, 3-6 to reporting, 7-8 to order review and every larger kind to
  // customers; kind 5 fills reporting.
  if (kind <= 2) outcome.products = std::move(error);
  else if (kind <= 6) outcome.reporting = std::move(error);
  else if (kind <= 8) outcome.order_review = std::move(error);
  else outcome.customers = std::move(error);
  return outcome;
}

SyncRoundStatus failed_source_round_outcome(std::size_t kind, AgentError error) {
  return SyncRoundOutcome::from_source_failure(kind, std::move(error));
}

AgentError internal_error_from_fault(std::exception_ptr fault) {
  const std::optional<std::string> text = fault_text(fault);
  // The prefix is joined before cleaning, so it counts toward the character cap.
  std::string message(kFaultPrefix);
  message += text ? std::string_view(*text) : kUnknownFault;
  return AgentError::with_message(Code::AGENT_INTERNAL_ERROR, clean_fault_message(message, kFaultMessageCharacters));
}

SyncRoundStatus run_sync_round(std::mutex& round_lock, std::string_view token, DueChannels due,
                               const SyncRoundPorts& ports, const SyncChannelBodies& bodies,
                               const ChannelThreadStarter& start_thread) {
  // Only ever tried: a second caller comes back at its next tick. The guard frees the lock on every way out,
  // a fault included, so no earlier round can keep later ones from it.
  std::unique_lock<std::mutex> held(round_lock, std::try_to_lock);
  if (!held.owns_lock()) return AlreadyRunning{};

  // Kind 3 runs one source whose kind is the low byte: due = 0x03000005 runs source kind 5 and
  // skips the channel plan.
  if ((due >> 24) == kOneSourceRound) return run_one_source_round(token, due & 0xFFu, ports, bodies);

  const RoundChannelPlan plan = due_channels(due);
  // With no channel due, no authorization check is made and nothing runs.
  if (!plan.products && !plan.reporting && !plan.order_review_facts && !plan.station_catalog) return NoDueChannel{};
  return run_channels_round(token, plan, ports, bodies, start_thread);
}

}  // namespace brenvia::sync
