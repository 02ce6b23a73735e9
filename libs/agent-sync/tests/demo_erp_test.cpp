// The demo's sample pharmacy ERP (tests/peers/demo_erp) as the demo serves it: the sample loaded into the
// private MariaDB, the demo organisation's authorization and ERP configuration fetched through the real cloud
// clients from the fake cloud (the database password opened from its envelope), and every configured source
// run in the form its sync channel uses. Keeps the demo's data and queries within what the service accepts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent-sync/source_query.hpp"
#include "mariadb_fixture.hpp"
#include "peers/cloud_test_support.hpp"
#include "peers/erp_test_support.hpp"

namespace brenvia::sync {
namespace {

using cloud::testing::code_of;
using cloud::testing::FakeCloudTest;
using cloud::testing::FakeReply;
using cloud::testing::shell_quote;
using test::shared_mariadb;

constexpr std::string_view kToken = "demo-device-token-0001";

std::string demo_path(const std::string& name) { return std::string(BRENVIA_SOURCE_DIR) + "/tests/peers/demo_erp/" + name; }

// The standard output of demo_cloud.py with these arguments; a failure when it does not succeed.
std::string demo_cloud(const std::vector<std::string>& args) {
  std::string command = "python3 " + shell_quote(demo_path("demo_cloud.py"));
  for (const auto& arg : args) command += " " + shell_quote(arg);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (pclose(pipe) != 0) ADD_FAILURE() << command << " failed";
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// A column's value as text (strings as they are, numbers as their text); none when absent or null.
std::optional<std::string> text_of(const ErpRow& row, std::string_view column) {
  const json::CanonicalTree* value = row.find(column);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (const auto* text = value->as_string()) return *text;
  if (const auto* number = value->as_number()) return number->text;
  return std::nullopt;
}

// The reporting window's first day as the reporting channel computes it: today at UTC+8, `months` back, the
// day of the month kept but at most the month's last day.
std::chrono::year_month_day months_back(int months) {
  using namespace std::chrono;
  const year_month_day today{floor<days>(system_clock::now() + hours(8))};
  const year_month target = year_month{today.year(), today.month()} - std::chrono::months(months);
  const day last = year_month_day_last{target.year(), month_day_last{target.month()}}.day();
  return year_month_day{target.year(), target.month(), std::min(today.day(), last)};
}

enum class Form { Keys, Full, SinceDate };

struct SourceCase {
  std::string key;
  Form form;
  std::string date_column;                 // for Form::SinceDate
  std::vector<std::string> required;       // columns every row carries with a value
  std::string unique;                      // the column (or pair "a+b") that tells rows apart
  std::size_t rows;                        // rows the sample gives this source in its form
};

// What each configured source must give on the sample, by the rules of its channel.
const std::vector<SourceCase> kSources = {
    {"productInfo", Form::Keys, "", {"sourceGoodsCode", "goodsName"}, "sourceGoodsCode", 9},
    {"productStock", Form::Keys, "", {"sourceGoodsCode", "batchNo", "productionDate", "validUntil", "stockQty"},
     "sourceGoodsCode+batchNo", 10},
    {"productPrice", Form::Keys, "", {"sourceGoodsCode", "downstreamSalePrice", "directBuyerSalePrice"},
     "sourceGoodsCode", 9},
    {"erpProductInfo", Form::Full, "", {"sourceCatalogItemId", "sourceGoodsCode", "goodsName", "scopeCode"},
     "sourceCatalogItemId", 10},
    // One purchase lies before the window on purpose.
    {"erpPurchase", Form::SinceDate, "purchaseDate",
     {"sourceRecordId", "sourceCatalogItemId", "sourceGoodsCode", "purchaseDate", "purchaseQty"}, "sourceRecordId", 8},
    {"erpSales", Form::SinceDate, "salesDate",
     {"sourceRecordId", "sourceCatalogItemId", "sourceGoodsCode", "salesDate", "salesQty"}, "sourceRecordId", 9},
    {"erpInventory", Form::Full, "", {"sourceRecordId", "sourceCatalogItemId", "sourceGoodsCode", "stockQty"},
     "sourceRecordId", 13},
    {"erpCustomer", Form::Full, "", {"sourceCustomerId", "customerName"}, "sourceCustomerId", 4},
};

class DemoErp : public FakeCloudTest {
 protected:
  // The sample is loaded and the two reply bodies made once: both take a while, and no test changes them.
  static void SetUpTestSuite() {
    FakeCloudTest::SetUpTestSuite();
    server_ = shared_mariadb();
    if (server_ == nullptr) return;
    std::ifstream in(demo_path("sample_erp.sql"), std::ios::binary);
    std::stringstream sql;
    sql << in.rdbuf();
    std::string output;
    loaded_ = server_->run_sql(sql.str(), &output);
    if (!loaded_) ADD_FAILURE() << "loading sample_erp.sql failed: " << output;
    authorization_body_ = demo_cloud({"authorization"});
    configuration_body_ = demo_cloud(
        {"configuration", "--token", std::string(kToken), "--db-port", std::to_string(server_->port())});
  }

  void SetUp() override {
    FakeCloudTest::SetUp();
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(loaded_);
    ASSERT_TRUE(cloud().set_replies(
        {FakeReply::json("GET", "/api/v1/middleware-devices/authorization", 200, authorization_body_),
         FakeReply::json("GET", "/api/v1/external-database/configuration", 200, configuration_body_)}));
  }

  Result<ErpSyncContext, AgentError> load_context() const {
    const cloud::CloudDeviceAuthorizer authorizer(endpoint_);
    const cloud::CloudErpConfigurationSource source(endpoint_);
    return load_erp_sync_context(kToken, authorizer, source);
  }

  inline static testing::MariaDbServer* server_ = nullptr;
  inline static bool loaded_ = false;
  inline static std::string authorization_body_;
  inline static std::string configuration_body_;
};

const ErpSourceConfiguration* find_source(const ErpSyncConfiguration& configuration, std::string_view key) {
  for (const auto& source : configuration.sources) {
    if (source.key == key) return &source;
  }
  return nullptr;
}

TEST_F(DemoErp, TheServedConfigurationIsAcceptedWithTheSampleSourcesEnabled) {
  auto context = load_context();
  ASSERT_TRUE(context) << code_of(context);
  const ErpSyncConfiguration& configuration = context->configuration;
  ASSERT_TRUE(configuration.connection);
  EXPECT_EQ(configuration.connection->port, server_->port());
  EXPECT_EQ(configuration.connection->database_type, ErpDatabaseType::MySql);

  std::set<std::string> enabled;
  for (const auto& source : configuration.sources) {
    if (source.enabled) enabled.insert(source.key);
  }
  std::set<std::string> expected;
  for (const auto& c : kSources) expected.insert(c.key);
  EXPECT_EQ(enabled, expected) << "order review is left unconfigured; every other source has its query";

  // The schedule takes its intervals from these four sources: short ones, so a round comes within seconds.
  for (std::string_view key : {"productInfo", "erpProductInfo", "orderReview", "orderReviewStation"}) {
    const ErpSourceConfiguration* source = find_source(configuration, key);
    ASSERT_NE(source, nullptr) << key;
    ASSERT_TRUE(source->interval_seconds) << key;
    EXPECT_GE(*source->interval_seconds, 1u) << key;
    EXPECT_LE(*source->interval_seconds, 15u) << key;
  }
}

TEST_F(DemoErp, EveryConfiguredSourceRunsInItsChannelsFormOnTheSample) {
  auto context = load_context();
  ASSERT_TRUE(context) << code_of(context);
  const ErpSyncConfiguration& configuration = context->configuration;
  const std::vector<std::string> targets = lines_of(demo_cloud({"targets"}));
  ASSERT_EQ(targets.size(), 9u);

  for (const auto& c : kSources) {
    SCOPED_TRACE(c.key);
    const ErpSourceConfiguration* source = find_source(configuration, c.key);
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(validate_source_query(*source)) << "full check";

    RowsResult rows = [&]() -> RowsResult {
      switch (c.form) {
        case Form::Keys:
          EXPECT_TRUE(validate_key_lookup_query(*source)) << "key lookup check";
          return run_source_query_for_keys(*configuration.connection, configuration.command_timeout_seconds, *source,
                                           targets);
        case Form::SinceDate:
          return run_source_query_since_date(*configuration.connection, configuration.command_timeout_seconds,
                                             *source, c.date_column, months_back(3));
        case Form::Full:
          break;
      }
      return run_source_query(*configuration.connection, configuration.command_timeout_seconds, *source);
    }();
    ASSERT_TRUE(rows) << code_of(rows) << " " << (rows ? "" : rows.error().message.value_or(""));
    EXPECT_EQ(rows->size(), c.rows);

    std::set<std::string> seen;
    for (std::size_t i = 0; i < rows->size(); ++i) {
      const ErpRow& row = (*rows)[i];
      for (const auto& column : c.required) EXPECT_TRUE(text_of(row, column)) << "row " << i << " lacks " << column;
      std::string identity;
      for (std::size_t from = 0; from <= c.unique.size();) {
        const std::size_t plus = std::min(c.unique.find('+', from), c.unique.size());
        identity += text_of(row, c.unique.substr(from, plus - from)).value_or("?") + "\n";
        from = plus + 1;
      }
      EXPECT_TRUE(seen.insert(identity).second) << "row " << i << " repeats " << identity;
      // A batch is never made after it expires.
      const auto made = text_of(row, "productionDate");
      const auto expires = text_of(row, "validUntil");
      if (made && expires) {
        EXPECT_LE(*made, *expires) << "row " << i;
      }
    }
    // Every goods code the sync runs ask for has its product information and its price.
    if (c.key == "productInfo" || c.key == "productPrice") {
      std::set<std::string> codes;
      for (const auto& row : *rows) codes.insert(text_of(row, "sourceGoodsCode").value_or(""));
      EXPECT_EQ(codes, std::set<std::string>(targets.begin(), targets.end()));
    }
  }
}

}  // namespace
}  // namespace brenvia::sync
