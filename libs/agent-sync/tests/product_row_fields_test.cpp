// The row readers and the item rules of the three product kinds, on rows as the database layer hands them
// over (JSON objects whose numbers keep their text).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent-json/tree.hpp"
#include "agent-sync/erp_row_fields.hpp"
#include "product_items.hpp"

namespace brenvia::sync {
namespace {

using Reason = ErpInvalidRowReasonV1;

// Parses JSON text into an ErpRow. A parse failure becomes a non-fatal test failure naming the
// text, and an empty ErpRow is returned so the test still reaches its own assertions.
ErpRow row(std::string_view json) {
  auto tree = json::parse_tree_l(json);
  EXPECT_TRUE(tree) << json;
  return tree ? std::move(*tree) : ErpRow();
}

// Writes a tree back to JSON text for comparing with an expected string. The expected strings
// below show members written in sorted key order.
std::string text_of(const json::CanonicalTree& tree) { return json::write_tree(tree).value(); }

// Lookup ignores ASCII case only. "goodsName" matches three of the four keys, and the first of
// those in byte order wins. "goods" shows that there is no prefix matching. An array row has no
// columns at all.
TEST(ProductRowFields, ColumnsAreFoundWithoutAsciiCaseFirstInByteOrder) {
  const ErpRow r = row(R"({"goodsname":"b","GOODSNAME":"a","GoodsName":"c","名称":"d"})");
  // Upper-case letters sort before lower-case ones, so "GOODSNAME" is the first match.
  ASSERT_NE(find_row_column(r, "goodsName"), nullptr);
  // "GOODSNAME" holds "a" even though "goodsname" appears first in the text, so the written order
  // of keys does not decide the match.
  EXPECT_EQ(*find_row_column(r, "goodsName")->as_string(), "a");
  EXPECT_EQ(find_row_column(r, "goods"), nullptr);
  EXPECT_EQ(find_row_column(row("[1]"), "goodsName"), nullptr);
}

// column_text trims the ideographic space U+3000 and tabs as well as plain spaces. It keeps a
// number's own text, trailing zero included, and spells true as "true". Null, arrays, objects,
// blank strings and a missing column all give nullopt.
TEST(ProductRowFields, ColumnText) {
  const ErpRow r = row(R"({"s":"\u3000 阿莫西林 \t","n":12.50,"t":true,"z":null,"a":[1],"o":{},"b":"  "})");
  EXPECT_EQ(column_text(find_row_column(r, "s")), "阿莫西林");
  EXPECT_EQ(column_text(find_row_column(r, "n")), "12.50");
  EXPECT_EQ(column_text(find_row_column(r, "t")), "true");
  // Blank after trimming counts as no text, the same as a missing column.
  for (const char* empty : {"z", "a", "o", "b", "missing"}) EXPECT_EQ(column_text(find_row_column(r, empty)), std::nullopt) << empty;
}

// read_decimal_field succeeds with no value for an absent, null or blank column. It keeps the
// trimmed text of quoted and bare numbers alike, exponent included, and turns either spelling of
// negative zero into "0". A leading plus, a leading zero, a trailing point, a unit suffix, a
// boolean or an array gives INVALID_VALUE. A value beyond 64 bits is still accepted as text.
TEST(ProductRowFields, DecimalField) {
  struct Case {
    const char* value;  // JSON text of the column's value; null pointer: column absent
    std::optional<std::string> expected;
    // True when the read must fail; expected is then unused.
    bool invalid = false;
  };
  const Case cases[] = {
      {nullptr, std::nullopt},       {"null", std::nullopt},     {"\" \"", std::nullopt},
      {"\" 12.50 \"", "12.50"},      {"12.50", "12.50"},         {"1.5E+3", "1.5E+3"},
      {"\"-0\"", "0"},               {"-0", "0"},                {"\"-12\"", "-12"},
      {"\"+5\"", {}, true},          {"\"012\"", {}, true},      {"\"1.\"", {}, true},
      {"\"12 元\"", {}, true},       {"true", {}, true},         {"[1]", {}, true},
      {"\"18446744073709551616\"", "18446744073709551616"},
  };
  for (const Case& c : cases) {
    // The column is stored as "price" but asked for as "Price", so every case also exercises
    // case-insensitive lookup.
    const ErpRow r = c.value ? row(std::string(R"({"price":)") + c.value + "}") : row("{}");
    auto read = read_decimal_field(r, "Price");
    if (c.invalid) {
      ASSERT_FALSE(read) << c.value;
      // The problem names the field as the caller spelled it, not as the row stores it.
      EXPECT_EQ(read.error(), (RowFieldProblem{Reason::INVALID_VALUE, "Price"}));
      continue;
    }
    ASSERT_TRUE(read) << (c.value ? c.value : "absent");
    // A successful read holds an optional, and an empty one means no value. Only the decimal's
    // text is compared.
    EXPECT_EQ(*read ? std::optional<std::string>((*read)->text) : std::nullopt, c.expected);
  }
}

// read_date_field trims the value and keeps only the date part of a date-time. It checks the
// calendar: 2024-02-29 passes but 2023-02-29 and 2024-02-30 fail. It needs two-digit months and
// refuses the compact form. Empty and null give REQUIRED_EMPTY, and every other refusal gives
// INVALID_VALUE.
TEST(ProductRowFields, DateField) {
  struct Case {
    const char* value;
    std::optional<std::string> expected;
    // Only checked when expected is empty.
    Reason reason = Reason::INVALID_VALUE;
  };
  const Case cases[] = {
      {"\"2024-02-29\"", "2024-02-29"},          {"\"2024-03-05 08:30:00\"", "2024-03-05"},
      {"\" 2025-12-31T00:00:00+08:00\"", "2025-12-31"}, {"\"2024-02-30\"", {}},
      {"\"2023-02-29\"", {}},                    {"\"2024-13-01\"", {}},
      {"\"2024-1-01\"", {}},                     {"\"20240101\"", {}},
      {"\"\"", {}, Reason::REQUIRED_EMPTY},      {"null", {}, Reason::REQUIRED_EMPTY},
  };
  for (const Case& c : cases) {
    auto read = read_date_field(row(std::string(R"({"productionDate":)") + c.value + "}"), "productionDate");
    if (c.expected) {
      ASSERT_TRUE(read) << c.value;
      EXPECT_EQ(*read, *c.expected);
    } else {
      ASSERT_FALSE(read) << c.value;
      EXPECT_EQ(read.error(), (RowFieldProblem{c.reason, "productionDate"}));
    }
  }
}

// read_stock_quantity wants a whole number. "12.00" reads as 12 because its fraction is all zeros,
// and ".000" reads as 0 while "." alone fails. A plus sign is accepted here, unlike in
// read_decimal_field. Negatives clamp to 0, and blank or null read as 0. 12.5, 1e3 and words fail.
// INT64_MAX fits, but one more is refused.
TEST(ProductItems, StockQuantity) {
  struct Case {
    const char* value;
    std::optional<std::int64_t> expected;  // none: INVALID_VALUE
  };
  const Case cases[] = {{"12.00", 12},   {"\"+7\"", 7},   {"-3", 0},       {"\" \"", 0},     {"null", 0},
                        {"\"-abc\"", {}}, {"12.5", {}},    {"1e3", {}},     {"\"word\"", {}}, {"true", {}},
                        {"\".\"", {}},    {"\".000\"", 0}, {"\"9223372036854775807\"", INT64_MAX},
                        {"\"9223372036854775808\"", {}}};
  for (const Case& c : cases) {
    const ErpRow r = row(std::string(R"({"stockQty":)") + c.value + "}");
    auto read = read_stock_quantity(find_row_column(r, "stockQty"));
    if (c.expected) {
      ASSERT_TRUE(read) << c.value;
      EXPECT_EQ(*read, *c.expected) << c.value;
    } else {
      ASSERT_FALSE(read) << c.value;
      EXPECT_EQ(read.error(), (ProductItemProblem{Reason::INVALID_VALUE, "stockQty"}));
    }
  }
  // A missing column, passed as a null pointer, is a quantity of 0.
  EXPECT_EQ(read_stock_quantity(nullptr).value(), 0);
}

// The single row's key is matched case-insensitively ("SOURCEGOODSCODE") but written in its
// canonical spelling. Values are trimmed, null stays null, and the numeric barcode becomes a
// string. Columns absent from the row, such as manufacturer, are left out.
TEST(ProductItems, InfoCopiesPresentColumnsAndRefusesDisagreeingRows) {
  const std::vector<ErpRow> rows = {
      row(R"({"SOURCEGOODSCODE":" G1 ","goodsName":" 阿莫西林胶囊 ","spec":null,"unit":"盒","barcode":6901234567890})")};
  auto item = build_product_info_item("G1", rows);
  ASSERT_TRUE(item);
  EXPECT_EQ(text_of(*item), R"({"barcode":"6901234567890","goodsName":"阿莫西林胶囊","sourceGoodsCode":"G1","spec":null,"unit":"盒"})");

  struct Case {
    std::vector<ErpRow> rows;
    ProductItemProblem problem;
  };
  // A column present in one row and missing in the other is a conflict that names the column.
  // Differing values in a shared column conflict with no field named. No rows gives NOT_RETURNED,
  // and a row for another code rejects the whole batch.
  const Case cases[] = {
      {{}, {Reason::NOT_RETURNED, std::nullopt}},
      {{row(R"({"sourceGoodsCode":"G1","goodsName":" "})")}, {Reason::REQUIRED_EMPTY, "goodsName"}},
      {{row(R"({"sourceGoodsCode":"G1","goodsName":"a","medicalInsuranceCode":"M1"})"),
        row(R"({"sourceGoodsCode":"G1","goodsName":"a"})")},
       {Reason::CONFLICTING_ROWS, "medicalInsuranceCode"}},
      {{row(R"({"sourceGoodsCode":"G1","goodsName":"a"})"), row(R"({"sourceGoodsCode":"G1","goodsName":"b"})")},
       {Reason::CONFLICTING_ROWS, std::nullopt}},
      {{row(R"({"sourceGoodsCode":"G2","goodsName":"a"})")}, {Reason::BATCH_REJECTED, std::nullopt}},
  };
  for (const Case& c : cases) {
    auto refused = build_product_info_item("G1", c.rows);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.problem);
  }
  // Equal rows (numbers compared by their text) give one item.
  EXPECT_TRUE(build_product_info_item("G1", std::vector<ErpRow>{row(R"({"sourceGoodsCode":"G1","goodsName":"a","unit":1.0})"),
                                                                row(R"({"sourceGoodsCode":"G1","goodsName":"a","unit":1.0})")}));
}

// Missing downstream and direct-buyer prices become 0, while a missing originalPrice is left out.
TEST(ProductItems, PriceRules) {
  auto zero = build_product_price_item("G1", std::vector<ErpRow>{row(R"({"sourceGoodsCode":"G1"})")});
  ASSERT_TRUE(zero);
  EXPECT_EQ(text_of(*zero), R"({"directBuyerSalePrice":0,"downstreamSalePrice":0,"sourceGoodsCode":"G1"})");

  // Negative sale prices pass unchanged, a quoted "2.10" is written as the number 2.10, and "-0"
  // becomes 0.
  auto negative = build_product_price_item(
      "G1", std::vector<ErpRow>{row(R"({"sourceGoodsCode":"G1","downstreamSalePrice":-1.50,"directBuyerSalePrice":"2.10","originalPrice":"-0"})")});
  ASSERT_TRUE(negative);
  EXPECT_EQ(text_of(*negative),
            R"({"directBuyerSalePrice":2.10,"downstreamSalePrice":-1.50,"originalPrice":0,"sourceGoodsCode":"G1"})");

  // originalPrice may not be negative, even by one cent, although the sale prices above may.
  auto cent = build_product_price_item("G1", std::vector<ErpRow>{row(R"({"sourceGoodsCode":"G1","originalPrice":-0.01})")});
  ASSERT_FALSE(cent);
  EXPECT_EQ(cent.error(), (ProductItemProblem{Reason::INVALID_VALUE, "originalPrice"}));
  auto word = build_product_price_item("G1", std::vector<ErpRow>{row(R"({"sourceGoodsCode":"G1","directBuyerSalePrice":"n/a"})")});
  ASSERT_FALSE(word);
  EXPECT_EQ(word.error(), (ProductItemProblem{Reason::INVALID_VALUE, "directBuyerSalePrice"}));
  // Numbers are compared by their text, so 1.0 and 1.00 conflict.
  auto differ = build_product_price_item("G1", std::vector<ErpRow>{row(R"({"sourceGoodsCode":"G1","originalPrice":1.0})"),
                                                                   row(R"({"sourceGoodsCode":"G1","originalPrice":1.00})")});
  ASSERT_FALSE(differ);
  EXPECT_EQ(differ.error(), (ProductItemProblem{Reason::CONFLICTING_ROWS, std::nullopt}));
}

// Rows with the same batch merge: B2 holds 5 and +7, giving a stockQty of 12. A date-time
// production date is cut to its date. Lots sort by batchNo in byte order, so "B10" precedes "B2",
// and warehouseCode is omitted when absent. The stamp supplies syncRound and snapshotAt.
TEST(ProductItems, StockLotsMergeSortAndCarryTheRunStamp) {
  const SnapshotStamp stamp{42, snapshot_time_text(1796000000)};
  EXPECT_EQ(stamp.snapshot_at, "2026-11-30T00:53:20Z");
  const std::vector<ErpRow> rows = {
      row(R"({"sourceGoodsCode":"G1","batchNo":"B2","productionDate":"2024-01-01","validUntil":"2024-01-01","stockQty":"5"})"),
      row(R"({"sourceGoodsCode":"G1","batchNo":"B10","productionDate":"2024-01-01 00:00:00","validUntil":"2026-01-01","stockQty":3,"warehouseCode":"W1"})"),
      row(R"({"sourceGoodsCode":"G1","batchNo":"B2","productionDate":"2024-01-01","validUntil":"2024-01-01","stockQty":"+7"})"),
  };
  auto item = build_stock_snapshot_item("G1", rows, stamp);
  ASSERT_TRUE(item);
  const json::CanonicalTree* id = item->find("snapshotId");
  ASSERT_NE(id, nullptr);
  // snapshotId is 32 characters long and changes on every build, so it is removed before the rest
  // is compared exactly.
  EXPECT_EQ(id->as_string()->size(), 32u);
  json::CanonicalTree::Object members = *item->as_object();
  std::erase_if(members, [](const auto& m) { return m.first == "snapshotId"; });
  EXPECT_EQ(text_of(json::CanonicalTree(members)),
            R"({"isComplete":true,"lots":[)"
            R"({"batchNo":"B10","productionDate":"2024-01-01","stockQty":3,"validUntil":"2026-01-01","warehouseCode":"W1"},)"
            R"({"batchNo":"B2","productionDate":"2024-01-01","stockQty":12,"validUntil":"2024-01-01"}],)"
            R"("schemaVersion":2,"snapshotAt":"2026-11-30T00:53:20Z","sourceGoodsCode":"G1","syncRound":42})");
  // A second build from identical input gets a different snapshotId.
  EXPECT_NE(build_stock_snapshot_item("G1", rows, stamp)->find("snapshotId")->as_string(), id->as_string());

  // No rows still makes an item, with an empty lots array, unlike the info item which refuses with
  // NOT_RETURNED.
  auto empty = build_stock_snapshot_item("G1", std::vector<ErpRow>{}, stamp);
  ASSERT_TRUE(empty);
  EXPECT_EQ(text_of(*empty->find("lots")), "[]");

  struct Case {
    const char* second_row;
    ProductItemProblem problem;
  };
  // Each second row meets the first row's batch B1. A different warehouse conflicts on batchNo.
  // Adding INT64_MAX to the first row's 1 overflows, giving INVALID_VALUE on stockQty. A
  // validUntil before productionDate is invalid.
  const Case cases[] = {
      {R"({"sourceGoodsCode":"G1","batchNo":"B1","productionDate":"2024-01-01","validUntil":"2024-01-01","warehouseCode":"W2"})",
       {Reason::CONFLICTING_ROWS, "batchNo"}},
      {R"({"sourceGoodsCode":"G1","batchNo":"B1","productionDate":"2024-01-01","validUntil":"2024-01-01","warehouseCode":"W1","stockQty":"9223372036854775807"})",
       {Reason::INVALID_VALUE, "stockQty"}},
      {R"({"sourceGoodsCode":"G1","batchNo":" ","productionDate":"2024-01-01","validUntil":"2024-01-01"})",
       {Reason::REQUIRED_EMPTY, "batchNo"}},
      {R"({"sourceGoodsCode":"G1","batchNo":"B3","productionDate":"2025-01-01","validUntil":"2024-12-31"})",
       {Reason::INVALID_VALUE, "validUntil"}},
      {R"({"sourceGoodsCode":"G1","batchNo":"B3","productionDate":"2024-02-30","validUntil":"2024-12-31"})",
       {Reason::INVALID_VALUE, "productionDate"}},
      {R"({"sourceGoodsCode":"G1","batchNo":"B3","validUntil":"2024-12-31"})", {Reason::REQUIRED_EMPTY, "productionDate"}},
  };
  // Batch B1 in warehouse W1 with a quantity of 1. Each case pairs it with one second row.
  const ErpRow first =
      row(R"({"sourceGoodsCode":"G1","batchNo":"B1","productionDate":"2024-01-01","validUntil":"2024-01-01","warehouseCode":"W1","stockQty":1})");
  for (const Case& c : cases) {
    auto refused = build_stock_snapshot_item("G1", std::vector<ErpRow>{first, row(c.second_row)}, stamp);
    ASSERT_FALSE(refused) << c.second_row;
    EXPECT_EQ(refused.error(), c.problem) << c.second_row;
  }
}

}  // namespace
}  // namespace brenvia::sync
