/*
 * Keeps a queue of product bundles for each source in the sync_queue table, where state 0 marks a
 * pending row and state 1 a closed one. Bundles are checked and hashed before with_store is
 * entered, then inserted one at a time or as a batch; an insert is refused while the same goods
 * code has a pending bundle, and a known event id is answered by comparing payload hashes. Pending
 * rows come back by due time, can be closed when their goods code is no longer active, and are
 * settled by acknowledging, retrying or failing them. Settling also writes or forgets baseline
 * entries through detail::BaselineWrites. Each write runs inside run_immediate, and every update
 * touches only rows that are still pending.
 */
#include "agent-storage/product_bundle_queue.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "agent-core/unicode.hpp"
#include "agent-json/reader.hpp"
#include "agent-storage/field_checks.hpp"
#include "baseline_writes.hpp"
#include "row_plumbing.hpp"

namespace brenvia::storage {

namespace {

// Reads the stored payload hash of one event. It runs only after the insert changed nothing: no
// row means a pending bundle with the same code blocked the insert, while a row means the event id
// was already known.
constexpr std::string_view kEventLookup =
    "SELECT payload_sha256 FROM sync_queue WHERE source_id = ?1 AND queue_kind = 'product_bundle' AND event_id = ?2";
// A new bundle is inserted unless its code has a pending bundle or its event id is known; only when nothing was
// inserted is the event looked up, to tell a known event (same or other payload) from a pending code. A batch
// of new bundles thus runs one statement per bundle instead of three.
constexpr std::string_view kInsertUnlessPending =
    "INSERT INTO sync_queue (source_id, queue_kind, event_id, payload_sha256, payload_json, created_at_unix, "
    "updated_at_unix) SELECT ?1, 'product_bundle', ?2, ?3, ?4, unixepoch(), unixepoch() WHERE NOT EXISTS(SELECT 1 "
    "FROM sync_queue WHERE source_id = ?1 AND queue_kind = 'product_bundle' AND state = 0 AND "
    "json_extract(payload_json, '$.sourceGoodsCode') = ?5) ON CONFLICT(source_id, queue_kind, event_id) DO NOTHING";
// Every pending bundle row of the source, in id order. The whole payload is read because the
// goods-code test is done in C++ by goods_code_of, not in SQL.
constexpr std::string_view kDeactivateRead =
    "SELECT id, payload_json FROM sync_queue WHERE source_id = ?1 AND queue_kind = 'product_bundle' AND state = 0 "
    "ORDER BY id";
// Closes one row by id with the fixed code TARGET_NOT_ACTIVE. The state = 0 guard makes a row that
// is already closed report zero changes, so it is not counted.
constexpr std::string_view kDeactivateClose =
    "UPDATE sync_queue SET state = 1, last_error_code = 'TARGET_NOT_ACTIVE', updated_at_unix = unixepoch() "
    "WHERE id = ?1 AND state = 0";
// The due ids are chosen by walking the pending rows' index in row order up to the limit, and only the chosen
// rows are read: an index by due time would have every due id sorted on each fetch, ordering the rows
// themselves would copy every due payload into the sorter. Named, so that the planner takes no other range.
constexpr std::string_view kFetchDue =
    "SELECT event_id, payload_sha256, payload_json, attempts, next_attempt_unix, last_error_code, id FROM sync_queue "
    "WHERE id IN (SELECT id FROM sync_queue INDEXED BY sync_queue_pending_order WHERE source_id = ?1 AND "
    "queue_kind = 'product_bundle' AND state = 0 AND next_attempt_unix <= ?2 ORDER BY id LIMIT ?3) ORDER BY id";
// Closes a pending bundle found by event id and stores the caller's error code; a closed or
// unknown event matches no row.
constexpr std::string_view kFail =
    "UPDATE sync_queue SET state = 1, last_error_code = ?3, updated_at_unix = unixepoch() WHERE source_id = ?1 "
    "AND queue_kind = 'product_bundle' AND event_id = ?2 AND state = 0";
// The queue kind is bound as ?2, so acknowledging works for any kind that sync_queue_kind_text
// names, not only for bundles. It clears any earlier error code.
constexpr std::string_view kAcknowledge =
    "UPDATE sync_queue SET state = 1, updated_at_unix = unixepoch(), last_error_code = NULL WHERE source_id = ?1 "
    "AND queue_kind = ?2 AND event_id = ?3 AND state = 0";
// A retry leaves the row pending (state 0), adds one to attempts and moves next_attempt_unix,
// which decides when kFetchDue returns the row again.
constexpr std::string_view kRetry =
    "UPDATE sync_queue SET attempts = attempts + 1, next_attempt_unix = ?4,last_error_code = ?5, "
    "updated_at_unix = unixepoch() WHERE source_id = ?1 AND queue_kind = ?2 AND event_id = ?3 AND state = 0";
// A drain's settlements find their rows by the fetched ids (?1), checked against source (?2) and event id (?3):
// a row read by its id needs no walk of the event index. A settlement without an id looks its row up first.
constexpr std::string_view kRowOfEvent =
    "SELECT id FROM sync_queue WHERE source_id = ?1 AND queue_kind = 'product_bundle' AND event_id = ?2";
// The row is found by id, and source, kind and event id must also match. A stale id, or the id 0
// used when no row was found, therefore changes nothing.
constexpr std::string_view kAcknowledgeRow =
    "UPDATE sync_queue SET state = 1, updated_at_unix = unixepoch(), last_error_code = NULL WHERE id = ?1 AND "
    "source_id = ?2 AND queue_kind = 'product_bundle' AND event_id = ?3 AND state = 0";
// The same as kRetry, but the row is found by its fetched id with the same source and event guard
// as kAcknowledgeRow.
constexpr std::string_view kRetryRow =
    "UPDATE sync_queue SET attempts = attempts + 1, next_attempt_unix = ?4, last_error_code = ?5, "
    "updated_at_unix = unixepoch() WHERE id = ?1 AND source_id = ?2 AND queue_kind = 'product_bundle' AND "
    "event_id = ?3 AND state = 0";
// The same as kFail, but found by id; the error code is bound as ?4 here, not ?3.
constexpr std::string_view kFailRow =
    "UPDATE sync_queue SET state = 1, last_error_code = ?4, updated_at_unix = unixepoch() WHERE id = ?1 AND "
    "source_id = ?2 AND queue_kind = 'product_bundle' AND event_id = ?3 AND state = 0";

// The order is part of the interface: sync_queue_kind_text maps a numeric queue kind to its index
// here, and index 0 ("product_bundle") also serves as the fallback.
constexpr std::array<std::string_view, 6> kQueueKindTexts = {
    "product_bundle", "erp_purchase", "erp_sales", "erp_inventory_snapshot", "order_review", "order_review_station"};

// The only item object types a bundle may hold; each may appear at most once, which is why a
// bundle has at most three items.
constexpr std::array<std::string_view, 3> kItemTypes = {"ProductInfo", "ProductPrice", "ProductStockSnapshot"};

StorageError field(std::string_view name) { return StorageError::invalid_field(name); }

// The limit counts bytes, not characters. A 129-byte ASCII id is refused, and so is an id made
// only of blanks or one holding a control character.
bool is_client_id(const std::string& value) {
  return !value.empty() && value.size() <= 128 && !brenvia::is_blank(value) && !brenvia::contains_control(value);
}

// The payload's top-level "sourceGoodsCode" text, or empty when the payload does not parse or has none. A pull
// read: only that member is taken, every other value is passed over (rows were fully checked when queued).
std::string goods_code_of(std::string_view payload_json) {
  json::Source src(payload_json);
  if (!src.begin_object()) return {};
  std::optional<std::string> code;
  for (;;) {
    std::string_view key;
    // next_key gives an error (not parsed, so empty), false (end of the object, leave the loop) or
    // true (a key was read).
    auto more = src.next_key(key);
    if (!more) return {};
    if (!*more) break;
    if (key != "sourceGoodsCode") {
      if (!src.skip_value()) return {};
      continue;
    }
    auto type = src.peek();
    if (!type) return {};
    // A repeated key replaces the earlier one: a later string overwrites the code, and a later
    // non-string value clears it. So {"sourceGoodsCode":"A","sourceGoodsCode":1} gives "".
    if (*type == json::ValueType::string) {
      std::string text;
      if (!src.read_string(text)) return {};
      code = std::move(text);
    } else {
      if (!src.skip_value()) return {};
      code.reset();
    }
  }
  // Text left after the object also gives "", even when a code was already read.
  if (!src.finish()) return {};
  return code.value_or(std::string());
}

// Column order follows kFetchDue: 0 event id, 1 hash, 2 payload, 3 attempts, 4 next attempt, 5
// last error code, 6 row id. The goods code is left unset here; fetch_due_product_bundles fills it
// in after with_store returns.
StorageResult<DueProductBundle> read_product_bundle_row(std::string_view source_id, const Statement& row) {
  DueProductBundle due;
  due.source_id = std::string(source_id);
  auto payload = row.column_text(2);
  if (!payload) return fail(std::move(payload).error());
  due.payload_json = std::move(*payload);
  auto texts = detail::read_text_columns(row, 0, {&due.event_id, &due.payload_sha256});
  if (!texts) return fail(std::move(texts).error());
  auto attempts = row.column_int64(3);
  if (!attempts) return fail(std::move(attempts).error());
  // attempts is stored as a 64-bit integer. A negative value, or one above detail::kMaxU32, is
  // reported as a storage error rather than being truncated by the cast.
  if (*attempts < 0 || *attempts > detail::kMaxU32) {
    return fail(StorageError::sqlite(0, "attempts out of range for an unsigned 32-bit integer"));
  }
  due.attempts = static_cast<std::uint32_t>(*attempts);
  auto next = row.column_int64(4);
  if (!next) return fail(std::move(next).error());
  due.next_attempt_unix = *next;
  auto code = row.column_optional_text(5);
  if (!code) return fail(std::move(code).error());
  due.last_error_code = std::move(*code);
  auto id = row.column_int64(6);
  if (!id) return fail(std::move(id).error());
  due.row_id = *id;
  return due;
}

}  // namespace

// Any index past the table, for example 6 or 255, maps to "product_bundle". Ack and retry calls
// with such a kind therefore act on bundle rows.
std::string_view sync_queue_kind_text(std::uint8_t index) noexcept {
  return index < kQueueKindTexts.size() ? kQueueKindTexts[index] : kQueueKindTexts[0];
}

namespace {

// What the bundle checks look at, gathered in one pass of the pull reader over the text instead of a tree of the
// whole payload (the tree cost more than the rest of queueing a bundle). A repeated key replaces what its earlier
// occurrence gave, as in a tree; every value the checks do not look at is still checked whole (read_raw), so a
// text is refused as "payload_json" exactly when it would not parse into a tree.
using OptionalText = std::optional<std::string>;  // a member's text; empty when missing or not a string

// The facts of one item: payload_is_object says whether its "payloadJson" value is an object, and
// payload_code holds that object's "sourceGoodsCode" text.
struct ItemFacts {
  OptionalText event_id, object_type;
  bool payload_is_object = false;
  OptionalText payload_code;
};

// The facts of the "request" member. items is set only when "items" is an array, so an empty array
// and a missing member stay different.
struct RequestFacts {
  OptionalText object_type, client_id;
  std::optional<std::vector<ItemFacts>> items;  // empty when missing or not an array
};

// request is created as soon as a "request" key is seen, even when its value is not an object.
// That case leaves every request fact empty, and a repeated "request" key starts again from fresh
// facts.
struct BundleFacts {
  OptionalText code;
  std::optional<RequestFacts> request;  // empty when missing; a request that is no object has no facts
};

using JsonStep = Result<void, json::Error>;

// read_raw still reads the value in full, so a malformed value that the checks ignore still makes
// the parse fail.
JsonStep skip(json::Source& src) {
  auto raw = src.read_raw();
  if (!raw) return fail(std::move(raw).error());
  return {};
}

// Resetting first makes a later non-string occurrence of a key clear what an earlier string gave,
// in the same way a tree would.
JsonStep read_text(json::Source& src, OptionalText& out) {
  out.reset();
  auto type = src.peek();
  if (!type) return fail(std::move(type).error());
  if (*type != json::ValueType::string) return skip(src);
  return src.read_string(out.emplace());
}

// Reads an object member by member, handing each key to `member` (which reads its value); a value that is no
// object is checked and passed over.
template <class Member>
JsonStep read_members(json::Source& src, Member&& member) {
  // A value that is not an object is passed over, not refused, so its owner's facts just stay
  // empty. The caller's checks then reject it by field name.
  auto type = src.peek();
  if (!type) return fail(std::move(type).error());
  if (*type != json::ValueType::object) return skip(src);
  if (auto open = src.begin_object(); !open) return open;
  for (;;) {
    std::string_view key;
    auto more = src.next_key(key);
    if (!more) return fail(std::move(more).error());
    if (!*more) return {};
    if (auto done = member(key); !done) return done;
  }
}

// A repeated "payloadJson" resets both its facts, so only the last occurrence counts.
JsonStep read_item(json::Source& src, ItemFacts& item) {
  return read_members(src, [&](std::string_view key) -> JsonStep {
    if (key == "eventId") return read_text(src, item.event_id);
    if (key == "objectType") return read_text(src, item.object_type);
    if (key != "payloadJson") return skip(src);
    auto type = src.peek();
    if (!type) return fail(std::move(type).error());
    item.payload_is_object = *type == json::ValueType::object;
    item.payload_code.reset();
    return read_members(src, [&](std::string_view inner) {
      return inner == "sourceGoodsCode" ? read_text(src, item.payload_code) : skip(src);
    });
  });
}

// Each element gets a new ItemFacts, even when it is not an object. Such an element keeps an empty
// event id and later fails the "product_bundle_event" check.
JsonStep read_items(json::Source& src, std::optional<std::vector<ItemFacts>>& items) {
  items.reset();
  auto type = src.peek();
  if (!type) return fail(std::move(type).error());
  if (*type != json::ValueType::array) return skip(src);
  if (auto open = src.begin_array(); !open) return open;
  items.emplace();
  for (;;) {
    auto more = src.next_element();
    if (!more) return fail(std::move(more).error());
    if (!*more) return {};
    if (auto done = read_item(src, items->emplace_back()); !done) return done;
  }
}

// A top level that is not an object is skipped without error, leaving facts empty;
// validate_product_bundle_payload then rejects it as "source_goods_code". finish rejects text that
// follows the value.
JsonStep read_bundle(json::Source& src, BundleFacts& facts) {
  if (auto done = read_members(src, [&](std::string_view key) -> JsonStep {
        if (key == "sourceGoodsCode") return read_text(src, facts.code);
        if (key != "request") return skip(src);
        RequestFacts& request = facts.request.emplace();
        return read_members(src, [&](std::string_view inner) -> JsonStep {
          if (inner == "objectType") return read_text(src, request.object_type);
          if (inner == "clientId") return read_text(src, request.client_id);
          if (inner == "items") return read_items(src, request.items);
          return skip(src);
        });
      });
      !done) {
    return done;
  }
  return src.finish();
}

}  // namespace

// The order of the checks decides which field is named. Text that does not parse gives
// payload_json; a missing or non-string code gives source_goods_code; a missing request gives
// product_bundle; a missing or non-array items gives product_bundle_items; only then is the code
// compared with goods_code.
StorageResult<void> validate_product_bundle_payload(std::string_view payload_json, std::string_view goods_code) {
  BundleFacts facts;
  json::Source src(payload_json);
  if (!read_bundle(src, facts)) return fail(field("payload_json"));
  if (!facts.code) return fail(field("source_goods_code"));
  if (!facts.request) return fail(field("product_bundle"));
  const RequestFacts& request = *facts.request;
  if (!request.items) return fail(field("product_bundle_items"));
  if (*facts.code != goods_code) return fail(field("source_goods_code"));
  // Comparing an optional with a string is false when the optional is empty, so a missing
  // objectType fails here too.
  if (request.object_type != "ProductBundle") return fail(field("product_bundle"));
  if (!request.client_id || !is_client_id(*request.client_id)) return fail(field("product_bundle"));
  const std::vector<ItemFacts>& items = *request.items;
  // One to three items are allowed, one for each type in kItemTypes.
  if (items.empty() || items.size() > 3) return fail(field("product_bundle"));

  // These views point into items, which outlives the loop, so no text is copied.
  std::vector<std::string_view> seen_types;
  std::vector<std::string_view> seen_events;
  for (const ItemFacts& item : items) {
    if (!item.event_id || !is_identifier(*item.event_id)) return fail(field("product_bundle_event"));
    if (!item.object_type) return fail(field("product_bundle_type"));
    if (!item.payload_is_object) return fail(field("product_bundle_payload"));
    const std::string& type = *item.object_type;
    bool known_type = std::find(kItemTypes.begin(), kItemTypes.end(), type) != kItemTypes.end();
    bool repeated_type = std::find(seen_types.begin(), seen_types.end(), type) != seen_types.end();
    bool repeated_event = std::find(seen_events.begin(), seen_events.end(), *item.event_id) != seen_events.end();
    // An item whose payload has no code has an empty payload_code, which never equals goods_code.
    // Two items that are both "ProductPrice", or that share one event id, fail here as
    // "product_bundle".
    if (!known_type || repeated_type || repeated_event || item.payload_code != goods_code) {
      return fail(field("product_bundle"));
    }
    seen_types.push_back(type);
    seen_events.push_back(*item.event_id);
  }
  return {};
}

namespace {

// The checks and the payload hash of one bundle, before the lock is taken.
StorageResult<std::string> checked_bundle_hash(std::string_view goods_code, std::string_view event_id,
                                               std::string_view payload_json) {
  // All checks run before any connection is used, so a rejected bundle never reaches with_store.
  // The result is the payload hash that later calls store and compare.
  if (auto ok = check_goods_code(goods_code); !ok) return fail(ok.error());
  if (auto ok = check_identifier("event_id", event_id); !ok) return fail(ok.error());
  if (auto ok = validate_product_bundle_payload(payload_json, goods_code); !ok) return fail(ok.error());
  return payload_hash(payload_json);
}

// The insert of one bundle inside the caller's transaction, each statement prepared once and run again for
// every bundle of a batch: preparing costs more than running them.
class BundleEnqueuer {
 public:
  // Only the insert is prepared up front; the lookup is prepared later, and only when some bundle
  // was not inserted.
  static StorageResult<BundleEnqueuer> prepare(Connection& db) {
    auto insert = Statement::prepare(db, kInsertUnlessPending);
    if (!insert) return fail(std::move(insert).error());
    return BundleEnqueuer(&db, std::move(*insert));
  }

  StorageResult<ProductBundleEnqueueOutcome> enqueue(std::string_view source_id, std::string_view goods_code,
                                                     std::string_view event_id, std::string_view payload_json,
                                                     std::string_view hash) {
    // Binds ?1 source, ?2 event, ?3 hash, ?4 payload and ?5 goods code, matching the numbered
    // parameters of kInsertUnlessPending.
    if (auto inserted = detail::rerun(insert_, source_id, event_id, hash, payload_json, goods_code); !inserted) {
      return fail(std::move(inserted).error());
    }
    // One change means the row went in. Zero means either a pending bundle has this code or the
    // event id exists, and the lookup tells these apart.
    if (db_->changes() == 1) return ProductBundleEnqueueOutcome::Inserted;
    if (!lookup_) {
      auto prepared = Statement::prepare(*db_, kEventLookup);
      if (!prepared) return fail(std::move(prepared).error());
      lookup_.emplace(std::move(*prepared));
    }
    // The event is checked first, so a known event reports its own outcome even when its code also
    // has a pending bundle. For example, resending event E with the same hash gives AlreadyQueued,
    // while sending it with a different hash gives event_payload_conflict.
    auto stored = detail::rerun_optional_row(*lookup_, [](Statement& s) { return s.column_text(0); }, source_id,
                                             event_id);
    if (!stored) return fail(std::move(stored).error());
    // No row for this event means the insert was blocked by the pending-code test.
    if (!*stored) return ProductBundleEnqueueOutcome::SourceCodePending;
    if (**stored != hash) return fail(StorageError::event_payload_conflict());
    return ProductBundleEnqueueOutcome::AlreadyQueued;
  }

 private:
  BundleEnqueuer(Connection* db, Statement insert) : db_(db), insert_(std::move(insert)) {}

  // db_ is not owned: the connection must outlive the enqueuer, which holds for its use inside the
  // run_immediate callback.
  Connection* db_;
  Statement insert_;
  std::optional<Statement> lookup_;  // prepared at the first bundle that was not inserted
};

}  // namespace

// Returns true when the bundle was inserted and false when the same event with the same payload
// was already queued. A pending bundle with the same code is returned as product_bundle_pending,
// and a known event with a different payload as event_payload_conflict.
StorageResult<bool> enqueue_product_bundle(LocalStore& store, std::string_view source_id, std::string_view goods_code,
                                           std::string_view event_id, std::string_view payload_json) {
  if (auto ok = check_identifier("source_id", source_id); !ok) return fail(ok.error());
  auto hash = checked_bundle_hash(goods_code, event_id, payload_json);
  if (!hash) return fail(std::move(hash).error());

  return with_store(store, [&](Connection& db) {
    return run_immediate(db, [&](Connection& db) -> StorageResult<bool> {
      auto enqueuer = BundleEnqueuer::prepare(db);
      if (!enqueuer) return fail(std::move(enqueuer).error());
      auto outcome = enqueuer->enqueue(source_id, goods_code, event_id, payload_json, *hash);
      if (!outcome) return fail(std::move(outcome).error());
      if (*outcome == ProductBundleEnqueueOutcome::SourceCodePending) return fail(StorageError::product_bundle_pending());
      return *outcome == ProductBundleEnqueueOutcome::Inserted;
    });
  });
}

// Every bundle is checked and hashed before with_store is entered, so one bad bundle fails the
// whole call before any write. Outcomes keep the order of the input.
StorageResult<std::vector<ProductBundleEnqueueOutcome>> enqueue_product_bundles(
    LocalStore& store, std::string_view source_id, std::span<const ProductBundleInput> bundles) {
  if (auto ok = check_identifier("source_id", source_id); !ok) return fail(ok.error());
  if (bundles.size() > kProductBundleBatchLimit) return fail(field("product_bundle_batch_size"));
  std::vector<std::string> hashes;
  hashes.reserve(bundles.size());
  for (const ProductBundleInput& bundle : bundles) {
    auto hash = checked_bundle_hash(bundle.goods_code, bundle.event_id, bundle.payload_json);
    if (!hash) return fail(std::move(hash).error());
    hashes.push_back(std::move(*hash));
  }
  using Outcomes = std::vector<ProductBundleEnqueueOutcome>;
  // An empty batch returns at once, without entering with_store.
  if (bundles.empty()) return Outcomes{};
  return with_store(store, [&](Connection& db) {
    return run_immediate(db, [&](Connection& db) -> StorageResult<Outcomes> {
      auto enqueuer = BundleEnqueuer::prepare(db);
      if (!enqueuer) return fail(std::move(enqueuer).error());
      Outcomes outcomes;
      outcomes.reserve(bundles.size());
      for (std::size_t i = 0; i < bundles.size(); ++i) {
        const ProductBundleInput& b = bundles[i];
        // Bundles run in order within one run_immediate call. If two bundles share a goods code,
        // the first is inserted and the second gets SourceCodePending, because the first is
        // already pending.
        auto outcome = enqueuer->enqueue(source_id, b.goods_code, b.event_id, b.payload_json, hashes[i]);
        // The first failing bundle, for example one with a payload conflict, ends the loop and its
        // error is returned from inside run_immediate.
        if (!outcome) return fail(std::move(outcome).error());
        outcomes.push_back(*outcome);
      }
      return outcomes;
    });
  });
}

// Closes every pending bundle of the source whose goods code is not among active_codes and returns
// how many rows changed. With no active codes, every pending bundle is closed.
StorageResult<std::uint64_t> deactivate_product_bundles(LocalStore& store, std::string_view source_id,
                                                        std::span<const std::string> active_codes) {
  if (auto ok = check_identifier("source_id", source_id); !ok) return fail(ok.error());
  for (const std::string& code : active_codes) {
    if (auto ok = check_goods_code(code); !ok) return fail(ok.error());
  }
  // The set holds views into active_codes, which outlives this call.
  const std::unordered_set<std::string_view> active(active_codes.begin(), active_codes.end());

  return with_store(store, [&](Connection& db) {
    return run_immediate(db, [&](Connection& db) -> StorageResult<std::uint64_t> {
      std::vector<std::pair<std::int64_t, std::string>> rows;  // (id, payload)
      // All pending rows are read into memory before any close runs, so the updates never run
      // while the read statement is still stepping.
      auto read = detail::read_all_rows(db, kDeactivateRead, rows, detail::read_id_and_text, source_id);
      if (!read) return fail(std::move(read).error());

      auto close = Statement::prepare(db, kDeactivateClose);
      if (!close) return fail(std::move(close).error());
      std::uint64_t closed = 0;
      for (const auto& [id, payload_json] : rows) {
        // A payload without a readable code gives "", which no active code is.
        if (active.contains(goods_code_of(payload_json))) continue;
        if (auto done = detail::rerun(*close, id); !done) return fail(std::move(done).error());
        // The state guard in kDeactivateClose keeps each change count at 0 or 1.
        closed += static_cast<std::uint64_t>(db.changes());
      }
      return closed;
    });
  });
}

// Rows are due when next_attempt_unix <= now_unix. Up to limit rows (1 to 500) come back in id
// order, and each carries its row id so that settle_product_bundles can find it without a lookup.
StorageResult<std::vector<DueProductBundle>> fetch_due_product_bundles(LocalStore& store, std::string_view source_id,
                                                                       std::int64_t now_unix, std::uint32_t limit) {
  if (auto ok = check_identifier("source_id", source_id); !ok) return fail(ok.error());
  if (limit < 1 || limit > 500) return fail(field("limit"));
  std::vector<DueProductBundle> due;
  auto read = with_store(store, [&](Connection& db) {
    return detail::read_all_rows(
        db, kFetchDue, due, [&](Statement& s) { return read_product_bundle_row(source_id, s); }, source_id, now_unix,
        limit);
  });
  if (!read) return fail(std::move(read).error());
  // The goods code comes out of the payload; parsing happens after the lock is released.
  for (DueProductBundle& row : due) row.source_goods_code = goods_code_of(row.payload_json);
  return due;
}

// Closes a pending bundle by event id and stores error_code; the result comes from
// detail::change_one_row.
StorageResult<bool> fail_product_bundle(LocalStore& store, std::string_view source_id, std::string_view event_id,
                                        std::string_view error_code) {
  if (auto ok = check_identifier("source_id", source_id); !ok) return fail(ok.error());
  if (auto ok = check_identifier("event_id", event_id); !ok) return fail(ok.error());
  if (auto ok = check_code_text("error_code", error_code); !ok) return fail(ok.error());
  return with_store(store, [&](Connection& db) {
    return detail::change_one_row(db, kFail, source_id, event_id, error_code);
  });
}

// queue_kind is an index into kQueueKindTexts; an out-of-range index acts on product_bundle rows.
StorageResult<bool> ack_sync_event(LocalStore& store, std::string_view source_id, std::uint8_t queue_kind,
                                   std::string_view event_id) {
  if (auto ok = check_identifier("source_id", source_id); !ok) return fail(ok.error());
  if (auto ok = check_identifier("event_id", event_id); !ok) return fail(ok.error());
  return with_store(store, [&](Connection& db) {
    return detail::change_one_row(db, kAcknowledge, source_id, sync_queue_kind_text(queue_kind), event_id);
  });
}

// The row stays pending and becomes due again at next_attempt_unix; error_code is stored as its
// last error.
StorageResult<bool> retry_sync_event(LocalStore& store, std::string_view source_id, std::uint8_t queue_kind,
                                     std::string_view event_id, std::int64_t next_attempt_unix,
                                     std::string_view error_code) {
  if (auto ok = check_identifier("source_id", source_id); !ok) return fail(ok.error());
  if (auto ok = check_identifier("event_id", event_id); !ok) return fail(ok.error());
  if (auto ok = check_code_text("error_code", error_code); !ok) return fail(ok.error());
  return with_store(store, [&](Connection& db) {
    return detail::change_one_row(db, kRetry, source_id, sync_queue_kind_text(queue_kind), event_id,
                                  next_attempt_unix, error_code);
  });
}

// Every settlement is checked before with_store is entered. The error code is checked only for
// retry and fail, and the reset code only when it is not empty. An empty list returns without
// touching the store.
StorageResult<void> settle_product_bundles(LocalStore& store, std::string_view source_id,
                                           std::span<const ProductBundleSettlement> settlements) {
  if (auto ok = check_identifier("source_id", source_id); !ok) return ok;
  for (const ProductBundleSettlement& s : settlements) {
    if (auto ok = check_identifier("event_id", s.event_id); !ok) return ok;
    if (s.action != ProductBundleSettleAction::Acknowledge) {
      if (auto ok = check_code_text("error_code", s.error_code); !ok) return ok;
    }
    if (auto ok = detail::check_baseline_entries(s.confirmed); !ok) return ok;
    if (!s.reset_code.empty()) {
      if (auto ok = check_goods_code(s.reset_code); !ok) return ok;
    }
  }
  if (settlements.empty()) return {};
  return with_store(store, [&](Connection& db) {
    return run_immediate(db, [&](Connection& db) -> StorageResult<void> {
      auto acknowledge = Statement::prepare(db, kAcknowledgeRow);
      if (!acknowledge) return fail(std::move(acknowledge).error());
      auto retry = Statement::prepare(db, kRetryRow);
      if (!retry) return fail(std::move(retry).error());
      auto close = Statement::prepare(db, kFailRow);
      if (!close) return fail(std::move(close).error());
      // Prepared only when a settlement arrives without a row id.
      std::optional<Statement> row_of_event;
      detail::BaselineWrites baselines(db);
      for (const ProductBundleSettlement& s : settlements) {
        std::int64_t id = s.row_id;
        // Row id 0 means the caller has none, so the row is looked up by source and event id.
        if (id == 0) {
          if (!row_of_event) {
            auto prepared = Statement::prepare(db, kRowOfEvent);
            if (!prepared) return fail(std::move(prepared).error());
            row_of_event.emplace(std::move(*prepared));
          }
          auto found = detail::rerun_optional_row(
              *row_of_event, [](Statement& row) { return row.column_int64(0); }, source_id, s.event_id);
          if (!found) return fail(std::move(found).error());
          id = found->value_or(0);  // no row: the settlement changes nothing
        }
        StorageResult<void> done;
        switch (s.action) {
          case ProductBundleSettleAction::Acknowledge:
            done = detail::rerun(*acknowledge, id, source_id, s.event_id);
            // Baselines are written whenever the update ran without error, whether or not it
            // changed a row, for example when the row was already closed.
            if (done) done = baselines.upsert(source_id, s.confirmed);
            break;
          case ProductBundleSettleAction::Retry:
            done = detail::rerun(*retry, id, source_id, s.event_id, s.next_attempt_unix, s.error_code);
            break;
          case ProductBundleSettleAction::Fail:
            done = detail::rerun(*close, id, source_id, s.event_id, s.error_code);
            // A non-empty reset code forgets the baseline of each of the three item types for that
            // code. The loop stops at the first error, since the check on done skips the rest.
            for (std::string_view type : {"ProductInfo", "ProductPrice", "ProductStockSnapshot"}) {
              if (done && !s.reset_code.empty()) done = baselines.forget(source_id, type, s.reset_code);
            }
            break;
        }
        // The first failing settlement ends the loop and its error is returned from inside
        // run_immediate.
        if (!done) return done;
      }
      return {};
    });
  });
}

}  // namespace brenvia::storage
