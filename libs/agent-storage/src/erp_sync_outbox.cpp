/*
 * Keeps a per-device outbox of ERP source observations in SQLite, one JSON payload per row.
 * Recording folds a new observation into the newest row for the same device, source key and phase
 * when the error codes agree, and adds a row otherwise. Taking reads up to 100 oldest rows and
 * copies each row's current text into pending_json as the sent snapshot. Settling then deletes the
 * row, or folds back what arrived after the take. Every step runs inside an immediate transaction,
 * and the sent text links a take to its settle.
 */
#include "agent-storage/erp_sync_outbox.hpp"

#include <algorithm>
#include <utility>

#include "agent-storage/field_checks.hpp"
#include "row_plumbing.hpp"

namespace brenvia::storage {

namespace {

// Only the newest row of a place is a merge target; older rows of the same place are left as they
// are.
constexpr std::string_view kNewestOfPlace =
    "SELECT id, payload_json FROM erp_sync_outbox WHERE device_id=?1 AND source_key=?2 AND phase=?3 ORDER BY id "
    "DESC LIMIT 1";
constexpr std::string_view kUpdatePayload = "UPDATE erp_sync_outbox SET payload_json=?1 WHERE id=?2";
constexpr std::string_view kInsert =
    "INSERT INTO erp_sync_outbox(device_id, source_key, phase, payload_json) VALUES (?1, ?2, ?3, ?4)";
// coalesce makes a row that was already taken give back its sent snapshot again, not the merges
// made since.
constexpr std::string_view kTake =
    "SELECT id, coalesce(pending_json, payload_json) FROM erp_sync_outbox WHERE device_id=?1 ORDER BY id LIMIT 100";
// The IS NULL guard keeps the first snapshot when a row is taken a second time before it is
// settled.
constexpr std::string_view kMarkPending =
    "UPDATE erp_sync_outbox SET pending_json=?1 WHERE id=?2 AND pending_json IS NULL";
// Matching on pending_json as well means a settle whose snapshot no longer matches finds no row.
constexpr std::string_view kFindDelivered =
    "SELECT payload_json FROM erp_sync_outbox WHERE id=?1 AND device_id=?2 AND pending_json=?3";
constexpr std::string_view kDelete = "DELETE FROM erp_sync_outbox WHERE id=?1";
constexpr std::string_view kFoldBack = "UPDATE erp_sync_outbox SET payload_json=?1, pending_json=NULL WHERE id=?2";

StorageError observation_field() { return StorageError::invalid_field("erp_observation"); }

StorageResult<ErpSourceObservationV1> read_stored(std::string_view text) {
  auto observation = read_erp_source_observation(text);
  if (!observation) return fail(observation_field());
  return std::move(*observation);
}

StorageResult<std::string> write_stored(const ErpSourceObservationV1& observation) {
  auto text = write_erp_source_observation(observation);
  if (!text) return fail(observation_field());
  return std::move(*text);
}

// Added in 64 bits so two large counts cannot wrap; the result is then capped at
// kMaxObservationOccurrences.
std::uint32_t capped_sum(std::uint32_t a, std::uint32_t b) {
  std::uint64_t sum = std::uint64_t{a} + b;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, kMaxObservationOccurrences));
}

}  // namespace

StorageResult<void> record_erp_observation(LocalStore& store, std::string_view device_id,
                                           const ErpSourceObservationV1& observation) {
  if (auto ok = check_identifier("device_id", device_id); !ok) return ok;
  if (auto ok = check_identifier("source_key", observation.sourceKey); !ok) return ok;
  const std::string& phase = observation.phase;
  // Only these three phases are accepted, and every observation must count at least one
  // occurrence.
  if ((phase != "CONNECTION" && phase != "UPLOAD" && phase != "POLL") || observation.occurrenceCount < 1) {
    return fail(observation_field());
  }

  return with_store(store, [&](Connection& db) {
    return run_immediate(db, [&](Connection& db) -> StorageResult<void> {
      auto newest = detail::read_optional_row(db, kNewestOfPlace, detail::read_id_and_text, device_id,
                                              observation.sourceKey, phase);
      if (!newest) return fail(std::move(newest).error());
      if (*newest) {
        const auto& [id, text] = **newest;
        auto stored = read_stored(text);
        if (!stored) return fail(std::move(stored).error());
        // Three cases follow. With the same error code, the row keeps its firstSeenAt and the
        // counts add up. With no code on either side, the new observation simply replaces the
        // payload. With different codes, a new row is inserted.
        const bool both_present = stored->errorCode && observation.errorCode;
        const bool same_code = both_present && *stored->errorCode == *observation.errorCode;
        const bool both_absent = !stored->errorCode && !observation.errorCode;
        if (same_code || both_absent) {
          ErpSourceObservationV1 merged = observation;
          if (same_code) {
            merged.firstSeenAt = stored->firstSeenAt;
            merged.occurrenceCount = capped_sum(stored->occurrenceCount, observation.occurrenceCount);
          }
          auto written = write_stored(merged);
          if (!written) return fail(std::move(written).error());
          // Only payload_json changes, so a row taken earlier keeps its sent snapshot in
          // pending_json.
          return detail::execute_only(db, kUpdatePayload, *written, id);
        }
      }
      auto written = write_stored(observation);
      if (!written) return fail(std::move(written).error());
      return detail::execute_only(db, kInsert, device_id, observation.sourceKey, phase, *written);
    });
  });
}

StorageResult<std::vector<TakenErpObservation>> take_erp_observations(LocalStore& store, std::string_view device_id) {
  // The error is rewrapped because this function returns a vector result, not a void result.
  if (auto ok = check_identifier("device_id", device_id); !ok) return fail(ok.error());
  using Taken = std::vector<TakenErpObservation>;
  return with_store(store, [&](Connection& db) {
    return run_immediate(db, [&](Connection& db) -> StorageResult<Taken> {
      Taken taken;
      auto read = detail::read_all_rows(
          db, kTake, taken,
          [](Statement& s) -> StorageResult<TakenErpObservation> {
            auto row = detail::read_id_and_text(s);
            if (!row) return fail(std::move(row).error());
            auto observation = read_stored(row->second);
            if (!observation) return fail(std::move(observation).error());
            return TakenErpObservation{row->first, std::move(*observation), std::move(row->second)};
          },
          device_id);
      if (!read) return fail(std::move(read).error());
      auto mark = Statement::prepare(db, kMarkPending);
      if (!mark) return fail(std::move(mark).error());
      // Each taken id is marked with the exact text returned, which is the snapshot the later
      // settle must match.
      for (const TakenErpObservation& entry : taken) {
        if (auto done = detail::rerun(*mark, entry.sent_text, entry.id); !done) return fail(std::move(done).error());
      }
      return taken;
    });
  });
}

StorageResult<void> settle_erp_observation(LocalStore& store, std::string_view device_id,
                                           const TakenErpObservation& entry) {
  return with_store(store, [&](Connection& db) {
    return run_immediate(db, [&](Connection& db) -> StorageResult<void> {
      auto payload = detail::read_optional_row(
          db, kFindDelivered, [](Statement& s) { return s.column_text(0); }, entry.id, device_id, entry.sent_text);
      if (!payload) return fail(std::move(payload).error());
      // No matching row means it was already settled or its snapshot changed; that counts as
      // success and nothing is done.
      if (!*payload) return {};
      // Nothing was merged since the take, so the whole row goes.
      if (**payload == entry.sent_text) return detail::execute_only(db, kDelete, entry.id);
      // Observations folded in after the take stay; only the delivered occurrences leave.
      auto current = read_stored(**payload);
      if (!current) return fail(std::move(current).error());
      // Counts are reduced only when there is an error code, and at least one occurrence is kept.
      // For example, with 5 stored and 3 delivered, 2 remain; with 3 stored and 3 delivered, 1
      // remains. The delivered observedAt becomes the new firstSeenAt.
      if (current->errorCode) {
        std::uint32_t delivered = entry.observation.occurrenceCount;
        std::uint32_t left = current->occurrenceCount > delivered ? current->occurrenceCount - delivered : 0;
        current->occurrenceCount = left == 0 ? 1 : left;
        current->firstSeenAt = entry.observation.observedAt;
      }
      auto written = write_stored(*current);
      if (!written) return fail(std::move(written).error());
      // Clearing pending_json lets the next take send the folded payload.
      return detail::execute_only(db, kFoldBack, *written, entry.id);
    });
  });
}

}  // namespace brenvia::storage
