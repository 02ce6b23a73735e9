// A customer run end to end: the configured query on the private MariaDB, the batches through the real cloud
// client to the fake cloud, read back exactly as they were sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent-core/time.hpp"
#include "agent-json/codec.hpp"
#include "agent-json/tree.hpp"
#include "agent-sync/erp_customers.hpp"
#include "agent-sync/source_query.hpp"
#include "erp_customers_rows.hpp"
#include "erp_context_fakes.hpp"
#include "mariadb_fixture.hpp"
#include "peers/cloud_test_support.hpp"

namespace brenvia::sync {
namespace {

using cloud::testing::FakeCloudTest;
using cloud::testing::FakeReply;
using cloud::testing::has_header;
using cloud::testing::ok_envelope;

// Every batch is posted to this path; sent_batches checks each recorded request line against it.
const std::string kBatchesPath = "/api/v1/external-database/erp-customers/batches";

// One canned acceptance reply. As these tests use it, leaving times unset answers every batch,
// while a count answers only that many before the next reply takes over.
FakeReply accepted(std::optional<int> times = std::nullopt) {
  FakeReply reply = FakeReply::json("POST", kBatchesPath, 200, ok_envelope(R"({"accepted":1,"deactivated":0})"));
  reply.times = times;
  return reply;
}

// The ERP sync context on the private MariaDB with the customer source running `sql`.
ErpSyncContext context_with(const std::string& sql) {
  // Starts from the fake configuration and authorization, then points the connection at the shared
  // MariaDB. Only the customer source's query is replaced; other sources keep "select 1".
  ErpSyncContext context{test::valid_configuration(), test::authorization()};
  context.configuration.connection = test::mariadb_settings(*test::shared_mariadb());
  for (auto& source : context.configuration.sources) {
    if (source.key == kCustomerSourceKey) source.command_text = sql;
  }
  return context;
}

struct SentBatch {
  std::string sync_id;
  std::vector<json::CanonicalTree> records;
  std::vector<std::string> invalid;
  bool complete = false;
  // The raw body is kept so tests can compare the exact bytes sent, not just the parsed members.
  std::string body;
};

// Parses each recorded request back into its members. A body that is unreadable, or not a JSON
// object, is reported and skipped, so a count check that follows will also fail.
std::vector<SentBatch> sent_batches(const std::vector<test_peers::RecordedRequest>& requests) {
  std::vector<SentBatch> batches;
  for (const auto& request : requests) {
    EXPECT_EQ(request.request_line, "POST " + kBatchesPath + " HTTP/1.1");
    auto tree = json::parse_tree_l(request.body);
    if (!tree || tree->as_object() == nullptr) {
      ADD_FAILURE() << "unreadable batch: " << request.body;
      continue;
    }
    SentBatch batch;
    batch.body = request.body;
    batch.sync_id = *tree->find("syncId")->as_string();
    batch.records = *tree->find("records")->as_array();
    for (const auto& key : *tree->find("invalid")->as_array()) batch.invalid.push_back(*key.as_string());
    batch.complete = *tree->find("complete")->as_bool();
    batches.push_back(std::move(batch));
  }
  return batches;
}

class CustomerRun : public FakeCloudTest {
 protected:
  // Every run needs the shared MariaDB; the assertion stops the test early when it is unavailable.
  void SetUp() override {
    FakeCloudTest::SetUp();
    ASSERT_NE(test::shared_mariadb(), nullptr);
  }
};

TEST_F(CustomerRun, SendsTheWholeSetInBatchesOfTwoHundred) {
  ASSERT_TRUE(cloud().set_replies({accepted()}));
  const cloud::CloudErpUploader uploader(endpoint_);
  // 450 ordered rows with keys K1 to K450 give batches of 200, 200 and 50.
  const auto context = context_with(
      "SELECT CONCAT('K', n) AS sourceCustomerId, CONCAT('客户', n) AS customerName FROM numbers WHERE n <= 450 "
      "ORDER BY n");

  // unix_now is in seconds, so the upper bound is rounded up a full second. This keeps a sync id
  // stamped in the same second inside the window.
  const std::int64_t before_ms = unix_now() * 1000;
  // The token carries blanks and a newline. The header check below shows it is trimmed before it
  // is sent.
  auto summary = read_customers("  customer-token \n", context, uploader);
  const std::int64_t after_ms = (unix_now() + 1) * 1000;
  ASSERT_TRUE(summary) << agent_error_code_text(summary.error().code);
  // No samples, 450 rows read, 450 customers sent, no invalid rows, and the run marked as ran.
  EXPECT_EQ(*summary, (CustomerSyncSummary{{}, 450, 450, 0, true}));

  const auto requests = this->requests();
  const auto batches = sent_batches(requests);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].records.size(), 200u);
  EXPECT_EQ(batches[1].records.size(), 200u);
  EXPECT_EQ(batches[2].records.size(), 50u);
  EXPECT_EQ(json::write_tree(batches[2].records.back()).value(),
            R"({"customerName":"客户450","sourceCustomerId":"K450"})");
  for (std::size_t i = 0; i < batches.size(); ++i) {
    EXPECT_EQ(batches[i].complete, i == 2);
    EXPECT_TRUE(batches[i].invalid.empty());
    EXPECT_EQ(batches[i].sync_id, batches[0].sync_id);
    // Batches are posted in order, so request i belongs to batch i.
    EXPECT_TRUE(has_header(requests[i], "Authorization: Bearer customer-token"));
  }
  ASSERT_TRUE(batches[0].sync_id.starts_with("customer-"));
  // The sync id is "customer-" followed by milliseconds; substr(9) skips that 9-character prefix.
  const std::int64_t millis = std::stoll(batches[0].sync_id.substr(9));
  EXPECT_GE(millis, before_ms);
  EXPECT_LE(millis, after_ms);
}

TEST_F(CustomerRun, RowsFromTheDatabaseBecomeRecordsAndInvalidKeys) {
  // Row 1 has a padded key, an address with a line feed, and numeric extras. Row 2 has a blank
  // address and an offset timestamp given as text. Row 3 has no key, row 4 an empty name and row 5
  // a bare date. Rows 6 and 7 share C006.
  ASSERT_TRUE(test::shared_mariadb()->run_sql(
      "DROP TABLE IF EXISTS erp_sample.customer_master;"
      "CREATE TABLE erp_sample.customer_master (seq INT PRIMARY KEY, code VARCHAR(80), name VARCHAR(400), "
      "addr VARCHAR(600), tel VARCHAR(80), credit VARCHAR(80), updated DATETIME, updated_text VARCHAR(40), "
      "level DECIMAL(6,2), grade INT, note VARCHAR(40)) DEFAULT CHARSET utf8mb4;"
      "INSERT INTO erp_sample.customer_master VALUES "
      "(1, ' C001 ', '北京仁和大药房', '北京市朝阳区\\n建国路 1 号', '010-6500', '91110105MA01', "
      "'2024-03-05 08:30:00', NULL, 12.50, 3, NULL),"
      "(2, 'C002', '上海益丰药房', '   ', NULL, NULL, NULL, '2024-03-05 08:30:00+08:00', NULL, NULL, '老客户'),"
      "(3, NULL, '无编号药房', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
      "(4, 'C004', '', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
      "(5, 'C005', '广州药房', NULL, NULL, NULL, NULL, '2024-03-05', NULL, NULL, NULL),"
      "(6, 'C006', '深圳药房', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
      "(7, 'C006', '深圳药房二店', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)"));
  ASSERT_TRUE(cloud().set_replies({accepted()}));
  const cloud::CloudErpUploader uploader(endpoint_);
  // COALESCE picks the formatted DATETIME when there is one, and the text column otherwise.
  // Columns named level, grade and note match no customer member, so they end up under extra.
  const auto context = context_with(
      "SELECT code AS sourceCustomerId, name AS customerName, addr AS address, tel AS phone, credit AS creditCode, "
      "COALESCE(DATE_FORMAT(updated, '%Y-%m-%d %H:%i:%s'), updated_text) AS sourceUpdatedAt, level, grade, note "
      "FROM customer_master ORDER BY seq;");

  auto summary = read_customers("customer-token", context, uploader);
  ASSERT_TRUE(summary) << agent_error_code_text(summary.error().code);
  using Reason = ErpInvalidRowReasonV1;
  // 7 rows read, 2 customers sent and 4 invalid. The row-number sample for row 3 comes first,
  // followed by the keyed samples.
  EXPECT_EQ(*summary, (CustomerSyncSummary{{{"第 3 行", Reason::REQUIRED_EMPTY, "sourceCustomerId"},
                                            {"C004", Reason::REQUIRED_EMPTY, "customerName"},
                                            {"C005", Reason::INVALID_VALUE, "sourceUpdatedAt"},
                                            {"C006", Reason::DUPLICATE_KEY, "sourceCustomerId"}},
                                           7,
                                           2,
                                           4,
                                           true}));

  const auto batches = sent_batches(requests());
  ASSERT_EQ(batches.size(), 1u);
  // Nulls are left out. The blank address is dropped, the line feed becomes a blank, and DECIMAL
  // 12.50 keeps its written form. The invalid keys follow the records in the same single complete
  // batch.
  EXPECT_EQ(batches[0].body,
            R"({"syncId":")" + batches[0].sync_id +
                R"(","records":[{"address":"北京市朝阳区 建国路 1 号","creditCode":"91110105MA01",)"
                R"("customerName":"北京仁和大药房","extra":{"grade":3,"level":12.50},"phone":"010-6500",)"
                R"("sourceCustomerId":"C001","sourceUpdatedAt":"2024-03-05T08:30:00Z"},)"
                R"({"customerName":"上海益丰药房","extra":{"note":"老客户"},"sourceCustomerId":"C002",)"
                R"("sourceUpdatedAt":"2024-03-05T08:30:00+08:00"}],"invalid":["C004","C005","C006"],"complete":true})");
}

TEST_F(CustomerRun, AnEmptyResultStillSendsOneCompleteBatch) {
  // The query matches no rows, yet the cloud must still receive one complete batch, so it can
  // close the sync.
  ASSERT_TRUE(cloud().set_replies({accepted()}));
  const cloud::CloudErpUploader uploader(endpoint_);
  auto summary = read_customers(
      "customer-token", context_with("SELECT n AS sourceCustomerId FROM numbers WHERE n > 5000"), uploader);
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, (CustomerSyncSummary{{}, 0, 0, 0, true}));
  const auto batches = sent_batches(requests());
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].body, R"({"syncId":")" + batches[0].sync_id + R"(","records":[],"invalid":[],"complete":true})");
}

TEST_F(CustomerRun, AFailedBatchEndsTheRunAndTheRestIsNotSent) {
  // The first batch is accepted and the second receives a 503. The run stops there with
  // BACKEND_UNAVAILABLE, and the third of 450/200 batches is never posted.
  ASSERT_TRUE(cloud().set_replies({accepted(1), FakeReply::json("POST", kBatchesPath, 503, "{}")}));
  const cloud::CloudErpUploader uploader(endpoint_);
  auto summary = read_customers(
      "customer-token",
      context_with("SELECT n AS sourceCustomerId, '客户' AS customerName FROM numbers WHERE n <= 450"), uploader);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().code, AgentErrorCode::BACKEND_UNAVAILABLE);
  EXPECT_EQ(sent_batches(requests()).size(), 2u);
}

// A missing connection, a missing customer source and a failing query each return an error before
// any request is made.
TEST_F(CustomerRun, MissingConfigurationAndFailedQueriesSendNothing) {
  const cloud::CloudErpUploader uploader(endpoint_);
  auto without_connection = context_with("SELECT 1 AS sourceCustomerId");
  without_connection.configuration.connection.reset();
  auto result = read_customers("customer-token", without_connection, uploader);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, AgentErrorCode::ERP_CONFIGURATION_MISSING);

  auto without_source = context_with("SELECT 1 AS sourceCustomerId");
  std::erase_if(without_source.configuration.sources,
                [](const ErpSourceConfiguration& source) { return source.key == kCustomerSourceKey; });
  result = read_customers("customer-token", without_source, uploader);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, AgentErrorCode::ERP_CONFIGURATION_MISSING);

  result = read_customers("customer-token", context_with("SELECT code FROM no_such_table"), uploader);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, AgentErrorCode::ERP_SQL_FAILED);

  EXPECT_TRUE(requests().empty());
}

// The run converts each row as the database hands it over; what it reports and sends is what the whole result
// read at once gives: "第 N 行" numbering, first places of keys, duplicates, samples, counts and batches.
TEST_F(CustomerRun, StreamedRowsMatchTheWholeResult) {
  ASSERT_TRUE(cloud().set_replies({accepted()}));
  const cloud::CloudErpUploader uploader(endpoint_);
  // Every 7th key is NULL, every 11th repeats the key of the row before it, and every 13th name is
  // blank. With n kept as grade, 460 rows yield many invalid rows of every kind.
  const auto context = context_with(
      "SELECT CASE WHEN n % 7 = 0 THEN NULL WHEN n % 11 = 0 THEN CONCAT('K', n - 1) ELSE CONCAT('K', n) END "
      "AS sourceCustomerId, CASE WHEN n % 13 = 0 THEN '' ELSE CONCAT('客户', n) END AS customerName, n AS grade "
      "FROM numbers WHERE n <= 460 ORDER BY n");

  const auto& source = *std::find_if(context.configuration.sources.begin(), context.configuration.sources.end(),
                                     [](const ErpSourceConfiguration& each) { return each.key == kCustomerSourceKey; });
  // Runs the same query directly and converts the whole result at once, giving the reference that
  // the streamed run must equal.
  auto rows = run_source_query(*context.configuration.connection, context.configuration.command_timeout_seconds, source);
  ASSERT_TRUE(rows) << agent_error_code_text(rows.error().code);
  CustomerRows whole = convert_customer_rows(*rows);

  auto summary = read_customers("customer-token", context, uploader);
  ASSERT_TRUE(summary) << agent_error_code_text(summary.error().code);
  CustomerSyncSummary expected = whole.summary;
  // The whole-result summary does not count sent customers or mark the run, so both are filled in
  // here before comparing.
  expected.customers = static_cast<std::uint32_t>(whole.records.size());
  expected.ran = true;
  EXPECT_EQ(*summary, expected);
  EXPECT_EQ(summary->rows_read, 460u);
  EXPECT_EQ(summary->invalid_rows.size(), 20u);  // samples are capped, the count is not
  EXPECT_GT(summary->invalid_row_count, 20u);

  const auto batches = sent_batches(requests());
  ASSERT_FALSE(batches.empty());
  // Rebuilds the batches from the whole result using the run's own sync id. Each streamed body
  // must then equal its serialized counterpart byte for byte.
  const auto whole_batches = customer_batches(batches[0].sync_id, std::move(whole.records), std::move(whole.invalid_keys));
  ASSERT_EQ(batches.size(), whole_batches.size());
  ASSERT_GE(batches.size(), 2u);
  for (std::size_t i = 0; i < batches.size(); ++i) {
    EXPECT_EQ(batches[i].sync_id, batches[0].sync_id);
    EXPECT_EQ(batches[i].body, json::to_json(whole_batches[i]).value()) << i;
  }
}

}  // namespace
}  // namespace brenvia::sync
