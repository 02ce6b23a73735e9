/*
 * Keeps a test-batch item's lease alive while its shipment prints. A started thread sends the
 * item's PREPARE step each time the stop channel stays quiet for one interval, and checks that
 * every answer still names the item, in PRINT and RUNNING. Meanwhile the calling thread prints.
 * When the print ends, stop is sent and the thread is joined before either result is read.
 */
#include "shipping/test_batch_lease_renewal.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

namespace brenvia::service {
namespace {

// Empty messages from the print to the renewal thread: only "stop" is ever said.
class StopChannel {
 public:
  void send() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
  }
  // True when stopped within `timeout`.
  bool wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return stopped_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
};

Result<void, AgentError> renew_until_stopped(const TestBatchLease& lease, StopChannel& stop) {
  ShippingTestBatchStepRequestV1 request;
  request.bridge_session_id = lease.bridge_session_id;
  request.step = ShippingTestBatchStepV1::PREPARE;
  // wait returns true as soon as stop is sent, even mid-interval, so no further renewal goes out.
  // A stop sent before the first wait still ends the loop at once, because stopped_ stays set.
  while (!stop.wait(lease.interval)) {
    auto answer = lease.shipping.test_batch_step(lease.batch_id, lease.item_index, request);
    if (!answer) return fail(std::move(answer).error());
    if (answer->index != lease.item_index || answer->shipment_unique_id != lease.shipment_unique_id ||
        answer->stage != ShippingTestBatchStageV1::PRINT || answer->status != TestBatchStepStatusV1::RUNNING) {
      return fail(AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE));
    }
  }
  return {};
}

}  // namespace

LeaseThreadStarter system_lease_thread_starter() {
  return [](std::function<void()> body) -> std::optional<std::thread> {
    try {
      return std::thread(std::move(body));
    } catch (const std::system_error&) {
      return std::nullopt;
    }
  };
}

Result<void, AgentError> print_with_lease_renewal(const TestBatchLease& lease,
                                                  const std::function<Result<void, AgentError>()>& print,
                                                  const LeaseThreadStarter& start) {
  const AgentError broken = AgentError::of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED);
  StopChannel stop;
  std::optional<Result<void, AgentError>> renewed;
  bool abnormal = false;
  auto thread = start([&] {
    try {
      renewed.emplace(renew_until_stopped(lease, stop));
    } catch (...) {
      abnormal = true;
    }
  });
  // Without its lease keeper the item's lease would lapse mid-print: print nothing.
  if (!thread) return fail(broken);

  auto printed = print();
  stop.send();
  // renewed and abnormal are locals the lambda holds by reference, so the thread must end before
  // they are read or this frame returns.
  thread->join();
  // A renewal that threw, or never stored a result, outranks even the print's own error.
  if (abnormal || !renewed) return fail(broken);
  if (!printed) return printed;
  return std::move(*renewed);
}

}  // namespace brenvia::service
