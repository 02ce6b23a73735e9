/*
 * Runs one customer sync. The configured customer source is streamed through the row reader, and
 * the resulting records and invalid keys are uploaded in batches that all carry one sync id. A
 * missing connection or a missing customer source fails with ERP_CONFIGURATION_MISSING before any
 * database call. A failed read, or the first failed batch upload, ends the run with that error.
 * Batches already uploaded are not undone here.
 */
#include "agent-sync/erp_customers.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "agent-core/time.hpp"
#include "agent-core/unicode.hpp"
#include "agent-sync/source_query.hpp"
#include "erp_customers_rows.hpp"

namespace brenvia::sync {
namespace {

// One id for every batch of a run, so the cloud can tell this run's set from an earlier one.
std::string customer_sync_id() {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(system_now().time_since_epoch()).count();
  // Milliseconds since the epoch, clamped at zero: 1500 ms gives "customer-1500", and a clock
  // before the epoch gives "customer-0".
  return "customer-" + std::to_string(std::max<std::int64_t>(millis, 0));
}

}  // namespace

Result<CustomerSyncSummary, AgentError> read_customers(std::string_view token, const ErpSyncContext& context,
                                                       const cloud::ErpUploadCloud& cloud) {
  const ErpSyncConfiguration& configuration = context.configuration;
  if (!configuration.connection) return fail(AgentError::of(AgentErrorCode::ERP_CONFIGURATION_MISSING));
  // The first source with the customer key is used; any later one is ignored.
  const auto source = std::find_if(configuration.sources.begin(), configuration.sources.end(),
                                   [](const ErpSourceConfiguration& each) { return each.key == kCustomerSourceKey; });
  if (source == configuration.sources.end()) return fail(AgentError::of(AgentErrorCode::ERP_CONFIGURATION_MISSING));

  // Each row is turned into its customer as it arrives, so the read never holds the whole raw result.
  CustomerRowReader reader;
  auto read = for_each_source_row(*configuration.connection, configuration.command_timeout_seconds, *source,
                                  [&](ErpRow&& row) -> Result<void, AgentError> {
                                    // The callback never fails, so the read can fail only from the
                                    // database side.
                                    reader.add(row);
                                    return {};
                                  });
  if (!read) return fail(std::move(read).error());
  CustomerRows converted = std::move(reader).finish();
  CustomerSyncSummary summary = std::move(converted.summary);
  // The customer count is capped at UINT32_MAX so it fits the summary field.
  summary.customers = static_cast<std::uint32_t>(std::min<std::size_t>(converted.records.size(), UINT32_MAX));

  const std::string_view trimmed_token = trim_white_space(token);
  // The id is computed once here, so every batch of this run shares it.
  auto batches = customer_batches(customer_sync_id(), std::move(converted.records), std::move(converted.invalid_keys));
  // Batches go up in order, and the first rejected batch stops the run before any later batch is
  // sent.
  for (const cloud::ErpCustomerSyncBatchV1& batch : batches) {
    auto sent = cloud.upload_erp_customer_batch(trimmed_token, batch);
    if (!sent) return fail(std::move(sent).error());
  }
  // `ran` is set only after every batch has been accepted.
  summary.ran = true;
  return summary;
}

}  // namespace brenvia::sync
