// The staging batch write against a private MariaDB: writing, the lock probe that makes a repeated delivery
// harmless, failures kept to their export, and the call's time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent-json/tree.hpp"
#include "mariadb_fixture.hpp"
#include "staging_database.hpp"

namespace brenvia::sync {
namespace {

using namespace std::chrono;
using test::shared_mariadb;

// 26 characters, digits and upper-case letters: a public id unique to the test that asks.
std::string export_id(std::string_view tag) {
  std::string id = "01STG" + std::string(tag);
  id.resize(26, '0');
  return id;
}

StagingRow order_header(const std::string& id, std::optional<std::string> remark = std::nullopt) {
  const auto order_time = local_days(year(2024) / 3 / 5) + hours(12) + minutes(30) + seconds(45) + milliseconds(750);
  return StagingRow{"bv_order",
                    {{"order_id", StagingValue::of_text(id)},
                     {"change_type", StagingValue::of_text("CREATE")},
                     {"order_version", StagingValue::of_integer(3)},
                     {"order_no", StagingValue::of_text("SO-" + id.substr(5, 6))},
                     {"customer_name", StagingValue::of_text("北京仁和大药房")},
                     {"order_time", StagingValue::of_date_time(order_time)},
                     {"total_amount", StagingValue::of_decimal("25.00")},
                     {"remark", StagingValue::of_text(std::move(remark))},
                     {"push_time", StagingValue::of_date_time(local_days(year(2024) / 3 / 5) + hours(13))}}};
}

StagingRow order_line(const std::string& id, std::int64_t line_no, std::string goods = "G001") {
  return StagingRow{"bv_order_detail",
                    {{"order_id", StagingValue::of_text(id)},
                     {"line_no", StagingValue::of_integer(line_no)},
                     {"detail_id", StagingValue::of_text("D" + std::to_string(line_no))},
                     {"erp_goods_code", StagingValue::of_text(std::move(goods))},
                     {"goods_name", StagingValue::of_text("阿莫西林胶囊")},
                     {"quantity", StagingValue::of_decimal("2")},
                     {"amount", StagingValue::of_decimal("12.50")}}};
}

ValidatedStagingExport order_export(const std::string& id, std::vector<StagingRow> lines) {
  ValidatedStagingExport item{id, {order_header(id)}, "bv_order", "order_id"};
  for (auto& line : lines) item.rows.push_back(std::move(line));
  return item;
}

StagingConnection staging_connection(std::optional<std::string> schema = std::nullopt) {
  return test::mariadb_staging_connection(*shared_mariadb(), std::string(testing::MariaDbServer::kStagingDatabase),
                                          std::move(schema));
}

std::vector<std::string> query(std::string_view sql, bool as_admin = false) {
  ErpConnectionSettings settings = clone_staging_connection(staging_connection());
  if (as_admin) settings.username = std::string(testing::MariaDbServer::kAdminUser);
  auto rows = run_database_call(10, [&](const CallDeadline& deadline) { return query_rows(settings, sql, deadline); });
  EXPECT_TRUE(rows) << (rows ? "" : rows.error().message.value_or(""));
  std::vector<std::string> texts;
  if (rows) {
    for (const auto& row : *rows) texts.push_back(json::write_tree(row).value());
  }
  return texts;
}

std::string count_of(std::string_view table, const std::string& id) {
  const auto rows = query("SELECT COUNT(*) AS n FROM " + std::string(table) + " WHERE order_id = '" + id + "'");
  return rows.empty() ? "" : rows.front();
}

const StagingWriteOutcome kWritten = StagingWriteOutcome::ok();

TEST(StagingBatchWrite, WritesHeaderAndDetailsWithTypedValues) {
  ASSERT_TRUE(shared_mariadb());
  const std::string id = export_id("TYPED");
  const std::vector exports{order_export(id, {order_line(id, 1), order_line(id, 2, "G002")})};
  auto outcomes = write_staging_batch(staging_connection(), exports);
  ASSERT_TRUE(outcomes) << outcomes.error().error.message.value_or("");
  EXPECT_EQ(*outcomes, std::vector{kWritten});
  // The sub-second part of a date-time is never sent; a typed null arrives as NULL.
  EXPECT_EQ(query("SELECT order_no, customer_name, order_version, order_time, total_amount, remark FROM bv_order "
                  "WHERE order_id = '" + id + "'"),
            std::vector<std::string>{R"({"customer_name":"北京仁和大药房","order_no":"SO-TYPED0","order_time":"2024-03-05 12:30:45","order_version":3,"remark":null,"total_amount":25.00})"});
  EXPECT_EQ(query("SELECT line_no, erp_goods_code FROM bv_order_detail WHERE order_id = '" + id + "' ORDER BY line_no"),
            (std::vector<std::string>{R"({"erp_goods_code":"G001","line_no":1})", R"({"erp_goods_code":"G002","line_no":2})"}));
}

TEST(StagingBatchWrite, DatesAndNullsOfEveryKindBind) {
  ASSERT_TRUE(shared_mariadb());
  const std::string id = export_id("DOCS");
  ValidatedStagingExport item{id, {}, "bv_customer_document", "profile_id"};
  item.rows.push_back(StagingRow{"bv_customer_document",
                                 {{"profile_id", StagingValue::of_text(id)},
                                  {"document_type_code", StagingValue::of_text("GSP")},
                                  {"issue_date", StagingValue::of_date(year(2023) / 12 / 31)},
                                  {"valid_until", StagingValue::of_date(std::nullopt)},
                                  {"is_long_term", StagingValue::of_integer(0)}}});
  auto outcomes = write_staging_batch(staging_connection(), std::vector{item});
  ASSERT_TRUE(outcomes);
  EXPECT_EQ(*outcomes, std::vector{kWritten});
  EXPECT_EQ(query("SELECT issue_date, valid_until FROM bv_customer_document WHERE profile_id = '" + id + "'"),
            std::vector<std::string>{R"({"issue_date":"2023-12-31","valid_until":null})"});
}

TEST(StagingBatchWrite, RepeatedDeliveryIsFoundAndNotWrittenAgain) {
  ASSERT_TRUE(shared_mariadb());
  const std::string id = export_id("AGAIN");
  const std::vector twice{order_export(id, {order_line(id, 1)}), order_export(id, {order_line(id, 1)})};
  auto first = write_staging_batch(staging_connection(), twice);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::vector{kWritten, kWritten}));
  // A later delivery whose detail rows differ (or are missing) still finds the header and inserts nothing.
  const std::vector changed{order_export(id, {order_line(id, 1, "G009"), order_line(id, 2)})};
  auto second = write_staging_batch(staging_connection(std::string("erp_staging")), changed);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, std::vector{kWritten});
  EXPECT_EQ(count_of("bv_order", id), R"({"n":1})");
  EXPECT_EQ(count_of("bv_order_detail", id), R"({"n":1})");
}

TEST(StagingBatchWrite, RefusedExportIsRolledBackAndTheBatchGoesOn) {
  ASSERT_TRUE(shared_mariadb());
  const std::string first = export_id("RB1"), second = export_id("RB2"), third = export_id("RB3");
  // The second export repeats a detail line: the table's key refuses the second insert.
  const std::vector exports{order_export(first, {order_line(first, 1)}),
                            order_export(second, {order_line(second, 1), order_line(second, 1)}),
                            order_export(third, {})};
  auto outcomes = write_staging_batch(staging_connection(), exports);
  ASSERT_TRUE(outcomes);
  ASSERT_EQ(outcomes->size(), 3u);
  EXPECT_EQ((*outcomes)[0], kWritten);
  EXPECT_FALSE((*outcomes)[1].written);
  EXPECT_NE((*outcomes)[1].message.find("Duplicate entry"), std::string::npos) << (*outcomes)[1].message;
  EXPECT_EQ((*outcomes)[2], kWritten);
  EXPECT_EQ(count_of("bv_order", second), R"({"n":0})");
  EXPECT_EQ(count_of("bv_order_detail", second), R"({"n":0})");
  EXPECT_EQ(count_of("bv_order", third), R"({"n":1})");
}

TEST(StagingBatchWrite, ServerTextIsCutToAThousandCharacters) {
  ASSERT_TRUE(shared_mariadb());
  const std::string id = export_id("LONG");
  // A missing column named by a long name: the server's text quotes the name.
  ValidatedStagingExport item = order_export(id, {});
  item.rows.front().values.emplace_back(std::string(1500, 'q'), StagingValue::of_text("x"));
  auto outcomes = write_staging_batch(staging_connection(), std::vector{item});
  ASSERT_TRUE(outcomes);
  ASSERT_EQ(outcomes->size(), 1u);
  EXPECT_FALSE((*outcomes)[0].written);
  EXPECT_LE((*outcomes)[0].message.size(), 1000u);
  EXPECT_FALSE((*outcomes)[0].message.empty());
}

TEST(StagingBatchWrite, WholeCallFailures) {
  ASSERT_TRUE(shared_mariadb());
  // A schema name that could change the statements: refused before anything is opened.
  for (const std::string bad : {"erp_staging`; DROP TABLE bv_order; --", "", "erp-staging"}) {
    auto refused = write_staging_batch(staging_connection(bad), std::vector{order_export(export_id("BAD"), {})});
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().error.code, AgentErrorCode::INVALID_SERVER_RESPONSE);
    EXPECT_FALSE(refused.error().error.message);
  }
  EXPECT_EQ(count_of("bv_order", export_id("BAD")), R"({"n":0})");

  StagingConnection down = staging_connection();
  down.port = 1;  // nothing listens there
  auto unreachable = write_staging_batch(down, std::vector{order_export(export_id("DOWN"), {})});
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().error.code, AgentErrorCode::ERP_DATABASE_CONNECTION_FAILED);
  EXPECT_TRUE(unreachable.error().settled.empty());

  auto empty = write_staging_batch(staging_connection(), std::span<const ValidatedStagingExport>());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Two writers of the same export on two connections. On InnoDB (REPEATABLE READ) the probe of a missing key
// takes a gap lock, so the writers may end in a deadlock instead of one waiting: whatever the engine does,
// the export is stored once, and a failed writer's later delivery comes back written.
TEST(StagingBatchWrite, ConcurrentWritersStoreTheExportOnce) {
  ASSERT_TRUE(shared_mariadb());
  for (int round = 0; round < 5; ++round) {
    const std::string id = export_id("RACE" + std::to_string(round));
    const std::vector exports{order_export(id, {order_line(id, 1), order_line(id, 2)})};
    StagingBatchResult results[2] = {fail(StagingBatchError{}), fail(StagingBatchError{})};
    std::thread other([&] { results[1] = write_staging_batch(staging_connection(), exports); });
    results[0] = write_staging_batch(staging_connection(), exports);
    other.join();
    int written = 0;
    for (auto& result : results) {
      ASSERT_TRUE(result);
      ASSERT_EQ(result->size(), 1u);
      if ((*result)[0].written) ++written;
      else EXPECT_NE((*result)[0].message.find("Deadlock"), std::string::npos) << (*result)[0].message;
    }
    EXPECT_GE(written, 1);
    EXPECT_EQ(count_of("bv_order", id), R"({"n":1})");
    EXPECT_EQ(count_of("bv_order_detail", id), R"({"n":2})");
    auto again = write_staging_batch(staging_connection(), exports);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, std::vector{kWritten});
  }
}

// A batch whose second export waits on a lock until the call's time-out: the first export stays committed
// and is reported as settled; the waiting one is left unreported and is not stored.
TEST(StagingBatchWrite, TimeOutKeepsTheCommittedExportsAndLeavesTheWaitingOneOpen) {
  auto* server = shared_mariadb();
  ASSERT_TRUE(server);
  const std::string done = export_id("TODONE"), held = export_id("TOHELD");
  std::thread holder([&] {
    std::string out;
    const bool ran = server->run_sql(
        "USE erp_staging; START TRANSACTION; "
        "INSERT INTO bv_order (order_id, change_type, order_version, order_no, customer_name, order_time, "
        "total_amount, push_time) VALUES ('" + held + "', 'X', 1, 'X', 'X', NOW(), 0, NOW()); "
        "SELECT SLEEP(8); ROLLBACK;", &out);
    EXPECT_TRUE(ran) << out;
  });
  // Wait until the holder sleeps with its insert (and the key's lock) done.
  for (int i = 0; i < 100; ++i) {
    if (query("SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE INFO = 'SELECT SLEEP(8)'", true) ==
        std::vector<std::string>{R"({"n":1})"}) {
      break;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  const std::vector exports{order_export(done, {order_line(done, 1)}), order_export(held, {order_line(held, 1)}),
                            order_export(export_id("TOLATER"), {})};
  const auto started = steady_clock::now();
  auto result = write_staging_batch(staging_connection(), exports, 2);
  const auto took = steady_clock::now() - started;
  holder.join();
  EXPECT_LT(took, seconds(7));  // ended by the call's deadline, not by the holder letting go
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.code, AgentErrorCode::ERP_DATABASE_TIMEOUT);
  EXPECT_EQ(result.error().settled, std::vector{kWritten});
  EXPECT_EQ(count_of("bv_order", done), R"({"n":1})");
  EXPECT_EQ(count_of("bv_order", held), R"({"n":0})");
  EXPECT_EQ(count_of("bv_order", export_id("TOLATER")), R"({"n":0})");
}

}  // namespace
}  // namespace brenvia::sync
