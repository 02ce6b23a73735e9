// The ERP reporting queue: changed ERP records waiting for upload, at most one pending version per source record
// and at most one pending inventory snapshot per source and client.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent-platform/file_stream.hpp"
#include "agent-storage/local_store.hpp"
#include "agent-storage/storage_error.hpp"
#include "agent-storage/upload_baseline.hpp"

namespace brenvia::storage {

enum class ErpReportingEventType : std::uint8_t {
  ErpProductCatalogItem = 0,
  ErpPurchaseRecord = 1,
  ErpSalesRecord = 2,
  ErpInventorySnapshot = 3,
};
std::string_view erp_reporting_event_type_text(ErpReportingEventType type) noexcept;

struct ErpReportingEventInput {
  std::string client_id;
  std::string event_id;
  std::string source_primary_key;
  std::string source_table;
  std::string payload;  // JSON text; stored in canonical form
  std::int64_t sync_round = 0;
  ErpReportingEventType event_type = ErpReportingEventType::ErpProductCatalogItem;
  friend bool operator==(const ErpReportingEventInput&, const ErpReportingEventInput&) = default;
};

// The same fields as views, for a writer that has them in buffers of its own.
struct ErpReportingEventView {
  std::string_view client_id;
  std::string_view event_id;
  std::string_view source_primary_key;
  std::string_view source_table;
  std::string_view payload;
  std::int64_t sync_round = 0;
  ErpReportingEventType event_type = ErpReportingEventType::ErpProductCatalogItem;
};

enum class ErpReportingEnqueueOutcome : std::uint8_t { Inserted = 0, AlreadyQueued = 1, SnapshotPending = 2 };

struct DueErpReportingEvent {
  std::string client_id;
  ErpReportingEventType event_type = ErpReportingEventType::ErpProductCatalogItem;
  std::int64_t sync_round = 0;
  std::string event_id;
  std::string source_primary_key;
  std::string source_table;
  std::string payload_hash;
  std::string payload_json;
  std::uint32_t attempts = 0;  // stored values above the 32-bit range read as its maximum
  std::int64_t next_attempt_unix = 0;
  std::int64_t row_id = 0;  // the queue row's id: a later fetch may go on after it
  friend bool operator==(const DueErpReportingEvent&, const DueErpReportingEvent&) = default;
};

// 1 to 1000 events, all or nothing; one outcome per event, in order.
StorageResult<std::vector<ErpReportingEnqueueOutcome>> enqueue_erp_reporting_events(
    LocalStore& store, std::string_view source_id, std::span<const ErpReportingEventInput> events);
// Up to `limit` (1..200) pending events due at `now_unix`, oldest first; changes nothing. With `after_row_id`
// only rows after that one: a caller that settles several answered batches in one transaction goes on past
// the rows it has sent but not yet settled.
StorageResult<std::vector<DueErpReportingEvent>> fetch_due_erp_reporting_events(LocalStore& store,
                                                                                std::string_view source_id,
                                                                                std::string_view client_id,
                                                                                ErpReportingEventType type,
                                                                                std::int64_t now_unix,
                                                                                std::uint32_t limit,
                                                                                std::int64_t after_row_id = 0);
StorageResult<bool> has_pending_erp_reporting_events(LocalStore& store, std::string_view source_id,
                                                     std::string_view client_id, ErpReportingEventType type);
// `operation` is "acknowledge", "retry" or "fail" (exact); touches only a pending row; true when one row changed.
StorageResult<bool> settle_erp_reporting_event(LocalStore& store, std::string_view source_id,
                                               std::string_view client_id, std::string_view event_id,
                                               std::string_view operation,
                                               std::optional<std::int64_t> next_attempt_unix,
                                               std::optional<std::string_view> last_error_code);

// How one answered upload settles its queue row.
enum class ErpReportingSettleAction : std::uint8_t { Acknowledge = 0, Retry = 1, Fail = 2 };

struct ErpReportingSettlement {
  std::string event_id;
  ErpReportingSettleAction action = ErpReportingSettleAction::Acknowledge;
  std::int64_t next_attempt_unix = 0;  // Retry only
  std::string last_error_code;         // Retry and Fail
  // The row's id when the settler fetched it: the row is then found by its id (its event id, source and client
  // must still match); 0 finds it by event id alone.
  std::int64_t row_id = 0;
  friend bool operator==(const ErpReportingSettlement&, const ErpReportingSettlement&) = default;
};

// Settles one answered batch in one transaction, all or nothing: every row (pending rows only), then the
// confirmed contents as baselines (each key forgetting its refusal), then the refused contents, whose keys lose
// their baseline and remember the refused hash. One transaction per batch instead of one per row keeps a large
// first round from paying a disk flush per row.
StorageResult<void> settle_erp_reporting_batch(LocalStore& store, std::string_view source_id,
                                               std::string_view client_id,
                                               std::span<const ErpReportingSettlement> settlements,
                                               std::span<const UploadBaselineEntry> confirmed,
                                               std::span<const UploadBaselineEntry> refused);

// A private, temporary holding place for the events of one source read: the events are written here while the
// rows stream in, and only reach the queue once the whole read succeeded, so a read that fails half-way leaves
// the queue as it was. It lives in a temporary file of its own (unnamed, only this process's, gone when
// closed), written and read back in large sequential blocks, so a large read costs disk, not memory, and
// little time per event: a thread of the spool's own writes each full block while the next one fills. Used
// by one thread; never touches the local store.
class ErpReportingSpool {
 public:
  static StorageResult<std::unique_ptr<ErpReportingSpool>> open();
  ~ErpReportingSpool();
  ErpReportingSpool(const ErpReportingSpool&) = delete;
  ErpReportingSpool& operator=(const ErpReportingSpool&) = delete;

  // Appends one event under its position in the read (strictly rising: a position at or below the last one
  // fails).
  StorageResult<void> append(std::int64_t position, const ErpReportingEventView& event);
  StorageResult<void> append(std::int64_t position, const ErpReportingEventInput& event);
  std::uint64_t size() const noexcept { return size_; }
  // Every event in position order, one at a time, after the last append. A failing `take` ends the reading
  // with its error.
  StorageResult<void> read_in_order(
      const std::function<StorageResult<void>(std::int64_t position, ErpReportingEventInput&& event)>& take);

 private:
  explicit ErpReportingSpool(platform::FileStream file) noexcept;
  // Hands the appended block to the writing thread once the block before it is written.
  StorageResult<void> hand_off();
  // Hands off what is appended and waits until the file holds it.
  StorageResult<void> flush();
  void write_blocks();

  platform::FileStream file_;
  std::string pending_;  // appended, not yet handed off
  std::optional<std::int64_t> last_position_;
  std::uint64_t size_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string writing_;  // the writing thread's block while `has_block_`
  bool has_block_ = false;
  bool stopping_ = false;
  std::optional<platform::PlatformError> write_failed_;
  std::thread writer_;
};

}  // namespace brenvia::storage
