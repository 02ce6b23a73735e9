// The reporting read's row worker: rows stepped in read order across batches with the record prepared for each
// on one thread apart from the handing one (or on several, each with its own prepare state, however unevenly
// they take), a failing step stops the rows after it and the read at its next hand-over, and the rows handed
// back are rebuilt rather than new.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "reporting_row_worker.hpp"

namespace brenvia::sync::reporting {
namespace {

ErpRow numbered(int n) {
  ErpRowBuilder builder;
  builder.add_number("n", std::to_string(n));
  return std::move(builder).build();
}

int number_of(const ErpRow& row) { return std::stoi(row.find("n")->as_number()->text); }

// Prepares each row's record with its number as the key, noting the threads it ran on.
struct KeyFromNumber {
  std::set<std::thread::id>* threads;
  void operator()(const ErpRow& row, PreparedRecord& record) const {
    threads->insert(std::this_thread::get_id());
    record.key = std::to_string(number_of(row));
  }
};

// One preparing thread running `prepare`.
ReportingRowWorker::PrepareFactory one_preparer(ReportingRowWorker::Prepare prepare) {
  return [prepare = std::move(prepare)] { return prepare; };
}

TEST(ReportingRowWorker, StepsEveryRowInReadOrder) {
  for (const std::size_t batch : {1U, 3U, 256U}) {
    std::vector<int> stepped;
    std::set<std::thread::id> prepared_on;
    bool records_match = true;
    ReportingRowWorker worker(
        one_preparer(KeyFromNumber{&prepared_on}),
        [&](const ErpRow& row, const PreparedRecord& record) -> Result<void, AgentError> {
          stepped.push_back(number_of(row));
          records_match = records_match && record.key == std::to_string(number_of(row));
          return {};
        },
        {.batch_rows = batch, .batches_in_flight = 2});
    std::size_t rebuilt = 0;
    for (int n = 0; n < 100; ++n) {
      ErpRow row = numbered(n);
      ASSERT_TRUE(worker.hand_over(row));
      // Once batches come back, the read gets one of their rows to rebuild in place.
      if (row.as_object() != nullptr) ++rebuilt;
    }
    EXPECT_TRUE(worker.finish());
    ASSERT_EQ(prepared_on.size(), 1U);
    EXPECT_NE(*prepared_on.begin(), std::this_thread::get_id());
    EXPECT_TRUE(records_match);
    std::vector<int> expected(100);
    for (int n = 0; n < 100; ++n) expected[static_cast<std::size_t>(n)] = n;
    EXPECT_EQ(stepped, expected) << "batch " << batch;
    if (batch < 100) {
      EXPECT_GT(rebuilt, 0U) << "batch " << batch;
    }
  }
}

TEST(ReportingRowWorker, LooksAheadAtEveryRecordOfABatchBeforeSteppingIt) {
  std::set<std::thread::id> prepared_on;
  std::vector<std::pair<std::string, std::size_t>> seen_ahead;  // key and pass, in the order shown
  bool each_seen_first = true;
  std::thread::id stepped_on, looked_on;
  ReportingRowWorker worker(
      one_preparer(KeyFromNumber{&prepared_on}),
      [&](const ErpRow&, const PreparedRecord& record) -> Result<void, AgentError> {
        stepped_on = std::this_thread::get_id();
        for (std::size_t pass = 0; pass < 3; ++pass) {
          each_seen_first = each_seen_first && std::count(seen_ahead.begin(), seen_ahead.end(),
                                                          std::make_pair(record.key, pass)) == 1;
        }
        return {};
      },
      {.batch_rows = 4,
       .batches_in_flight = 2,
       .look_ahead =
           [&](const PreparedRecord& record, std::size_t pass) {
             looked_on = std::this_thread::get_id();
             seen_ahead.emplace_back(record.key, pass);
           },
       .look_ahead_passes = 3});
  for (int n = 0; n < 10; ++n) {
    ErpRow row = numbered(n);
    ASSERT_TRUE(worker.hand_over(row));
  }
  ASSERT_TRUE(worker.finish());
  EXPECT_TRUE(each_seen_first);
  ASSERT_EQ(seen_ahead.size(), 30U);
  // A pass shows the whole batch (four rows) before the next pass begins.
  EXPECT_EQ(seen_ahead[3], std::make_pair(std::string("3"), std::size_t{0}));
  EXPECT_EQ(seen_ahead[4], std::make_pair(std::string("0"), std::size_t{1}));
  EXPECT_EQ(looked_on, stepped_on);
}

TEST(ReportingRowWorker, AFailedStepStopsTheRowsAfterItAndTheRead) {
  std::vector<int> stepped;
  std::set<std::thread::id> prepared_on;
  ReportingRowWorker worker(
      one_preparer(KeyFromNumber{&prepared_on}),
      [&](const ErpRow& row, const PreparedRecord&) -> Result<void, AgentError> {
        stepped.push_back(number_of(row));
        if (number_of(row) == 4) return fail(AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE));
        return {};
      },
      {.batch_rows = 3, .batches_in_flight = 1});
  int handed = 0;
  while (handed < 1000) {
    ErpRow row = numbered(handed++);
    if (!worker.hand_over(row)) break;
  }
  EXPECT_LT(handed, 1000);  // the read learned of it and stopped
  EXPECT_FALSE(worker.finish());
  EXPECT_EQ(stepped, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(ReportingRowWorker, FinishRunsTheLastPartBatch) {
  std::vector<int> stepped;
  std::set<std::thread::id> prepared_on;
  {
    ReportingRowWorker worker(
        one_preparer(KeyFromNumber{&prepared_on}),
        [&](const ErpRow& row, const PreparedRecord&) -> Result<void, AgentError> {
          stepped.push_back(number_of(row));
          return {};
        },
        {.batch_rows = 8, .batches_in_flight = 2});
    for (int n = 0; n < 5; ++n) {
      ErpRow row = numbered(n);
      ASSERT_TRUE(worker.hand_over(row));
    }
  }  // the destructor finishes too
  EXPECT_EQ(stepped, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Two preparing threads, each batch's preparing made to take uneven time: every row is stepped exactly once, in
// read order, with the record made for that row, each prepare function on one thread of its own.
TEST(ReportingRowWorker, TwoPreparersStepEveryRowOnceInReadOrderWhateverTheirPace) {
  enum class Pace { Even, FirstBatchWaitsForALaterOne, OddBatchesSlow };
  struct Case {
    const char* name;
    int rows;
    std::size_t batch;
    Pace pace;
    std::optional<int> failing_row;
  };
  const Case cases[] = {
      {"slow first batch", 40, 4, Pace::FirstBatchWaitsForALaterOne, std::nullopt},
      {"slow odd batches", 60, 4, Pace::OddBatchesSlow, std::nullopt},
      {"failing step midway", 1000, 4, Pace::OddBatchesSlow, 21},
      {"failing step in a batch prepared early", 1000, 4, Pace::FirstBatchWaitsForALaterOne, 5},
      {"zero rows", 0, 4, Pace::Even, std::nullopt},
      {"fewer rows than one batch", 3, 8, Pace::OddBatchesSlow, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What the preparing side saw, shared by the prepare functions.
    struct Seen {
      std::mutex mutex;
      std::condition_variable changed;
      std::set<int> prepared;                        // rows whose record is made
      std::map<int, std::thread::id> thread_of;      // prepare function (by its own number) -> its thread
      std::map<int, std::set<int>> rows_of;          // prepare function -> rows it prepared
      bool overtaken = false;                        // the first batch waited for a later one to be prepared
    } seen;
    int made = 0;
    const auto batch_of = [&](int n) { return n / static_cast<int>(c.batch); };
    const ReportingRowWorker::PrepareFactory factory = [&] {
      const int own = made++;
      return [&, own, calls = 0](const ErpRow& row, PreparedRecord& record) mutable {
        const int n = number_of(row);
        ++calls;  // state of this function alone: not shared with the other thread
        if (c.pace == Pace::FirstBatchWaitsForALaterOne && n == 0) {
          // Held until the next batch has been prepared beside it (bounded: one thread alone would never get there).
          std::unique_lock lock(seen.mutex);
          const int later = static_cast<int>(c.batch);
          seen.overtaken = seen.changed.wait_for(lock, std::chrono::seconds(5),
                                                 [&] { return seen.prepared.count(later) > 0; });
        }
        if (c.pace == Pace::OddBatchesSlow && batch_of(n) % 2 == 1 && n % static_cast<int>(c.batch) == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        record.key = std::to_string(n) + "/" + std::to_string(calls);
        {
          const std::lock_guard lock(seen.mutex);
          seen.prepared.insert(n);
          seen.rows_of[own].insert(n);
          const auto [where, fresh] = seen.thread_of.emplace(own, std::this_thread::get_id());
          if (!fresh && where->second != std::this_thread::get_id()) seen.thread_of[own] = std::thread::id();
        }
        seen.changed.notify_all();
      };
    };
    std::vector<int> stepped;
    bool records_match = true;
    ReportingRowWorker worker(
        factory,
        [&](const ErpRow& row, const PreparedRecord& record) -> Result<void, AgentError> {
          const int n = number_of(row);
          stepped.push_back(n);
          records_match = records_match && record.key.substr(0, record.key.find('/')) == std::to_string(n);
          if (c.failing_row && n == *c.failing_row) return fail(AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE));
          return {};
        },
        {.preparers = 2, .batch_rows = c.batch, .batches_in_flight = 2});
    ASSERT_EQ(made, 2);
    int handed = 0;
    bool refused = false;
    while (handed < c.rows) {
      ErpRow row = numbered(handed++);
      if (!worker.hand_over(row)) {
        refused = true;
        break;
      }
    }
    EXPECT_EQ(worker.finish(), !c.failing_row);
    const int last = c.failing_row ? *c.failing_row : c.rows - 1;
    std::vector<int> expected;
    for (int n = 0; n <= last; ++n) expected.push_back(n);
    EXPECT_EQ(stepped, expected);
    EXPECT_TRUE(records_match);
    if (c.failing_row) {
      EXPECT_TRUE(refused);  // the read learned of it and stopped
    } else {
      EXPECT_FALSE(refused);
    }
    // Each prepare function ran on one thread, apart from the other's and the handing one's.
    for (const auto& [own, thread] : seen.thread_of) {
      EXPECT_NE(thread, std::thread::id()) << "prepare function " << own << " ran on two threads";
      EXPECT_NE(thread, std::this_thread::get_id());
    }
    if (seen.thread_of.size() == 2) {
      EXPECT_NE(seen.thread_of[0], seen.thread_of[1]);
    }
    if (c.pace == Pace::FirstBatchWaitsForALaterOne && c.rows > static_cast<int>(c.batch)) {
      EXPECT_TRUE(seen.overtaken);  // the second batch was prepared before the first, and still stepped after it
      EXPECT_EQ(seen.rows_of.size(), 2U);
    }
  }
}

}  // namespace
}  // namespace brenvia::sync::reporting
