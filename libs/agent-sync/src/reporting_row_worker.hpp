// Converting and hashing the rows of one read on threads of their own while the read fetches the next ones.
//
// The read only fetches and rebuilds each row; the rows travel in batches, in read order, through two short
// queues (so a fast database never piles up more than a few batches): preparing threads make each row's record
// (converted and written: work on the row alone, so batches can be prepared side by side, each thread with
// its own prepare state), then the stepping thread runs the channel's row step (the record's hash and what
// needs the read's state: keys, baselines, events, the spool) on each of them strictly in read order: batches
// carry their sequence number and the stepper waits for the next one, however fast a later batch was prepared.
// The first failing step stops the worker: later rows are dropped and the read learns of it at its next
// hand-over, so it ends as it did when the step ran on the read itself. A batch's rows go back to the read
// once stepped, and the read swaps each arriving row with one of them, so the stream keeps rebuilding the same
// rows in place instead of allocating new ones.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-sync/erp_row.hpp"
#include "erp_reporting_records.hpp"

namespace brenvia::sync::reporting {

// What a preparing thread makes of a row before it is stepped.
struct PreparedRecord {
  std::optional<ColumnFailure> failure;  // the row's first failing column
  bool written = false;                  // false: a text of the record is not UTF-8
  std::string key;
  std::uint32_t key_hash = 0;            // of the key, for the step's index of keys
  std::string payload;                   // the record's compact text
};

class ReportingRowWorker {
 public:
  using Prepare = std::function<void(const ErpRow& row, PreparedRecord& record)>;
  // Makes the prepare function of one preparing thread (called on the constructing thread, once per thread).
  using PrepareFactory = std::function<Prepare()>;
  using Step = std::function<Result<void, AgentError>(const ErpRow& row, const PreparedRecord& record)>;
  // Shown every record of a batch before the batch is stepped, in `look_ahead_passes` passes over the batch (a
  // step that looks each record up in a large table can ask for the places it will read meanwhile, one level
  // of the table per pass).
  using LookAhead = std::function<void(const PreparedRecord& record, std::size_t pass)>;

  struct Options {
    std::size_t preparers = 1;
    std::size_t batch_rows = 256;
    // Batches waiting to be prepared, and prepared batches waiting to be stepped (counted from the next one
    // in read order), each at most this many.
    std::size_t batches_in_flight = 4;
    LookAhead look_ahead = {};
    std::size_t look_ahead_passes = 1;
  };

  // Each prepare function runs on its own preparing thread only, `step` and `look_ahead` on the stepping thread
  // only, row after row in read order.
  ReportingRowWorker(const PrepareFactory& make_prepare, Step step, Options options);
  ~ReportingRowWorker();  // finishes (waits for the rows handed over)
  ReportingRowWorker(const ReportingRowWorker&) = delete;
  ReportingRowWorker& operator=(const ReportingRowWorker&) = delete;

  // Hands a row over (taking its content, leaving `row` a row to rebuild); false once a step has failed.
  bool hand_over(ErpRow& row);
  // Hands over what is left and waits until the worker has run every row it will run. True when no step failed.
  bool finish();

 private:
  struct Item {
    ErpRow row;
    PreparedRecord record;
  };
  struct Batch {
    std::vector<Item> items;
    std::size_t used = 0;
    std::uint64_t sequence = 0;  // its place in read order
  };
  void submit();
  void run_prepare(const Prepare& prepare);
  void run_steps();

  Step step_;
  LookAhead look_ahead_;
  const std::size_t look_ahead_passes_;
  const std::size_t batch_rows_;
  const std::size_t in_flight_;
  Batch filling_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Batch> to_prepare_;           // handed over, not yet taken by a preparing thread
  std::map<std::uint64_t, Batch> to_step_;  // prepared, by sequence, not yet taken by the stepping thread
  std::vector<Batch> spare_;               // stepped (or dropped), their rows ready to be rebuilt
  std::uint64_t next_handed_ = 0;          // the sequence of the next batch handed over
  std::uint64_t next_stepped_ = 0;         // the sequence the stepping thread takes next
  std::size_t preparing_threads_ = 0;      // preparing threads that have not passed on their last batch
  bool closing_ = false;                   // nothing more will be handed over
  bool failed_ = false;
  bool finished_ = false;
  std::vector<Prepare> prepares_;
  std::vector<std::thread> preparers_;
  std::thread stepper_;
};

}  // namespace brenvia::sync::reporting
