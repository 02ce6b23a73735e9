/*
 * Tests the conversion of decoded SQL Server values into canonical JSON, with no server involved.
 * One table pairs each value kind with its expected text, including the null, NaN and overflow
 * cases that become null. A second test builds whole rows from column names and values, checking
 * key order, duplicate names and mismatched lengths.
 */
#include "sqlserver_row.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "agent-json/tree.hpp"

namespace brenvia::sync {
namespace {

std::string json_of(const SqlServerValue& value) {
  auto text = json::write_tree(sqlserver_value_to_json(value));
  return text ? *text : "<unwritable>";
}

// Day counts up to 2024-03-05. The first counts from 1900-01-01, the base for datetime; the second
// from 0001-01-01, the base for date and datetime2.
constexpr std::int64_t kDays1900To20240305 = 45354;
constexpr std::int64_t kDays0001To20240305 = 738949;

// Setting bit 127 and casting gives the most negative 128-bit value, whose magnitude has no
// positive counterpart. The table expects it to become null.
Int128 min_int128() { return static_cast<Int128>(static_cast<UInt128>(1) << 127); }

TEST(SqlServerRowTest, ValuesBecomeTheirJsonTexts) {
  struct Case {
    const char* what;
    SqlServerValue value;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"null", SqlServerNull{}, "null"},
      {"int", std::int64_t{12}, "12"},
      {"bigint", std::int64_t{-9000000000}, "-9000000000"},
      {"bit", true, "true"},
      {"real 100", 100.0F, "100"},
      {"real 1.5", 1.5F, "1.5"},
      {"real 1e20 written out", 1e20F, "100000000000000000000"},
      {"real NaN", std::numeric_limits<float>::quiet_NaN(), "null"},
      {"float 100", 100.0, "100.0"},
      {"money 12.5", 125000 / 10000.0, "12.5"},
      {"float 1e16", 1e16, "1e16"},
      {"float infinity", std::numeric_limits<double>::infinity(), "null"},
      {"decimal(10,2) 0.07", SqlServerDecimal{7, 2}, "0.07"},
      {"decimal(10,2) 7", SqlServerDecimal{700, 2}, "7.00"},
      {"decimal -0.5", SqlServerDecimal{-5, 1}, "-0.5"},
      {"decimal -0.005", SqlServerDecimal{-5, 3}, "-0.005"},
      {"decimal 100 scale 0", SqlServerDecimal{100, 0}, "100"},
      {"decimal zero", SqlServerDecimal{0, 2}, "0.00"},
      {"decimal most negative", SqlServerDecimal{min_int128(), 0}, "null"},
      {"text kept untrimmed", std::string("  中文 "), "\"  中文 \""},
      {"varbinary with content", SqlServerBinary{}, "null"},
      {"uniqueidentifier",
       SqlServerGuid{0x6F9619FF, 0x8B86, 0xD011, {0xB4, 0x2D, 0x00, 0xC0, 0x4F, 0xC9, 0x64, 0xFF}},
       "\"6f9619ff-8b86-d011-b42d-00c04fc964ff\""},
      {"datetime .003", SqlServerDateTime{kDays1900To20240305, (8 * 3600 + 30 * 60) * 300 + 1},
       "\"2024-03-05T08:30:00.003333\""},
      {"datetime before 1900", SqlServerDateTime{-1, 0}, "\"1899-12-31T00:00:00.000000\""},
      {"smalldatetime", SqlServerDateTime{kDays1900To20240305, 23U * 60 * 60 * 300 + 59U * 60 * 300},
       "\"2024-03-05T23:59:00.000000\""},
      {"date", SqlServerDate{kDays0001To20240305}, "\"2024-03-05\""},
      {"date year 1", SqlServerDate{0}, "\"0001-01-01\""},
      {"time(7)", SqlServerTime{(13ULL * 3600 + 5 * 60 + 9) * 10000000 + 1234567, 7},
       "\"13:05:09.123456\""},
      {"time(3)", SqlServerTime{(1ULL * 3600) * 1000 + 5, 3}, "\"01:00:00.005000\""},
      {"datetime2(2)", SqlServerDateTime2{{kDays0001To20240305}, {(8ULL * 3600 + 30 * 60) * 100 + 50, 2}},
       "\"2024-03-05T08:30:00.500000\""},
      {"datetimeoffset -210",
       SqlServerDateTimeOffset{{kDays0001To20240305}, {(8ULL * 3600) * 10000000, 7}, -210},
       "\"2024-03-05T08:00:00.000000-03:30\""},
      {"datetimeoffset 0", SqlServerDateTimeOffset{{kDays0001To20240305}, {0, 7}, 0},
       "\"2024-03-05T00:00:00.000000+00:00\""},
      {"datetimeoffset -30", SqlServerDateTimeOffset{{kDays0001To20240305}, {0, 7}, -30},
       "\"2024-03-05T00:00:00.000000-00:30\""},
      {"datetimeoffset +480", SqlServerDateTimeOffset{{kDays0001To20240305}, {0, 7}, 480},
       "\"2024-03-05T00:00:00.000000+08:00\""},
  };
  // The tick examples work like this. datetime counts 1/300 s, so 08:30:00 plus one tick is
  // .003333. time(3) counts milliseconds, so 3600005 is 01:00:00.005000. A real prints without
  // ".0", while a float keeps it.
  for (const Case& c : cases) EXPECT_EQ(json_of(c.value), c.json) << c.what;
}

TEST(SqlServerRowTest, RowKeysSortedLastDuplicateWinsSurplusIgnored) {
  // "code" appears twice and there are five values for four columns. The later "B2" wins, the
  // surplus 99 is dropped, and keys come out sorted.
  const std::vector<std::string> columns = {"code", "名称", "amount", "code"};
  const std::vector<SqlServerValue> values = {std::string("A1"), std::string("螺丝"), SqlServerDecimal{150, 2},
                                              std::string("B2"), std::int64_t{99}};
  auto text = json::write_tree(sqlserver_row_to_json(columns, values));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"amount":1.50,"code":"B2","名称":"螺丝"})");

  const std::vector<std::string> more_columns = {"a", "b"};
  const std::vector<SqlServerValue> fewer_values = {std::int64_t{1}};
  // With fewer values than columns, the column without a value is left out entirely rather than
  // written as null.
  auto short_row = json::write_tree(sqlserver_row_to_json(more_columns, fewer_values));
  ASSERT_TRUE(short_row);
  EXPECT_EQ(*short_row, R"({"a":1})");
}

}  // namespace
}  // namespace brenvia::sync
