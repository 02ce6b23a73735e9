// The diagnostic events table: the service's record of what went wrong, ERROR severity only, with redacted
// details, queried page by page and bounded by age and size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent-storage/local_store.hpp"
#include "agent-storage/storage_error.hpp"

namespace brenvia::storage {

// Severity scale: 0 and 1 DEBUG, 2 INFO, 3 WARNING, 4 ERROR. Only ERROR events are stored.
inline constexpr std::uint32_t kDiagnosticSeverityInfo = 2;
inline constexpr std::uint32_t kDiagnosticSeverityWarning = 3;
inline constexpr std::uint32_t kDiagnosticSeverityError = 4;

// The daily prune's bounds: events older than 15 days go, then the table is kept under 300 MiB (estimated).
inline constexpr std::int64_t kDiagnosticMaxAgeSeconds = 1'296'000;
inline constexpr std::int64_t kDiagnosticMaxBytes = 314'572'800;

struct DiagnosticEvent {
  std::int64_t occurred_at_unix = 0;
  std::uint32_t severity = kDiagnosticSeverityError;
  std::string module;  // 1 to 64 bytes of 0-9, A-Z, '_'
  std::string stage;   // same rule
  std::string result;  // same rule
  std::optional<std::string> error_code;      // same rule
  std::optional<std::int64_t> duration_ms;    // >= 0
  std::optional<std::string> correlation_id;  // identifier rule
  std::optional<std::string> detail;          // free text; stored redacted
};

struct DiagnosticEventFilter {
  std::optional<std::int64_t> from_unix;   // inclusive
  std::optional<std::int64_t> to_unix;     // inclusive
  std::optional<std::string> module;       // "BRIDGE", "SERVICE", "STORAGE", "SYNC" or "SHIPPING"
  std::optional<std::string> level;        // "ERROR", "WARNING", "INFO" or "DEBUG"
  std::optional<std::string> result;       // "SUCCESS", "FAILED" or "UNKNOWN"
  std::optional<std::string> correlation;  // an id, or a prefix followed by '*'
};

struct DiagnosticEventRow {
  std::int64_t id = 0;
  std::int64_t occurred_at_unix = 0;
  std::uint8_t severity = 4;
  std::string module;
  std::string stage;
  std::string result;
  std::optional<std::string> error_code;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> correlation_id;
  std::optional<std::string> detail;
  friend bool operator==(const DiagnosticEventRow&, const DiagnosticEventRow&) = default;
};

struct DiagnosticEventPage {
  std::vector<DiagnosticEventRow> rows;  // oldest first
  std::uint64_t total = 0;               // rows matching the filter over all pages
};

// Stores an ERROR event (its detail redacted); an event of another severity is accepted and not stored.
StorageResult<void> record_diagnostic_event(LocalStore& store, const DiagnosticEvent& event);

// One page (1-based `page`, `page_size` 1..50) of the matching rows and their total. A refused filter is
// StorageError::InvalidField ("diagnostic_page", "diagnostic_range", "correlation_id", "diagnostic_filter").
StorageResult<DiagnosticEventPage> query_diagnostic_events(LocalStore& store, const DiagnosticEventFilter& filter,
                                                           std::uint32_t page, std::uint32_t page_size);

struct DiagnosticPruneOptions {
  std::uint32_t batch_rows = 2000;  // rows deleted per transaction; the lock is released between batches
};

// Deletes the events older than `older_than_unix`, then the least severe, oldest events while the table's
// estimated size is above `max_bytes`; returns the number deleted. The estimate is computed once and kept as a
// running total, and rows are deleted in bounded batches with the store lock released in between, so other
// threads keep working during a large prune; the rows deleted are those the one-row-at-a-time rule would delete.
StorageResult<std::uint64_t> prune_diagnostic_events(LocalStore& store, std::int64_t older_than_unix,
                                                     std::int64_t max_bytes, DiagnosticPruneOptions options = {});

// Collapses white space, hides SQL, secret values after known keys and "bearer ", and phone numbers; cuts the
// result to 512 bytes on a character boundary. Never fails.
std::string redact_diagnostic_text(std::string_view text);

}  // namespace brenvia::storage
