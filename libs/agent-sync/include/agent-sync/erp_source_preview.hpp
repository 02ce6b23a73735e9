// The ERP connection test and the source preview: the two ways the organisation checks its ERP setup from
// the cloud (TEST_ERP_CONNECTION, PREVIEW_ERP_SOURCE), also used by the ERP health monitor.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "agent-cloud/device_authorization.hpp"
#include "agent-cloud/erp_configuration.hpp"
#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-protocol/command_payload_records.hpp"
#include "agent-protocol/erp_source_preview_records.hpp"
#include "agent-sync/erp_database.hpp"

namespace brenvia::sync {

inline constexpr std::size_t kPreviewRows = 10;
inline constexpr std::size_t kPreviewColumns = 16;
inline constexpr std::size_t kPreviewCellBytes = 96;
inline constexpr std::size_t kPreviewJsonBytes = 49152;

struct ErpConnectionTestOutcome {
  std::uint64_t configuration_version = 0;
  std::size_t source_count = 0;
  std::uint64_t elapsed_milliseconds = 0;  // the database test alone
  ErpDatabaseType database_type = ErpDatabaseType::SqlServer;
};

// The preview record itself is the protocol's: it travels in the command acknowledgement and on the pipe.
using ErpSourcePreviewV1 = brenvia::ErpSourcePreviewV1;

// Context, then SELECT 1 against the configured database under the command time-out.
Result<ErpConnectionTestOutcome, AgentError> test_erp_connection_command(
    std::string_view token, const cloud::DeviceAuthorizer& authorizer,
    const cloud::ErpConfigurationSource& configuration_source);
// The database part: probe_database_select_one as one call under `command_timeout_seconds`.
Result<void, AgentError> test_erp_connection(const ErpConnectionSettings& settings,
                                             std::uint32_t command_timeout_seconds);

// Context, the selected source's rows (capped query, or one customer's rows), cut down to the limits.
Result<ErpSourcePreviewV1, AgentError> preview_erp_source(std::string_view token,
                                                          const cloud::DeviceAuthorizer& authorizer,
                                                          const cloud::ErpConfigurationSource& configuration_source,
                                                          const ErpSourceSelectionV1& selection);

// The preview made from rows the source returned (exposed for the limits' tests).
Result<ErpSourcePreviewV1, AgentError> build_erp_source_preview(ErpSourceKeyV1 key, ErpRows rows);

// Keeps only `columns`; cuts strings over 96 bytes on a character boundary (setting `truncated`).
ErpRow trim_preview_row(const ErpRow& row, const std::vector<std::string>& columns, bool& truncated);
// Compact JSON: {"sourceKey":..,"columns":[..],"rows":[..],"truncated":..}.
Result<std::string, AgentError> write_erp_source_preview(const ErpSourcePreviewV1& preview);
// Its size in bytes; the largest value when it cannot be written.
std::size_t preview_json_size(const ErpSourcePreviewV1& preview);

}  // namespace brenvia::sync
