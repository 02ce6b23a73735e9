// ERP reporting records: how a row of the catalogue, purchase, sales or inventory source becomes the JSON record
// that is queued and uploaded. Every column passes one value rule; the first column that breaks its rule
// makes the whole row invalid (listed, never sent).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent-core/agent_error.hpp"
#include "agent-core/crypto.hpp"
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

// ---- Records --------------------------------------------------------------------------------------------

// A cell as the value rules see it: missing, null, a string or a number's text, or another JSON value.
struct CellView {
  enum class Kind : std::uint8_t { Absent, Null, String, Number, Other };
  Kind kind = Kind::Absent;
  std::string_view text;  // of a string or a number
};
CellView cell_view(const json::CanonicalTree* cell) noexcept;

// The ERP timestamp rule on a text already cleaned (at most 64 bytes; a bare date is refused): an ISO date and
// time, "Z" appended when it has no offset, a blank between date and time made "T"; the kept text, or none.
// The one ERP timestamp rule: customers use it too.
std::optional<std::string> erp_timestamp_text(std::string text);

struct ColumnFailure {
  std::string_view column;
  ErpInvalidRowReasonV1 reason = ErpInvalidRowReasonV1::INVALID_VALUE;
};

// Turns the rows of one kind into their records, one row after the other. Every column passes its value rule
// in the kind's column order; the values kept are views into the row or into this writer's own buffers, so
// a row costs no allocation once the buffers have grown, and the record is written straight as its compact
// text (members in byte order) without a tree in between.
//
// Value rules: identifiers are strings or integers that fit 64 bits, trimmed, at most their limit and without
// control characters; texts are strings or number texts with tab, line feed and carriage return made blanks
// and other control characters dropped, then trimmed (empty: left out, or null for scopeCode); dates are
// "YYYY-MM-DD" of a real date from a date or timestamp text; timestamps follow erp_timestamp_text; decimals
// have at most 14 integer and 6 fraction digits, written without "+", exponent or needless zeros.
class ReportingRecordWriter {
 public:
  enum class Rule : std::uint8_t {
    RequiredIdentifier, RequiredText, OptionalText, TextOrNull, RequiredDate, OptionalDate, OptionalTimestamp,
    RequiredDecimal, OptionalDecimal, DateOrder
  };
  struct Column {
    std::string_view name;
    Rule rule;
    std::size_t limit;  // bytes, for identifiers and texts
  };

  explicit ReportingRecordWriter(ReportingRecordKind kind);

  // The row's values, or its first failing column. The values stay valid while the row does and until the
  // next convert.
  std::optional<ColumnFailure> convert(const ErpRow& row);
  // After a successful convert: the record's key (sourceCatalogItemId or sourceRecordId).
  std::string_view key() const noexcept;
  // After a successful convert: the record's compact text into `out` (replacing what it held); false when a
  // text is not UTF-8.
  bool write(std::string& out) const;
  // After a successful convert: the record as a tree (the inventory snapshot's items).
  json::CanonicalTree tree() const;

 private:
  struct Slot {
    enum class State : std::uint8_t { Left, Null, Text };
    State state = State::Left;
    std::string_view value;
    std::string own;          // the value when the rule had to change the text
    std::string quoted_name;  // ',"name":'
    std::size_t position = static_cast<std::size_t>(-1);  // the column's member position in the row before
  };
  CellView cell(const ErpRow& row, std::size_t column);

  std::span<const Column> columns_;
  std::vector<Slot> slots_;
  std::vector<std::size_t> order_;  // the columns with members, in byte order of their names
  std::string scratch_;
  std::size_t key_slot_ = 0, production_slot_ = 0, valid_until_slot_ = 0;
};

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

// The event id of a record: its object type, ":", the round, ":" and the SHA-256 hex of its key (the inventory
// snapshot: its id itself), into `out`; false when hashing failed. `key_hasher` is reused from call to call.
bool reporting_event_id_into(ReportingRecordKind kind, std::uint64_t sync_round, std::string_view key,
                             Sha256& key_hasher, std::string& out);
// The round the queue stores for an event (the largest it holds when the round is larger).
std::int64_t queue_round(std::uint64_t sync_round) noexcept;

// The event of a record already written as its payload text. `key_hasher` hashes the key into the event id;
// a read that makes many events passes one hasher for all of them.
Result<ReportingEvent, AgentError> reporting_event_from_payload(ReportingRecordKind kind, std::string_view client_id,
                                                                std::uint64_t sync_round, std::string_view source_key,
                                                                std::string key, std::string payload,
                                                                Sha256& key_hasher);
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
