// The record writer against the tree-based reference: for every kind, every column and a table of cell values
// (missing, null, blanks, texts with escapes, controls, invalid UTF-8 and CJK, numbers, dates, decimals, other
// JSON values), the same failure, or the same bytes, key, tree and digest.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent-core/crypto.hpp"
#include "agent-json/tree.hpp"
#include "erp_reporting_records.hpp"
#include "mysql_rows.hpp"
#include "reporting_record_reference.hpp"

namespace brenvia::sync::reporting {
namespace {

using json::CanonicalTree;
using json::NumText;

CanonicalTree text(std::string value) { return CanonicalTree(std::move(value)); }
CanonicalTree number(std::string value) { return CanonicalTree(NumText{std::move(value)}); }

std::string reason_text(ErpInvalidRowReasonV1 reason) {
  return reason == ErpInvalidRowReasonV1::REQUIRED_EMPTY ? "REQUIRED_EMPTY" : "INVALID_VALUE";
}

// What a path made of a row: its failure, a record it could not write, or the record's text, key and digest.
std::string reference_outcome(ReportingRecordKind kind, const ErpRow& row) {
  auto result = reference::reference_record(kind, row);
  if (const auto* failure = std::get_if<ColumnFailure>(&result)) {
    return "fail " + std::string(failure->column) + " " + reason_text(failure->reason);
  }
  const CanonicalTree& record = std::get<CanonicalTree>(result);
  auto written = json::write_tree(record);
  if (!written) return "unwritable";
  const std::string key = *record.find(kind_info(kind).key_field)->as_string();
  return *written + " key=" + key + " sha256=" + *sha256_hex(*written);
}

std::string writer_outcome(ReportingRecordWriter& writer, ReportingRecordKind kind, const ErpRow& row) {
  if (const auto failure = writer.convert(row)) {
    return "fail " + std::string(failure->column) + " " + reason_text(failure->reason);
  }
  std::string out = "left over from the row before";
  if (!writer.write(out)) return "unwritable";
  // The tree the inventory snapshot keeps is the same record.
  auto tree_text = json::write_tree(writer.tree());
  EXPECT_TRUE(tree_text && *tree_text == out) << out;
  (void)kind;
  return out + " key=" + std::string(writer.key()) + " sha256=" + *sha256_hex(out);
}

// A row of every column the kinds know (each with a valid value) and one they do not.
std::vector<std::pair<std::string, CanonicalTree>> full_row() {
  return {
      {"sourceCatalogItemId", text("C-1")},  {"sourceGoodsCode", number("1001")},
      {"sourceRecordId", text("R-1")},       {"goodsName", text("阿莫西林胶囊 0.25g*24粒")},
      {"scopeCode", text("处方药")},          {"manufacturerCode", text("M1")},
      {"manufacturer", text("华北制药股份有限公司")}, {"barcode", text("6900000000001")},
      {"medicalInsuranceCode", text("XJ01CA")}, {"spec", text("0.25g*24粒")},
      {"unit", text("盒")},                   {"approvalNo", text("国药准字H13020000")},
      {"status", text("在售")},               {"sourceUpdatedAt", text("2024-03-05 08:30:00")},
      {"supplierCode", text("S1")},           {"batchNo", text("B20240101")},
      {"supplierName", text("国药控股")},      {"productionDate", text("2024-01-01")},
      {"validUntil", text("2026-01-01 00:00:00")}, {"purchaseDate", text("2024-02-29")},
      {"purchaseQty", number("12.500")},      {"salesDate", text("2024-03-01T10:00:00")},
      {"salesQty", text("3")},                {"documentNo", text("D1")},
      {"lineNo", number("2")},                {"customerCode", text("K1")},
      {"customerName", text("北京仁和大药房")}, {"deliveryAddress", text("北京市\t朝阳区")},
      {"unitPrice", text("25.00")},           {"taxInclusiveAmount", number("-0.10")},
      {"stockQty", number("10")},             {"warehouseCode", text("W1")},
      {"warehouseName", text("一号仓")},       {"inboundDate", text("2024-01-02")},
      {"extra", CanonicalTree(true)},
  };
}

// The full row (only `kept` columns of it when given) with `column` set to `value`, or left out for none.
ErpRow row_with(const std::string& column, const std::optional<CanonicalTree>& value,
                const std::vector<std::string>& kept = {}) {
  static const std::vector<std::pair<std::string, CanonicalTree>> full = full_row();
  ErpRowBuilder builder;
  builder.reserve(kept.empty() ? full.size() : kept.size());
  for (const auto& [name, cell] : full) {
    if (!kept.empty() && std::find(kept.begin(), kept.end(), name) == kept.end()) continue;
    if (name != column) builder.add(name, cell);
    else if (value) builder.add(name, *value);
  }
  return std::move(builder).build();
}

// Cell values worth trying in any column; none stands for a missing column.
std::vector<std::optional<CanonicalTree>> cell_values() {
  std::vector<std::optional<CanonicalTree>> values = {
      std::nullopt, CanonicalTree(), CanonicalTree(false), CanonicalTree(CanonicalTree::Array{number("1")}),
      CanonicalTree(CanonicalTree::Object{{"a", number("1")}}),
  };
  for (const char* t : {"", "   ", "\u3000", "C-2", " padded\t", "a\tb\nc\rd", "x\x01y", "x\x7fy", "x\xc2\x85y",
                        "\xc2\x85", "quote\"back\\slash/", "\x1b[0m", "\xff\xfe", "\x01\xff", "ok\xe4\xb8", "中文 名称",
                        "2024-02-29", "2023-02-29", "2024-02-29 10:00:00", "2024-03-05T08:30:00.123+08:00",
                        "2024-03-05T08:30:00.1234567890", "2024-03-05 24:00:00", "2024-03-05T08:30:00z",
                        "2024-03-05T08:30:00-23:59", "2024-03-05T08:30:00+24:00", " 2024-01-02 ", "2024/02/29",
                        "2024-01-02\n", "2030-12-31", "3", "+3", "-0.00", "000000000000001.5", "1.1234567",
                        "123456789012345", "1.", ".5", "1.2.3", " 7.250 ", "-", "1e5"}) {
    values.emplace_back(text(t));
  }
  for (const std::size_t length : {64, 65, 128, 129, 255, 256, 500, 501}) values.emplace_back(text(std::string(length, 'a')));
  values.emplace_back(text(std::string(43, 'a') + "名"));  // 64 bytes with a character of three
  for (const char* n : {"0", "12", "-12", "12.5", "-0.50", "1e5", "18446744073709551615", "18446744073709551616",
                        "-9223372036854775808", "-9223372036854775809", "20240229"}) {
    values.emplace_back(number(n));
  }
  return values;
}

TEST(ReportingRecordWriter, WritesWhatTheTreePathWrote) {
  const std::vector<std::optional<CanonicalTree>> values = cell_values();
  for (const ReportingRecordKind kind : {ReportingRecordKind::Catalogue, ReportingRecordKind::Purchase,
                                         ReportingRecordKind::Sales, ReportingRecordKind::Inventory}) {
    // One writer for all rows of the kind, as a read uses it: rows of other shapes come in between.
    ReportingRecordWriter writer(kind);
    std::size_t written = 0;
    std::size_t failed = 0;
    // The kind's own columns are those of the record of a full row; one column it does not know stays too.
    std::vector<std::string> columns = {"extra"};
    auto full = reference::reference_record(kind, row_with("", std::nullopt));
    ASSERT_TRUE(std::holds_alternative<CanonicalTree>(full));
    for (const auto& [name, unused] : *std::get<CanonicalTree>(full).as_object()) columns.push_back(name);
    for (const std::string& column : columns) {
      for (const auto& value : values) {
        const ErpRow row = row_with(column, value, columns);
        const std::string expected = reference_outcome(kind, row);
        ASSERT_EQ(writer_outcome(writer, kind, row), expected)
            << "kind " << static_cast<int>(kind) << ", column " << column << ", value "
            << (value ? *json::write_tree(*value) : std::string("missing"));
        (expected.starts_with("{") ? written : failed)++;
      }
    }
    // The table reaches both sides of the rules for every kind.
    EXPECT_GT(written, 100U);
    EXPECT_GT(failed, 100U);
    EXPECT_GT(columns.size(), 10U);
  }
}

// Rows as the MySQL stream gives them: the text protocol's texts, numbers and NULLs under their column types,
// and the typed values of the binary protocol.
TEST(ReportingRecordWriter, RowsOfEveryColumnTypeTheDatabaseGives) {
  constexpr unsigned kDecimal = 246, kLongLong = 8, kDouble = 5, kDate = 10, kDateTime = 12, kTimestamp = 7,
                     kTime = 11, kVarString = 253, kBlob = 252;
  const std::vector<MySqlColumn> columns = {
      {"sourceRecordId", kLongLong},      {"sourceCatalogItemId", kVarString}, {"sourceGoodsCode", kBlob},
      {"stockQty", kDecimal},            {"purchaseQty", kDouble},            {"salesQty", kDecimal},
      {"productionDate", kDate},         {"validUntil", kDateTime},           {"sourceUpdatedAt", kTimestamp},
      {"purchaseDate", kDateTime},       {"salesDate", kDate},                {"goodsName", kVarString},
      {"scopeCode", kVarString},         {"lineNo", kTime},                   {"unitPrice", kDouble},
  };
  using Cells = std::vector<MySqlCell>;
  const MySqlDateValue midnight{2024, 2, 29, 0, 0, 0, 0};
  const MySqlDateValue noon{2026, 1, 1, 12, 0, 0, 500};
  const std::vector<Cells> rows = {
      {std::string_view("42"), std::string_view("C1"), std::string_view("G1"), std::string_view("10.000"),
       std::string_view("1.5e3"), std::string_view("-0.50"), std::string_view("2024-01-01"),
       std::string_view("2026-01-01 00:00:00"), std::string_view("2024-03-05 08:30:00"),
       std::string_view("2024-02-29 10:00:00"), std::string_view("2024-03-01"), std::string_view("阿莫西林\t胶囊"),
       MySqlNull{}, std::string_view("838:59:59"), std::string_view("0.1")},
      {std::int64_t{-7}, std::string_view(" C2 "), std::string_view("G2"), std::string_view("0.0000001"),
       2.5, std::string_view("12345678901234.123456"), midnight, noon, noon, midnight, midnight,
       std::string_view("x"), std::string_view(""), MySqlTimeValue{true, 1, 2, 3, 4, 5}, 1e16},
      {std::uint64_t{18446744073709551615ULL}, MySqlNull{}, std::string_view("G3"), MySqlNull{}, 0.0, MySqlNull{},
       MySqlNull{}, MySqlNull{}, MySqlNull{}, MySqlNull{}, MySqlNull{}, MySqlNull{}, MySqlNull{}, MySqlNull{},
       MySqlNull{}},
  };
  const MySqlRowShape shape(columns);
  for (const ReportingRecordKind kind : {ReportingRecordKind::Catalogue, ReportingRecordKind::Purchase,
                                         ReportingRecordKind::Sales, ReportingRecordKind::Inventory}) {
    ReportingRecordWriter writer(kind);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto row = shape.convert(rows[i]);
      ASSERT_TRUE(row);
      EXPECT_EQ(writer_outcome(writer, kind, *row), reference_outcome(kind, *row))
          << "kind " << static_cast<int>(kind) << ", row " << i;
    }
  }
}

}  // namespace
}  // namespace brenvia::sync::reporting
