// Local store benchmark: the three workloads of the store, each beside raw SQLite running the same statements
// (the floor).
//
//   store-bench [--small] [--bundles=N] [--baseline=N] [--events=N] [--commit-sample=N] [--dir=PATH]
//
// Defaults: 100,000 product bundles (enqueue, fetch due, acknowledge), a 100,000-key upload baseline (upsert,
// reconcile), 1,000,000 diagnostic events (append, prune). --small divides all three by 100.
//
// Two floors are printed. "1 tx" runs the statements with prepared statements reused inside one transaction, as
// the goal states it. Operations that are one call per item (enqueue, acknowledge, append) must commit each
// call durably (synchronous FULL), so they are also shown beside "per commit": raw SQLite with the same
// statements and one commit per item, measured on --commit-sample items (default 10,000) added to a copy of the
// full table. On a disk whose fsync
// takes milliseconds the per-item commit dominates; run with --dir on a tmpfs to see the code's own cost.
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "agent-core/crypto.hpp"
#include "agent-storage/diagnostic_events.hpp"
#include "agent-storage/local_store.hpp"
#include "agent-storage/product_bundle_queue.hpp"
#include "agent-storage/upload_baseline.hpp"

namespace {

using namespace brenvia::storage;
using Clock = std::chrono::steady_clock;

struct Options {
  std::uint64_t bundles = 100'000;
  std::uint64_t baseline = 100'000;
  std::uint64_t events = 1'000'000;
  std::uint64_t commit_sample = 10'000;
  std::filesystem::path dir;
};

// Elapsed time on the steady clock as a double, so a sub-microsecond step still counts toward a
// per-operation figure.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Every failure in this benchmark ends here with exit status 1, so no figure is ever printed from
// a half-built or broken database.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "store-bench: %s\n", what.c_str());
  std::exit(1);
}

// R is any result that tests false on failure and carries error().display(), which is how the
// store's calls report what went wrong.
template <class R>
void must(const R& result, const char* what) {
  if (!result) die(std::string(what) + ": " + result.error().display());
}

// ---- raw SQLite, no abstraction ----

class Raw {
 public:
  explicit Raw(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) die("raw open");
    exec("PRAGMA busy_timeout = 5000; PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL");
  }
  // sqlite3_close_v2 lets the handle close even if a caller left a statement unfinalized; the
  // close then waits until that statement is finalized.
  ~Raw() { sqlite3_close_v2(db_); }
  void exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) die(std::string("raw exec: ") + message);
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) die(std::string("raw prepare: ") + sqlite3_errmsg(db_));
    return s;
  }
  // Steps to the end; returns the first column of the first row when there is one.
  std::int64_t run(sqlite3_stmt* s) {
    // -1 marks "no row"; a statement whose first column really is -1 reads the same. A NULL first
    // column comes back as 0 from sqlite3_column_int64.
    std::int64_t first = -1;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      if (first == -1) first = sqlite3_column_int64(s, 0);
    }
    if (rc != SQLITE_DONE) die(std::string("raw step: ") + sqlite3_errmsg(db_));
    // Reset keeps the bindings but lets the same prepared statement be stepped again, which every
    // loop below relies on.
    sqlite3_reset(s);
    return first;
  }
  static void text(sqlite3_stmt* s, int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so callers may pass temporaries such as a
    // std::string built from "src".
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }

 private:
  sqlite3* db_ = nullptr;
};

// A fresh file with the store's schema (made by the store itself, then closed).
std::filesystem::path fresh_file(const Options& o, const std::string& name) {
  // The main file and its -wal and -shm files are all removed first, so no rows or log from an
  // earlier run leak in. The store's open result is a temporary, destroyed at the end of the
  // statement, so the file is closed again by the time it is returned.
  auto file = o.dir / (name + ".sqlite3");
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
  must(LocalStore::open(file), "open");
  return file;
}

void copy_database(const std::filesystem::path& from, const std::filesystem::path& to) {
  // copy_file fails when the target exists, hence the removal. Only the main file is copied, so
  // callers checkpoint with TRUNCATE first to move the WAL's pages into it.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(to.string() + suffix);
  std::filesystem::copy_file(from, to);
}

struct Row {
  std::string name;
  std::uint64_t ops;
  double ours;       // seconds
  double floor_tx;   // seconds for the same ops
  // -1 means no per-commit floor was measured; report then prints only the one-transaction
  // columns.
  double floor_commit_per_op = -1;  // seconds per op, when measured
};

void report(const Row& r) {
  // For example ours 2 s over 100,000 ops is 20 us/op; a floor of 0.5 s is 5 us/op, printed as
  // x4.00.
  double us = r.ours / r.ops * 1e6, floor_us = r.floor_tx / r.ops * 1e6;
  std::printf("%-22s %10llu ops  ours %9.3f s (%8.2f us/op)  floor 1 tx %8.2f us/op  x%5.2f", r.name.c_str(),
              static_cast<unsigned long long>(r.ops), r.ours, us, floor_us, r.ours / r.floor_tx);
  if (r.floor_commit_per_op >= 0) {
    // Compares ours per op with one durable commit per op, the fairer floor for calls that commit
    // each item.
    std::printf("  floor per commit %8.2f us/op  x%5.2f", r.floor_commit_per_op * 1e6, us / (r.floor_commit_per_op * 1e6));
  }
  std::printf("\n");
  // Flushed after each line so results appear while later workloads are still running, even when
  // stdout is a pipe.
  std::fflush(stdout);
}

// ---- product bundles ----

std::string bundle_payload(std::uint64_t i) {
  // The sourceGoodsCode "G<i>" is the value kInsert's json_extract compares with ?5, so each
  // bundle has a distinct pending code and none is skipped as a duplicate.
  std::string code = "G" + std::to_string(i);
  return R"({"sourceGoodsCode":")" + code + R"(","request":{"objectType":"ProductBundle","clientId":"client-1",)"
         R"("items":[{"eventId":"ProductInfo:)" + std::to_string(i) + R"(","objectType":"ProductInfo",)"
         R"("payloadHash":"0000000000000000000000000000000000000000000000000000000000000000","payloadJson":)"
         R"({"sourceGoodsCode":")" + code + R"(","name":"商品名称 )" + code + R"(","unit":"盒","spec":"10mg*24"},)"
         R"("sourceTable":"productInfo","sourcePrimaryKey":")" + code + R"(","operation":"SNAPSHOT"}]}})";
}

// The store queues a new bundle with one statement: inserted unless its code is pending or its event known.
constexpr const char* kInsert =
    "INSERT INTO sync_queue (source_id, queue_kind, event_id, payload_sha256, payload_json, created_at_unix, "
    "updated_at_unix) SELECT ?1, 'product_bundle', ?2, ?3, ?4, unixepoch(), unixepoch() WHERE NOT EXISTS(SELECT 1 "
    "FROM sync_queue WHERE source_id = ?1 AND queue_kind = 'product_bundle' AND state = 0 AND "
    "json_extract(payload_json, '$.sourceGoodsCode') = ?5) ON CONFLICT(source_id, queue_kind, event_id) DO NOTHING";
// Only pending rows (state 0) whose next attempt is due, oldest id first, at most ?3 of them.
constexpr const char* kFetch =
    "SELECT event_id, payload_sha256, payload_json, attempts, next_attempt_unix, last_error_code FROM sync_queue "
    "WHERE source_id = ?1 AND queue_kind = 'product_bundle' AND state = 0 AND next_attempt_unix <= ?2 "
    "ORDER BY id LIMIT ?3";
// The state = 0 condition makes a repeated acknowledgement match no row.
constexpr const char* kAck =
    "UPDATE sync_queue SET state = 1, updated_at_unix = unixepoch(), last_error_code = NULL WHERE source_id = ?1 "
    "AND queue_kind = ?2 AND event_id = ?3 AND state = 0";

void raw_enqueue(Raw& raw, sqlite3_stmt* insert, std::uint64_t i, const std::string& payload,
                 const std::string& hash) {
  // Source, event id and code are built exactly as bench_bundles passes them to
  // enqueue_product_bundle, so both sides insert the same rows.
  const std::string source = "src", event = "bundle:" + std::to_string(i), code = "G" + std::to_string(i);
  Raw::text(insert, 1, source);
  Raw::text(insert, 2, event);
  Raw::text(insert, 3, hash);
  Raw::text(insert, 4, payload);
  Raw::text(insert, 5, code);
  raw.run(insert);
}

void bench_bundles(const Options& o) {
  const std::uint64_t n = o.bundles;
  // Payloads and their SHA-256 are built before any clock starts, so neither side is timed on
  // them.
  std::vector<std::string> payloads(n), hashes(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    payloads[i] = bundle_payload(i);
    hashes[i] = brenvia::sha256_hex(payloads[i]).value();
  }

  // Ours.
  auto ours_file = fresh_file(o, "bundles-ours");
  auto store = LocalStore::open(ours_file);
  must(store, "open");
  auto t = Clock::now();
  for (std::uint64_t i = 0; i < n; ++i) {
    must(enqueue_product_bundle(**store, "src", "G" + std::to_string(i), "bundle:" + std::to_string(i), payloads[i]),
         "enqueue");
  }
  double ours_enqueue = seconds_since(t);
  double ours_fetch = 0, ours_ack = 0;
  // Fetch 500, acknowledge them, repeat; acknowledged rows leave state 0, so each fetch gets the
  // next batch. 100,000 bundles take 200 full batches and one last empty fetch that ends the loop.
  for (;;) {
    t = Clock::now();
    auto due = fetch_due_product_bundles(**store, "src", 0, 500);
    ours_fetch += seconds_since(t);
    must(due, "fetch");
    if (due->empty()) break;
    t = Clock::now();
    for (const auto& row : *due) must(ack_sync_event(**store, "src", 0, row.event_id), "ack");
    ours_ack += seconds_since(t);
  }
  // Closes our store so its connection is gone before the floor opens its own files.
  store->reset();

  // Floor: the same statements, reused, in one transaction.
  auto raw_file = fresh_file(o, "bundles-raw");
  // Taken after the enqueue but before any acknowledgement, so the per-commit sample starts from n
  // pending bundles.
  auto commit_file = o.dir / "bundles-commit.sqlite3";
  double floor_enqueue, floor_fetch = 0, floor_ack = 0;
  {
    Raw raw(raw_file);
    sqlite3_stmt* insert = raw.prepare(kInsert);
    t = Clock::now();
    raw.exec("BEGIN IMMEDIATE");
    for (std::uint64_t i = 0; i < n; ++i) raw_enqueue(raw, insert, i, payloads[i], hashes[i]);
    raw.exec("COMMIT");
    floor_enqueue = seconds_since(t);
    // Moves the WAL into the main file so the copy on the next line holds every queued row.
    raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    copy_database(raw_file, commit_file);  // the per-commit floor starts from the full queue

    sqlite3_stmt* fetch = raw.prepare(kFetch);
    sqlite3_stmt* ack = raw.prepare(kAck);
    // BEGIN and COMMIT lie outside the timed spans, so the fetch and ack floors hold only
    // statement work, not the final commit.
    raw.exec("BEGIN IMMEDIATE");
    for (;;) {
      t = Clock::now();
      std::vector<std::string> events;
      Raw::text(fetch, 1, "src");
      sqlite3_bind_int64(fetch, 2, 0);
      sqlite3_bind_int64(fetch, 3, 500);
      while (sqlite3_step(fetch) == SQLITE_ROW) {
        // Columns 1 and 2 are read too so SQLite builds their text, as a real fetch would.
        events.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(fetch, 0)));
        (void)sqlite3_column_text(fetch, 1);
        (void)sqlite3_column_text(fetch, 2);
      }
      sqlite3_reset(fetch);
      floor_fetch += seconds_since(t);
      if (events.empty()) break;
      t = Clock::now();
      for (const auto& e : events) {
        Raw::text(ack, 1, "src");
        Raw::text(ack, 2, "product_bundle");
        Raw::text(ack, 3, e);
        raw.run(ack);
      }
      floor_ack += seconds_since(t);
    }
    raw.exec("COMMIT");
    for (sqlite3_stmt* s : {insert, fetch, ack}) sqlite3_finalize(s);
  }

  // Floor with one commit per item, on a sample, against the full queue: new bundles, then acknowledgements.
  const std::uint64_t sample = std::min(n, o.commit_sample);
  double commit_enqueue, commit_ack;
  {
    Raw raw(commit_file);
    sqlite3_stmt* insert = raw.prepare(kInsert);
    sqlite3_stmt* ack = raw.prepare(kAck);
    std::vector<std::string> extra(sample), extra_hashes(sample);
    for (std::uint64_t i = 0; i < sample; ++i) {
      extra[i] = bundle_payload(n + i);
      extra_hashes[i] = brenvia::sha256_hex(extra[i]).value();
    }
    t = Clock::now();
    // Ids continue from n, so these bundles are new codes and events and each one is inserted,
    // each in its own transaction.
    for (std::uint64_t i = 0; i < sample; ++i) {
      raw.exec("BEGIN IMMEDIATE");
      raw_enqueue(raw, insert, n + i, extra[i], extra_hashes[i]);
      raw.exec("COMMIT");
    }
    commit_enqueue = seconds_since(t) / sample;
    t = Clock::now();
    // No BEGIN here: each UPDATE autocommits, giving one durable commit per acknowledgement of a
    // bundle that is pending in the copy.
    for (std::uint64_t i = 0; i < sample; ++i) {
      std::string e = "bundle:" + std::to_string(i);
      Raw::text(ack, 1, "src");
      Raw::text(ack, 2, "product_bundle");
      Raw::text(ack, 3, e);
      raw.run(ack);
    }
    commit_ack = seconds_since(t) / sample;
    for (sqlite3_stmt* s : {insert, ack}) sqlite3_finalize(s);
  }
  report({"bundles.enqueue", n, ours_enqueue, floor_enqueue, commit_enqueue});
  // Fetching is a read, so it has no per-commit floor.
  report({"bundles.fetch_due", n, ours_fetch, floor_fetch});
  report({"bundles.ack", n, ours_ack, floor_ack, commit_ack});
}

// ---- upload baseline ----

void bench_baseline(const Options& o) {
  const std::uint64_t n = o.baseline;
  std::vector<UploadBaselineEntry> entries;
  entries.reserve(n);
  // All entries share one object type, so reconcile below sees the whole baseline.
  for (std::uint64_t i = 0; i < n; ++i) {
    entries.push_back({"ErpSalesRecord", "key-" + std::to_string(i), brenvia::sha256_hex(std::to_string(i)).value(),
                       1'700'000'000});
  }
  std::vector<std::string> keep;
  // Every even key is kept: with 100,000 keys, 50,000 stay and the 50,000 odd keys are deleted by
  // both sides.
  for (std::uint64_t i = 0; i < n; i += 2) keep.push_back("key-" + std::to_string(i));

  auto store = LocalStore::open(fresh_file(o, "baseline-ours"));
  must(store, "open");
  auto t = Clock::now();
  must(upsert_upload_baseline(**store, "src", entries), "upsert");
  double ours_upsert = seconds_since(t);
  t = Clock::now();
  must(reconcile_upload_baseline(**store, "src", "ErpSalesRecord", keep), "reconcile");
  double ours_reconcile = seconds_since(t);
  store->reset();

  Raw raw(fresh_file(o, "baseline-raw"));
  sqlite3_stmt* upsert = raw.prepare(
      "INSERT INTO upload_baseline (source_id, object_type, source_key, content_hash, confirmed_at_unix) VALUES (?1, "
      "?2, ?3, ?4, ?5) ON CONFLICT(source_id, object_type, source_key) DO UPDATE SET content_hash = "
      "excluded.content_hash, confirmed_at_unix = excluded.confirmed_at_unix");
  t = Clock::now();
  raw.exec("BEGIN IMMEDIATE");
  for (const auto& e : entries) {
    Raw::text(upsert, 1, "src");
    Raw::text(upsert, 2, e.object_type);
    Raw::text(upsert, 3, e.source_key);
    Raw::text(upsert, 4, e.content_hash);
    sqlite3_bind_int64(upsert, 5, e.confirmed_at_unix);
    raw.run(upsert);
  }
  raw.exec("COMMIT");
  double floor_upsert = seconds_since(t);

  sqlite3_stmt* keys = raw.prepare("SELECT source_key FROM upload_baseline WHERE source_id = ?1 AND object_type = ?2");
  sqlite3_stmt* erase =
      raw.prepare("DELETE FROM upload_baseline WHERE source_id = ?1 AND object_type = ?2 AND source_key = ?3");
  t = Clock::now();
  // The set holds views into keep, which lives until the function returns; building it is inside
  // the timed span.
  std::unordered_set<std::string_view> keep_set(keep.begin(), keep.end());
  raw.exec("BEGIN IMMEDIATE");
  std::vector<std::string> stored;
  Raw::text(keys, 1, "src");
  Raw::text(keys, 2, "ErpSalesRecord");
  while (sqlite3_step(keys) == SQLITE_ROW) stored.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(keys, 0)));
  sqlite3_reset(keys);
  for (const auto& k : stored) {
    if (keep_set.contains(k)) continue;
    Raw::text(erase, 1, "src");
    Raw::text(erase, 2, "ErpSalesRecord");
    Raw::text(erase, 3, k);
    raw.run(erase);
  }
  raw.exec("COMMIT");
  double floor_reconcile = seconds_since(t);
  for (sqlite3_stmt* s : {upsert, keys, erase}) sqlite3_finalize(s);

  report({"baseline.upsert", n, ours_upsert, floor_upsert});
  report({"baseline.reconcile", n, ours_reconcile, floor_reconcile});
}

// ---- diagnostic events ----

constexpr const char* kDiagnosticInsert =
    "INSERT INTO diagnostic_events(occurred_at_unix, severity, module, stage, result, error_code, duration_ms, "
    "correlation_id, detail) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

DiagnosticEvent event_at(std::uint64_t i) {
  DiagnosticEvent e;
  // Ten events share each second, so n events span n/10 seconds; the prune's age cut depends on
  // this spacing.
  e.occurred_at_unix = 1'700'000'000 + static_cast<std::int64_t>(i / 10);
  e.module = "SYNC";
  e.stage = "PRODUCT_UPLOAD";
  e.result = "FAILED";
  e.error_code = "BACKEND_UNAVAILABLE";
  e.duration_ms = static_cast<std::int64_t>(i % 5000);
  e.correlation_id = "round-" + std::to_string(i);
  e.detail = "upload of bundle " + std::to_string(i) + " failed: connection reset by peer, will retry later";
  return e;
}

void raw_diagnostic_insert(Raw& raw, sqlite3_stmt* s, const DiagnosticEvent& e) {
  sqlite3_bind_int64(s, 1, e.occurred_at_unix);
  // Every floor row is stored with severity 4.
  sqlite3_bind_int64(s, 2, 4);
  Raw::text(s, 3, e.module);
  Raw::text(s, 4, e.stage);
  Raw::text(s, 5, e.result);
  // The optionals are dereferenced without a check; event_at sets every one of them.
  Raw::text(s, 6, *e.error_code);
  sqlite3_bind_int64(s, 7, *e.duration_ms);
  Raw::text(s, 8, *e.correlation_id);
  Raw::text(s, 9, *e.detail);
  raw.run(s);
}

void bench_diagnostics(const Options& o) {
  const std::uint64_t n = o.events;
  auto ours_file = fresh_file(o, "diagnostics-ours");
  double ours_append;
  {
    auto store = LocalStore::open(ours_file);
    must(store, "open");
    auto t = Clock::now();
    // One call per event, each on its own as the store does it.
    for (std::uint64_t i = 0; i < n; ++i) must(record_diagnostic_event(**store, event_at(i)), "record");
    ours_append = seconds_since(t);
  }

  auto raw_file = fresh_file(o, "diagnostics-raw");
  double floor_append;
  {
    Raw raw(raw_file);
    sqlite3_stmt* insert = raw.prepare(kDiagnosticInsert);
    auto t = Clock::now();
    raw.exec("BEGIN IMMEDIATE");
    for (std::uint64_t i = 0; i < n; ++i) raw_diagnostic_insert(raw, insert, event_at(i));
    raw.exec("COMMIT");
    floor_append = seconds_since(t);
    sqlite3_finalize(insert);
    // Checkpoint so the copy made below holds all n events in the main file.
    raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  double commit_append;
  {
    // One commit per event, appended to a copy of the full table.
    const std::uint64_t sample = std::min(n, o.commit_sample);
    auto commit_file = o.dir / "diagnostics-commit.sqlite3";
    copy_database(raw_file, commit_file);
    Raw raw(commit_file);
    sqlite3_stmt* insert = raw.prepare(kDiagnosticInsert);
    auto t = Clock::now();
    // Without BEGIN each INSERT autocommits: one commit per event, appended after the full table
    // with times past the last one.
    for (std::uint64_t i = 0; i < sample; ++i) raw_diagnostic_insert(raw, insert, event_at(n + i));
    commit_append = seconds_since(t) / sample;
    sqlite3_finalize(insert);
  }
  report({"diagnostics.append", n, ours_append, floor_append, commit_append});

  // Prune on identical copies: the older half by age, then the size bound takes half of what is left.
  const std::int64_t older_than = 1'700'000'000 + static_cast<std::int64_t>(n / 20);
  auto prune_ours = o.dir / "diagnostics-prune-ours.sqlite3";
  auto prune_raw = o.dir / "diagnostics-prune-raw.sqlite3";
  // Both sides prune copies of our own table, so they start from identical rows.
  copy_database(ours_file, prune_ours);
  copy_database(ours_file, prune_raw);
  std::int64_t max_bytes;
  {
    Raw raw(prune_raw);
    // Estimates the bytes of the rows the age cut keeps as text lengths plus 64 each, with
    // COALESCE giving 0 on an empty table; halving it makes the size bound remove about half of
    // what is left.
    sqlite3_stmt* s = raw.prepare(
        "SELECT COALESCE(SUM(length(module) + length(stage) + length(result) +COALESCE(length(error_code), 0) + "
        "COALESCE(length(correlation_id), 0) +COALESCE(length(detail), 0) + 64), 0) FROM diagnostic_events WHERE "
        "occurred_at_unix >= ?1");
    sqlite3_bind_int64(s, 1, older_than);
    max_bytes = raw.run(s) / 2;
    sqlite3_finalize(s);
  }
  double ours_prune;
  std::uint64_t pruned;
  {
    auto store = LocalStore::open(prune_ours);
    must(store, "open");
    auto t = Clock::now();
    // Only the prune call is timed; its result is checked after the clock stops.
    auto deleted = prune_diagnostic_events(**store, older_than, max_bytes);
    ours_prune = seconds_since(t);
    must(deleted, "prune");
    pruned = *deleted;
  }
  double floor_prune;
  {
    // The same statements as the batched prune, in one transaction: age delete, one estimate, victims in rule
    // order with a running total, deletes by id.
    Raw raw(prune_raw);
    sqlite3_stmt* age = raw.prepare("DELETE FROM diagnostic_events WHERE occurred_at_unix < ?1");
    sqlite3_stmt* estimate = raw.prepare(
        "SELECT COALESCE(SUM(length(module) + length(stage) + length(result) +COALESCE(length(error_code), 0) + "
        "COALESCE(length(correlation_id), 0) +COALESCE(length(detail), 0) + 64), 0) FROM diagnostic_events");
    sqlite3_stmt* victims = raw.prepare(
        "SELECT id, length(module) + length(stage) + length(result) +COALESCE(length(error_code), 0) + "
        "COALESCE(length(correlation_id), 0) +COALESCE(length(detail), 0) + 64 FROM diagnostic_events ORDER BY "
        "severity ASC, occurred_at_unix ASC, id ASC");
    sqlite3_stmt* erase = raw.prepare("DELETE FROM diagnostic_events WHERE id = ?1");
    auto t = Clock::now();
    raw.exec("BEGIN IMMEDIATE");
    sqlite3_bind_int64(age, 1, older_than);
    raw.run(age);
    // The estimate runs after the age delete, so it counts only surviving rows.
    std::int64_t remaining = raw.run(estimate);
    std::vector<std::int64_t> ids;
    // Victims go in lowest severity, then oldest, then id order until the running total fits: 100
    // bytes, a bound of 50 and rows of 30 take two rows (100, 70, 40). Ids are gathered first so
    // deletes never change the table under the open cursor.
    while (remaining > max_bytes && sqlite3_step(victims) == SQLITE_ROW) {
      ids.push_back(sqlite3_column_int64(victims, 0));
      remaining -= sqlite3_column_int64(victims, 1);
    }
    // Reset ends the read, which may stop before the last row.
    sqlite3_reset(victims);
    for (std::int64_t id : ids) {
      sqlite3_bind_int64(erase, 1, id);
      raw.run(erase);
    }
    raw.exec("COMMIT");
    floor_prune = seconds_since(t);
    for (sqlite3_stmt* s : {age, estimate, victims, erase}) sqlite3_finalize(s);
  }
  // The count is the number of rows our prune reported deleted, so per-op figures are per removed
  // event.
  report({"diagnostics.prune", pruned, ours_prune, floor_prune});
}

bool parse_count(const char* arg, const char* name, std::uint64_t& out) {
  std::size_t len = std::strlen(name);
  // The name must be followed at once by '=', so "--bundlesX=5" does not match "--bundles".
  if (std::strncmp(arg, name, len) != 0 || arg[len] != '=') return false;
  out = std::strtoull(arg + len + 1, nullptr, 10);
  // strtoull gives 0 for text with no leading digits, so "abc" and "0" are both rejected; "12x" is
  // read as 12.
  if (out == 0) die(std::string("bad value for ") + name);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // --small divides the values set so far, so order matters: "--bundles=500 --small" runs 5
    // bundles, "--small --bundles=500" runs 500.
    if (std::strcmp(a, "--small") == 0) {
      o.bundles /= 100;
      o.baseline /= 100;
      o.events /= 100;
      // The sample is also capped at 1,000, so a small run does not spend most of its time on
      // per-item commits.
      o.commit_sample = std::min<std::uint64_t>(o.commit_sample, 1000);
    } else if (std::strncmp(a, "--dir=", 6) == 0) {
      o.dir = a + 6;
    } else if (!parse_count(a, "--bundles", o.bundles) && !parse_count(a, "--baseline", o.baseline) &&
               !parse_count(a, "--events", o.events) && !parse_count(a, "--commit-sample", o.commit_sample)) {
      std::fprintf(stderr,
                   "usage: store-bench [--small] [--bundles=N] [--baseline=N] [--events=N] [--commit-sample=N] "
                   "[--dir=PATH]\n");
      return 2;
    }
  }
  // Only a directory made here is removed at the end; files in a --dir path are left in place.
  bool own_dir = o.dir.empty();
  if (own_dir) {
    std::string pattern = (std::filesystem::temp_directory_path() / "store-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the string itself, which is why the buffer is passed
    // writable.
    if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
    o.dir = pattern;
  }
  // Makes a --dir path that does not exist yet; an existing directory is left as it is.
  std::filesystem::create_directories(o.dir);
  std::printf("store-bench in %s (bundles %llu, baseline %llu, events %llu)\n", o.dir.c_str(),
              static_cast<unsigned long long>(o.bundles), static_cast<unsigned long long>(o.baseline),
              static_cast<unsigned long long>(o.events));
  bench_bundles(o);
  bench_baseline(o);
  bench_diagnostics(o);
  if (own_dir) std::filesystem::remove_all(o.dir);
  return 0;
}
