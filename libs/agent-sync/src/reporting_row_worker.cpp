#include "reporting_row_worker.hpp"

#include <utility>

namespace brenvia::sync::reporting {

ReportingRowWorker::ReportingRowWorker(Prepare prepare, Step step, std::size_t batch_rows,
                                       std::size_t batches_in_flight)
    : prepare_(std::move(prepare)),
      step_(std::move(step)),
      batch_rows_(batch_rows == 0 ? 1 : batch_rows),
      in_flight_(batches_in_flight == 0 ? 1 : batches_in_flight) {
  filling_.items.reserve(batch_rows_);
  worker_ = std::thread([this] { run(); });
}

ReportingRowWorker::~ReportingRowWorker() { finish(); }

bool ReportingRowWorker::hand_over(ErpRow& row) {
  if (filling_.used < filling_.items.size()) {
    std::swap(filling_.items[filling_.used].row, row);
  } else {
    filling_.items.push_back(Item{std::move(row), {}});
    row = ErpRow();
  }
  Item& item = filling_.items[filling_.used];
  prepare_(item.row, item.record);
  ++filling_.used;
  if (filling_.used < batch_rows_) return true;
  submit();
  const std::lock_guard lock(mutex_);
  return !failed_;
}

void ReportingRowWorker::submit() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return waiting_.size() < in_flight_ || failed_; });
  if (failed_) {
    filling_.used = 0;  // dropped, as the rows after a failed step always are
    return;
  }
  waiting_.push_back(std::move(filling_));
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
    if (worker_.joinable()) worker_.join();
  }
  const std::lock_guard lock(mutex_);
  return !failed_;
}

void ReportingRowWorker::run() {
  for (;;) {
    Batch batch;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !waiting_.empty() || closing_; });
      if (waiting_.empty()) return;
      batch = std::move(waiting_.front());
      waiting_.pop_front();
      if (failed_) batch.used = 0;
    }
    changed_.notify_all();  // room in the queue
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
