// The reporting read's row worker: rows stepped in read order across batches with the record prepared for each
// on one thread apart from the handing one, a failing step stops the rows after it and the read at its next
// hand-over, and the rows handed back are rebuilt rather than new.
#include <gtest/gtest.h>

#include <algorithm>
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

TEST(ReportingRowWorker, StepsEveryRowInReadOrder) {
  for (const std::size_t batch : {1U, 3U, 256U}) {
    std::vector<int> stepped;
    std::set<std::thread::id> prepared_on;
    bool records_match = true;
    ReportingRowWorker worker(
        KeyFromNumber{&prepared_on},
        [&](const ErpRow& row, const PreparedRecord& record) -> Result<void, AgentError> {
          stepped.push_back(number_of(row));
          records_match = records_match && record.key == std::to_string(number_of(row));
          return {};
        },
        batch, 2);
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
      KeyFromNumber{&prepared_on},
      [&](const ErpRow&, const PreparedRecord& record) -> Result<void, AgentError> {
        stepped_on = std::this_thread::get_id();
        for (std::size_t pass = 0; pass < 3; ++pass) {
          each_seen_first = each_seen_first && std::count(seen_ahead.begin(), seen_ahead.end(),
                                                          std::make_pair(record.key, pass)) == 1;
        }
        return {};
      },
      4, 2,
      [&](const PreparedRecord& record, std::size_t pass) {
        looked_on = std::this_thread::get_id();
        seen_ahead.emplace_back(record.key, pass);
      },
      3);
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
      KeyFromNumber{&prepared_on},
      [&](const ErpRow& row, const PreparedRecord&) -> Result<void, AgentError> {
        stepped.push_back(number_of(row));
        if (number_of(row) == 4) return fail(AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE));
        return {};
      },
      3, 1);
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
        KeyFromNumber{&prepared_on},
        [&](const ErpRow& row, const PreparedRecord&) -> Result<void, AgentError> {
          stepped.push_back(number_of(row));
          return {};
        },
        8, 2);
    for (int n = 0; n < 5; ++n) {
      ErpRow row = numbered(n);
      ASSERT_TRUE(worker.hand_over(row));
    }
  }  // the destructor finishes too
  EXPECT_EQ(stepped, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace brenvia::sync::reporting
