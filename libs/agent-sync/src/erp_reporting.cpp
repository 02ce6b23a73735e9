#include "agent-sync/erp_reporting.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "agent-core/ascii.hpp"
#include "agent-core/crypto.hpp"
#include "agent-core/time.hpp"
#include "agent-core/unicode.hpp"
#include "agent-core/uuid.hpp"
#include "agent-json/tree.hpp"
#include "agent-sync/source_query.hpp"
#include "agent-sync/upload_baseline.hpp"
#include "erp_reporting_records.hpp"
#include "erp_reporting_upload.hpp"
#include "reporting_row_worker.hpp"

namespace brenvia::sync {

using namespace reporting;

namespace {

constexpr std::size_t kMaxSyncTargets = 10000;
constexpr std::size_t kEnqueueChunk = 1000;
// Events of one read held in memory before they go to a spool file.
constexpr std::size_t kInMemoryEvents = 1000;
// Threads converting and writing the records of a read: one alone could not keep up with the fetch and the step.
constexpr std::size_t kPreparingThreads = 2;

AgentError store_failed() { return AgentError::of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED); }

struct SourceRow {
  std::string_view key;
  std::string_view object_type;
  std::string_view target_field;
};
constexpr std::array<SourceRow, 4> kSourceRows = {{
    {"erpProductInfo", "ErpProductCatalogItem", "sourceCatalogItemId"},
    {"erpPurchase", "ErpPurchaseRecord", "sourceRecordId"},
    {"erpSales", "ErpSalesRecord", "sourceRecordId"},
    {"erpInventory", "ErpInventorySnapshot", "sourceRecordId"},
}};

bool sync_run_consistent(const cloud::ExternalDatabaseSyncRunV1& run) {
  if (run.sync_round == 0 || run.targets.size() > kMaxSyncTargets) return false;
  std::unordered_set<std::string_view> seen;
  seen.reserve(run.targets.size());
  for (const auto& target : run.targets) {
    const std::string& code = target.source_goods_code;
    if (code.empty() || code.size() > 256 || trim_white_space(code) != code || contains_control(code)) return false;
    if (!seen.insert(code).second) return false;
  }
  return true;
}

// Each byte's value as a hexadecimal digit, 0xff for any other byte: a round reads a million stored hashes, and a
// table decodes them without a branch per digit.
constexpr std::array<std::uint8_t, 256> kHexValues = [] {
  std::array<std::uint8_t, 256> values{};
  for (std::size_t c = 0; c < values.size(); ++c) {
    const int value = ascii_hex_value(static_cast<char>(c));
    values[c] = value < 0 ? 0xff : static_cast<std::uint8_t>(value);
  }
  return values;
}();

std::optional<Sha256Digest> digest_of_hex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  Sha256Digest digest{};
  std::uint8_t invalid = 0;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const std::uint8_t high = kHexValues[static_cast<unsigned char>(hex[2 * i])];
    const std::uint8_t low = kHexValues[static_cast<unsigned char>(hex[2 * i + 1])];
    invalid |= static_cast<std::uint8_t>(high | low);
    digest[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  if ((invalid & 0xf0) != 0) return std::nullopt;
  return digest;
}

// What the channel keeps per key of one source while its rows stream by: the confirmed content's digest (a
// stored hash that does not read as one matches nothing) and whether a row of this read used the key.
struct KeyMark {
  Sha256Digest baseline{};
  std::int64_t confirmed_at = 0;
  bool has_baseline = false;
  bool seen = false;
};

// The marks of one source by key. A read looks up every row's key, a million of them at the cap, so this is
// built for that: the key texts in large blocks, the marks in one list in the order their keys came, and an
// open-addressed index of hashes over the list. A known key costs one probe and allocates nothing.
class KeyMarks {
 public:
  // One cache line each, so that a lookup's read of its entry brings in all of it.
  struct alignas(64) Entry {
    std::string_view key;
    KeyMark mark;
  };

  static std::uint32_t hash_of(std::string_view key) noexcept {
    const std::uint64_t hash = std::hash<std::string_view>{}(key);
    return static_cast<std::uint32_t>(hash ^ (hash >> 32));
  }

  Entry* find(std::string_view key) noexcept { return find(key, hash_of(key)); }
  // The entry of `key`, whose hash_of is `hash`; nullptr when the key has none.
  Entry* find(std::string_view key, std::uint32_t hash) noexcept {
    if (slots_.empty()) return nullptr;
    for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
      const Slot slot = slots_[at];
      if (slot.entry == 0) return nullptr;
      Entry& entry = entries_[slot.entry - 1];
      if (slot.hash == hash && entry.key == key) return &entry;
    }
  }
  // The entry of `key` (whose hash_of is `hash`), added with an empty mark when new. Valid until the next add.
  Entry& at(std::string_view key) { return at(key, hash_of(key)); }
  Entry& at(std::string_view key, std::uint32_t hash) {
    if (Entry* found = find(key, hash)) return *found;
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    entries_.push_back(Entry{keep(key), KeyMark{}});
    place(hash, static_cast<std::uint32_t>(entries_.size()));
    return entries_.back();
  }
  // In the order the keys came.
  std::span<const Entry> entries() const noexcept { return entries_; }
  // Touches what a lookup of a key of this hash reads, so that the lookup finds it in the cache: a million keys
  // spread their slots, entries and texts over a hundred megabytes, and each read from memory costs more than
  // the rest of the lookup. One level per pass over a batch of keys: pass 0 the slot the key is looked up in
  // first, pass 1 the entry that slot names, pass 2 that entry's key text. Each pass reads what the one before
  // brought in and starts the reads of the next level for the whole batch at once, where a lookup alone would
  // wait for each level in turn. Reads of their own rather than prefetch hints, which GCC drops in a function
  // that does nothing else.
  static constexpr std::size_t kPrefetchPasses = 3;
  void prefetch(std::uint32_t hash, std::size_t pass) const noexcept {
    if (slots_.empty()) return;
    const Slot& slot = slots_[hash & mask_];
    if (pass == 0) {
      (void)*static_cast<const volatile std::uint32_t*>(&slot.entry);
      return;
    }
    // A slot of another key (a new key's first probe, mostly) is not worth the reads.
    if (slot.entry == 0 || slot.hash != hash) return;
    const Entry& entry = entries_[slot.entry - 1];
    if (pass == 1) {
      (void)*reinterpret_cast<const volatile char*>(&entry);
    } else if (!entry.key.empty()) {
      (void)*static_cast<const volatile char*>(entry.key.data());
    }
  }

 private:
  // The slot keeps the key's hash, so that growing moves slots without reading or hashing any key again (the
  // index never has more than 2^32 slots, so 32 bits of the hash place it).
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t entry = 0;  // 1-based; 0 is free
  };
  void place(std::uint32_t hash, std::uint32_t entry) noexcept {
    std::size_t at = hash & mask_;
    while (slots_[at].entry != 0) at = (at + 1) & mask_;
    slots_[at] = Slot{hash, entry};
  }
  void grow() {
    std::vector<Slot> old(std::max<std::size_t>(1024, slots_.size() * 2), Slot{});
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.entry != 0) place(slot.hash, slot.entry);
    }
  }
  std::string_view keep(std::string_view text) {
    if (text.size() > kBlock / 4) return large_.emplace_back(text);
    if (blocks_.empty() || used_ + text.size() > kBlock) {
      blocks_.push_back(std::make_unique<char[]>(kBlock));
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::copy(text.begin(), text.end(), at);
    used_ += text.size();
    return {at, text.size()};
  }

  static constexpr std::size_t kBlock = 64 * 1024;
  std::vector<Entry> entries_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = 0;
  std::deque<std::string> large_;  // a deque keeps its texts where they are
};

// The marks of a source's baseline and its refusals, loaded on a thread of their own while the read goes on.
// The baseline is stored in the order its rows were confirmed, which is mostly the order the read returns
// them, so the load usually stays ahead of the rows: a row's key is looked up as soon as the row is stepped,
// and only a key not loaded yet waits, for the load to bring it or to end (a new key waits for the end, as
// anything that needs the refusals does). Until the end the load and the lookups share the marks under a
// lock; after it the lookups own them.
class LoadingMarks {
 public:
  LoadingMarks(const ReportingContext& context, std::string_view object_type)
      : thread_([this, &context, object_type] { load(context, object_type); }) {}
  ~LoadingMarks() { finish(); }
  LoadingMarks(const LoadingMarks&) = delete;
  LoadingMarks& operator=(const LoadingMarks&) = delete;

  // On the stepping thread: the entry of `key` (hash_of `hash`) as it was before this call marked it seen;
  // a key the baseline does not have is added. Nothing when the load failed.
  std::optional<KeyMarks::Entry> take(std::string_view key, std::uint32_t hash) {
    if (ended_.load(std::memory_order_acquire)) return take_loaded(key, hash);
    std::unique_lock lock(mutex_);
    for (;;) {
      if (KeyMarks::Entry* found = marks_->find(key, hash)) return seen(*found);
      if (done_) break;
      const std::uint64_t loaded = loaded_;
      changed_.wait(lock, [&] { return done_ || loaded_ != loaded; });
    }
    lock.unlock();
    return take_loaded(key, hash);
  }
  // Waits for the whole load; false when it failed. The refusals are known after it.
  bool wait() {
    if (ended_.load(std::memory_order_acquire)) return succeeded_;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_; });
    return succeeded_;
  }
  // Touches what the lookup of this hash will read, once the load has ended (before, the marks still grow).
  void prefetch(std::uint32_t hash, std::size_t pass) const noexcept {
    if (ended_.load(std::memory_order_acquire)) marks_->prefetch(hash, pass);
  }
  // Joins the loading thread: after this the marks and refusals are the caller's. False when the load failed.
  bool finish() {
    if (thread_.joinable()) thread_.join();
    return succeeded_;
  }
  KeyMarks& marks() { return *marks_; }
  void release_marks() { marks_.reset(); }
  const std::unordered_map<std::string_view, Sha256Digest>& refusals() const { return refusals_; }

 private:
  std::optional<KeyMarks::Entry> take_loaded(std::string_view key, std::uint32_t hash) {
    if (!succeeded_) return std::nullopt;
    return seen(marks_->at(key, hash));
  }
  static KeyMarks::Entry seen(KeyMarks::Entry& entry) {
    const KeyMarks::Entry before = entry;
    entry.mark.seen = true;
    return before;
  }

  // Rows are read from the store into a chunk of their own and added to the marks a chunk at a time, so that
  // the lock is held for the adding only.
  struct LoadedRow {
    std::size_t key_end = 0;
    KeyMark mark;
  };
  static constexpr std::size_t kChunkRows = 1024;

  void load(const ReportingContext& context, std::string_view object_type) {
    std::string keys;
    std::vector<LoadedRow> rows;
    rows.reserve(kChunkRows);
    const auto add_chunk = [&] {
      const std::lock_guard lock(mutex_);
      std::size_t begin = 0;
      for (const LoadedRow& row : rows) {
        marks_->at(std::string_view(keys).substr(begin, row.key_end - begin)).mark = row.mark;
        begin = row.key_end;
      }
      ++loaded_;
      keys.clear();
      rows.clear();
    };
    auto visited = context.store->visit_baselines(
        context.source_id, object_type, [&](std::string_view key, std::string_view hash, std::int64_t at) {
          LoadedRow row;
          const auto digest = digest_of_hex(hash);
          row.mark.has_baseline = digest.has_value();
          if (digest) row.mark.baseline = *digest;
          row.mark.confirmed_at = at;
          keys.append(key);
          row.key_end = keys.size();
          rows.push_back(row);
          if (rows.size() == kChunkRows) {
            add_chunk();
            changed_.notify_all();
          }
        });
    add_chunk();
    bool succeeded = visited.has_value();
    if (succeeded) {
      auto refused = context.store->load_refusals(context.source_id, object_type);
      succeeded = refused.has_value();
      if (succeeded) {
        refusal_rows_ = std::move(*refused);
        for (const auto& row : refusal_rows_) {
          if (auto digest = digest_of_hex(row.content_hash)) refusals_.emplace(row.source_key, *digest);
        }
      }
    }
    {
      const std::lock_guard lock(mutex_);
      succeeded_ = succeeded;
      done_ = true;
    }
    ended_.store(true, std::memory_order_release);
    changed_.notify_all();
  }

  std::unique_ptr<KeyMarks> marks_ = std::make_unique<KeyMarks>();
  std::vector<storage::UploadBaselineEntry> refusal_rows_;
  std::unordered_map<std::string_view, Sha256Digest> refusals_;  // views into refusal_rows_
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t loaded_ = 0;  // chunks added
  bool done_ = false;
  bool succeeded_ = false;
  std::atomic<bool> ended_{false};  // done_, seen without the lock
  std::thread thread_;  // last: starts once the members it uses exist
};

// An unchanged record whose confirmation is a day old: queued again to refresh it, the oldest 500 only.
struct StaleCandidate {
  std::int64_t confirmed_at = 0;
  std::string key;
  std::int64_t position = 0;
  storage::ErpReportingEventInput event;
};
struct NewerFirst {
  bool operator()(const StaleCandidate& a, const StaleCandidate& b) const {
    if (a.confirmed_at != b.confirmed_at) return a.confirmed_at < b.confirmed_at;
    return a.key < b.key;
  }
};

std::int64_t stale_cutoff(std::int64_t now) {
  return now < std::numeric_limits<std::int64_t>::min() + kStaleAfterSeconds ? std::numeric_limits<std::int64_t>::min()
                                                                             : now - kStaleAfterSeconds;
}

void add_counts(std::uint32_t& counter, std::uint32_t amount) {
  for (; amount > 0; --amount) saturating_increment(counter);
}

// The events of one read on their way to the queue: in memory while few, then in a spool file; given back in
// read order with the stale refreshes merged in by their position.
class PendingEvents {
 public:
  // The event is copied only while it stays in memory; the spool takes it from the caller's buffers.
  Result<void, AgentError> add(std::int64_t position, const storage::ErpReportingEventView& event) {
    if (!spool_ && memory_.size() < kInMemoryEvents) {
      memory_.emplace_back(position, storage::ErpReportingEventInput{
                                         std::string(event.client_id), std::string(event.event_id),
                                         std::string(event.source_primary_key), std::string(event.source_table),
                                         std::string(event.payload), event.sync_round, event.event_type});
      return {};
    }
    if (!spool_) {
      auto opened = storage::ErpReportingSpool::open();
      if (!opened) return fail(store_failed());
      spool_ = std::move(*opened);
      for (const auto& [at, held] : memory_) {
        if (!spool_->append(at, held)) return fail(store_failed());
      }
      memory_.clear();
      memory_.shrink_to_fit();
    }
    if (!spool_->append(position, event)) return fail(store_failed());
    return {};
  }

  // Hands every event (and the stale ones, by position) to `take` in read order.
  Result<void, AgentError> drain(std::vector<StaleCandidate> stale,
                                 const std::function<Result<void, AgentError>(storage::ErpReportingEventInput&&)>& take) {
    std::sort(stale.begin(), stale.end(),
              [](const StaleCandidate& a, const StaleCandidate& b) { return a.position < b.position; });
    std::size_t next_stale = 0;
    auto one = [&](std::int64_t position, storage::ErpReportingEventInput&& event) -> Result<void, AgentError> {
      while (next_stale < stale.size() && stale[next_stale].position < position) {
        if (auto taken = take(std::move(stale[next_stale++].event)); !taken) return taken;
      }
      return take(std::move(event));
    };
    if (spool_) {
      std::optional<AgentError> failed;
      auto read = spool_->read_in_order(
          [&](std::int64_t position, storage::ErpReportingEventInput&& event) -> storage::StorageResult<void> {
            if (auto taken = one(position, std::move(event)); !taken) {
              failed = std::move(taken).error();
              return fail(storage::StorageError::invalid_field("reporting_event"));
            }
            return {};
          });
      if (failed) return fail(std::move(*failed));
      if (!read) return fail(store_failed());
    } else {
      for (auto& [position, event] : memory_) {
        if (auto taken = one(position, std::move(event)); !taken) return taken;
      }
    }
    while (next_stale < stale.size()) {
      if (auto taken = take(std::move(stale[next_stale++].event)); !taken) return taken;
    }
    return {};
  }

 private:
  std::vector<std::pair<std::int64_t, storage::ErpReportingEventInput>> memory_;
  std::unique_ptr<storage::ErpReportingSpool> spool_;
};

// Hands events to the store in chunks of at most 1000 and counts the store's answers.
class Enqueuer {
 public:
  Enqueuer(const ReportingContext& context, ReportingSourceResult& result) : context_(context), result_(result) {
    chunk_.reserve(kEnqueueChunk);
  }
  Result<void, AgentError> add(storage::ErpReportingEventInput&& event) {
    chunk_.push_back(std::move(event));
    if (chunk_.size() >= kEnqueueChunk) return flush();
    return {};
  }
  Result<void, AgentError> flush() {
    if (chunk_.empty()) return {};
    auto outcomes = context_.store->enqueue_reporting_events(context_.source_id, chunk_);
    if (!outcomes || outcomes->size() != chunk_.size()) return fail(store_failed());
    for (const auto outcome : *outcomes) {
      switch (outcome) {
        case storage::ErpReportingEnqueueOutcome::Inserted: saturating_increment(result_.queued); break;
        case storage::ErpReportingEnqueueOutcome::AlreadyQueued: saturating_increment(result_.unchanged); break;
        case storage::ErpReportingEnqueueOutcome::SnapshotPending: saturating_increment(result_.deferred); break;
      }
    }
    chunk_.clear();
    return {};
  }

 private:
  const ReportingContext& context_;
  ReportingSourceResult& result_;
  std::vector<storage::ErpReportingEventInput> chunk_;
};

// How the read of one source ended when it did not end the run.
enum class ReadEnd : std::uint8_t { Queued, InvalidInventory };
struct SourceReadOutcome {
  ReadEnd end = ReadEnd::Queued;
  std::optional<AgentError> read_error;  // the query failed or passed the cap: nothing was changed
};

Result<std::vector<storage::UploadBaselineEntry>, AgentError> load_refusals(const ReportingContext& context,
                                                                           std::string_view object_type) {
  auto refusals = context.store->load_refusals(context.source_id, object_type);
  if (!refusals) return fail(store_failed());
  return std::move(*refusals);
}

// Catalogue, purchases or sales: streamed rows to records, compared with baselines and refusals, the changed
// ones queued once the whole read succeeded. Per key only a KeyMark stays in memory.
Result<SourceReadOutcome, AgentError> read_and_queue_records(const ReportingContext& context,
                                                             ReportingRecordKind kind,
                                                             const ErpSourceConfiguration& source,
                                                             ReportingSourceResult& result) {
  const ReportingKindInfo& info = kind_info(kind);
  // The baseline and the refusals load beside the read (nothing else uses the store meanwhile).
  LoadingMarks load(context, info.object_type);

  const std::int64_t cutoff = stale_cutoff(context.clock->now_unix_seconds());
  ReportingSourceResult local;  // merged into the source's result only when the read succeeds
  PendingEvents pending;
  std::priority_queue<StaleCandidate, std::vector<StaleCandidate>, NewerFirst> stale;
  std::optional<AgentError> fatal;
  std::int64_t position = 0;

  // On a preparing thread: the record of the row, written into buffers that come round again. Each thread has
  // a writer of its own (what a writer keeps from row to row only speeds up finding the columns).
  auto make_prepare = [kind]() -> ReportingRowWorker::Prepare {
    return [writer = ReportingRecordWriter(kind)](const ErpRow& row, PreparedRecord& record) mutable {
      record.failure = writer.convert(row);
      if (record.failure) return;
      record.key.assign(writer.key());
      record.key_hash = KeyMarks::hash_of(record.key);
      record.written = writer.write(record.payload);
    };
  };

  // On the stepping thread, row after row in read order; every way it fails sets `fatal`. The payload is
  // hashed here rather than where it is written: that keeps the two threads about equally busy.
  Sha256 hasher;
  Sha256 key_hasher;
  std::string event_id;  // of the row's event, rebuilt in place
  const std::int64_t round = queue_round(context.sync_round);
  auto take_row = [&](const ErpRow& row, const PreparedRecord& record) -> Result<void, AgentError> {
    const std::int64_t index = position++;
    saturating_increment(local.rows_read);
    if (record.failure) {
      record_invalid_row(local.invalid_count, local.invalid_rows, invalid_row_identifier(row, index),
                         record.failure->column, record.failure->reason);
      return {};
    }
    // The key's entry as it was before this row; its key text stays where it is for the whole read.
    const std::optional<KeyMarks::Entry> taken = load.take(record.key, record.key_hash);
    if (!taken) {
      fatal = store_failed();
      return fail(*fatal);
    }
    const KeyMarks::Entry* const mark = &*taken;
    if (mark->mark.seen) {
      record_invalid_row(local.invalid_count, local.invalid_rows, invalid_row_identifier(row, index), info.key_field,
                         ErpInvalidRowReasonV1::DUPLICATE_KEY);
      return {};
    }
    if (!record.written) {
      fatal = AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE);
      return fail(*fatal);
    }
    const std::string& payload = record.payload;
    // Unchanged records are told apart by the payload's digest alone; only records that go on get an event.
    const auto make_event = [&]() {
      return reporting_event_from_payload(kind, context.client_id, context.sync_round, source.key,
                                          std::string(mark->key), payload, key_hasher);
    };
    if (!context.one_source) {
      hasher.update(payload);
      const auto digest = hasher.finish();
      if (!digest) {
        fatal = AgentError::of(AgentErrorCode::AGENT_INTERNAL_ERROR);
        return fail(*fatal);
      }
      const KeyMark& m = mark->mark;
      if (m.has_baseline && m.baseline == *digest) {
        if (m.confirmed_at > cutoff) {
          saturating_increment(local.unchanged);
          return {};
        }
        auto event = make_event();
        if (!event) {
          fatal = event.error();
          return fail(std::move(event).error());
        }
        stale.push(StaleCandidate{m.confirmed_at, std::string(mark->key), index, queue_input(std::move(*event))});
        if (stale.size() > kStaleRefreshLimit) {
          stale.pop();  // the newest of the candidates stays as it is
          saturating_increment(local.unchanged);
        }
        return {};
      }
      // A changed record: the refusals are known once the whole load has ended.
      if (!load.wait()) {
        fatal = store_failed();
        return fail(*fatal);
      }
      const auto& refusals = load.refusals();
      if (const auto refused = refusals.find(mark->key); refused != refusals.end() && refused->second == *digest) {
        // Refused for good and not changed since: not offered again, still reported.
        saturating_increment(local.rejected);
        return {};
      }
    }
    if (!reporting_event_id_into(kind, context.sync_round, mark->key, key_hasher, event_id)) {
      fatal = AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE);
      return fail(*fatal);
    }
    const storage::ErpReportingEventView event{context.client_id, event_id,  mark->key,           source.key,
                                               payload,           round,     queue_type(kind)};
    if (auto added = pending.add(index, event); !added) {
      fatal = added.error();
      return added;
    }
    return {};
  };

  // The read fetches and counts; the rows are converted and hashed beside it.
  StreamResult read = fail(AgentError::of(AgentErrorCode::AGENT_INTERNAL_ERROR));
  {
    ReportingRowWorker worker(make_prepare, take_row,
                              {.preparers = kPreparingThreads,
                               .batch_rows = 256,
                               .batches_in_flight = 4,
                               .look_ahead = [&](const PreparedRecord& record,
                                                 std::size_t pass) {
                                 if (!record.failure) load.prefetch(record.key_hash, pass);
                               },
                               .look_ahead_passes = KeyMarks::kPrefetchPasses});
    std::uint64_t handed = 0;
    auto hand_over = [&](ErpRow&& row) -> Result<void, AgentError> {
      if (++handed > kReportingRowLimit) return fail(too_many_rows_error());
      // A failed step ends the read; its own error (in `fatal`) is what the read reports.
      if (!worker.hand_over(row)) return fail(AgentError::of(AgentErrorCode::AGENT_INTERNAL_ERROR));
      return {};
    };
    read = kind == ReportingRecordKind::Catalogue
               ? for_each_source_row(*context.database, context.command_timeout_seconds, source, hand_over)
               : for_each_source_row_since_date(*context.database, context.command_timeout_seconds, source,
                                                kind == ReportingRecordKind::Purchase ? "purchaseDate" : "salesDate",
                                                context.since, hand_over);
    worker.finish();
  }
  // A failed load fails the round whatever the read did, as when the load came first.
  if (!load.finish()) return fail(store_failed());
  if (fatal) return fail(std::move(*fatal));
  if (!read) return SourceReadOutcome{ReadEnd::Queued, std::move(read).error()};

  result.queried = true;
  result.rows_read = local.rows_read;
  result.invalid_count = local.invalid_count;
  result.invalid_rows = std::move(local.invalid_rows);
  add_counts(result.unchanged, local.unchanged);
  add_counts(result.rejected, local.rejected);

  // Baselines and refusals of keys this read no longer returned go.
  KeyMarks& marks = load.marks();
  const auto& refusals = load.refusals();
  std::vector<std::string> gone;
  for (const KeyMarks::Entry& entry : marks.entries()) {
    if (entry.mark.has_baseline && !entry.mark.seen) gone.emplace_back(entry.key);
  }
  for (const auto& [key, digest] : refusals) {
    const KeyMarks::Entry* found = marks.find(key);
    if (found == nullptr || (!found->mark.seen && !found->mark.has_baseline)) gone.emplace_back(key);
  }
  if (!gone.empty() && !context.store->delete_baseline(context.source_id, info.object_type, gone)) {
    return fail(store_failed());
  }
  gone.clear();
  gone.shrink_to_fit();
  load.release_marks();

  std::vector<StaleCandidate> refresh;
  refresh.reserve(stale.size());
  while (!stale.empty()) {
    refresh.push_back(std::move(const_cast<StaleCandidate&>(stale.top())));
    stale.pop();
  }
  Enqueuer enqueuer(context, result);
  auto drained = pending.drain(std::move(refresh), [&](storage::ErpReportingEventInput&& event) {
    return enqueuer.add(std::move(event));
  });
  if (!drained) return fail(std::move(drained).error());
  if (auto flushed = enqueuer.flush(); !flushed) return fail(std::move(flushed).error());
  return SourceReadOutcome{};
}

// The inventory: every row an item of one snapshot; no snapshot at all when a row was invalid.
Result<SourceReadOutcome, AgentError> read_and_queue_inventory(const ReportingContext& context,
                                                               const ErpSourceConfiguration& source,
                                                               ReportingSourceResult& result) {
  const ReportingKindInfo& info = kind_info(ReportingRecordKind::Inventory);
  ReportingSourceResult local;
  std::vector<json::CanonicalTree> items;
  std::unordered_set<std::string> keys;
  ReportingRecordWriter writer(ReportingRecordKind::Inventory);
  std::int64_t position = 0;
  // Runs on the worker thread, row after row in read order; every way it fails sets `fatal`.
  auto take_row = [&](const ErpRow& row) -> Result<void, AgentError> {
    const std::int64_t index = position++;
    saturating_increment(local.rows_read);
    if (const auto failure = writer.convert(row)) {
      record_invalid_row(local.invalid_count, local.invalid_rows, invalid_row_identifier(row, index), failure->column,
                         failure->reason);
      return {};
    }
    if (!keys.emplace(writer.key()).second) {
      record_invalid_row(local.invalid_count, local.invalid_rows, invalid_row_identifier(row, index),
                         "sourceRecordId", ErpInvalidRowReasonV1::DUPLICATE_KEY);
      return {};
    }
    items.push_back(writer.tree());
    return {};
  };
  auto read = for_each_source_row(*context.database, context.command_timeout_seconds, source, take_row);
  if (!read) return SourceReadOutcome{ReadEnd::Queued, std::move(read).error()};
  const std::int64_t snapshot_at = context.clock->now_unix_seconds();

  result.queried = true;
  result.rows_read = local.rows_read;
  result.invalid_count = local.invalid_count;
  result.invalid_rows = std::move(local.invalid_rows);
  if (result.invalid_count != 0) return SourceReadOutcome{ReadEnd::InvalidInventory, std::nullopt};

  const std::string snapshot_id = uuid_v4();
  const json::CanonicalTree snapshot = inventory_snapshot(context.sync_round, snapshot_id, snapshot_at, std::move(items));
  auto event = build_reporting_event(ReportingRecordKind::Inventory, context.client_id, context.sync_round, source.key,
                                     snapshot_id, snapshot);
  if (!event) return fail(std::move(event).error());
  const std::string content = upload_baseline_identity(snapshot);

  const std::string current(kInventorySnapshotKey);
  if (!context.store->reconcile_baselines(context.source_id, info.object_type, std::span<const std::string>(&current, 1))) {
    return fail(store_failed());
  }
  if (!context.one_source) {
    auto baselines = load_upload_baselines(*context.store, context.source_id, info.object_type);
    if (!baselines) return fail(store_failed());
    if (baseline_unchanged(*baselines, current, content)) {
      const KeyChange change{current, true};
      const auto stale = select_stale_reporting_keys(std::span<const KeyChange>(&change, 1), *baselines,
                                                     context.clock->now_unix_seconds());
      if (stale.empty()) {
        saturating_increment(result.unchanged);
        return SourceReadOutcome{};
      }
    } else {
      auto refusals = load_refusals(context, info.object_type);
      if (!refusals) return fail(std::move(refusals).error());
      for (const auto& refusal : *refusals) {
        if (refusal.source_key == current && refusal.content_hash == content) {
          saturating_increment(result.rejected);
          return SourceReadOutcome{};
        }
      }
    }
  }
  Enqueuer enqueuer(context, result);
  if (auto added = enqueuer.add(queue_input(std::move(*event))); !added) return fail(std::move(added).error());
  if (auto flushed = enqueuer.flush(); !flushed) return fail(std::move(flushed).error());
  return SourceReadOutcome{};
}

Result<SourceReadOutcome, AgentError> read_and_queue(const ReportingContext& context, ReportingRecordKind kind,
                                                     const ErpSourceConfiguration& source,
                                                     ReportingSourceResult& result) {
  if (kind == ReportingRecordKind::Inventory) return read_and_queue_inventory(context, source, result);
  return read_and_queue_records(context, kind, source, result);
}

void record_source_failure(ReportingSourceResult& result, const AgentError& error) {
  result.error_code = error.code;
  result.message = error.message;
}

// Purchases, sales or inventory: their read and upload failures stay on the source, except a rejected token
// and failures of the queue itself.
Result<void, AgentError> sync_reporting_source(const ReportingContext& context, ReportingRecordKind kind,
                                               const ErpSourceConfiguration& source, ReportingSourceResult& result) {
  auto read = read_and_queue(context, kind, source, result);
  if (!read) return fail(std::move(read).error());
  if (read->read_error) {
    if (read->read_error->code == AgentErrorCode::AUTHORIZATION_REJECTED) return fail(std::move(*read->read_error));
    record_source_failure(result, *read->read_error);
    return {};
  }
  if (read->end == ReadEnd::InvalidInventory) return {};
  auto uploaded = upload_reporting_batches(context, kind, result);
  if (!uploaded) {
    if (uploaded.error().code == AgentErrorCode::AUTHORIZATION_REJECTED) return uploaded;
    result.error_code = uploaded.error().code;
  }
  return {};
}

}  // namespace

Result<ReportingSources, AgentError> resolve_reporting_sources(const ErpSyncConfiguration& configuration) {
  std::array<const ErpSourceConfiguration*, 4> found{};
  for (std::size_t i = 0; i < kSourceRows.size(); ++i) {
    const auto it = std::find_if(configuration.sources.begin(), configuration.sources.end(),
                                 [&](const ErpSourceConfiguration& s) { return s.key == kSourceRows[i].key; });
    if (it == configuration.sources.end()) return fail(AgentError::of(AgentErrorCode::ERP_CONFIGURATION_MISSING));
    if (it->object_type != kSourceRows[i].object_type || it->target_field != kSourceRows[i].target_field) {
      return fail(AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE));
    }
    found[i] = &*it;
  }
  return ReportingSources{found[0], found[1], found[2], found[3]};
}

bool reporting_source_active(const ErpSourceConfiguration& source) {
  return source.enabled && !is_blank(source.command_text);
}

Result<bool, AgentError> check_reporting_due(const ErpSyncContext& context) {
  auto sources = resolve_reporting_sources(context.configuration);
  if (!sources) return fail(std::move(sources).error());
  if (!reporting_source_active(*sources->catalogue)) return false;
  if (!context.configuration.connection) return fail(AgentError::of(AgentErrorCode::ERP_CONFIGURATION_MISSING));
  for (const ErpSourceConfiguration* source : {sources->catalogue, sources->purchases, sources->sales, sources->inventory}) {
    if (!reporting_source_active(*source)) continue;
    if (auto valid = validate_source_query(*source); !valid) return fail(std::move(valid).error());
  }
  return true;
}

std::chrono::year_month_day reporting_since_date(std::int64_t now_unix, std::optional<std::uint32_t> query_months) {
  const std::uint32_t months = query_months && *query_months >= 1 && *query_months <= 24 ? *query_months : 3;
  brenvia::CivilDate today{1970, 1, 1};
  if (auto local = civil_time_at_offset(now_unix, 28800)) today = local->date;
  brenvia::CivilDate since = today;
  if (auto back = add_months_clamped(today, -static_cast<std::int32_t>(months))) since = *back;
  return std::chrono::year_month_day{std::chrono::year(since.year), std::chrono::month(since.month),
                                     std::chrono::day(since.day)};
}

std::optional<AgentErrorCode> reporting_outcome_code(const ReportingOutcome& outcome) {
  const std::array<const ReportingSourceResult*, 4> sources = {&outcome.catalogue, &outcome.purchases, &outcome.sales,
                                                               &outcome.inventory};
  for (const ReportingSourceResult* source : sources) {
    if (source->error_code) return source->error_code;
  }
  for (const ReportingSourceResult* source : sources) {
    if (source->rejected > 0 || source->invalid_count > 0) return AgentErrorCode::ERP_SYNC_REJECTED;
  }
  return std::nullopt;
}

Result<ReportingOutcome, AgentError> run_reporting(std::string_view device_token, const ErpSyncContext& context,
                                                   const cloud::ExternalDatabaseSyncRunV1& sync_run,
                                                   std::optional<std::size_t> source_kind,
                                                   const cloud::ErpUploadCloud& uploader,
                                                   storage::ReportingSyncStore& store, const SyncClock& clock) {
  constexpr std::size_t kCatalogueKind = 3, kPurchaseKind = 4, kSalesKind = 5, kInventoryKind = 6;
  if (source_kind && (*source_kind < kCatalogueKind || *source_kind > kInventoryKind)) {
    return fail(AgentError::of(AgentErrorCode::ERP_CONFIGURATION_MISSING));
  }
  if (!source_kind) {
    auto due = check_reporting_due(context);
    if (!due) return fail(std::move(due).error());
    if (!*due) return ReportingOutcome{};
  }
  const ErpSyncConfiguration& configuration = context.configuration;
  if (!configuration.connection) return fail(AgentError::of(AgentErrorCode::ERP_CONFIGURATION_MISSING));
  auto sources = resolve_reporting_sources(configuration);
  if (!sources) return fail(std::move(sources).error());
  if (!sync_run_consistent(sync_run)) return fail(AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE));

  ReportingContext rc;
  rc.device_token = std::string(trim_white_space(device_token));
  rc.source_id = configuration.source_unique_id;
  rc.client_id = context.authorization.client_id;
  rc.database = &*configuration.connection;
  rc.uploader = &uploader;
  rc.store = &store;
  rc.clock = &clock;
  rc.sync_round = sync_run.sync_round;
  rc.since = reporting_since_date(clock.now_unix_seconds(), sources->catalogue->query_months);
  rc.command_timeout_seconds = configuration.command_timeout_seconds;
  rc.one_source = source_kind.has_value();

  ReportingOutcome outcome;
  outcome.sync_round = sync_run.sync_round;
  const bool catalogue_run = !source_kind || *source_kind == kCatalogueKind;
  if (!catalogue_run) {
    auto pending = store.has_pending_reporting_events(rc.source_id, rc.client_id,
                                                      queue_type(ReportingRecordKind::Catalogue));
    if (!pending) return fail(store_failed());
    if (*pending) return fail(AgentError::of(AgentErrorCode::ERP_CONFIGURATION_MISSING));
    outcome.catalogue_drained = true;
  } else {
    if (!source_kind && !reporting_source_active(*sources->catalogue)) return outcome;
    auto read = read_and_queue(rc, ReportingRecordKind::Catalogue, *sources->catalogue, outcome.catalogue);
    if (!read) return fail(std::move(read).error());
    if (read->read_error) return fail(std::move(*read->read_error));
    auto uploaded = upload_reporting_batches(rc, ReportingRecordKind::Catalogue, outcome.catalogue);
    if (!uploaded) return fail(std::move(uploaded).error());
    // Drained means nothing of the catalogue waits: refused rows are closed and do not hold purchases back.
    auto pending = store.has_pending_reporting_events(rc.source_id, rc.client_id,
                                                      queue_type(ReportingRecordKind::Catalogue));
    if (!pending) return fail(store_failed());
    outcome.catalogue_drained = outcome.catalogue.retried == 0 && !*pending;
    if (!outcome.catalogue_drained) {
      if (source_kind) return fail(AgentError::of(AgentErrorCode::ERP_CONFIGURATION_MISSING));
      return outcome;
    }
    if (source_kind) return outcome;
  }

  struct Step {
    std::size_t kind_index;
    ReportingRecordKind kind;
    const ErpSourceConfiguration* source;
    ReportingSourceResult* result;
  };
  const std::array<Step, 3> steps = {{
      {kPurchaseKind, ReportingRecordKind::Purchase, sources->purchases, &outcome.purchases},
      {kSalesKind, ReportingRecordKind::Sales, sources->sales, &outcome.sales},
      {kInventoryKind, ReportingRecordKind::Inventory, sources->inventory, &outcome.inventory},
  }};
  for (const Step& step : steps) {
    if (source_kind && *source_kind != step.kind_index) continue;
    if (!reporting_source_active(*step.source)) continue;
    if (auto done = sync_reporting_source(rc, step.kind, *step.source, *step.result); !done) {
      return fail(std::move(done).error());
    }
  }
  return outcome;
}

}  // namespace brenvia::sync
