/*
 * Adapts the free storage functions to the sync ports. LocalSyncStore forwards each call to the
 * matching function on its store and reports every storage failure as the same
 * LOCAL_CONFIGURATION_FAILED agent error, except enqueue_bundle, which inspects the error first.
 * ProductSyncStore and ReportingSyncStore build batch and visiting operations from their own
 * single-item operations called one after another, while LocalSyncStore defines the same
 * operations with one storage call each. Error codes for reporting and review retries and failures
 * are checked as code text before anything reaches storage.
 */
#include "agent-storage/sync_store.hpp"

#include "agent-storage/field_checks.hpp"
#include "agent-storage/product_bundle_queue.hpp"

namespace brenvia::storage {

namespace {

// Every storage failure reads the same to the sync; the StorageError is dropped here on purpose.
template <class T>
SyncResult<T> translate(StorageResult<T>&& result) {
  // The storage error is replaced by a code-only agent error, so its message and SQLite code go no
  // further.
  if (!result) return fail(local_configuration_failed());
  // A void result has no value to move, so that case is compiled separately.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// A settle operation's "was a pending row changed" answer is dropped: settling a settled event is success.
SyncResult<void> settled(StorageResult<bool>&& result) {
  if (!result) return fail(local_configuration_failed());
  return {};
}

}  // namespace

// ---- baseline ----

SyncResult<std::vector<UploadBaselineEntry>> LocalSyncStore::load_baselines(std::string_view source_id,
                                                                            std::string_view object_type) {
  return translate(load_upload_baseline(store_, source_id, object_type));
}

SyncResult<void> LocalSyncStore::upsert_baseline(std::string_view source_id,
                                                 std::span<const UploadBaselineEntry> entries) {
  return translate(upsert_upload_baseline(store_, source_id, entries));
}

SyncResult<void> LocalSyncStore::delete_baseline(std::string_view source_id, std::string_view object_type,
                                                 std::span<const std::string> source_keys) {
  return translate(delete_upload_baseline(store_, source_id, object_type, source_keys));
}

SyncResult<void> LocalSyncStore::reconcile_baselines(std::string_view source_id, std::string_view object_type,
                                                     std::span<const std::string> keep_keys) {
  return translate(reconcile_upload_baseline(store_, source_id, object_type, keep_keys));
}

// ---- product bundles ----

SyncResult<ProductBundleEnqueueOutcome> LocalSyncStore::enqueue_bundle(std::string_view source_id,
                                                                       std::string_view source_goods_code,
                                                                       std::string_view event_id,
                                                                       std::string_view payload_json) {
  auto inserted = enqueue_product_bundle(store_, source_id, source_goods_code, event_id, payload_json);
  // True means a new row was stored; false means the event was already queued.
  if (inserted) return *inserted ? ProductBundleEnqueueOutcome::Inserted : ProductBundleEnqueueOutcome::AlreadyQueued;
  // A pending bundle for the same goods code is a normal outcome, not a failure, so this one kind
  // of StorageError is checked before errors collapse.
  if (inserted.error().is(StorageErrorKind::ProductBundlePending)) return ProductBundleEnqueueOutcome::SourceCodePending;
  return fail(local_configuration_failed());
}

SyncResult<std::vector<ProductBundleEnqueueOutcome>> LocalSyncStore::enqueue_bundles(
    std::string_view source_id, std::span<const ProductBundleInput> bundles) {
  // One storage call enqueues the whole batch, instead of the per-bundle loop ProductSyncStore
  // uses.
  return translate(enqueue_product_bundles(store_, source_id, bundles));
}

SyncResult<std::vector<ProductBundleEnqueueOutcome>> ProductSyncStore::enqueue_bundles(
    std::string_view source_id, std::span<const ProductBundleInput> bundles) {
  // Outcomes come back in input order, one per bundle.
  std::vector<ProductBundleEnqueueOutcome> outcomes;
  outcomes.reserve(bundles.size());
  for (const ProductBundleInput& b : bundles) {
    auto outcome = enqueue_bundle(source_id, b.goods_code, b.event_id, b.payload_json);
    // The first failure ends the loop and drops the outcomes gathered so far; bundles enqueued
    // before it are not taken back here.
    if (!outcome) return fail(std::move(outcome).error());
    outcomes.push_back(*outcome);
  }
  return outcomes;
}

SyncResult<std::uint64_t> LocalSyncStore::deactivate_bundles(std::string_view source_id,
                                                             std::span<const std::string> active_goods_codes) {
  // The goods codes passed in are the ones to keep, and the returned count comes straight from
  // storage.
  return translate(deactivate_product_bundles(store_, source_id, active_goods_codes));
}

SyncResult<std::vector<QueuedProductBundle>> LocalSyncStore::fetch_due_bundles(std::string_view source_id,
                                                                               std::int64_t now_unix,
                                                                               std::uint32_t limit) {
  auto due = fetch_due_product_bundles(store_, source_id, now_unix, limit);
  // Fails the same way translate does, but the rows need reshaping before they can be returned.
  if (!due) return fail(local_configuration_failed());
  std::vector<QueuedProductBundle> queued;
  queued.reserve(due->size());
  for (DueProductBundle& row : *due) {
    // Strings are moved out of the storage rows, which are not used again; field order follows
    // QueuedProductBundle's aggregate order.
    queued.push_back(QueuedProductBundle{std::move(row.event_id), std::move(row.source_goods_code),
                                         std::move(row.payload_json), row.next_attempt_unix, row.attempts,
                                         row.row_id});
  }
  return queued;
}

SyncResult<void> LocalSyncStore::ack_bundle(std::string_view source_id, std::string_view event_id) {
  // Acknowledging a bundle goes through the shared sync-event path, unlike fail_bundle.
  return settled(ack_sync_event(store_, source_id, 0, event_id));
}

SyncResult<void> LocalSyncStore::retry_bundle(std::string_view source_id, std::string_view event_id,
                                              std::int64_t next_attempt_unix, std::string_view error_code) {
  return settled(retry_sync_event(store_, source_id, 0, event_id, next_attempt_unix, error_code));
}

SyncResult<void> LocalSyncStore::fail_bundle(std::string_view source_id, std::string_view event_id,
                                             std::string_view error_code) {
  // Uses a bundle-specific storage function rather than the shared sync-event one.
  return settled(fail_product_bundle(store_, source_id, event_id, error_code));
}

SyncResult<void> LocalSyncStore::settle_bundles(std::string_view source_id,
                                                std::span<const ProductBundleSettlement> settlements) {
  return translate(settle_product_bundles(store_, source_id, settlements));
}

SyncResult<void> ProductSyncStore::settle_bundles(std::string_view source_id,
                                                  std::span<const ProductBundleSettlement> settlements) {
  // Settlements are applied in order, each through this store's own single-event operations; the
  // first failure stops the loop and leaves earlier settlements applied.
  for (const ProductBundleSettlement& s : settlements) {
    SyncResult<void> done;
    switch (s.action) {
      case ProductBundleSettleAction::Acknowledge:
        done = ack_bundle(source_id, s.event_id);
        // The confirmed baseline entries are written only once the acknowledgement has succeeded.
        if (done) done = upsert_baseline(source_id, s.confirmed);
        break;
      case ProductBundleSettleAction::Retry:
        done = retry_bundle(source_id, s.event_id, s.next_attempt_unix, s.error_code);
        break;
      case ProductBundleSettleAction::Fail:
        done = fail_bundle(source_id, s.event_id, s.error_code);
        // After a failure with a reset code, that code's baseline is deleted under each of the
        // three product object types; for example, reset code "A1" gives three deletions of key
        // "A1", stopping at the first error.
        for (std::string_view type : {"ProductInfo", "ProductPrice", "ProductStockSnapshot"}) {
          // An empty reset code skips every deletion; because the check sits inside the loop, it
          // also stops the loop after any failed deletion.
          if (!done || s.reset_code.empty()) break;
          // Copied into a string so that a one-element span can point at it.
          const std::string key = s.reset_code;
          done = delete_baseline(source_id, type, std::span<const std::string>(&key, 1));
        }
        break;
    }
    if (!done) return done;
  }
  return {};
}

// ---- reporting ----

SyncResult<std::vector<ErpReportingEnqueueOutcome>> LocalSyncStore::enqueue_reporting_events(
    std::string_view source_id, std::span<const ErpReportingEventInput> events) {
  return translate(enqueue_erp_reporting_events(store_, source_id, events));
}

SyncResult<std::vector<DueErpReportingEvent>> LocalSyncStore::fetch_due_reporting_events(
    std::string_view source_id, std::string_view client_id, ErpReportingEventType type, std::int64_t now_unix,
    std::uint32_t limit, std::int64_t after_row_id) {
  return translate(fetch_due_erp_reporting_events(store_, source_id, client_id, type, now_unix, limit, after_row_id));
}

SyncResult<bool> LocalSyncStore::has_pending_reporting_events(std::string_view source_id, std::string_view client_id,
                                                              ErpReportingEventType type) {
  return translate(has_pending_erp_reporting_events(store_, source_id, client_id, type));
}

SyncResult<void> LocalSyncStore::ack_reporting_event(std::string_view source_id, std::string_view client_id,
                                                     std::string_view event_id) {
  // The action is passed as a string; acknowledge carries no retry time and no error code.
  return settled(settle_erp_reporting_event(store_, source_id, client_id, event_id, "acknowledge", std::nullopt,
                                            std::nullopt));
}

SyncResult<void> LocalSyncStore::retry_reporting_event(std::string_view source_id, std::string_view client_id,
                                                       std::string_view event_id, std::int64_t next_attempt_unix,
                                                       std::string_view error_code) {
  // Invalid code text is refused before any storage call, and it reads the same as a storage
  // failure.
  if (!is_code_text(error_code)) return fail(local_configuration_failed());
  // Retry passes both the next attempt time and the code; fail passes only the code.
  return settled(settle_erp_reporting_event(store_, source_id, client_id, event_id, "retry", next_attempt_unix,
                                            error_code));
}

SyncResult<void> LocalSyncStore::fail_reporting_event(std::string_view source_id, std::string_view client_id,
                                                      std::string_view event_id, std::string_view error_code) {
  if (!is_code_text(error_code)) return fail(local_configuration_failed());
  return settled(
      settle_erp_reporting_event(store_, source_id, client_id, event_id, "fail", std::nullopt, error_code));
}

SyncResult<void> LocalSyncStore::visit_baselines(std::string_view source_id, std::string_view object_type,
                                                 const BaselineVisitor& visit) {
  return translate(visit_upload_baseline(store_, source_id, object_type, visit));
}

SyncResult<std::vector<UploadBaselineEntry>> LocalSyncStore::load_refusals(std::string_view source_id,
                                                                         std::string_view object_type) {
  return translate(load_upload_refusals(store_, source_id, object_type));
}

SyncResult<void> LocalSyncStore::settle_reporting_batch(std::string_view source_id, std::string_view client_id,
                                                        std::span<const ErpReportingSettlement> settlements,
                                                        std::span<const UploadBaselineEntry> confirmed,
                                                        std::span<const UploadBaselineEntry> refused) {
  for (const ErpReportingSettlement& s : settlements) {
    // Every non-acknowledge code is checked before the single storage call, so one bad code
    // rejects the whole batch with nothing written.
    if (s.action != ErpReportingSettleAction::Acknowledge && !is_code_text(s.last_error_code)) {
      return fail(local_configuration_failed());
    }
  }
  // Settlements and the confirmed and refused baselines are handed to storage together in one
  // call.
  return translate(settle_erp_reporting_batch(store_, source_id, client_id, settlements, confirmed, refused));
}

// The defaults of the reporting port's later operations, for stores that only have the first ones.
SyncResult<void> ReportingSyncStore::visit_baselines(std::string_view source_id, std::string_view object_type,
                                                     const BaselineVisitor& visit) {
  // Loads every baseline row of the type into memory, then calls the visitor once per row, in
  // loaded order.
  auto rows = load_baselines(source_id, object_type);
  if (!rows) return fail(std::move(rows).error());
  for (const UploadBaselineEntry& row : *rows) visit(row.source_key, row.content_hash, row.confirmed_at_unix);
  return {};
}

SyncResult<std::vector<UploadBaselineEntry>> ReportingSyncStore::load_refusals(std::string_view, std::string_view) {
  // A store with no record of refusals reports none.
  return std::vector<UploadBaselineEntry>{};
}

SyncResult<void> ReportingSyncStore::settle_reporting_batch(std::string_view source_id, std::string_view client_id,
                                                            std::span<const ErpReportingSettlement> settlements,
                                                            std::span<const UploadBaselineEntry> confirmed,
                                                            std::span<const UploadBaselineEntry> refused) {
  // Each settlement runs through this store's single-event operations in order, and the first
  // failure returns before any baseline changes.
  for (const ErpReportingSettlement& s : settlements) {
    SyncResult<void> done;
    switch (s.action) {
      case ErpReportingSettleAction::Acknowledge: done = ack_reporting_event(source_id, client_id, s.event_id); break;
      case ErpReportingSettleAction::Retry:
        done = retry_reporting_event(source_id, client_id, s.event_id, s.next_attempt_unix, s.last_error_code);
        break;
      case ErpReportingSettleAction::Fail:
        done = fail_reporting_event(source_id, client_id, s.event_id, s.last_error_code);
        break;
    }
    if (!done) return done;
  }
  // Refused entries are deleted one key at a time, each under its own object type, before the
  // confirmed entries are upserted.
  for (const UploadBaselineEntry& e : refused) {
    const std::string key = e.source_key;
    if (auto gone = delete_baseline(source_id, e.object_type, std::span<const std::string>(&key, 1)); !gone) {
      return gone;
    }
  }
  // Confirmed entries are written last, in one call, only after every settlement and deletion has
  // succeeded.
  return upsert_baseline(source_id, confirmed);
}

// ---- order review ----

SyncResult<std::vector<OrderReviewEnqueueOutcome>> LocalSyncStore::enqueue_review_events(
    std::string_view source_id, std::span<const OrderReviewEventInput> events) {
  return translate(enqueue_order_review_events(store_, source_id, events));
}

SyncResult<std::vector<DueOrderReviewEvent>> LocalSyncStore::fetch_due_review_events(std::string_view source_id,
                                                                                     std::string_view client_id,
                                                                                     OrderReviewEventType type,
                                                                                     std::int64_t now_unix,
                                                                                     std::uint32_t limit) {
  return translate(fetch_due_order_review_events(store_, source_id, client_id, type, now_unix, limit));
}

SyncResult<bool> LocalSyncStore::has_pending_review_events(std::string_view source_id, std::string_view client_id,
                                                           OrderReviewEventType type) {
  return translate(has_pending_order_review_events(store_, source_id, client_id, type));
}

SyncResult<bool> LocalSyncStore::has_station_catalog_checkpoint(std::string_view source_id,
                                                                std::string_view client_id) {
  // Qualified with storage:: because the unqualified name would find this member function rather
  // than the storage function.
  return translate(storage::has_station_catalog_checkpoint(store_, source_id, client_id));
}

SyncResult<void> LocalSyncStore::touch_station_catalog_checkpoint(std::string_view source_id,
                                                                  std::string_view client_id) {
  // Same storage:: qualification as above, for the same reason.
  return translate(storage::touch_station_catalog_checkpoint(store_, source_id, client_id));
}

SyncResult<void> LocalSyncStore::put_platform_mapping_cache(std::string_view source_id, std::string_view client_id,
                                                            std::int64_t version, std::string_view catalog_json) {
  return translate(storage::put_platform_mapping_cache(store_, source_id, client_id, version, catalog_json));
}

SyncResult<std::optional<std::string>> LocalSyncStore::get_platform_mapping_cache(std::string_view source_id,
                                                                                  std::string_view client_id) {
  // A missing cache entry comes back as an empty optional; only storage failures collapse into the
  // agent error.
  return translate(storage::get_platform_mapping_cache(store_, source_id, client_id));
}

SyncResult<void> LocalSyncStore::ack_review_event(std::string_view source_id, std::string_view client_id,
                                                  OrderReviewEventType type, std::string_view event_id) {
  // Settlement details come from OrderReviewSettlement's named constructors instead of an action
  // string.
  return settled(settle_order_review_event(store_, source_id, client_id, type, event_id,
                                           OrderReviewSettlement::acknowledge()));
}

SyncResult<void> LocalSyncStore::retry_review_event(std::string_view source_id, std::string_view client_id,
                                                    OrderReviewEventType type, std::string_view event_id,
                                                    std::int64_t next_attempt_unix, std::string_view error_code) {
  if (!is_code_text(error_code)) return fail(local_configuration_failed());
  // The error code is copied into an owned string for the settlement value.
  return settled(settle_order_review_event(store_, source_id, client_id, type, event_id,
                                           OrderReviewSettlement::retry(next_attempt_unix, std::string(error_code))));
}

SyncResult<void> LocalSyncStore::fail_review_event(std::string_view source_id, std::string_view client_id,
                                                   OrderReviewEventType type, std::string_view event_id,
                                                   std::string_view error_code) {
  // Same check as retry: a code that is not code text never reaches storage.
  if (!is_code_text(error_code)) return fail(local_configuration_failed());
  return settled(settle_order_review_event(store_, source_id, client_id, type, event_id,
                                           OrderReviewSettlement::failure(std::string(error_code))));
}

}  // namespace brenvia::storage
