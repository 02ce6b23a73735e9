// Shared by the order-review tests: ERP rows built by hand, a platform-mapping catalogue, a clock the test
// sets, the machine's time zone switched for one test, and a look into the order-review queue of a real store.
#pragma once

#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent-cloud/order_review_records.hpp"
#include "agent-storage/local_store.hpp"
#include "agent-storage/sql.hpp"
#include "agent-sync/erp_row.hpp"
#include "agent-sync/sync_clock.hpp"
#include "peers/env_override.hpp"

namespace brenvia::sync::test {

// A text cell, or null for none.
using Cell = std::pair<std::string, std::optional<std::string>>;

inline ErpRow erp_row(std::initializer_list<Cell> cells) {
  ErpRowBuilder builder;
  for (const auto& [column, value] : cells) {
    if (value) builder.add_string(column, *value);
    else builder.add_null(column);
  }
  return std::move(builder).build();
}

inline cloud::OrderReviewPlatformMappingV1 mapping(std::string unique_id, std::string value, std::string normalized,
                                                   std::string code, std::uint64_t version = 3) {
  cloud::OrderReviewPlatformMappingV1 one;
  one.unique_id = std::move(unique_id);
  one.source_platform_value = std::move(value);
  one.normalized_source_platform_value = std::move(normalized);
  one.source_platform_code = std::move(code);
  one.version = version;
  one.created_at = "2024-01-01T00:00:00Z";
  one.updated_at = "2024-01-01T00:00:00Z";
  return one;
}

inline constexpr std::string_view kTaobaoMappingId = "01JREVIEWMAPPING0000000001";
inline constexpr std::string_view kJdMappingId = "01JREVIEWMAPPING0000000002";

// Two mappings: 淘宝 (TAOBAO) and "JD 商城" (JD, normalised form "JD 商城").
inline cloud::OrderReviewPlatformMappingCatalogV1 mapping_catalog(std::string client = "src-1") {
  cloud::OrderReviewPlatformMappingCatalogV1 catalog;
  catalog.external_database_client_unique_id = std::move(client);
  catalog.version = 12;
  catalog.mappings = {mapping(std::string(kTaobaoMappingId), "淘宝", "淘宝", "TAOBAO"),
                      mapping(std::string(kJdMappingId), "京东商城", "JD 商城", "JD", 5)};
  return catalog;
}

struct FixedClock final : SyncClock {
  std::int64_t unix_seconds = 1'796'000'000;
  std::int64_t now_unix_seconds() const override { return unix_seconds; }
  std::uint64_t elapsed_millis() const override { return 0; }
};

// The machine's time zone for the life of the object; the earlier one comes back afterwards.
class TimeZoneOverride {
 public:
  explicit TimeZoneOverride(const char* zone) : env_(std::in_place, "TZ", std::string(zone)) { tzset(); }
  ~TimeZoneOverride() {
    env_.reset();  // the earlier TZ back first, then read again
    tzset();
  }
  TimeZoneOverride(const TimeZoneOverride&) = delete;
  TimeZoneOverride& operator=(const TimeZoneOverride&) = delete;

 private:
  std::optional<test_peers::EnvOverride> env_;
};

// One line per queue row of the type, oldest first: "event_id state attempts next_attempt last_error_code"
// ("-" for no code).
inline std::vector<std::string> queue_rows(storage::LocalStore& store, std::string_view type) {
  std::vector<std::string> lines;
  auto read = storage::with_store(store, [&](storage::Connection& db) -> storage::StorageResult<void> {
    auto statement = storage::Statement::prepare(
        db,
        "SELECT event_id || ' ' || state || ' ' || attempts || ' ' || next_attempt_unix || ' ' || "
        "coalesce(last_error_code, '-') FROM order_review_queue WHERE event_type = ?1 ORDER BY id");
    if (!statement) return fail(std::move(statement).error());
    if (auto bound = statement->bind_all(type); !bound) return bound;
    for (;;) {
      auto row = statement->step();
      if (!row) return fail(std::move(row).error());
      if (!*row) return {};
      auto line = statement->column_text(0);
      if (!line) return fail(std::move(line).error());
      lines.push_back(std::move(*line));
    }
  });
  EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().display());
  return lines;
}

inline std::int64_t store_count(storage::LocalStore& store, std::string_view sql) {
  auto value = storage::with_store(store, [&](storage::Connection& db) -> storage::StorageResult<std::int64_t> {
    auto statement = storage::Statement::prepare(db, sql);
    if (!statement) return fail(std::move(statement).error());
    auto row = statement->step();
    if (!row) return fail(std::move(row).error());
    return statement->column_int64(0);
  });
  EXPECT_TRUE(value.has_value()) << sql;
  return value ? *value : -1;
}

}  // namespace brenvia::sync::test
