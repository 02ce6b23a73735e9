/*
 * Tests for the ERP source preview: first the caps that build_erp_source_preview applies to rows,
 * columns, cell length and total JSON size, with the truncated flag, then the written JSON form,
 * then end-to-end previews and connection tests against a shared MariaDB through fake cloud
 * authorization and configuration. MariaDbCloud wires the fakes to the live server, so each
 * end-to-end test needs test::shared_mariadb to return a server before it builds one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent-json/tree.hpp"
#include "erp_context_fakes.hpp"
#include "agent-sync/erp_source_preview.hpp"
#include "mariadb_fixture.hpp"

namespace brenvia::sync {
namespace {

using Code = AgentErrorCode;

// Builds a row of string cells only. The pairs are taken by value so names and values can be moved
// into the builder.
ErpRow row_of(std::vector<std::pair<std::string, std::string>> cells) {
  ErpRowBuilder builder;
  for (auto& [name, value] : cells) builder.add_string(std::move(name), std::move(value));
  return std::move(builder).build();
}

// Concatenates count copies of piece, giving an empty string when count is zero.
std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// Ten rows is the cap, and truncated is set only when rows were actually dropped: 10 rows give
// false, 11 give true.
TEST(ErpSourcePreview, RowCap) {
  for (const std::size_t count : {std::size_t{10}, std::size_t{11}}) {
    ErpRows rows(count, row_of({{"a", "x"}}));
    auto preview = build_erp_source_preview(ErpSourceKeyV1::productInfo, std::move(rows));
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->rows.size(), 10u);
    EXPECT_EQ(preview->truncated, count == 11);
  }
}

// With 20 columns named c100 to c119, the 16 smallest by byte order, c100 to c115, are kept. A
// second row holding none of them is written as an empty object, and truncated is set because
// columns were dropped.
TEST(ErpSourcePreview, ColumnCapKeepsTheFirstSixteenInByteOrder) {
  std::vector<std::pair<std::string, std::string>> cells;
  for (int i = 0; i < 20; ++i) cells.emplace_back("c" + std::to_string(100 + i), "v");
  auto preview = build_erp_source_preview(ErpSourceKeyV1::productInfo, {row_of(cells), row_of({{"other", "x"}})});
  ASSERT_TRUE(preview);
  ASSERT_EQ(preview->columns.size(), 16u);
  EXPECT_EQ(preview->columns.front(), "c100");
  EXPECT_EQ(preview->columns.back(), "c115");
  EXPECT_TRUE(preview->truncated);
  EXPECT_EQ(json::write_tree(preview->rows[1]).value(), "{}");
}

// String cells are cut to 96 bytes without splitting a character. "药" takes three bytes, so 33 of
// them (99 bytes) keep 32 (96 bytes), while exactly 96 ASCII bytes are left whole and not marked
// truncated.
TEST(ErpSourcePreview, StringCellsAreCutOnCharacterBoundaries) {
  struct Case {
    std::string value;
    std::string kept;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {std::string(96, 'a'), std::string(96, 'a'), false},
      {std::string(97, 'a'), std::string(96, 'a'), true},
      {repeat("药", 40), repeat("药", 32), true},
      {repeat("药", 33), repeat("药", 32), true},
  };
  for (const auto& c : cases) {
    auto preview = build_erp_source_preview(ErpSourceKeyV1::erpCustomer, {row_of({{"name", c.value}})});
    ASSERT_TRUE(preview);
    EXPECT_EQ(*preview->rows[0].find("name")->as_string(), c.kept);
    EXPECT_EQ(preview->truncated, c.truncated) << c.value.size();
  }
}

// Rows are dropped first: 16 columns with 1000-byte names over 10 rows keep 2 rows and all 16
// columns. Only when one row alone is too large are columns dropped, and 4000-byte names leave 6.
// Either way the written size stays within kPreviewJsonBytes.
TEST(ErpSourcePreview, ShrinksByRowsThenByColumnsToTheSizeLimit) {
  // Long column names make rows big although every cell is short.
  std::vector<std::pair<std::string, std::string>> cells;
  for (int i = 0; i < 16; ++i) cells.emplace_back(std::string(1000, static_cast<char>('a' + i)), "v");
  auto preview = build_erp_source_preview(ErpSourceKeyV1::productInfo, ErpRows(10, row_of(cells)));
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->rows.size(), 2u);
  EXPECT_EQ(preview->columns.size(), 16u);
  EXPECT_LE(preview_json_size(*preview), kPreviewJsonBytes);
  EXPECT_TRUE(preview->truncated);

  cells.clear();
  for (int i = 0; i < 16; ++i) cells.emplace_back(std::string(4000, static_cast<char>('a' + i)), "v");
  auto wide = build_erp_source_preview(ErpSourceKeyV1::productInfo, {row_of(cells)});
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->rows.size(), 1u);
  EXPECT_EQ(wide->columns.size(), 6u);  // each name is written twice (list and row): about 8 KB a column
  EXPECT_LE(preview_json_size(*wide), kPreviewJsonBytes);
}

// The written preview lists sorted column names, keeps number text as given ("1.50"), escapes
// quotes inside strings and writes null cells as null.
TEST(ErpSourcePreview, JsonForm) {
  ErpRowBuilder builder;
  builder.add_number("price", "1.50");
  builder.add_string("name", "板蓝根\"颗粒\"");
  builder.add_null("spec");
  auto preview = build_erp_source_preview(ErpSourceKeyV1::productPrice, {std::move(builder).build()});
  ASSERT_TRUE(preview);
  EXPECT_EQ(write_erp_source_preview(*preview).value(),
            R"({"sourceKey":"productPrice","columns":["name","price","spec"],)"
            R"("rows":[{"name":"板蓝根\"颗粒\"","price":1.50,"spec":null}],"truncated":false})");
}

// ---- End to end against the private MariaDB ----

struct MariaDbCloud {
  test::FakeAuthorizer authorizer;
  test::FakeConfigurationSource source;

  // The change hook runs when the fake source hands out its configuration. It points the
  // connection at the live server, sets a 10-second timeout and fills SQL for sources 0, 1 and 9
  // and the customer document source, then applies the optional more hook last so tests can
  // override any of this.
  explicit MariaDbCloud(const testing::MariaDbServer& server, std::function<void(ErpSyncConfiguration&)> more = {}) {
    // The lambda holds server by reference, so the server must outlive this object and every call
    // made through source.
    source.change = [&server, more](ErpSyncConfiguration& c) {
      auto settings = test::mariadb_settings(server);
      c.connection.emplace(std::move(settings));
      c.command_timeout_seconds = 10;
      c.sources[0].command_text = "SELECT goods_code AS sourceGoodsCode, goods_name, price FROM goods ORDER BY 1";
      c.sources[1].command_text = "select 外部商品id字段, stock from xxx(表名)";
      c.sources[9].command_text = "select customer_id as sourceCustomerId, customer_name from customers";
      c.customer_document_source = test::source_of(kErpSourceKinds[kCustomerDocumentKind]);
      c.customer_document_source->command_text =
          "select customer_id as sourceCustomerId, city from customers order by customer_id";
      if (more) more(c);
    };
  }
};

// Goods come back ordered by code, with columns sorted by name and decimal prices keeping two
// digits.
TEST(ErpSourcePreview, PreviewsAgainstMariaDb) {
  auto* server = test::shared_mariadb();
  ASSERT_NE(server, nullptr);
  MariaDbCloud cloud(*server);

  auto goods = preview_erp_source("token", cloud.authorizer, cloud.source, {ErpSourceKeyV1::productInfo, std::nullopt});
  ASSERT_TRUE(goods) << goods.error().message.value_or("");
  EXPECT_EQ(write_erp_source_preview(*goods).value(),
            R"({"sourceKey":"productInfo","columns":["goods_name","price","sourceGoodsCode"],"rows":[)"
            R"({"goods_name":"阿莫西林胶囊","price":12.50,"sourceGoodsCode":"G001"},)"
            R"({"goods_name":"板蓝根颗粒","price":1.50,"sourceGoodsCode":"G002"},)"
            R"({"goods_name":"维生素C片（维C）","price":0.07,"sourceGoodsCode":"G003"}],"truncated":false})");

  // The selector is trimmed, so "  C02 " selects the one row whose customer id is C02.
  auto one_customer = preview_erp_source("token", cloud.authorizer, cloud.source,
                                         {ErpSourceKeyV1::erpCustomerDocument, std::string("  C02 ")});
  ASSERT_TRUE(one_customer);
  ASSERT_EQ(one_customer->rows.size(), 1u);
  EXPECT_EQ(json::write_tree(one_customer->rows[0]).value(), R"({"city":"上海","sourceCustomerId":"C02"})");

  struct Refusal {
    ErpSourceSelectionV1 selection;
    Code code;
  };
  // A selector on a source that does not take one, a selector of 65 characters, and one that is
  // blank after trimming are refused as invalid responses. A source whose SQL is not filled in
  // reports missing configuration.
  const std::vector<Refusal> refusals = {
      {{ErpSourceKeyV1::productInfo, std::string("C01")}, Code::INVALID_SERVER_RESPONSE},
      {{ErpSourceKeyV1::erpCustomerDocument, std::string(65, 'c')}, Code::INVALID_SERVER_RESPONSE},
      {{ErpSourceKeyV1::erpCustomerDocument, std::string("   ")}, Code::INVALID_SERVER_RESPONSE},
      // The template's SQL is still unfilled for this source.
      {{ErpSourceKeyV1::productStock, std::nullopt}, Code::ERP_CONFIGURATION_MISSING},
  };
  for (const auto& r : refusals) {
    auto preview = preview_erp_source("token", cloud.authorizer, cloud.source, r.selection);
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.error(), AgentError::of(r.code));
  }
  // Sixty-four characters is the longest selector accepted. No customer matches it, so the preview
  // holds no rows.
  auto with_64 = preview_erp_source("token", cloud.authorizer, cloud.source,
                                    {ErpSourceKeyV1::erpCustomerDocument, std::string(64, 'c')});
  ASSERT_TRUE(with_64);
  EXPECT_TRUE(with_64->rows.empty());

  // Disabling the customer document source makes the same selection report missing configuration,
  // even though its SQL is set.
  MariaDbCloud disabled(*server, [](ErpSyncConfiguration& c) { c.customer_document_source->enabled = false; });
  auto refused = preview_erp_source("token", disabled.authorizer, disabled.source,
                                    {ErpSourceKeyV1::erpCustomerDocument, std::string("C01")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AgentError::of(Code::ERP_CONFIGURATION_MISSING));
}

// The connection test reports the configuration version, the count of sources and the database
// type, and takes well under five seconds against the local server.
TEST(ErpSourcePreview, ConnectionTestCommand) {
  auto* server = test::shared_mariadb();
  ASSERT_NE(server, nullptr);
  MariaDbCloud cloud(*server);
  auto outcome = test_erp_connection_command("token", cloud.authorizer, cloud.source);
  ASSERT_TRUE(outcome) << outcome.error().message.value_or("");
  EXPECT_EQ(outcome->configuration_version, 7u);
  EXPECT_EQ(outcome->source_count, 10u);
  EXPECT_EQ(outcome->database_type, ErpDatabaseType::MySql);
  EXPECT_LT(outcome->elapsed_milliseconds, 5000u);

  // A wrong password surfaces as a distinct authentication error rather than a generic failure.
  MariaDbCloud wrong(*server, [](ErpSyncConfiguration& c) { c.connection->password.emplace(std::string_view("nope")); });
  auto refused = test_erp_connection_command("token", wrong.authorizer, wrong.source);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AgentError::of(Code::ERP_DATABASE_AUTHENTICATION_REJECTED));
}

}  // namespace
}  // namespace brenvia::sync
