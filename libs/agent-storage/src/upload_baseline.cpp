/*
 * Keeps, for each source and object type, a baseline of confirmed content hashes keyed by source
 * key, and a parallel table of refused keys. Each public function checks its arguments before it
 * opens the store, reads through with_store, and writes inside run_immediate. All writes go
 * through detail::BaselineWrites. It prepares its five statements on first use and caches, per
 * source and type, whether any refusal exists, so confirming or forgetting a key skips the refusal
 * delete when none can match. Reconciliation removes every stored baseline and refusal key missing
 * from a kept set: by two set deletes over a JSON array when every kept key passes its checks, or
 * else key by key.
 */
#include "agent-storage/upload_baseline.hpp"

#include <algorithm>
#include <unordered_set>

#include "agent-json/writer.hpp"
#include "agent-storage/field_checks.hpp"
#include "baseline_writes.hpp"
#include "row_plumbing.hpp"

namespace brenvia::storage {

namespace {

// Rows of one source and type, in whatever order SQLite returns them, since there is no ORDER BY;
// load_upload_baseline reads them all into a vector.
constexpr std::string_view kLoad =
    "SELECT source_key, content_hash, confirmed_at_unix FROM upload_baseline WHERE source_id = ?1 AND object_type = ?2";
// The same rows for a visit of a whole large baseline: read in table order rather than through the primary-key
// index, which would look every row up in the table by its row id.
constexpr std::string_view kVisit =
    "SELECT source_key, content_hash, confirmed_at_unix FROM upload_baseline NOT INDEXED WHERE source_id = ?1 AND "
    "object_type = ?2";
// The ON CONFLICT target makes a repeated key an update rather than an error: upserting key k1
// with hash h1 and then with h2 leaves one row holding h2 and the later time.
constexpr std::string_view kUpsert =
    "INSERT INTO upload_baseline (source_id, object_type, source_key, content_hash, confirmed_at_unix) VALUES (?1, "
    "?2, ?3, ?4, ?5) ON CONFLICT(source_id, object_type, source_key) DO UPDATE SET content_hash = "
    "excluded.content_hash, confirmed_at_unix = excluded.confirmed_at_unix";
// Deleting a key that has no row changes nothing and is not an error, so forgetting an unknown key
// succeeds.
constexpr std::string_view kDelete =
    "DELETE FROM upload_baseline WHERE source_id = ?1 AND object_type = ?2 AND source_key = ?3";
// UNION drops duplicates, so a key with both a baseline and a refusal comes back once and is
// forgotten once, which clears both tables.
constexpr std::string_view kReconcileRead =
    "SELECT source_key FROM upload_baseline WHERE source_id = ?1 AND object_type = ?2 UNION "
    "SELECT source_key FROM upload_refusal WHERE source_id = ?1 AND object_type = ?2";
// A reconciliation's deletes, each one statement over the source and type: the kept keys come as one JSON
// array text (?3), which SQLite reads once into a lookup of its own.
constexpr std::string_view kReconcileBaseline =
    "DELETE FROM upload_baseline WHERE source_id = ?1 AND object_type = ?2 AND source_key NOT IN (SELECT value "
    "FROM json_each(?3))";
// Uses the same kept-key array as the baseline delete, so a kept key keeps its refusal as well as
// its baseline.
constexpr std::string_view kReconcileRefusals =
    "DELETE FROM upload_refusal WHERE source_id = ?1 AND object_type = ?2 AND source_key NOT IN (SELECT value "
    "FROM json_each(?3))";
constexpr std::string_view kDeleteRefusal =
    "DELETE FROM upload_refusal WHERE source_id = ?1 AND object_type = ?2 AND source_key = ?3";
// refuse binds the entry's confirmed_at_unix as refused_at_unix, so the refusal keeps the time the
// caller passed in.
constexpr std::string_view kRememberRefusal =
    "INSERT INTO upload_refusal (source_id, object_type, source_key, content_hash, refused_at_unix) VALUES (?1, ?2, "
    "?3, ?4, ?5) ON CONFLICT(source_id, object_type, source_key) DO UPDATE SET content_hash = excluded.content_hash, "
    "refused_at_unix = excluded.refused_at_unix";
// Whether any key of the source and type has a refusal. Most have none, and then forgetting a key's refusal is
// a statement run for nothing, once per key.
constexpr std::string_view kAnyRefusal =
    "SELECT EXISTS(SELECT 1 FROM upload_refusal WHERE source_id = ?1 AND object_type = ?2)";
// Same column order as kLoad, so read_entry reads either one; for a refusal, refused_at_unix lands
// in confirmed_at_unix.
constexpr std::string_view kLoadRefusals =
    "SELECT source_key, content_hash, refused_at_unix FROM upload_refusal WHERE source_id = ?1 AND object_type = ?2";

// A linear, exact and case-sensitive scan of kUploadObjectTypes; any value not listed there fails
// with field "object_type".
StorageResult<void> check_object_type(std::string_view object_type) {
  for (std::string_view known : kUploadObjectTypes) {
    if (known == object_type) return {};
  }
  return fail(StorageError::invalid_field("object_type"));
}

// The source id is checked first, so an input bad in both fields reports "source_id".
StorageResult<void> check_source_and_type(std::string_view source_id, std::string_view object_type) {
  if (auto ok = check_identifier("source_id", source_id); !ok) return ok;
  return check_object_type(object_type);
}

// Each key's baseline and refusal deleted, as a single forgetting does (no refusal delete where there is none).
template <class Keys>
StorageResult<void> delete_keys(Connection& db, std::string_view source_id, std::string_view object_type,
                                const Keys& keys) {
  // One BaselineWrites for the whole loop: each statement is prepared once, and because every key
  // shares one source and type, the refusal EXISTS query runs at most once.
  detail::BaselineWrites writes(db);
  for (const auto& key : keys) {
    // Returns the first failure and leaves the remaining keys alone; every caller runs this inside
    // run_immediate.
    if (auto done = writes.forget(source_id, object_type, key); !done) return done;
  }
  return {};
}

// object_type is not a selected column, so it is copied from the argument; columns 0 and 1 are
// read as text and column 2 as an integer.
StorageResult<UploadBaselineEntry> read_entry(Statement& s, std::string_view object_type) {
  UploadBaselineEntry entry;
  entry.object_type = std::string(object_type);
  auto texts = detail::read_text_columns(s, 0, {&entry.source_key, &entry.content_hash});
  if (!texts) return fail(std::move(texts).error());
  auto at = s.column_int64(2);
  if (!at) return fail(std::move(at).error());
  entry.confirmed_at_unix = *at;
  return entry;
}

}  // namespace

StorageResult<std::vector<UploadBaselineEntry>> load_upload_baseline(LocalStore& store, std::string_view source_id,
                                                                     std::string_view object_type) {
  // Validation runs before the store is touched, so a bad type never opens it.
  if (auto ok = check_source_and_type(source_id, object_type); !ok) return fail(ok.error());
  std::vector<UploadBaselineEntry> entries;
  auto read = with_store(store, [&](Connection& db) {
    return detail::read_all_rows(
        db, kLoad, entries, [&](Statement& s) { return read_entry(s, object_type); }, source_id, object_type);
  });
  if (!read) return fail(std::move(read).error());
  return entries;
}

StorageResult<std::vector<UploadBaselineEntry>> load_upload_refusals(LocalStore& store, std::string_view source_id,
                                                                     std::string_view object_type) {
  if (auto ok = check_source_and_type(source_id, object_type); !ok) return fail(ok.error());
  std::vector<UploadBaselineEntry> entries;
  auto read = with_store(store, [&](Connection& db) {
    return detail::read_all_rows(
        db, kLoadRefusals, entries, [&](Statement& s) { return read_entry(s, object_type); }, source_id,
        object_type);
  });
  if (!read) return fail(std::move(read).error());
  return entries;
}

// Streams rows to the callback without building a vector. The callback returns void, so the walk
// ends only after the last row or at the first read error.
StorageResult<void> visit_upload_baseline(
    LocalStore& store, std::string_view source_id, std::string_view object_type,
    const std::function<void(std::string_view key, std::string_view content_hash, std::int64_t confirmed_at)>& visit) {
  if (auto ok = check_source_and_type(source_id, object_type); !ok) return ok;
  return with_store(store, [&](Connection& db) -> StorageResult<void> {
    auto statement = Statement::prepare(db, kVisit);
    if (!statement) return fail(std::move(statement).error());
    if (auto bound = statement->bind_all(source_id, object_type); !bound) return bound;
    for (;;) {
      auto row = statement->step();
      if (!row) return fail(std::move(row).error());
      // step gives false once no rows remain, which ends the walk with success.
      if (!*row) return {};
      auto key = statement->column_text(0);
      if (!key) return fail(std::move(key).error());
      auto hash = statement->column_text(1);
      if (!hash) return fail(std::move(hash).error());
      auto at = statement->column_int64(2);
      if (!at) return fail(std::move(at).error());
      visit(*key, *hash, *at);
    }
  });
}

StorageResult<void> upsert_upload_baseline(LocalStore& store, std::string_view source_id,
                                           std::span<const UploadBaselineEntry> entries) {
  // Every entry is checked before anything is written, so one bad entry fails the call with
  // nothing stored. An empty span succeeds without opening the store.
  if (auto ok = check_identifier("source_id", source_id); !ok) return ok;
  if (auto ok = detail::check_baseline_entries(entries); !ok) return ok;
  if (entries.empty()) return {};
  return with_store(store, [&](Connection& db) {
    // BaselineWrites::upsert also forgets any refusal of each confirmed key, so a key never keeps
    // a refusal after it is confirmed.
    return run_immediate(db, [&](Connection& db) { return detail::BaselineWrites(db).upsert(source_id, entries); });
  });
}

StorageResult<void> delete_upload_baseline(LocalStore& store, std::string_view source_id,
                                           std::string_view object_type, std::span<const std::string> keys) {
  if (auto ok = check_source_and_type(source_id, object_type); !ok) return ok;
  // Nothing to delete: succeed without opening the store, even before the keys are checked.
  if (keys.empty()) return {};
  // All keys are checked before the transaction, so one bad key deletes nothing.
  for (const std::string& key : keys) {
    if (auto ok = check_goods_code(key); !ok) return ok;
  }
  return with_store(store, [&](Connection& db) {
    return run_immediate(db, [&](Connection& db) { return delete_keys(db, source_id, object_type, keys); });
  });
}

// An empty keep_keys gives the array "[]", and NOT IN an empty set matches every row, so both set
// deletes clear the source and type completely.
StorageResult<void> reconcile_upload_baseline(LocalStore& store, std::string_view source_id,
                                              std::string_view object_type, std::span<const std::string> keep_keys) {
  if (auto ok = check_source_and_type(source_id, object_type); !ok) return ok;
  // Kept keys that are all goods codes (UTF-8 without controls, so a JSON text carries each one exactly) are
  // handed to two set deletes; deleting key by key cost a statement per forgotten key.
  std::string keep_array = "[";
  bool as_array = true;
  for (const std::string& key : keep_keys) {
    // A comma goes before every key except the first: after "[" alone the size is 1. For keys k1
    // and k2 this gives ["k1","k2"].
    if (keep_array.size() > 1) keep_array += ',';
    // On the first key that fails either check, the partly built text is dropped and the fallback
    // below handles every key.
    if (!check_goods_code(key) || !json::append_json_string(keep_array, key)) {
      as_array = false;
      break;
    }
  }
  keep_array += ']';
  if (as_array) {
    return with_store(store, [&](Connection& db) {
      return run_immediate(db, [&](Connection& db) -> StorageResult<void> {
        // Both deletes run in one run_immediate call, baseline first and then refusals, so a
        // failure in either one returns from the same transaction.
        for (std::string_view sql : {kReconcileBaseline, kReconcileRefusals}) {
          if (auto done = execute_statement(db, sql, source_id, object_type, keep_array); !done) {
            return fail(std::move(done).error());
          }
        }
        return {};
      });
    });
  }
  // A set of views into the caller's strings, which outlive this function; duplicate kept keys
  // collapse to one.
  const std::unordered_set<std::string_view> keep(keep_keys.begin(), keep_keys.end());
  return with_store(store, [&](Connection& db) {
    return run_immediate(db, [&](Connection& db) -> StorageResult<void> {
      std::vector<std::string> stored;
      // Stored keys are read in the same run_immediate call as the deletes that follow.
      auto read = detail::read_all_rows(
          db, kReconcileRead, stored, [](Statement& s) { return s.column_text(0); }, source_id, object_type);
      if (!read) return read;
      // Leaves only the stored keys that were not kept; delete_keys then drops each one's baseline
      // and refusal.
      std::erase_if(stored, [&](const std::string& key) { return keep.contains(key); });
      return delete_keys(db, source_id, object_type, stored);
    });
  });
}

namespace detail {

// Each entry is checked in order: object type, source key, content hash (must pass is_hex64), then
// time. The first failure is returned. A time of zero passes; only negative times fail.
StorageResult<void> check_baseline_entries(std::span<const UploadBaselineEntry> entries) {
  for (const UploadBaselineEntry& entry : entries) {
    if (auto ok = check_object_type(entry.object_type); !ok) return ok;
    if (auto ok = check_goods_code(entry.source_key); !ok) return ok;
    if (!is_hex64(entry.content_hash)) return fail(StorageError::invalid_field("content_hash"));
    if (entry.confirmed_at_unix < 0) return fail(StorageError::invalid_field("confirmed_at_unix"));
  }
  return {};
}

// Indexes into the cache: 0 upsert, 1 refusal delete, 2 baseline delete, 3 refusal remember, 4
// any-refusal. Each statement is prepared on first use and kept in statements_. The returned
// pointer stays valid while this object lives. The index must be below 5.
StorageResult<Statement*> BaselineWrites::statement(std::size_t index) {
  static constexpr std::array<std::string_view, 5> kStatements = {kUpsert, kDeleteRefusal, kDelete,
                                                                  kRememberRefusal, kAnyRefusal};
  if (!statements_[index]) {
    auto prepared = Statement::prepare(db_, kStatements[index]);
    if (!prepared) return fail(std::move(prepared).error());
    statements_[index].emplace(std::move(*prepared));
  }
  return &*statements_[index];
}

// Answers from known_refusals_ when the pair was seen before; otherwise runs the EXISTS query once
// and caches the result. A cached false stays until refuse erases the pair.
StorageResult<bool> BaselineWrites::may_have_refusal(std::string_view source_id, std::string_view object_type) {
  for (const KnownRefusals& known : known_refusals_) {
    if (known.source_id == source_id && known.object_type == object_type) return known.any;
  }
  auto check = statement(4);
  if (!check) return fail(std::move(check).error());
  auto any = detail::rerun_exists(**check, source_id, object_type);
  if (!any) return fail(std::move(any).error());
  known_refusals_.push_back({std::string(source_id), std::string(object_type), *any});
  return *any;
}

StorageResult<void> BaselineWrites::forget_refusal(std::string_view source_id, std::string_view object_type,
                                                   std::string_view key) {
  auto any = may_have_refusal(source_id, object_type);
  if (!any) return fail(std::move(any).error());
  // No refusal exists for this source and type, so the delete is skipped.
  if (!*any) return {};
  auto forget = statement(1);
  if (!forget) return fail(std::move(forget).error());
  return rerun(**forget, source_id, object_type, key);
}

// Each entry's own object type is used, so one call can mix types; each source and type pair gets
// its own cached refusal answer.
StorageResult<void> BaselineWrites::upsert(std::string_view source_id, std::span<const UploadBaselineEntry> entries) {
  if (entries.empty()) return {};
  auto write = statement(0);
  if (!write) return fail(std::move(write).error());
  for (const UploadBaselineEntry& entry : entries) {
    if (auto done = rerun(**write, source_id, entry.object_type, entry.source_key, entry.content_hash,
                          entry.confirmed_at_unix);
        !done) {
      return done;
    }
    // Runs after the upsert, so a key whose refusal delete fails still returns the failure with
    // its baseline already written in the open transaction.
    if (auto done = forget_refusal(source_id, entry.object_type, entry.source_key); !done) return done;
  }
  return {};
}

// Baseline first, then refusal; both deletes match nothing harmlessly when the key has no row.
StorageResult<void> BaselineWrites::forget(std::string_view source_id, std::string_view object_type,
                                           std::string_view key) {
  auto drop = statement(2);
  if (!drop) return fail(std::move(drop).error());
  if (auto done = rerun(**drop, source_id, object_type, key); !done) return done;
  return forget_refusal(source_id, object_type, key);
}

// Both statements are prepared before any write, so a prepare failure changes nothing. The
// baseline is dropped first, which leaves a refused key with a refusal and no baseline.
StorageResult<void> BaselineWrites::refuse(std::string_view source_id, const UploadBaselineEntry& entry) {
  auto drop = statement(2);
  if (!drop) return fail(std::move(drop).error());
  auto remember = statement(3);
  if (!remember) return fail(std::move(remember).error());
  if (auto done = rerun(**drop, source_id, entry.object_type, entry.source_key); !done) return done;
  if (auto done = rerun(**remember, source_id, entry.object_type, entry.source_key, entry.content_hash,
                        entry.confirmed_at_unix);
      !done) {
    return done;
  }
  // The key now has a refusal that a later confirmation in this transaction must forget.
  std::erase_if(known_refusals_, [&](const KnownRefusals& known) {
    return known.source_id == source_id && known.object_type == entry.object_type;
  });
  return {};
}

}  // namespace detail

}  // namespace brenvia::storage
