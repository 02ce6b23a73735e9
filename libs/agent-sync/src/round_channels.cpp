#include "agent-sync/round_channels.hpp"

#include <algorithm>
#include <functional>
#include <thread>
#include <utility>

#include "agent-core/unicode.hpp"
#include "agent-sync/source_query.hpp"
#include "sync_round_faults.hpp"

namespace brenvia::sync {
namespace {

using Code = AgentErrorCode;
using detail::channel_result;
using detail::current_fault_error;

constexpr std::size_t kProductPriceKind = 2;
constexpr std::size_t kErpProductInfoKind = 3;
constexpr std::size_t kErpInventoryKind = 6;
constexpr std::size_t kOrderReviewKind = 7;
constexpr std::size_t kOrderReviewStationKind = 8;
constexpr std::size_t kErpCustomerKind = 9;

// ---- Threads ----------------------------------------------------------------------------------------------

// Starts `work` on a thread of its own that writes the channel's result into `slot`; the caller reads `slot`
// only after joining. A fault in the work fails the channel; a thread that cannot be started fails it too,
// without ending the round.
template <class Summary, class Work>
std::thread start_channel(ChannelResult<Summary>& slot, Work work, const ChannelThreadStarter& start_thread) {
  try {
    std::function<void()> body = [&slot, work]() noexcept {
      try {
        slot = channel_result(work());
      } catch (...) {
        slot = current_fault_error();
      }
    };
    if (start_thread) return start_thread(std::move(body));
    return std::thread(std::move(body));
  } catch (...) {
    slot = current_fault_error();
    return std::thread();
  }
}

void join(std::thread& thread) {
  if (thread.joinable()) thread.join();
}

// ---- Shared round -----------------------------------------------------------------------------------------

// What stops a shared-round channel before its work, each reported by its code alone: a failed context load,
// the channel's plan code, then a failed announcement (or none, which only a broken preparation could leave).
// Gives the prepared round, holding an announced run, otherwise.
Result<const PreparedSyncRound*, AgentError> usable_round(const SharedSyncRound& shared,
                                                          std::optional<Code> PreparedSyncRound::*plan_code) {
  if (const auto* load_code = std::get_if<Code>(&shared)) return fail(AgentError::of(*load_code));
  const auto& prepared = std::get<PreparedSyncRound>(shared);
  if (const auto& code = prepared.*plan_code) return fail(AgentError::of(*code));
  if (const auto* announcement_code = std::get_if<Code>(&prepared.sync_run)) {
    return fail(AgentError::of(*announcement_code));
  }
  if (std::holds_alternative<NothingAnnounced>(prepared.sync_run)) {
    return fail(AgentError::of(Code::ERP_CONFIGURATION_MISSING));
  }
  return &prepared;
}

// ---- One-source sync --------------------------------------------------------------------------------------

// The configured source of the kind must exist (first in list order), be enabled, hold SQL and pass its check:
// product kinds look rows up by goods code, so theirs is the lighter key-lookup check.
Result<void, AgentError> check_manual_source(const ErpSyncContext& context, std::size_t source_kind) {
  if (source_kind >= kErpSourceKinds.size()) return fail(AgentError::of(Code::ERP_CONFIGURATION_MISSING));
  const auto& sources = context.configuration.sources;
  const auto source = std::find_if(sources.begin(), sources.end(), [&](const ErpSourceConfiguration& candidate) {
    return candidate.key == kErpSourceKinds[source_kind].key;
  });
  if (source == sources.end() || !source->enabled || is_blank(source->command_text)) {
    return fail(AgentError::of(Code::ERP_CONFIGURATION_MISSING));
  }
  return source_kind <= kProductPriceKind ? validate_key_lookup_query(*source) : validate_source_query(*source);
}

// A one-source products or reporting sync: the source check, one announced sync run, then the kind's work.
template <class Work>
auto announce_and_run(std::string_view token, const Result<void, AgentError>& source_check,
                      const SyncRoundPorts& ports, Work work) -> decltype(work(cloud::ExternalDatabaseSyncRunV1{})) {
  if (!source_check) return fail(source_check.error());
  auto run = ports.uploads.create_sync_run(trim_white_space(token));
  if (!run) return fail(std::move(run).error());
  return work(*run);
}

Result<ProductSyncSummary, AgentError> manual_product_kind(std::string_view token, const ErpSyncContext& context,
                                                           std::size_t source_kind,
                                                           const Result<void, AgentError>& source_check,
                                                           const SyncRoundPorts& ports,
                                                           const SyncChannelBodies& bodies) {
  return announce_and_run(token, source_check, ports, [&](const cloud::ExternalDatabaseSyncRunV1& run) {
    return bodies.product_kind(token, context, run, source_kind, ports);
  });
}

Result<ReportingOutcome, AgentError> manual_reporting_kind(std::string_view token, const ErpSyncContext& context,
                                                           std::size_t source_kind,
                                                           const Result<void, AgentError>& source_check,
                                                           const SyncRoundPorts& ports,
                                                           const SyncChannelBodies& bodies) {
  return announce_and_run(token, source_check, ports, [&](const cloud::ExternalDatabaseSyncRunV1& run) {
    return bodies.reporting(token, context, run, source_kind, ports);
  });
}

// Review facts refer to the stations of the catalogue, so they wait until a catalogue was uploaded once.
Result<OrderReviewChannelResult, AgentError> manual_review_facts(std::string_view token,
                                                                 const ErpSyncContext& context,
                                                                 const Result<void, AgentError>& source_check,
                                                                 const SyncRoundPorts& ports,
                                                                 const SyncChannelBodies& bodies) {
  if (!source_check) return fail(source_check.error());
  auto checkpoint = ports.order_review_store.has_station_catalog_checkpoint(context.configuration.source_unique_id,
                                                                            context.authorization.client_id);
  if (!checkpoint) return fail(std::move(checkpoint).error());
  if (!*checkpoint) return fail(AgentError::of(Code::ERP_CONFIGURATION_MISSING));
  return bodies.order_review(token, true, false, ports);
}

}  // namespace

RoundChannelResults run_round_channels(std::string_view token, const SharedSyncRound* shared, RoundChannelPlan plan,
                                       const SyncRoundPorts& ports, const SyncChannelBodies& bodies,
                                       const ChannelThreadStarter& start_thread) {
  RoundChannelResults results;
  std::thread products;
  std::thread reporting;
  std::thread order_review;
  // The threads borrow the token, the ports, the bodies and the shared round: all outlive them, since every
  // thread is joined below before this returns.
  if (plan.products && shared != nullptr) {
    products = start_channel(
        results.products, [&] { return run_products_channel(token, *shared, ports, bodies); }, start_thread);
  }
  if (plan.reporting && shared != nullptr) {
    reporting = start_channel(
        results.reporting, [&] { return run_reporting_channel(token, *shared, ports, bodies); }, start_thread);
  }
  if (plan.order_review_facts || plan.station_catalog) {
    order_review = start_channel(
        results.order_review,
        [&] { return bodies.order_review(token, plan.order_review_facts, plan.station_catalog, ports); },
        start_thread);
  }
  join(products);
  join(reporting);
  join(order_review);
  return results;
}

Result<ProductSyncSummary, AgentError> run_products_channel(std::string_view token, const SharedSyncRound& shared,
                                                           const SyncRoundPorts& ports,
                                                           const SyncChannelBodies& bodies) {
  const auto prepared = usable_round(shared, &PreparedSyncRound::products_plan_code);
  if (!prepared) return fail(prepared.error());
  const auto& run = std::get<cloud::ExternalDatabaseSyncRunV1>((*prepared)->sync_run);
  return bodies.product_channel(token, (*prepared)->context, run, ports);
}

Result<ReportingOutcome, AgentError> run_reporting_channel(std::string_view token, const SharedSyncRound& shared,
                                                           const SyncRoundPorts& ports,
                                                           const SyncChannelBodies& bodies) {
  const auto prepared = usable_round(shared, &PreparedSyncRound::reporting_plan_code);
  if (!prepared) return fail(prepared.error());
  const auto& run = std::get<cloud::ExternalDatabaseSyncRunV1>((*prepared)->sync_run);
  return bodies.reporting(token, (*prepared)->context, run, std::nullopt, ports);
}

SyncRoundOutcome run_manual_source_sync(std::string_view token, std::size_t source_kind,
                                        const SyncRoundPorts& ports, const SyncChannelBodies& bodies) {
  SyncRoundOutcome outcome;
  auto context = load_erp_sync_context(token, ports.authorizer, ports.configuration);
  if (!context) {
    // Reported like any round's authorization failure, so a rejected device is handled the same way.
    outcome.authorization_code = context.error().code;
    return outcome;
  }
  const Result<void, AgentError> source_check = check_manual_source(*context, source_kind);

  if (source_kind <= kProductPriceKind) {
    outcome.products =
        channel_result(manual_product_kind(token, *context, source_kind, source_check, ports, bodies));
  } else if (source_kind >= kErpProductInfoKind && source_kind <= kErpInventoryKind) {
    outcome.reporting =
        channel_result(manual_reporting_kind(token, *context, source_kind, source_check, ports, bodies));
  } else if (source_kind == kOrderReviewKind) {
    outcome.order_review = channel_result(manual_review_facts(token, *context, source_check, ports, bodies));
  } else if (source_kind == kOrderReviewStationKind) {
    outcome.order_review = source_check ? channel_result(bodies.order_review(token, false, true, ports))
                                        : ChannelResult<OrderReviewChannelResult>(source_check.error());
  } else if (source_kind == kErpCustomerKind) {
    outcome.customers = source_check ? channel_result(bodies.customers(token, *context, ports))
                                     : ChannelResult<CustomerSyncSummary>(source_check.error());
  } else {
    // Customer documents are synchronised by their own thread, never by a round; an unknown kind is refused
    // by the source check.
    outcome.customers = source_kind == kCustomerDocumentKind ? AgentError::of(Code::ERP_SYNC_REJECTED)
                                                             : source_check.error();
  }
  return outcome;
}

}  // namespace brenvia::sync
