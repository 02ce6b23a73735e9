/*
 * Wraps another ReportingSyncStore, held by reference, and passes each overridden call to it with
 * the same arguments in the same order, returning its result unchanged. A test or bench derives
 * from this class and overrides only the calls it wants to delay, fail or time; every other call
 * still reaches the inner store. The wrapper keeps no state beyond that reference, so the inner
 * store must outlive it.
 */
#pragma once

// A reporting store that passes every call to another one: tests and benches derive from it and override only
// the calls they slow down, fail or time.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent-storage/sync_store.hpp"

namespace brenvia::test_peers {

// Derives from the same interface it wraps, so a subclass can be passed wherever the inner store
// would be.
class ForwardingReportingStore : public storage::ReportingSyncStore {
 public:
  // Only binds the reference. No call reaches the inner store until a method is invoked.
  explicit ForwardingReportingStore(storage::ReportingSyncStore& inner) : inner_(inner) {}

  // Short names for the result and entry types, so subclasses can repeat these override signatures
  // without spelling out the storage namespace.
  template <class T>
  using SyncResult = storage::SyncResult<T>;
  using Entry = storage::UploadBaselineEntry;
  using Entries = std::vector<Entry>;
  using EventType = storage::ErpReportingEventType;

  SyncResult<Entries> load_baselines(std::string_view s, std::string_view t) override {
    return inner_.load_baselines(s, t);
  }
  SyncResult<void> upsert_baseline(std::string_view s, std::span<const Entry> e) override {
    return inner_.upsert_baseline(s, e);
  }
  SyncResult<void> delete_baseline(std::string_view s, std::string_view t, std::span<const std::string> k) override {
    return inner_.delete_baseline(s, t, k);
  }
  SyncResult<void> reconcile_baselines(std::string_view s, std::string_view t,
                                       std::span<const std::string> k) override {
    return inner_.reconcile_baselines(s, t, k);
  }
  SyncResult<std::vector<storage::ErpReportingEnqueueOutcome>> enqueue_reporting_events(
      std::string_view s, std::span<const storage::ErpReportingEventInput> e) override {
    return inner_.enqueue_reporting_events(s, e);
  }
  SyncResult<std::vector<storage::DueErpReportingEvent>> fetch_due_reporting_events(
      std::string_view s, std::string_view c, EventType t, std::int64_t n, std::uint32_t l,
      std::int64_t after) override {
    // All six arguments go to the inner store untouched. A subclass that changes any of them must
    // keep this order.
    return inner_.fetch_due_reporting_events(s, c, t, n, l, after);
  }
  SyncResult<bool> has_pending_reporting_events(std::string_view s, std::string_view c, EventType t) override {
    return inner_.has_pending_reporting_events(s, c, t);
  }
  SyncResult<void> ack_reporting_event(std::string_view s, std::string_view c, std::string_view e) override {
    return inner_.ack_reporting_event(s, c, e);
  }
  SyncResult<void> retry_reporting_event(std::string_view s, std::string_view c, std::string_view e, std::int64_t n,
                                         std::string_view x) override {
    return inner_.retry_reporting_event(s, c, e, n, x);
  }
  SyncResult<void> fail_reporting_event(std::string_view s, std::string_view c, std::string_view e,
                                        std::string_view x) override {
    return inner_.fail_reporting_event(s, c, e, x);
  }
  SyncResult<void> visit_baselines(std::string_view s, std::string_view t, const BaselineVisitor& v) override {
    return inner_.visit_baselines(s, t, v);
  }
  SyncResult<Entries> load_refusals(std::string_view s, std::string_view t) override {
    return inner_.load_refusals(s, t);
  }
  SyncResult<void> settle_reporting_batch(std::string_view s, std::string_view c,
                                          std::span<const storage::ErpReportingSettlement> x,
                                          std::span<const Entry> a, std::span<const Entry> r) override {
    // Forwarded as a single call. A subclass that split it into several inner calls would change
    // how the batch reaches the store.
    return inner_.settle_reporting_batch(s, c, x, a, r);
  }

 protected:
  // Protected so that an override in a subclass can still call the inner store itself, for example
  // after a delay, or can skip the call and return its own failure.
  storage::ReportingSyncStore& inner_;
};

}  // namespace brenvia::test_peers
