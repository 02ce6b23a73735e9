#include "reporting_row_worker.hpp"

#include <utility>

namespace brenvia::sync::reporting {

ReportingRowWorker::ReportingRowWorker(Prepare prepare, Step step, std::size_t batch_rows,
                                       std::size_t batches_in_flight, LookAhead look_ahead,
                                       std::size_t look_ahead_passes)
    : prepare_(std::move(prepare)),
      step_(std::move(step)),
      look_ahead_(std::move(look_ahead)),
      look_ahead_passes_(look_ahead_passes),
      batch_rows_(batch_rows == 0 ? 1 : batch_rows),
      in_flight_(batches_in_flight == 0 ? 1 : batches_in_flight) {
  filling_.items.reserve(batch_rows_);
  preparer_ = std::thread([this] { run_prepare(); });
  stepper_ = std::thread([this] { run_steps(); });
}

ReportingRowWorker::~ReportingRowWorker() { finish(); }

bool ReportingRowWorker::hand_over(ErpRow& row) {
  if (filling_.used < filling_.items.size()) {
    std::swap(filling_.items[filling_.used].row, row);
  } else {
    filling_.items.push_back(Item{std::move(row), {}});
    row = ErpRow();
  }
  ++filling_.used;
  if (filling_.used < batch_rows_) return true;
  submit();
  const std::lock_guard lock(mutex_);
  return !failed_;
}

void ReportingRowWorker::submit() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return to_prepare_.size() < in_flight_ || failed_; });
  if (failed_) {
    filling_.used = 0;  // dropped, as the rows after a failed step always are
    return;
  }
  to_prepare_.push_back(std::move(filling_));
  filling_ = Batch{};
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
  if (!finished_) {
    finished_ = true;
    if (filling_.used > 0) submit();
    {
      const std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    if (preparer_.joinable()) preparer_.join();
    if (stepper_.joinable()) stepper_.join();
  }
  const std::lock_guard lock(mutex_);
  return !failed_;
}

void ReportingRowWorker::run_prepare() {
  for (;;) {
    Batch batch;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !to_prepare_.empty() || closing_; });
      if (to_prepare_.empty()) {
        prepared_all_ = true;
        lock.unlock();
        changed_.notify_all();
        return;
      }
      batch = std::move(to_prepare_.front());
      to_prepare_.pop_front();
      if (failed_) batch.used = 0;
    }
    changed_.notify_all();  // room in the first queue
    for (std::size_t i = 0; i < batch.used; ++i) prepare_(batch.items[i].row, batch.items[i].record);
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return to_step_.size() < in_flight_ || failed_; });
      if (failed_) batch.used = 0;
      to_step_.push_back(std::move(batch));
    }
    changed_.notify_all();
  }
}

void ReportingRowWorker::run_steps() {
  for (;;) {
    Batch batch;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !to_step_.empty() || prepared_all_; });
      if (to_step_.empty()) return;
      batch = std::move(to_step_.front());
      to_step_.pop_front();
      if (failed_) batch.used = 0;
    }
    changed_.notify_all();  // room in the second queue
    for (std::size_t pass = 0; look_ahead_ && pass < look_ahead_passes_; ++pass) {
      for (std::size_t i = 0; i < batch.used; ++i) look_ahead_(batch.items[i].record, pass);
    }
    bool failed = false;
    for (std::size_t i = 0; i < batch.used && !failed; ++i) failed = !step_(batch.items[i].row, batch.items[i].record);
    batch.used = 0;
    {
      const std::lock_guard lock(mutex_);
      failed_ = failed_ || failed;
      spare_.push_back(std::move(batch));
    }
    changed_.notify_all();
  }
}

}  // namespace brenvia::sync::reporting
