// The channel work a real round runs: each body takes the ports it needs from the round's ports.
#include "agent-sync/erp_customers.hpp"
#include "agent-sync/erp_reporting.hpp"
#include "agent-sync/order_review.hpp"
#include "agent-sync/product_sync.hpp"
#include "agent-sync/sync_round.hpp"

namespace brenvia::sync {

// Builds the callback table a round calls. No lambda holds state beyond the port-narrowing helper,
// so every body reads what it needs from the SyncRoundPorts passed on each call rather than from
// anything bound at construction.
SyncChannelBodies real_sync_channel_bodies() {
  SyncChannelBodies bodies;
  // Picks the three ports the product code takes (uploads, product store, clock). The
  // whole-channel body and the single-kind body share it, so both always run against the same
  // ports.
  const auto product_ports = [](const SyncRoundPorts& ports) {
    return ProductSyncPorts{ports.uploads, ports.product_store, ports.clock};
  };
  bodies.plan_products = [](const ErpSyncContext& context) { return select_product_kinds(context); };
  bodies.product_channel = [product_ports](std::string_view token, const ErpSyncContext& context,
                                           const cloud::ExternalDatabaseSyncRunV1& run, const SyncRoundPorts& ports) {
    return run_product_channel(token, context, run, product_ports(ports));
  };
  bodies.product_kind = [product_ports](std::string_view token, const ErpSyncContext& context,
                                        const cloud::ExternalDatabaseSyncRunV1& run, std::size_t source_kind,
                                        const SyncRoundPorts& ports) {
    // The round passes the kind as a size_t index; it is narrowed to the one-byte selector that
    // the product sync compares against its kinds.
    return run_product_sync_for_kind(token, context, run, static_cast<std::uint8_t>(source_kind),
                                     product_ports(ports));
  };
  bodies.plan_reporting = [](const ErpSyncContext& context) { return check_reporting_due(context); };
  bodies.reporting = [](std::string_view token, const ErpSyncContext& context,
                        const cloud::ExternalDatabaseSyncRunV1& run, std::optional<std::size_t> source_kind,
                        const SyncRoundPorts& ports) {
    // Reporting gets its own store port but shares the uploads port and clock with the product
    // bodies.
    return run_reporting(token, context, run, source_kind, ports.uploads, ports.reporting_store, ports.clock);
  };
  // Order review takes no ErpSyncContext; the two due flags from the round are passed through
  // unchanged with the authorizer, configuration and the review cloud and store ports.
  bodies.order_review = [](std::string_view token, bool facts_due, bool station_due, const SyncRoundPorts& ports) {
    return sync_order_review(token, facts_due, station_due, ports.authorizer, ports.configuration,
                             ports.order_review_cloud, ports.order_review_store, ports.clock);
  };
  bodies.customers = [](std::string_view token, const ErpSyncContext& context, const SyncRoundPorts& ports) {
    return read_customers(token, context, ports.uploads);
  };
  return bodies;
}

}  // namespace brenvia::sync
