// The staging exchange contract (中间库): the tables the service writes, the column list of each with its
// kind and whether it is required, and the validation that turns one claimed export into typed rows.
//
// The contract is compiled in (payload version "0.1"). Anything it does not describe is refused with a
// Chinese text naming the table and column; the exchange pass reports that text to the cloud as the
// export's delivery failure. Validation is all or nothing: a refused export yields no rows.
//
//   auto validated = validate_export_payload(item, push_time);
//   if (!validated) report_failure(item.export_id, validated.error());
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent-cloud/staging_records.hpp"
#include "agent-core/result.hpp"
#include "agent-json/tree.hpp"

namespace brenvia::sync {

// A date and time at UTC+8 without offset, as the staging tables hold them.
using StagingLocalDateTime = std::chrono::local_time<std::chrono::microseconds>;

// In the contract's order.
enum class StagingColumnKind : std::uint8_t { Text, Integer, Decimal, Date, DateTime };

// One typed column value; every kind may be null and keeps its kind so that a typed null can be bound.
struct StagingValue {
  using Kind = StagingColumnKind;
  Kind kind = Kind::Text;
  std::optional<std::string> text;                  // Text, Decimal (as written, sign included)
  std::optional<std::int64_t> integer;              // Integer
  std::optional<std::chrono::year_month_day> date;  // Date
  std::optional<StagingLocalDateTime> date_time;    // DateTime

  bool is_null() const noexcept { return !text && !integer && !date && !date_time; }

  static StagingValue null_of(Kind kind) { return StagingValue{kind, {}, {}, {}, {}}; }
  static StagingValue of_text(std::optional<std::string> v) { return {Kind::Text, std::move(v), {}, {}, {}}; }
  static StagingValue of_decimal(std::optional<std::string> v) { return {Kind::Decimal, std::move(v), {}, {}, {}}; }
  static StagingValue of_integer(std::optional<std::int64_t> v) { return {Kind::Integer, {}, v, {}, {}}; }
  static StagingValue of_date(std::optional<std::chrono::year_month_day> v) { return {Kind::Date, {}, {}, v, {}}; }
  static StagingValue of_date_time(std::optional<StagingLocalDateTime> v) { return {Kind::DateTime, {}, {}, {}, v}; }

  friend bool operator==(const StagingValue&, const StagingValue&) = default;
};

// One row of one staging table: (column, value) pairs in write order, the key column first.
struct StagingRow {
  std::string table;
  std::vector<std::pair<std::string, StagingValue>> values;

  friend bool operator==(const StagingRow&, const StagingRow&) = default;
};

// One export ready to be written: the header row first, then its detail rows in payload order.
struct ValidatedStagingExport {
  std::string export_id;
  std::vector<StagingRow> rows;
  std::string header_table;
  std::string key_column;

  friend bool operator==(const ValidatedStagingExport&, const ValidatedStagingExport&) = default;
};

struct StagingColumnSpec {
  std::string_view name;
  StagingColumnKind kind = StagingColumnKind::Text;
  bool required = false;
};

inline constexpr std::string_view kStagingPayloadSchemaVersion = "0.1";

// Exactly 26 characters, each an ASCII digit or upper-case letter.
bool is_public_id(std::string_view text) noexcept;
// YYYY-MM-DD, year -9999..9999, a day that exists (Gregorian leap years); none otherwise.
std::optional<std::chrono::year_month_day> parse_staging_date(std::string_view text) noexcept;

// The export checked against the contract, or the refusal's text. `push_time` fills every header row's
// push_time, whatever the payload says.
Result<ValidatedStagingExport, std::string> validate_export_payload(const cloud::ErpExportItemV1& item,
                                                                    StagingLocalDateTime push_time);
// One header or detail element: the key column first (the export id as Text), then every contract column.
Result<StagingRow, std::string> validate_export_rows(std::string_view table, std::string_view key_column,
                                                     std::span<const StagingColumnSpec> columns,
                                                     const json::CanonicalTree& row, std::string_view export_id);
// The first key (in byte order) that is not allowed: "{label} 含有规范以外的列 {key}".
Result<void, std::string> check_unknown_columns(const json::CanonicalTree& row, std::span<const std::string_view> allowed,
                                                std::string_view label);

}  // namespace brenvia::sync
