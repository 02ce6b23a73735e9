#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "agent-json/tree.hpp"
#include "agent-sync/erp_rows.hpp"
#include "mysql_rows.hpp"
#include "sqlserver_row.hpp"

namespace brenvia::sync {
namespace {

ErpRow row_of(std::string_view json) { return json::parse_tree_l(json).value(); }

// Every kind of value a row can hold, with lengths on both sides of the one- and two-byte length forms, rows
// of different key lists interleaved as a concatenation of several results gives them, and rows of one key
// list whose values change kind from row to row (read in order, a row is rebuilt over the one before).
TEST(ErpRows, GivesBackEveryRowAsItWasKept) {
  const std::string long_text(200, 'x');
  const std::string longer_text(20000, 'y');
  std::string with_nul("a");
  with_nul.push_back('\0');
  with_nul += "b";
  std::vector<ErpRow> kept = {
      row_of(R"({"code":"G1","name":"阿莫西林胶囊","price":1.50,"stock":-12,"enabled":true,"off":false,"none":null})"),
      row_of(R"({"code":"G2","name":"","price":0.00,"stock":0,"enabled":false,"off":true,"none":null})"),
      row_of(R"({"b":[1,"two",{"three":3}],"a":{"k":null}})"),
      row_of(R"({"code":"G3","name":"x","price":1e-7,"stock":1,"enabled":true,"off":false,"none":"set"})"),
      // The same key list with every value of another kind than in the row before.
      row_of(R"({"code":null,"name":12,"price":"text","stock":true,"enabled":"yes","off":[],"none":0.5})"),
      row_of("{}"),
      row_of("null"),
      row_of(R"("a row that is a string")"),
      ErpRow(ErpRow::Object{{"long", ErpRow(long_text)}, {"longer", ErpRow(longer_text)}, {"nul", ErpRow(with_nul)}}),
  };
  ErpRows rows;
  for (const ErpRow& row : kept) rows.push_back(row);

  ASSERT_EQ(rows.size(), kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(rows[i], kept[i]) << i;
  EXPECT_EQ(rows.front(), kept.front());
  EXPECT_EQ(rows.back(), kept.back());
  EXPECT_EQ(std::vector<ErpRow>(rows.begin(), rows.end()), kept);

  const ErpRows copy = rows;
  EXPECT_EQ(copy, rows);
  ErpRows other = rows;
  other.push_back(row_of("{}"));
  EXPECT_FALSE(other == rows);
  other.clear();
  EXPECT_TRUE(other.empty());
  other.push_back(kept[0]);
  EXPECT_EQ(other[0], kept[0]);

  // A moved-from result takes rows again as an empty one.
  const ErpRows taken = std::move(other);
  EXPECT_EQ(taken[0], kept[0]);
  other.push_back(kept[2]);  // NOLINT(bugprone-use-after-move): reuse after a move is what is tested
  other.push_back(kept[0]);
  ASSERT_EQ(other.size(), 2u);
  EXPECT_EQ(other[0], kept[2]);
  EXPECT_EQ(other[1], kept[0]);
}

// Rows go into chunks of growing size and never span two; a row larger than any chunk gets one of its own.
TEST(ErpRows, ManyRowsAcrossChunksAndARowLargerThanAChunk) {
  ErpRows rows;
  const std::uint32_t shape = rows.add_shape({"code", "remark"});
  constexpr std::size_t kCount = 30000;
  const std::string huge(3u << 20, 'h');
  for (std::size_t i = 0; i < kCount; ++i) {
    ErpRows::RowWriter row = rows.begin_row(shape);
    row.string("G" + std::to_string(i));
    row.string(i == kCount / 2 ? huge : std::string(i % 300, 'r'));
    row.finish();
  }
  ASSERT_EQ(rows.size(), kCount);
  std::size_t i = 0;
  for (const ErpRow& row : rows) {
    ASSERT_EQ(*row.find("code")->as_string(), "G" + std::to_string(i));
    ASSERT_EQ(row.find("remark")->as_string()->size(), i == kCount / 2 ? huge.size() : i % 300) << i;
    ++i;
  }
}

// A row grows in the chunk it starts in and moves, unfinished, to a larger one when it outgrows it, as often
// as it needs; a row given up part way (here after it moved) leaves nothing behind.
TEST(ErpRows, RowsThatOutgrowTheirChunkWhileBeingWritten) {
  ErpRows rows;
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("c" + std::to_string(1000 + i));
  const std::uint32_t wide = rows.add_shape(names);
  const std::uint32_t narrow = rows.add_shape({"code"});
  const auto cell = [](int row, int column) { return std::string(100 + (row * 7 + column) % 5000, 'a' + column % 26); };
  const auto write_wide = [&](int row, int columns) {
    ErpRows::RowWriter writer = rows.begin_row(wide);
    for (int column = 0; column < columns; ++column) writer.string(cell(row, column));
    return writer;
  };
  for (int row = 0; row < 6; ++row) {
    ErpRows::RowWriter small = rows.begin_row(narrow);
    small.string("G" + std::to_string(row));
    small.finish();
    if (row == 3) write_wide(row, 250);  // given up: about 640 KB, moved more than once on the way
    write_wide(row, 300).finish();
  }
  ASSERT_EQ(rows.size(), 12u);
  for (int row = 0; row < 6; ++row) {
    const ErpRow small = rows[2 * row];
    EXPECT_EQ(*small.find("code")->as_string(), "G" + std::to_string(row));
    const ErpRow big = rows[2 * row + 1];
    ASSERT_EQ(big.as_object()->size(), 300u);
    for (int column = 0; column < 300; ++column) {
      ASSERT_EQ(*big.find(names[column])->as_string(), cell(row, column)) << row << " " << column;
    }
  }
  const ErpRows copy = rows;
  EXPECT_EQ(copy, rows);
}

// Packing a MySQL row straight into the rows gives what converting it gives, and a row that fails leaves the
// rows as they were.
TEST(ErpRows, PackedMySqlRowsMatchConvertedOnes) {
  const std::string bad_utf8 = "\xff";
  const MySqlRowShape shape({{"z_note", 253}, {"code", 253}, {"a_price", 246}, {"code", 253}, {"n", 3}});
  const std::vector<std::vector<MySqlCell>> cases = {
      {std::string_view("n"), std::string_view("first"), std::string_view("1.50"), std::string_view("last"),
       std::int64_t{-7}},
      {MySqlNull{}, std::string_view("x"), MySqlNull{}, MySqlNull{}, MySqlNull{}},
      {std::string_view("short"), std::string_view("row")},
      {std::string_view(bad_utf8), std::string_view("c"), std::string_view("1"), std::string_view("d"),
       std::string_view("1")},
      {std::string_view("n"), std::string_view("c"), std::string_view("1,5"), std::string_view("d"),
       std::string_view("1")},
      // Packed in key order (a_price first), yet the error names the first bad column in column order.
      {std::string_view(bad_utf8), std::string_view("c"), std::string_view("1,5"), std::string_view("d"),
       std::string_view("1")},
      // The first "code" is never kept (the last column of a name wins), but it is still checked.
      {std::string_view("n"), std::string_view(bad_utf8), std::string_view("1"), std::string_view("d"),
       std::string_view("1")},
      {std::string_view("after"), std::string_view("failures"), std::string_view("2"), std::string_view("e"),
       std::uint64_t{3}},
  };
  ErpRows rows;
  const std::uint32_t key_list = rows.add_shape(shape.key_names());
  std::vector<ErpRow> expected;
  for (const auto& cells : cases) {
    auto converted = shape.convert(cells);
    auto packed = shape.append_to(rows, key_list, cells);
    ASSERT_EQ(bool(converted), bool(packed));
    if (converted) expected.push_back(*converted);
    else EXPECT_EQ(packed.error(), converted.error());
    ASSERT_EQ(rows.size(), expected.size());
  }
  EXPECT_EQ(std::vector<ErpRow>(rows.begin(), rows.end()), expected);
}

// The same for SQL Server rows, which never fail; a repeated name keeps its last column.
TEST(ErpRows, PackedSqlServerRowsMatchConvertedOnes) {
  const std::vector<std::string> columns = {"z", "code", "amount", "code", "at"};
  const SqlServerRowShape shape(columns);
  const std::vector<std::vector<SqlServerValue>> cases = {
      {SqlServerNull{}, std::string("first"), SqlServerDecimal{700, 2}, std::string("last"), SqlServerDate{738944}},
      {true, std::int64_t{-3}, 12.5, SqlServerBinary{}, std::numeric_limits<double>::quiet_NaN()},
      {std::string("short")},
  };
  ErpRows rows;
  const std::uint32_t key_list = rows.add_shape(shape.key_names());
  std::vector<ErpRow> expected;
  for (const auto& values : cases) {
    shape.append_to(rows, key_list, values);
    expected.push_back(sqlserver_row_to_json(columns, values));
  }
  EXPECT_EQ(std::vector<ErpRow>(rows.begin(), rows.end()), expected);
  EXPECT_EQ(json::write_tree(rows[0]).value(), R"({"amount":7.00,"at":"2024-02-29","code":"last","z":null})");
}

}  // namespace
}  // namespace brenvia::sync
