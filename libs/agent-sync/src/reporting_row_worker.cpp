/*
 * Runs the worker the header declares. The reading thread fills one batch at a time and pushes it
 * onto a bounded deque. Preparing threads take batches from that deque in any order and file them
 * into a map keyed by sequence. The stepping thread takes only the next sequence from the map, so
 * steps run in read order. One mutex and one condition variable guard every queue and flag, and
 * each waiter rechecks its own predicate after any notify_all. Stepped batches go to spare_ so
 * submit can reuse their rows.
 */
#include "reporting_row_worker.hpp"

#include <utility>

namespace brenvia::sync::reporting {

// A zero batch size or in-flight count is raised to one; with zero in flight, submit would wait
// forever for to_prepare_.size() < 0.
ReportingRowWorker::ReportingRowWorker(const PrepareFactory& make_prepare, Step step, Options options)
    : step_(std::move(step)),
      look_ahead_(std::move(options.look_ahead)),
      look_ahead_passes_(options.look_ahead_passes),
      batch_rows_(options.batch_rows == 0 ? 1 : options.batch_rows),
      in_flight_(options.batches_in_flight == 0 ? 1 : options.batches_in_flight) {
  filling_.items.reserve(batch_rows_);
  const std::size_t preparers = options.preparers == 0 ? 1 : options.preparers;
  prepares_.reserve(preparers);
  // Every prepare function is made here, before any thread starts, so the factory runs only on
  // this thread, and prepares_ is never resized while preparing threads hold references into it.
  for (std::size_t i = 0; i < preparers; ++i) prepares_.push_back(make_prepare());
  // Set before the threads start so that the stepper cannot see zero preparing threads and return
  // before any batch arrives.
  preparing_threads_ = preparers;
  preparers_.reserve(preparers);
  for (const Prepare& prepare : prepares_) preparers_.emplace_back([this, &prepare] { run_prepare(prepare); });
  stepper_ = std::thread([this] { run_steps(); });
}

ReportingRowWorker::~ReportingRowWorker() { finish(); }

bool ReportingRowWorker::hand_over(ErpRow& row) {
  // A reused slot swaps, handing the caller back an earlier row to rebuild. A new slot moves the
  // row in and leaves the caller an empty row.
  if (filling_.used < filling_.items.size()) {
    std::swap(filling_.items[filling_.used].row, row);
  } else {
    filling_.items.push_back(Item{std::move(row), {}});
    row = ErpRow();
  }
  ++filling_.used;
  // Failure is checked only when a full batch is submitted, so a failed step is reported at the
  // first full batch after it, not at every row.
  if (filling_.used < batch_rows_) return true;
  submit();
  const std::lock_guard lock(mutex_);
  return !failed_;
}

void ReportingRowWorker::submit() {
  std::unique_lock lock(mutex_);
  // Blocks while in_flight_ batches already wait to be prepared, which bounds how far the read can
  // run ahead.
  changed_.wait(lock, [&] { return to_prepare_.size() < in_flight_ || failed_; });
  if (failed_) {
    filling_.used = 0;  // dropped, as the rows after a failed step always are
    return;
  }
  // Only the reading thread calls submit, so handing order is read order and sequences are
  // contiguous from zero.
  filling_.sequence = next_handed_++;
  to_prepare_.push_back(std::move(filling_));
  filling_ = Batch{};
  // Reuses a stepped batch when one is waiting, keeping its rows' buffers; otherwise starts a
  // fresh one with capacity reserved.
  if (!spare_.empty()) {
    filling_ = std::move(spare_.back());
    spare_.pop_back();
  } else {
    filling_.items.reserve(batch_rows_);
  }
  lock.unlock();
  changed_.notify_all();
}

bool ReportingRowWorker::finish() {
  // The guard lets the destructor call finish again after an explicit call; a second call only
  // reads failed_.
  if (!finished_) {
    finished_ = true;
    if (filling_.used > 0) submit();
    {
      const std::lock_guard lock(mutex_);
      // Set only after the last submit, so preparing threads exit only once to_prepare_ has been
      // drained.
      closing_ = true;
    }
    changed_.notify_all();
    for (std::thread& preparer : preparers_) {
      if (preparer.joinable()) preparer.join();
    }
    if (stepper_.joinable()) stepper_.join();
  }
  const std::lock_guard lock(mutex_);
  return !failed_;
}

void ReportingRowWorker::run_prepare(const Prepare& prepare) {
  for (;;) {
    Batch batch;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !to_prepare_.empty() || closing_; });
      if (to_prepare_.empty()) {
        // The last thread to leave brings this count to zero, which is the stepper's signal that
        // no more batches will come.
        --preparing_threads_;
        lock.unlock();
        changed_.notify_all();
        return;
      }
      batch = std::move(to_prepare_.front());
      to_prepare_.pop_front();
      // After a failure the rows are not prepared; the empty batch still moves on so its sequence
      // is not missing for the stepper.
      if (failed_) batch.used = 0;
    }
    changed_.notify_all();  // room in the first queue
    for (std::size_t i = 0; i < batch.used; ++i) prepare(batch.items[i].row, batch.items[i].record);
    {
      // At most `in_flight_` batches from the next one in read order wait for the stepper; the next one itself
      // always finds room, so a batch prepared early never blocks the one the stepper waits for.
      std::unique_lock lock(mutex_);
      // For example, with in_flight_ 4 and next_stepped_ 10, batches 10 to 13 may be filed, while
      // batch 14 waits until batch 10 is taken.
      changed_.wait(lock, [&] { return batch.sequence < next_stepped_ + in_flight_ || failed_; });
      if (failed_) batch.used = 0;
      const std::uint64_t sequence = batch.sequence;
      to_step_.emplace(sequence, std::move(batch));
    }
    changed_.notify_all();
  }
}

void ReportingRowWorker::run_steps() {
  for (;;) {
    Batch batch;
    {
      std::unique_lock lock(mutex_);
      // The next batch in read order, or the end once every preparing thread has passed on its last one.
      changed_.wait(lock, [&] {
        return (!to_step_.empty() && to_step_.begin()->first == next_stepped_) || preparing_threads_ == 0;
      });
      // Every preparer files its batch before leaving, so once the count is zero the next sequence
      // is present unless the map is empty.
      if (to_step_.empty()) return;
      const auto next = to_step_.begin();
      batch = std::move(next->second);
      to_step_.erase(next);
      ++next_stepped_;
      if (failed_) batch.used = 0;
    }
    changed_.notify_all();  // room for the batches after it
    // Each pass covers the whole batch before the next pass begins, and all passes finish before
    // the first step runs.
    for (std::size_t pass = 0; look_ahead_ && pass < look_ahead_passes_; ++pass) {
      for (std::size_t i = 0; i < batch.used; ++i) look_ahead_(batch.items[i].record, pass);
    }
    bool failed = false;
    // Stops at the first failing step; the rest of the batch is not stepped.
    for (std::size_t i = 0; i < batch.used && !failed; ++i) failed = !step_(batch.items[i].row, batch.items[i].record);
    batch.used = 0;
    {
      const std::lock_guard lock(mutex_);
      // failed_ only ever changes from false to true.
      failed_ = failed_ || failed;
      spare_.push_back(std::move(batch));
    }
    changed_.notify_all();
  }
}

}  // namespace brenvia::sync::reporting
