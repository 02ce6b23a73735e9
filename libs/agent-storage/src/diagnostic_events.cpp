/*
 * Keeps a local log of diagnostic events in SQLite. Only error-severity events are written, after
 * their fields are checked and their detail text is redacted. Queries page through the log under
 * optional filters, using a count statement and a page statement that share one seven-parameter
 * WHERE clause, so a page always agrees with its total. Pruning first deletes aged rows in
 * batches. It then walks the remaining rows in severity, time and id order, deleting them batch by
 * batch in separate immediate transactions until the size estimate falls to the byte bound or no
 * row is left.
 */
#include "agent-storage/diagnostic_events.hpp"

#include <climits>

#include "agent-core/ascii.hpp"

#include "agent-storage/field_checks.hpp"
#include "row_plumbing.hpp"

namespace brenvia::storage {

namespace {

// Severity is parameter ?2, and record_diagnostic_event binds 4 there on every call.
constexpr std::string_view kInsert =
    "INSERT INTO diagnostic_events(occurred_at_unix, severity, module, stage, result, error_code, duration_ms, "
    "correlation_id, detail) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// Shared WHERE clause where a NULL parameter switches its test off. Module and result are compared
// upper-cased, so filter words must be upper case, and one_of enforces the exact spellings. DEBUG
// matches severities 0 and 1, and UNKNOWN matches any result outside the six listed words. ?7
// picks an exact (0) or prefix (1) correlation match: with ?6 = "abc" and ?7 = 1, "abc-42" matches
// because its first three characters equal ?6.
#define BRENVIA_DIAGNOSTIC_FILTER                                                                                    \
  " FROM diagnostic_events WHERE (?1 IS NULL OR upper(module) = ?1) AND (?2 IS NULL OR (?2 = 'DEBUG' AND severity " \
  "IN (0, 1)) OR (?2 = 'INFO' AND severity = 2) OR (?2 = 'WARNING' AND severity = 3) OR (?2 = 'ERROR' AND "        \
  "severity = 4)) AND (?3 IS NULL OR (?3 = 'SUCCESS' AND upper(result) IN ('SUCCESS', 'COMPLETED', 'APPLIED')) OR " \
  "(?3 = 'FAILED' AND upper(result) IN ('FAILED', 'ERROR', 'REJECTED')) OR (?3 = 'UNKNOWN' AND upper(result) NOT " \
  "IN ('SUCCESS', 'COMPLETED', 'APPLIED', 'FAILED', 'ERROR', 'REJECTED'))) AND (?4 IS NULL OR occurred_at_unix >= " \
  "?4) AND (?5 IS NULL OR occurred_at_unix <= ?5) AND (?6 IS NULL OR (?7 = 0 AND correlation_id = ?6) OR (?7 = 1 " \
  "AND substr(correlation_id, 1, length(?6)) = ?6))"

// Binds only the filter's parameters ?1 to ?7.
constexpr std::string_view kCount = "SELECT COUNT(*)" BRENVIA_DIAGNOSTIC_FILTER;
// Oldest first with id as the tie-break, so pages are stable. Limit and offset take ?8 and ?9,
// after the filter's seven parameters.
constexpr std::string_view kPage =
    "SELECT id, occurred_at_unix, severity, module, stage, result, error_code, duration_ms, correlation_id, "
    "detail" BRENVIA_DIAGNOSTIC_FILTER " ORDER BY occurred_at_unix ASC, id ASC LIMIT ?8 OFFSET ?9";
#undef BRENVIA_DIAGNOSTIC_FILTER

// Per-row size estimate: the text column lengths, with NULLs counted as 0, plus a fixed 64 per
// row. The total estimate and each victim's size use this same formula, so subtracting deleted
// victims tracks what a fresh sum would give, barring other writes.
#define BRENVIA_DIAGNOSTIC_ROW_SIZE                                                                   \
  "length(module) + length(stage) + length(result) +COALESCE(length(error_code), 0) + "             \
  "COALESCE(length(correlation_id), 0) +COALESCE(length(detail), 0) + 64"

// Deletes at most ?2 rows older than ?1 per run, selecting them through a subquery rather than a
// LIMIT on the DELETE itself.
constexpr std::string_view kAgeBatch =
    "DELETE FROM diagnostic_events WHERE id IN (SELECT id FROM diagnostic_events WHERE occurred_at_unix < ?1 "
    "LIMIT ?2)";
// COALESCE turns the NULL sum of an empty table into 0.
constexpr std::string_view kEstimate =
    "SELECT COALESCE(SUM(" BRENVIA_DIAGNOSTIC_ROW_SIZE "), 0) FROM diagnostic_events";
// Victims in the order the one-at-a-time rule picks them, resumed after the last row seen.
constexpr std::string_view kVictims =
    "SELECT id, severity, occurred_at_unix, " BRENVIA_DIAGNOSTIC_ROW_SIZE
    " FROM diagnostic_events WHERE (severity, occurred_at_unix, id) > (?1, ?2, ?3) "
    "ORDER BY severity ASC, occurred_at_unix ASC, id ASC LIMIT ?4";
#undef BRENVIA_DIAGNOSTIC_ROW_SIZE
constexpr std::string_view kDeleteOne = "DELETE FROM diagnostic_events WHERE id = ?1";

// The accepted filter spellings, matched exactly and case-sensitively by one_of.
constexpr std::string_view kModules[] = {"BRIDGE", "SERVICE", "STORAGE", "SYNC", "SHIPPING"};
constexpr std::string_view kLevels[] = {"ERROR", "WARNING", "INFO", "DEBUG"};
constexpr std::string_view kResults[] = {"SUCCESS", "FAILED", "UNKNOWN"};

// An absent filter value always passes; a present one must equal one of the allowed words.
template <std::size_t N>
bool one_of(const std::optional<std::string>& value, const std::string_view (&allowed)[N]) {
  if (!value) return true;
  for (std::string_view text : allowed) {
    if (*value == text) return true;
  }
  return false;
}

bool is_correlation_byte(char c) {
  return is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
}

StorageResult<DiagnosticEventRow> read_diagnostic_event_row(const Statement& s) {
  DiagnosticEventRow row;
  auto id = s.column_int64(0);
  if (!id) return fail(std::move(id).error());
  row.id = *id;
  auto occurred = s.column_int64(1);
  if (!occurred) return fail(std::move(occurred).error());
  row.occurred_at_unix = *occurred;
  auto severity = s.column_int64(2);
  if (!severity) return fail(std::move(severity).error());
  // A stored severity outside 0..4 is reported as 4 rather than failing the read.
  row.severity = (*severity < 0 || *severity > 4) ? 4 : static_cast<std::uint8_t>(*severity);
  // Columns 3, 4 and 5 fill module, stage and result in that order.
  if (auto texts = detail::read_text_columns(s, 3, {&row.module, &row.stage, &row.result}); !texts) {
    return fail(std::move(texts).error());
  }
  auto error_code = s.column_optional_text(6);
  if (!error_code) return fail(std::move(error_code).error());
  row.error_code = std::move(*error_code);
  auto duration = s.column_optional_int64(7);
  if (!duration) return fail(std::move(duration).error());
  row.duration_ms = *duration;
  auto correlation = s.column_optional_text(8);
  if (!correlation) return fail(std::move(correlation).error());
  row.correlation_id = std::move(*correlation);
  auto detail = s.column_optional_text(9);
  if (!detail) return fail(std::move(detail).error());
  row.detail = std::move(*detail);
  return row;
}

// Resume point of the size pass, compared as the row value (severity, occurred_at_unix, id). The
// default sorts before every row with severity 0 or more, so the first batch starts at the least
// severe, oldest row.
struct PruneCursor {
  std::int64_t severity = -1;
  std::int64_t occurred_at_unix = INT64_MIN;
  std::int64_t id = INT64_MIN;
};

// Rows deleted, the estimate after them, the last deleted row as the next cursor, and whether the
// victim query ran dry.
struct SizeBatch {
  std::uint64_t deleted = 0;
  std::int64_t remaining = 0;
  PruneCursor cursor;
  bool exhausted = false;
};

// One batch of the size-bound pass: walks victims after `cursor` in rule order and deletes them while the running
// estimate stays above `max_bytes`. The caller takes the new estimate and cursor only from a committed batch.
StorageResult<SizeBatch> delete_size_batch(LocalStore& store, std::int64_t max_bytes, std::uint32_t batch,
                                           std::int64_t estimate, const PruneCursor& cursor) {
  return with_store(store, [&](Connection& db) {
    return run_immediate(db, [&](Connection& db) -> StorageResult<SizeBatch> {
      struct Victim {
        std::int64_t id, severity, occurred, size;
      };
      std::vector<Victim> rows;
      auto read = detail::read_all_rows(
          db, kVictims, rows,
          [](Statement& s) -> StorageResult<Victim> {
            Victim v{};
            std::int64_t* fields[] = {&v.id, &v.severity, &v.occurred, &v.size};
            for (int column = 0; column < 4; ++column) {
              auto value = s.column_int64(column);
              if (!value) return fail(std::move(value).error());
              *fields[column] = *value;
            }
            return v;
          },
          cursor.severity, cursor.occurred_at_unix, cursor.id, batch);
      if (!read) return fail(std::move(read).error());

      auto erase = Statement::prepare(db, kDeleteOne);
      if (!erase) return fail(std::move(erase).error());
      // exhausted is set when the query returned fewer rows than requested, so no victims lie
      // beyond these. The caller then stops even if the estimate is still above the bound.
      SizeBatch out{0, estimate, cursor, rows.size() < batch};
      for (const Victim& victim : rows) {
        // Checked before each delete, so deleting stops as soon as the bound is met. Example:
        // estimate 10000, bound 8000, victims of 1500 each; two deletes leave 7000, and the third
        // victim is kept.
        if (out.remaining <= max_bytes) break;
        if (auto done = detail::rerun(*erase, victim.id); !done) return fail(std::move(done).error());
        out.remaining -= victim.size;
        ++out.deleted;
        // The cursor only moves past deleted rows, so rows left after an early break are not
        // skipped.
        out.cursor = PruneCursor{victim.severity, victim.occurred, victim.id};
      }
      return out;
    });
  });
}

}  // namespace

StorageResult<void> record_diagnostic_event(LocalStore& store, const DiagnosticEvent& event) {
  // Events of any other severity are dropped and reported as success.
  if (event.severity != kDiagnosticSeverityError) return {};
  if (event.occurred_at_unix < 0) return fail(StorageError::invalid_field("occurred_at_unix"));
  if (auto ok = check_code_text("module", event.module); !ok) return ok;
  if (auto ok = check_code_text("stage", event.stage); !ok) return ok;
  if (auto ok = check_code_text("result", event.result); !ok) return ok;
  if (event.error_code) {
    if (auto ok = check_code_text("error_code", *event.error_code); !ok) return ok;
  }
  if (event.correlation_id) {
    if (auto ok = check_identifier("correlation_id", *event.correlation_id); !ok) return ok;
  }
  if (event.duration_ms && *event.duration_ms < 0) return fail(StorageError::invalid_field("duration_ms"));
  std::optional<std::string> detail;
  // Only the redacted form of the detail is stored.
  if (event.detail) detail = redact_diagnostic_text(*event.detail);

  return with_store(store, [&](Connection& db) {
    return detail::execute_only(db, kInsert, event.occurred_at_unix, std::int64_t{4}, event.module, event.stage,
                                event.result, event.error_code, event.duration_ms, event.correlation_id, detail);
  });
}

StorageResult<DiagnosticEventPage> query_diagnostic_events(LocalStore& store, const DiagnosticEventFilter& filter,
                                                           std::uint32_t page, std::uint32_t page_size) {
  // Pages count from 1, with 1 to 50 rows per page.
  if (page == 0 || page_size < 1 || page_size > 50) return fail(StorageError::invalid_field("diagnostic_page"));
  if (filter.from_unix && filter.to_unix) {
    std::int64_t from = *filter.from_unix;
    std::int64_t to = *filter.to_unix;
    // The range is checked only when both ends are given, and its span may not exceed
    // kDiagnosticMaxAgeSeconds.
    if (from < 0 || to < from || to - from > kDiagnosticMaxAgeSeconds) {
      return fail(StorageError::invalid_field("diagnostic_range"));
    }
  }
  std::optional<std::string> correlation;
  std::int64_t prefix = 0;
  if (filter.correlation) {
    std::string_view text = *filter.correlation;
    // One or more trailing '*' ask for a prefix match. All of them are stripped, and the rest must
    // be 3 to 128 allowed bytes, so "sync-1*" becomes the prefix "sync-1" while a '*' elsewhere is
    // rejected.
    if (!text.empty() && text.back() == '*') prefix = 1;
    while (!text.empty() && text.back() == '*') text.remove_suffix(1);
    bool valid = text.size() >= 3 && text.size() <= 128;
    for (char c : text) valid = valid && is_correlation_byte(c);
    if (!valid) return fail(StorageError::invalid_field("correlation_id"));
    correlation = std::string(text);
  }
  if (!one_of(filter.module, kModules) || !one_of(filter.level, kLevels) || !one_of(filter.result, kResults)) {
    return fail(StorageError::invalid_field("diagnostic_filter"));
  }
  // Computed in 64 bits so a large page number cannot overflow; for example, page 3 with 50 rows
  // gives offset 100.
  const std::int64_t offset = static_cast<std::int64_t>(page - 1) * page_size;

  return with_store(store, [&](Connection& db) -> StorageResult<DiagnosticEventPage> {
    DiagnosticEventPage result;
    auto count = detail::read_one_row(
        db, kCount, [](Statement& s) { return s.column_int64(0); }, filter.module, filter.level, filter.result,
        filter.from_unix, filter.to_unix, correlation, prefix);
    if (!count) return fail(std::move(count).error());
    // A negative count is clamped to 0 rather than wrapped into the unsigned total.
    result.total = *count < 0 ? 0 : static_cast<std::uint64_t>(*count);

    auto statement = Statement::prepare(db, kPage);
    if (!statement) return fail(std::move(statement).error());
    // Guards the binding below, which supplies the seven filter parameters plus limit and offset.
    if (statement->parameter_count() != 9) return fail(StorageError::sqlite(0, "wrong number of parameters"));
    if (auto b = statement->bind_all(filter.module, filter.level, filter.result, filter.from_unix, filter.to_unix,
                                     correlation, prefix, page_size, offset);
        !b) {
      return fail(b.error());
    }
    for (;;) {
      auto row = statement->step();
      if (!row) return fail(std::move(row).error());
      if (!*row) break;
      auto event = read_diagnostic_event_row(*statement);
      if (!event) return fail(std::move(event).error());
      result.rows.push_back(std::move(*event));
    }
    return result;
  });
}

StorageResult<std::uint64_t> prune_diagnostic_events(LocalStore& store, std::int64_t older_than_unix,
                                                     std::int64_t max_bytes, DiagnosticPruneOptions options) {
  if (older_than_unix < 0) return fail(StorageError::invalid_field("older_than_unix"));
  if (max_bytes < 0) return fail(StorageError::invalid_field("max_bytes"));
  // A batch size of 0 is taken as 1, so every pass still deletes rows.
  const std::uint32_t batch = options.batch_rows == 0 ? 1 : options.batch_rows;

  auto aged = detail::delete_in_batches(store, kAgeBatch, older_than_unix, batch);
  if (!aged) return fail(std::move(aged).error());
  std::uint64_t deleted = *aged;

  // The estimate is read once. After that, each batch subtracts the sizes of the rows it deleted
  // instead of summing the table again.
  auto estimate = with_store(store, [](Connection& db) {
    return detail::read_one_row(db, kEstimate, [](Statement& s) { return s.column_int64(0); });
  });
  if (!estimate) return fail(std::move(estimate).error());
  std::int64_t remaining = *estimate;
  PruneCursor cursor;
  bool exhausted = false;
  // Each batch commits on its own, so an error returned here leaves the earlier batches deleted.
  while (remaining > max_bytes && !exhausted) {
    auto step = delete_size_batch(store, max_bytes, batch, remaining, cursor);
    if (!step) return fail(std::move(step).error());
    deleted += step->deleted;
    remaining = step->remaining;
    cursor = step->cursor;
    exhausted = step->exhausted;
  }
  // The total over both the age pass and the size pass.
  return deleted;
}

}  // namespace brenvia::storage
