// ERP reporting records: how a row of the catalogue, purchase, sales or inventory source becomes the JSON record
// that is queued and uploaded. Every column passes one value rule; the first column that breaks its rule
// makes the whole row invalid (listed, never sent).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-storage/erp_reporting_queue.hpp"
#include "agent-sync/erp_row.hpp"
#include "agent-sync/sync_summaries.hpp"
#include "agent-sync/upload_baseline.hpp"

namespace brenvia::sync::reporting {

inline constexpr std::size_t kReportingKindCount = 4;

struct ReportingKindInfo {
  std::string_view source_key;   // the configured source's key
  std::string_view object_type;  // the record's type on the wire and in the queue
  std::string_view key_field;    // the column that identifies a record within its source
};
const ReportingKindInfo& kind_info(ReportingRecordKind kind) noexcept;
storage::ErpReportingEventType queue_type(ReportingRecordKind kind) noexcept;

// ---- Value rules: each takes the cell (null pointer: the column is missing) ------------------------------

// A string, or an integer number that fits 64 bits signed or unsigned; trimmed; none when empty, longer than
// `limit` bytes or holding a control character (or of another JSON type).
std::optional<std::string> normalize_identifier(const json::CanonicalTree* cell, std::size_t limit);

struct NormalizedText {
  enum class State : std::uint8_t { Nothing, Text, Invalid };
  State state = State::Nothing;
  std::string text;
};
// A string or a number's text: tab, line feed and carriage return become blanks, other control characters go,
// then trimmed. Nothing when empty (or absent/null); Invalid when longer than `limit` bytes or a boolean,
// array or object.
NormalizedText normalize_optional_text(const json::CanonicalTree* cell, std::size_t limit);
// "YYYY-MM-DD" of a real calendar date, from a date or a timestamp text.
std::optional<std::string> normalize_date(const json::CanonicalTree* cell);
// An ISO date and time; "Z" appended when it has no offset; a blank between date and time becomes "T".
std::optional<std::string> normalize_timestamp(const json::CanonicalTree* cell);
// The same rule on a text already cleaned (at most 64 bytes; a bare date is refused): the kept text, or none.
// The one ERP timestamp rule: customers use it too.
std::optional<std::string> erp_timestamp_text(std::string text);
// Canonical decimal text: at most 14 integer and 6 fraction digits, no "+", no exponent.
std::optional<std::string> normalize_decimal(const json::CanonicalTree* cell);

// ---- Records --------------------------------------------------------------------------------------------

struct ColumnFailure {
  std::string_view column;
  ErpInvalidRowReasonV1 reason = ErpInvalidRowReasonV1::INVALID_VALUE;
};

// The record of one row (for the inventory: one item of the snapshot) or its first failing column.
std::variant<json::CanonicalTree, ColumnFailure> convert_reporting_record(ReportingRecordKind kind, const ErpRow& row);

// The identifier an invalid row is listed under: its first valid sourceGoodsCode, sourceRecordId or
// sourceCatalogItemId, else "第 N 行" with its 1-based position.
std::string invalid_row_identifier(const ErpRow& row, std::uint64_t index);

// One record ready for the queue.
struct ReportingEvent {
  std::string client_id;
  std::string event_id;
  std::string key;         // the record's key, or the snapshot id
  std::string source_key;  // the configured source's key
  std::string payload;     // compact JSON, members in byte order
  std::uint64_t sync_round = 0;
  ReportingRecordKind kind = ReportingRecordKind::Catalogue;
};

// The event of a record already written as its payload text.
Result<ReportingEvent, AgentError> reporting_event_from_payload(ReportingRecordKind kind, std::string_view client_id,
                                                                std::uint64_t sync_round, std::string_view source_key,
                                                                std::string key, std::string payload);
// INVALID_SERVER_RESPONSE only when the record cannot be written (a text that is not UTF-8).
Result<ReportingEvent, AgentError> build_reporting_event(ReportingRecordKind kind, std::string_view client_id,
                                                         std::uint64_t sync_round, std::string_view source_key,
                                                         std::string key, const json::CanonicalTree& record);

// The inventory snapshot's payload around its items (sorted here by sourceRecordId).
json::CanonicalTree inventory_snapshot(std::uint64_t sync_round, std::string_view snapshot_id, std::int64_t now_unix,
                                       std::vector<json::CanonicalTree> items);
// "YYYY-MM-DDTHH:MM:SSZ" in UTC.
std::string utc_timestamp_text(std::int64_t unix_seconds);

storage::ErpReportingEventInput queue_input(ReportingEvent&& event);

// ERP_SQL_FAILED "SQL 返回超过 1000000 行，请缩小查询范围".
inline constexpr std::uint64_t kReportingRowLimit = 1000000;
AgentError too_many_rows_error();

}  // namespace brenvia::sync::reporting
