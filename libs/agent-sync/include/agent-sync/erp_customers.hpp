// The customer master data ("客户档案") sent to the cloud in full: the configured "erpCustomer" query runs once,
// every row is checked against the customer rules, and the good customers go up as records, the bad ones as
// their keys only, in batches whose last one tells the cloud that the set is complete. Customers are not
// compared with an upload baseline: the cloud deactivates whoever a complete set no longer names.
#pragma once

#include <cstddef>
#include <string_view>

#include "agent-cloud/erp_uploads.hpp"
#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-sync/erp_sync_context.hpp"
#include "agent-sync/sync_summaries.hpp"

namespace brenvia::sync {

inline constexpr std::string_view kCustomerSourceKey = "erpCustomer";
// Records per batch, and invalid keys per batch (the two lists are cut independently).
inline constexpr std::size_t kCustomerBatchSize = 200;

// One run: ERP_CONFIGURATION_MISSING without connection settings or an "erpCustomer" source; the query's
// error; or the first failed batch upload's error (earlier batches stay delivered, later ones are not sent).
// Rows that break a rule never fail the run: they are counted and sampled in the summary.
Result<CustomerSyncSummary, AgentError> read_customers(std::string_view token, const ErpSyncContext& context,
                                                       const cloud::ErpUploadCloud& cloud);

}  // namespace brenvia::sync
