/*
 * Unit tests for the text forms that row values take in JSON: number, decimal, date and time
 * texts, MySQL cells converted into one JSON object per row (alone or through a reusable row
 * shape), column names with invalid bytes, and JSON cells reduced to plain text. Each conversion
 * is checked by writing the resulting tree with json_of and comparing the exact JSON text, so key
 * order, number spelling and escaping are all part of what is checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "agent-json/tree.hpp"
#include "agent-sync/erp_row.hpp"
#include "mysql_rows.hpp"

namespace brenvia::sync {
namespace {

// Writing a row that cannot be written throws through value(), so a failed write shows up as a
// test error rather than an empty string.
std::string json_of(const ErpRow& row) { return json::write_tree(row).value(); }

// Float texts never use an exponent and drop a trailing ".0", so 1e20f prints every digit. Double
// texts keep ".0" on whole numbers and switch to exponent form for 1e16 and 1.5e-7 but not for
// 0.00001. Not-a-number and infinity give no text at all.
TEST(ErpValueTexts, Floats) {
  EXPECT_EQ(float32_number_text(1.5f), "1.5");
  EXPECT_EQ(float32_number_text(100.0f), "100");
  EXPECT_EQ(float32_number_text(1e20f), "100000000000000000000");
  EXPECT_EQ(float32_number_text(0.1f), "0.1");
  EXPECT_EQ(float32_number_text(-0.00015f), "-0.00015");
  EXPECT_EQ(float32_number_text(0.0f), "0");
  EXPECT_EQ(float32_number_text(123.456f), "123.456");
  EXPECT_EQ(float32_number_text(std::numeric_limits<float>::quiet_NaN()), std::nullopt);

  // Each pair is a double and the exact text expected for it. The text is also streamed as the
  // failure message so a broken entry is named.
  const std::pair<double, const char*> doubles[] = {
      {100.0, "100.0"}, {0.1, "0.1"},     {0.00012, "0.00012"}, {0.0, "0.0"},         {12.5, "12.5"},
      {1e16, "1e16"},   {1.5e-7, "1.5e-7"}, {1.234e33, "1.234e33"}, {-2.5, "-2.5"}, {0.00001, "0.00001"},
      {9999999999999998.0, "9999999999999998.0"}, {-1e-300, "-1e-300"}};
  for (const auto& [value, text] : doubles) EXPECT_EQ(float64_number_text(value), text) << text;
  EXPECT_EQ(float64_number_text(std::numeric_limits<double>::infinity()), std::nullopt);
}

// The scale is the count of digits after the point, padded with leading zeros: 5 at scale 3 gives
// "0.005" and 0 at scale 2 keeps both zeros as "0.00".
TEST(ErpValueTexts, Decimals) {
  EXPECT_EQ(decimal_number_text(Int128{12345}, 2), "123.45");
  EXPECT_EQ(decimal_number_text(Int128{5}, 3), "0.005");
  EXPECT_EQ(decimal_number_text(Int128{-5}, 3), "-0.005");
  EXPECT_EQ(decimal_number_text(Int128{0}, 2), "0.00");
  EXPECT_EQ(decimal_number_text(Int128{7}, 2), "0.07");
  EXPECT_EQ(decimal_number_text(Int128{700}, 2), "7.00");
  EXPECT_EQ(decimal_number_text(Int128{100}, 0), "100");
  // All bits set, shifted right by one, is the largest Int128 (2^127 - 1), which still converts.
  // The value one below its negation is the smallest Int128, and that one gives no text.
  const Int128 largest = static_cast<Int128>(~UInt128{0} >> 1);
  EXPECT_EQ(decimal_number_text(largest, 0), "170141183460469231731687303715884105727");
  EXPECT_EQ(decimal_number_text(-largest - 1, 0), std::nullopt);
}

// Years are padded to four digits. Times may run past 24 hours, and fractions always carry six
// digits.
TEST(ErpValueTexts, DatesAndTimes) {
  EXPECT_EQ(date_text(987, 1, 2), "0987-01-02");
  EXPECT_EQ(datetime_text(2024, 3, 5, 8, 30, 0, 3333), "2024-03-05T08:30:00.003333");
  EXPECT_EQ(time_text(26, 0, 0, 0), "26:00:00.000000");
  // Day 45354 counted from 1900 lands on 2024-03-05. Counting from 0001, day 0 is the first day
  // itself and day 738944 falls on a leap day.
  const CivilDate d1900 = civil_date_from_days_since_1900(45354);
  EXPECT_EQ(date_text(d1900.year, d1900.month, d1900.day), "2024-03-05");
  const CivilDate d0001 = civil_date_from_days_since_0001(0);
  EXPECT_EQ(date_text(d0001.year, d0001.month, d0001.day), "0001-01-01");
  const CivilDate leap = civil_date_from_days_since_0001(738944);
  EXPECT_EQ(date_text(leap.year, leap.month, leap.day), "2024-02-29");
}

// Output keys come out sorted bytewise whatever the column order. The same "1.50" text becomes the
// number 1.50, scale kept, in the "dec" column but stays a string in "num_text". The "year" text
// becomes a number, and the largest uint64 is written exactly.
TEST(MySqlRowConversion, TextAndBinaryShapes) {
  // Each column pairs a name with a numeric type code, and the cells below line up with these
  // columns by position.
  const std::vector<MySqlColumn> columns = {
      {"dec", 246}, {"name", 253}, {"num_text", 253}, {"i", 3}, {"u", 8}, {"f", 4}, {"d", 5},
      {"day", 12}, {"moment", 12}, {"span", 11}, {"nothing", 3}, {"year", 13}};
  const std::vector<MySqlCell> cells = {std::string_view("1.50"),
                                        std::string_view("阿莫西林"),
                                        std::string_view("1.50"),
                                        std::int64_t{-12},
                                        std::uint64_t{18446744073709551615ull},
                                        1.5f,
                                        100.0,
                                        MySqlDateValue{2024, 3, 5, 0, 0, 0, 0},
                                        MySqlDateValue{2024, 3, 5, 0, 0, 1, 0},
                                        MySqlTimeValue{true, 1, 2, 0, 0, 0},
                                        MySqlNull{},
                                        std::string_view("2024")};
  auto row = mysql_row_to_json(columns, cells);
  ASSERT_TRUE(row);
  // The negative time of 1 day and 2 hours comes out as "-26:00:00.000000", days folded into
  // hours. A date whose time is all zero is written as a date only.
  EXPECT_EQ(json_of(*row),
            R"({"d":100.0,"day":"2024-03-05","dec":1.50,"f":1.5,"i":-12,"moment":"2024-03-05T00:00:01.000000",)"
            R"("name":"阿莫西林","nothing":null,"num_text":"1.50","span":"-26:00:00.000000",)"
            R"("u":18446744073709551615,"year":2024})");
}

// Of two columns with one name, only the later cell is kept. A cell beyond the last column is
// ignored rather than rejected.
TEST(MySqlRowConversion, RepeatedNamesKeepTheLastAndSurplusIsIgnored) {
  const std::vector<MySqlColumn> columns = {{"code", 253}, {"b", 253}, {"code", 253}};
  const std::vector<MySqlCell> cells = {std::string_view("first"), std::string_view("x"), std::string_view("second"),
                                        std::string_view("surplus")};
  auto row = mysql_row_to_json(columns, cells);
  ASSERT_TRUE(row);
  EXPECT_EQ(json_of(*row), R"({"b":"x","code":"second"})");
}

// Invalid UTF-8 text, a decimal written with a comma, "inf" text in a double column, and a
// non-finite float or double each fail. The message carries the column name inside a fixed
// sentence.
TEST(MySqlRowConversion, UnreadableValuesFailNamingTheColumn) {
  const std::string bad_utf8 = "\xff\xfe";
  struct Case {
    MySqlColumn column;
    MySqlCell cell;
  };
  const Case cases[] = {
      {{"blob", 252}, std::string_view(bad_utf8)},
      {{"amount", 246}, std::string_view("1,5")},
      {{"amount", 5}, std::string_view("inf")},
      {{"ratio", 5}, std::numeric_limits<double>::quiet_NaN()},
      {{"ratio", 4}, std::numeric_limits<float>::infinity()},
  };
  for (const auto& c : cases) {
    // Each case converts a one-column row built from spans over the single column and cell.
    auto row = mysql_row_to_json(std::span(&c.column, 1), std::span(&c.cell, 1));
    ASSERT_FALSE(row) << c.column.name;
    EXPECT_EQ(row.error().message, "列 " + c.column.name + " 的值无法读取，请在 SQL 中转换类型");
  }
}

// One shape serves every row of a result set: its key order is worked out once, while the checks still run
// per row in column order, so the error names the first unreadable column, not the first in key order.
TEST(MySqlRowConversion, ShapeOfAResultSet) {
  const std::string bad_utf8 = "\xff";
  const MySqlRowShape shape({{"z_note", 253}, {"code", 253}, {"a_price", 246}, {"code", 253}});
  struct Case {
    const char* what;
    std::vector<MySqlCell> cells;
    const char* json;           // the row, or null when it fails
    const char* failing_column;
  };
  const Case cases[] = {
      {"full row", {std::string_view("n"), std::string_view("first"), std::string_view("1.50"), std::string_view("last")},
       R"({"a_price":1.50,"code":"last","z_note":"n"})", nullptr},
      {"next row, nulls", {MySqlNull{}, std::string_view("x"), MySqlNull{}, MySqlNull{}},
       R"({"a_price":null,"code":null,"z_note":null})", nullptr},
      {"short row pairs only its cells", {std::string_view("n"), std::string_view("first")},
       R"({"code":"first","z_note":"n"})", nullptr},
      {"first failing column in column order",
       {std::string_view(bad_utf8), std::string_view("c"), std::string_view("1,5"), std::string_view("d")}, nullptr,
       "z_note"},
      {"a replaced earlier value still has to be readable",
       {std::string_view("n"), std::string_view(bad_utf8), std::string_view("2"), std::string_view("fine")}, nullptr,
       "code"},
  };
  for (const auto& c : cases) {
    auto row = shape.convert(c.cells);
    if (c.json != nullptr) {
      ASSERT_TRUE(row) << c.what;
      EXPECT_EQ(json_of(*row), c.json) << c.what;
      // A shape's conversion must equal the one-off conversion over the same columns for every
      // accepted row.
      EXPECT_EQ(*row, mysql_row_to_json(shape.columns(), c.cells).value()) << c.what;
    } else {
      ASSERT_FALSE(row) << c.what;
      EXPECT_EQ(row.error().message, std::string("列 ") + c.failing_column + " 的值无法读取，请在 SQL 中转换类型")
          << c.what;
    }
  }
}

// An invalid byte in a column name is replaced by a fixed byte sequence instead of failing, while
// valid multibyte names pass unchanged.
TEST(MySqlRowConversion, ColumnNamesWithInvalidBytes) {
  EXPECT_EQ(mysql_column_name("a\xff" "b"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(mysql_column_name("名称"), "名称");
}

// A missing cell, a whitespace-only string and JSON null all give no text. Strings are trimmed,
// number text is kept as written (so "12.0" keeps its zero), and booleans become "false" or
// "true".
TEST(JsonCellToText, Table) {
  const json::CanonicalTree blank(std::string("  \t "));
  const json::CanonicalTree padded(std::string(" 客户 "));
  const json::CanonicalTree number(json::NumText{"12.0"});
  const json::CanonicalTree no(false);
  const json::CanonicalTree null;
  EXPECT_EQ(json_cell_to_text(nullptr), std::nullopt);
  EXPECT_EQ(json_cell_to_text(&blank), std::nullopt);
  EXPECT_EQ(json_cell_to_text(&padded), "客户");
  EXPECT_EQ(json_cell_to_text(&number), "12.0");
  EXPECT_EQ(json_cell_to_text(&no), "false");
  EXPECT_EQ(json_cell_to_text(&null), std::nullopt);
}

}  // namespace
}  // namespace brenvia::sync
