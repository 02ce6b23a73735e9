// The four narrow views of the local store that the ERP sync works against. Every failure reaches the sync as
// the AgentError LOCAL_CONFIGURATION_FAILED without a message; the StorageError behind it is dropped.
// LocalSyncStore implements all four over one LocalStore held by reference (tests replace the interfaces).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-storage/erp_reporting_queue.hpp"
#include "agent-storage/local_store.hpp"
#include "agent-storage/order_review_store.hpp"
#include "agent-storage/product_bundle_queue.hpp"
#include "agent-storage/upload_baseline.hpp"

namespace brenvia::storage {

// Every method of the four interfaces answers with its value or an AgentError, so a caller cannot
// branch on the storage error kind: a payload conflict and a SQLite failure look the same to the
// sync.
template <class T>
using SyncResult = brenvia::Result<T, AgentError>;

// One due row of the product-bundle queue, as fetch_due_bundles hands it out. event_id is what
// ack_bundle, retry_bundle and fail_bundle take to address the row, while row_id is what
// settle_bundles addresses it by. The defaulted equality compares all six fields, row_id included.
struct QueuedProductBundle {
  std::string event_id;
  std::string source_goods_code;
  std::string payload_json;
  std::int64_t next_attempt_unix = 0;
  std::uint32_t attempts = 0;
  // Zero is only the default of a value made without a fetch.
  std::int64_t row_id = 0;  // the queue row's id, for settling it (ProductBundleSettlement::row_id)
  friend bool operator==(const QueuedProductBundle&, const QueuedProductBundle&) = default;
};

// The baseline operations shared by the product and reporting sides. Both inherit it virtually, so
// LocalSyncStore holds one subobject of it and its single set of overrides serves both interfaces;
// with plain inheritance each side would carry its own copy of the four methods.
class ExchangeBaselineStore {
 public:
  // Virtual, so a test double or LocalSyncStore deleted through an interface pointer runs its own
  // destructor.
  virtual ~ExchangeBaselineStore() = default;
  // All baseline entries stored under one source and one object type; only the two ids select
  // them.
  virtual SyncResult<std::vector<UploadBaselineEntry>> load_baselines(std::string_view source_id,
                                                                      std::string_view object_type) = 0;
  // Only the source is given here: the object type and key of each entry travel inside the
  // UploadBaselineEntry values themselves.
  virtual SyncResult<void> upsert_baseline(std::string_view source_id,
                                           std::span<const UploadBaselineEntry> entries) = 0;
  // Names the keys to remove within one object type, where reconcile_baselines below names the
  // keys to keep.
  virtual SyncResult<void> delete_baseline(std::string_view source_id, std::string_view object_type,
                                           std::span<const std::string> source_keys) = 0;
  // The keys in keep_keys are the ones given; which of the other baselines of the type it touches
  // is decided by the implementation.
  virtual SyncResult<void> reconcile_baselines(std::string_view source_id, std::string_view object_type,
                                               std::span<const std::string> keep_keys) = 0;
};

// The product-bundle queue as the sync drives it: enqueue, fetch what is due, then answer each
// fetched bundle with ack, retry or fail, or settle a whole drain at once. Only enqueue_bundles
// and settle_bundles have defaults, so a test double must supply the seven pure methods and may
// leave those two alone.
class ProductSyncStore : public virtual ExchangeBaselineStore {
 public:
  // One bundle, addressed by its goods code within the source and carrying its own event id and
  // JSON payload; the enqueue outcome reports what the store did with it.
  virtual SyncResult<ProductBundleEnqueueOutcome> enqueue_bundle(std::string_view source_id,
                                                                 std::string_view source_goods_code,
                                                                 std::string_view event_id,
                                                                 std::string_view payload_json) = 0;
  // Up to 1000 bundles in order, one outcome each. The local store does it in one transaction; the default
  // goes bundle by bundle with enqueue_bundle.
  virtual SyncResult<std::vector<ProductBundleEnqueueOutcome>> enqueue_bundles(
      std::string_view source_id, std::span<const ProductBundleInput> bundles);
  // Takes the goods codes that are still active and answers with a count, as a 64-bit unsigned
  // number.
  virtual SyncResult<std::uint64_t> deactivate_bundles(std::string_view source_id,
                                                       std::span<const std::string> active_goods_codes) = 0;
  // Rows of one source due at now_unix, at most limit of them.
  virtual SyncResult<std::vector<QueuedProductBundle>> fetch_due_bundles(std::string_view source_id,
                                                                         std::int64_t now_unix,
                                                                         std::uint32_t limit) = 0;
  // Addresses the row by event id within its source; the source id is part of every call, so one
  // source cannot answer another's rows.
  virtual SyncResult<void> ack_bundle(std::string_view source_id, std::string_view event_id) = 0;
  // Unlike fail_bundle it takes the time of the next attempt, so the row stays in the queue with a
  // new due time and the recorded error code.
  virtual SyncResult<void> retry_bundle(std::string_view source_id, std::string_view event_id,
                                        std::int64_t next_attempt_unix, std::string_view error_code) = 0;
  // No next attempt time is given: the error code is recorded without rescheduling.
  virtual SyncResult<void> fail_bundle(std::string_view source_id, std::string_view event_id,
                                       std::string_view error_code) = 0;
  // The answered bundles of one drain, in order: each row moved, then its items confirmed in the baseline or,
  // closed, its code's baselines reset. The local store does it in one transaction; the default goes bundle by
  // bundle with the operations above.
  virtual SyncResult<void> settle_bundles(std::string_view source_id,
                                          std::span<const ProductBundleSettlement> settlements);
};

// The ERP reporting queue, scoped further than the product queue: every fetch, check and answer
// names a client id, and fetches and pending checks also name the event type. It adds refusals,
// content hashes the cloud refused for good, which settle_reporting_batch records and
// load_refusals reads back.
class ReportingSyncStore : public virtual ExchangeBaselineStore {
 public:
  // A batch of events with a vector of outcomes back, in place of the product side's one-at-a-time
  // pure method.
  virtual SyncResult<std::vector<ErpReportingEnqueueOutcome>> enqueue_reporting_events(
      std::string_view source_id, std::span<const ErpReportingEventInput> events) = 0;
  // The due rows after `after_row_id` (0: from the oldest).
  virtual SyncResult<std::vector<DueErpReportingEvent>> fetch_due_reporting_events(std::string_view source_id,
                                                                                   std::string_view client_id,
                                                                                   ErpReportingEventType type,
                                                                                   std::int64_t now_unix,
                                                                                   std::uint32_t limit,
                                                                                   std::int64_t after_row_id) = 0;
  // Takes no time, so the answer does not depend on whether any pending row is due yet.
  virtual SyncResult<bool> has_pending_reporting_events(std::string_view source_id, std::string_view client_id,
                                                        ErpReportingEventType type) = 0;
  // The reporting answers name source, client and event id but not the event type, unlike the
  // order-review answers further down.
  virtual SyncResult<void> ack_reporting_event(std::string_view source_id, std::string_view client_id,
                                               std::string_view event_id) = 0;
  // Reschedules to next_attempt_unix and records error_code.
  virtual SyncResult<void> retry_reporting_event(std::string_view source_id, std::string_view client_id,
                                                 std::string_view event_id, std::int64_t next_attempt_unix,
                                                 std::string_view error_code) = 0;
  // Like retry_reporting_event without a next attempt time.
  virtual SyncResult<void> fail_reporting_event(std::string_view source_id, std::string_view client_id,
                                                std::string_view event_id, std::string_view error_code) = 0;

  using BaselineVisitor =
      std::function<void(std::string_view key, std::string_view content_hash, std::int64_t confirmed_at_unix)>;
  // The baseline of one object type row by row, so that a large one is never held twice. The default reads it
  // whole through load_baselines.
  virtual SyncResult<void> visit_baselines(std::string_view source_id, std::string_view object_type,
                                           const BaselineVisitor& visit);
  // Per key the content hash the cloud refused for good (confirmed_at_unix: when). The default knows none.
  virtual SyncResult<std::vector<UploadBaselineEntry>> load_refusals(std::string_view source_id,
                                                                     std::string_view object_type);
  // One answered upload batch: the rows settled, confirmed contents as baselines, refused contents remembered
  // (their baselines deleted). The local store does it in one transaction; the default goes row by row with
  // the operations above and forgets nothing of the refusals.
  virtual SyncResult<void> settle_reporting_batch(std::string_view source_id, std::string_view client_id,
                                                  std::span<const ErpReportingSettlement> settlements,
                                                  std::span<const UploadBaselineEntry> confirmed,
                                                  std::span<const UploadBaselineEntry> refused);
};

// The order-review queue, its station-catalog checkpoint and the platform-mapping cache. It has no
// baseline operations and does not derive from ExchangeBaselineStore, and every method is pure, so
// a replacement must implement all of them.
class OrderReviewSyncStore {
 public:
  // Virtual for deletion through this interface, as with the other base.
  virtual ~OrderReviewSyncStore() = default;
  // A batch of review events, one outcome each.
  virtual SyncResult<std::vector<OrderReviewEnqueueOutcome>> enqueue_review_events(
      std::string_view source_id, std::span<const OrderReviewEventInput> events) = 0;
  // Unlike the reporting fetch it takes no after_row_id, so it pages only by limit.
  virtual SyncResult<std::vector<DueOrderReviewEvent>> fetch_due_review_events(std::string_view source_id,
                                                                               std::string_view client_id,
                                                                               OrderReviewEventType type,
                                                                               std::int64_t now_unix,
                                                                               std::uint32_t limit) = 0;
  // Takes no time, like its reporting counterpart.
  virtual SyncResult<bool> has_pending_review_events(std::string_view source_id, std::string_view client_id,
                                                     OrderReviewEventType type) = 0;
  // A yes/no answer for the checkpoint of one source and client; touch_station_catalog_checkpoint
  // below takes the same two ids and nothing else.
  virtual SyncResult<bool> has_station_catalog_checkpoint(std::string_view source_id,
                                                          std::string_view client_id) = 0;
  virtual SyncResult<void> touch_station_catalog_checkpoint(std::string_view source_id,
                                                            std::string_view client_id) = 0;
  // Stores the catalog JSON together with a version number.
  virtual SyncResult<void> put_platform_mapping_cache(std::string_view source_id, std::string_view client_id,
                                                      std::int64_t version, std::string_view catalog_json) = 0;
  // Answers with the catalog text only, none when nothing is cached; the version put with it does
  // not come back through this method.
  virtual SyncResult<std::optional<std::string>> get_platform_mapping_cache(std::string_view source_id,
                                                                            std::string_view client_id) = 0;
  // The review answers also name the event type, so the same event id under two types addresses
  // two different rows.
  virtual SyncResult<void> ack_review_event(std::string_view source_id, std::string_view client_id,
                                            OrderReviewEventType type, std::string_view event_id) = 0;
  // Reschedules the row to next_attempt_unix with the error code.
  virtual SyncResult<void> retry_review_event(std::string_view source_id, std::string_view client_id,
                                              OrderReviewEventType type, std::string_view event_id,
                                              std::int64_t next_attempt_unix, std::string_view error_code) = 0;
  // Records the error code without a next attempt time.
  virtual SyncResult<void> fail_review_event(std::string_view source_id, std::string_view client_id,
                                             OrderReviewEventType type, std::string_view event_id,
                                             std::string_view error_code) = 0;
};

// All four interfaces over one store, held by reference and never owned.
class LocalSyncStore final : public ProductSyncStore, public ReportingSyncStore, public OrderReviewSyncStore {
 public:
  // Keeps only a reference: the LocalStore must outlive this object and every interface pointer
  // handed out from it.
  explicit LocalSyncStore(LocalStore& store) noexcept : store_(store) {}

  // One implementation of the four baseline methods, reached through both ProductSyncStore and
  // ReportingSyncStore by way of the shared virtual base.
  SyncResult<std::vector<UploadBaselineEntry>> load_baselines(std::string_view source_id,
                                                              std::string_view object_type) override;
  SyncResult<void> upsert_baseline(std::string_view source_id, std::span<const UploadBaselineEntry> entries) override;
  SyncResult<void> delete_baseline(std::string_view source_id, std::string_view object_type,
                                   std::span<const std::string> source_keys) override;
  SyncResult<void> reconcile_baselines(std::string_view source_id, std::string_view object_type,
                                       std::span<const std::string> keep_keys) override;

  SyncResult<ProductBundleEnqueueOutcome> enqueue_bundle(std::string_view source_id,
                                                         std::string_view source_goods_code, std::string_view event_id,
                                                         std::string_view payload_json) override;
  // Overrides the bundle-by-bundle default of ProductSyncStore.
  SyncResult<std::vector<ProductBundleEnqueueOutcome>> enqueue_bundles(
      std::string_view source_id, std::span<const ProductBundleInput> bundles) override;
  SyncResult<std::uint64_t> deactivate_bundles(std::string_view source_id,
                                               std::span<const std::string> active_goods_codes) override;
  SyncResult<std::vector<QueuedProductBundle>> fetch_due_bundles(std::string_view source_id, std::int64_t now_unix,
                                                                 std::uint32_t limit) override;
  SyncResult<void> ack_bundle(std::string_view source_id, std::string_view event_id) override;
  SyncResult<void> retry_bundle(std::string_view source_id, std::string_view event_id, std::int64_t next_attempt_unix,
                                std::string_view error_code) override;
  SyncResult<void> fail_bundle(std::string_view source_id, std::string_view event_id,
                               std::string_view error_code) override;
  // Overrides the default that would call ack, retry and fail once per settlement.
  SyncResult<void> settle_bundles(std::string_view source_id,
                                  std::span<const ProductBundleSettlement> settlements) override;

  SyncResult<std::vector<ErpReportingEnqueueOutcome>> enqueue_reporting_events(
      std::string_view source_id, std::span<const ErpReportingEventInput> events) override;
  SyncResult<std::vector<DueErpReportingEvent>> fetch_due_reporting_events(std::string_view source_id,
                                                                           std::string_view client_id,
                                                                           ErpReportingEventType type,
                                                                           std::int64_t now_unix,
                                                                           std::uint32_t limit,
                                                                           std::int64_t after_row_id) override;
  SyncResult<bool> has_pending_reporting_events(std::string_view source_id, std::string_view client_id,
                                                ErpReportingEventType type) override;
  SyncResult<void> ack_reporting_event(std::string_view source_id, std::string_view client_id,
                                       std::string_view event_id) override;
  SyncResult<void> retry_reporting_event(std::string_view source_id, std::string_view client_id,
                                         std::string_view event_id, std::int64_t next_attempt_unix,
                                         std::string_view error_code) override;
  SyncResult<void> fail_reporting_event(std::string_view source_id, std::string_view client_id,
                                        std::string_view event_id, std::string_view error_code) override;
  // Overrides the default that reads the whole type through load_baselines before visiting it.
  SyncResult<void> visit_baselines(std::string_view source_id, std::string_view object_type,
                                   const BaselineVisitor& visit) override;
  // Overrides the default that knows no refusals, so refusals recorded by settle_reporting_batch
  // read back here.
  SyncResult<std::vector<UploadBaselineEntry>> load_refusals(std::string_view source_id,
                                                             std::string_view object_type) override;
  // Overrides the row-by-row default, which forgets the refused contents.
  SyncResult<void> settle_reporting_batch(std::string_view source_id, std::string_view client_id,
                                          std::span<const ErpReportingSettlement> settlements,
                                          std::span<const UploadBaselineEntry> confirmed,
                                          std::span<const UploadBaselineEntry> refused) override;

  SyncResult<std::vector<OrderReviewEnqueueOutcome>> enqueue_review_events(
      std::string_view source_id, std::span<const OrderReviewEventInput> events) override;
  SyncResult<std::vector<DueOrderReviewEvent>> fetch_due_review_events(std::string_view source_id,
                                                                       std::string_view client_id,
                                                                       OrderReviewEventType type,
                                                                       std::int64_t now_unix,
                                                                       std::uint32_t limit) override;
  SyncResult<bool> has_pending_review_events(std::string_view source_id, std::string_view client_id,
                                             OrderReviewEventType type) override;
  SyncResult<bool> has_station_catalog_checkpoint(std::string_view source_id, std::string_view client_id) override;
  SyncResult<void> touch_station_catalog_checkpoint(std::string_view source_id, std::string_view client_id) override;
  SyncResult<void> put_platform_mapping_cache(std::string_view source_id, std::string_view client_id,
                                              std::int64_t version, std::string_view catalog_json) override;
  SyncResult<std::optional<std::string>> get_platform_mapping_cache(std::string_view source_id,
                                                                    std::string_view client_id) override;
  SyncResult<void> ack_review_event(std::string_view source_id, std::string_view client_id,
                                    OrderReviewEventType type, std::string_view event_id) override;
  SyncResult<void> retry_review_event(std::string_view source_id, std::string_view client_id,
                                      OrderReviewEventType type, std::string_view event_id,
                                      std::int64_t next_attempt_unix, std::string_view error_code) override;
  SyncResult<void> fail_review_event(std::string_view source_id, std::string_view client_id,
                                     OrderReviewEventType type, std::string_view event_id,
                                     std::string_view error_code) override;

 private:
  // A reference member: the class cannot be copy-assigned, and a copy made by its copy constructor
  // works on the same store.
  LocalStore& store_;
};

}  // namespace brenvia::storage
