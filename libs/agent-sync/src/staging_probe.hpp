// The probe's grouping of INFORMATION_SCHEMA.COLUMNS rows into the expected tables.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "agent-sync/erp_row.hpp"
#include "staging_database.hpp"

namespace brenvia::sync::staging {

// One entry per expected table in the order given, matched on table_name ignoring ASCII case and named as
// expected; its readable columns in row order, at most 200; exists when at least one was found.
std::vector<StagingTableInfo> group_table_columns(std::span<const std::string> expected_tables,
                                                  const ErpRows& column_rows);

}  // namespace brenvia::sync::staging
