// The staging column contract: which exports pass, the typed rows they become, and the exact refusal texts.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent-json/tree.hpp"
#include "staging_contract.hpp"

namespace brenvia::sync {
namespace {

using namespace std::chrono;
using Kind = StagingColumnKind;

constexpr std::string_view kId = "01HZX4K7Q8R9S0T1V2W3X4Y5Z6";
// The push time handed to validate_export_payload in every test, 2024-06-01 09:15:07 local time;
// each accepted header row must carry it in push_time whatever the payload says.
const StagingLocalDateTime kPushTime{local_days(year(2024) / 6 / 1) + hours(9) + minutes(15) + seconds(7)};

// A parse failure is recorded as a non-fatal failure naming the text, and an empty tree is
// returned so the test keeps running and fails at its own assertions instead of dereferencing an
// empty result.
json::CanonicalTree parse(std::string_view text) {
  auto tree = json::parse_tree_l(text);
  EXPECT_TRUE(tree) << text;
  return tree ? std::move(*tree) : json::CanonicalTree{};
}

// `object` with `key` set to the JSON `value`, or removed when `value` is none.
json::CanonicalTree with(const json::CanonicalTree& object, std::string_view key, std::optional<std::string_view> value) {
  // Members are copied in order without `key`, and a new value is appended at the end, so a
  // replaced key moves to the last position; the tests that use this rely on validation not
  // depending on member order.
  json::CanonicalTree::Object members;
  for (const auto& member : *object.as_object()) {
    if (member.first != key) members.push_back(member);
  }
  // The value is JSON text, so "null" gives a JSON null member while std::nullopt removes the key
  // entirely; the tests treat these two as different inputs.
  if (value) members.emplace_back(std::string(key), parse(*value));
  return json::CanonicalTree(std::move(members));
}

// Parsed once and shared by reference across all tests; every variation goes through with(), which
// builds a copy, so no test can change the fixture another test sees.
const json::CanonicalTree& order_header() {
  static const json::CanonicalTree header = parse(R"({
    "change_type":"CREATE","order_version":3,"order_no":"SO-0001","platform_customer_id":"PC-9",
    "erp_customer_id":"E-7","customer_name":"仁和大药房","price_customer_type":"RETAIL",
    "order_time":"2024-05-01 08:30:00","accept_time":"2024-05-01 09:00:00","total_quantity":"3",
    "total_amount":"12.50","receiver_name":"张三","receiver_phone":"13800000000","receiver_address":"北京市"})");
  return header;
}

// A complete, valid order detail with line_no 1; tests derive further lines from it by replacing
// single members.
const json::CanonicalTree& detail_line() {
  static const json::CanonicalTree line = parse(R"({
    "line_no":1,"detail_id":"D-1","erp_goods_code":"G-100","goods_name":"阿莫西林胶囊","spec":"0.25g*24粒",
    "unit":"盒","manufacturer":"华北制药","batch_no":"B2024","quantity":"3","unit_price":"4.1667","amount":"12.50"})");
  return line;
}

// It has no credit_code member, and the typed-row test expects that column as a Text null.
const json::CanonicalTree& customer_header() {
  static const json::CanonicalTree header = parse(R"({
    "platform_customer_id":"PC-9","customer_version":2,"change_type":"UPSERT","customer_type_code":"PHARMACY",
    "customer_type_name":"药店","customer_name":"仁和大药房","approved_by":"李四",
    "approve_time":"2024-04-30 17:00:00"})");
  return header;
}

// valid_until is JSON null and is_long_term is a JSON integer, while fields_json and image_urls
// are strings that happen to hold JSON text; they are treated as plain text columns.
const json::CanonicalTree& customer_document() {
  static const json::CanonicalTree document = parse(R"({
    "document_type_code":"BUSINESS_LICENSE","document_type_name":"营业执照","certificate_no":"91110000X",
    "issue_date":"2020-01-15","valid_until":null,"is_long_term":1,"fields_json":"{}",
    "image_urls":"[\"https://img.example/1.jpg\"]"})");
  return document;
}

// Builds the two-member envelope: the header object under `header_key`, then `details` wrapped as
// a JSON array under `detail_key`.
json::CanonicalTree payload_of(std::string_view header_key, const json::CanonicalTree& header, std::string_view detail_key,
                       json::CanonicalTree::Array details) {
  return json::CanonicalTree(json::CanonicalTree::Object{{std::string(header_key), header},
                                         {std::string(detail_key), json::CanonicalTree(std::move(details))}});
}

// The defaults give a well-formed item: the id kId and version "0.1", which is the only version
// the envelope tests accept ("0.10", "0.1 " and "" are refused).
cloud::ErpExportItemV1 item_of(std::string kind, json::CanonicalTree payload, std::string id = std::string(kId),
                               std::string version = "0.1") {
  cloud::ErpExportItemV1 item;
  item.export_id = std::move(id);
  item.kind = std::move(kind);
  item.payload_schema_version = std::move(version);
  item.payload = std::move(payload);
  return item;
}

// Defaults to a single detail line; passing {} produces an empty details array, which is accepted
// and gives only the header row.
cloud::ErpExportItemV1 order_item(const json::CanonicalTree& header, json::CanonicalTree::Array details = {detail_line()}) {
  return item_of("ORDER_CREATE", payload_of("order", header, "details", std::move(details)));
}

// Names are collected in row order, so comparing this vector checks both the column set and the
// column order.
std::vector<std::string> column_names(const StagingRow& row) {
  std::vector<std::string> names;
  for (const auto& value : row.values) names.push_back(value.first);
  return names;
}

// Returns the first column with this name; a missing column is recorded as a failure and a static
// Text null is returned, so the surrounding EXPECT_EQ can still compare without crashing.
const StagingValue& value_of(const StagingRow& row, std::string_view column) {
  for (const auto& value : row.values) {
    if (value.first == column) return value.second;
  }
  static const StagingValue missing = StagingValue::null_of(Kind::Text);
  ADD_FAILURE() << "no column " << column;
  return missing;
}

// Success maps to "<accepted>", so an item that is wrongly accepted shows up as a readable
// mismatch instead of reading error() from a successful result.
std::string refusal(const cloud::ErpExportItemV1& item) {
  auto validated = validate_export_payload(item, kPushTime);
  if (validated) return "<accepted>";
  return validated.error();
}

TEST(StagingContract, OrderExportBecomesTypedHeaderAndDetailRows) {
  // The second line differs only in line_no = 2; because with() moves line_no to the end of the
  // object, the fixed column order expected below shows that row order comes from the layout, not
  // from the payload's member order.
  auto second = with(detail_line(), "line_no", "2");
  auto validated = validate_export_payload(order_item(order_header(), {detail_line(), second}), kPushTime);
  ASSERT_TRUE(validated) << validated.error();
  EXPECT_EQ(validated->export_id, kId);
  EXPECT_EQ(validated->header_table, "bv_order");
  EXPECT_EQ(validated->key_column, "order_id");
  // One header row followed by one row per detail element, in array order: 1 + 2 = 3.
  ASSERT_EQ(validated->rows.size(), 3u);

  // The batch write names the columns in this order; the key column comes first in every row.
  const StagingRow& header = validated->rows[0];
  EXPECT_EQ(header.table, "bv_order");
  // 17 columns: the 14 header members of the fixture, plus the order_id key column in front, plus
  // remark (absent from the payload) and push_time (set by the service).
  EXPECT_EQ(column_names(header),
            (std::vector<std::string>{"order_id", "change_type", "order_version", "order_no", "platform_customer_id",
                                      "erp_customer_id", "customer_name", "price_customer_type", "order_time",
                                      "accept_time", "total_quantity", "total_amount", "receiver_name",
                                      "receiver_phone", "receiver_address", "remark", "push_time"}));
  EXPECT_EQ(value_of(header, "order_id"), StagingValue::of_text(std::string(kId)));
  EXPECT_EQ(value_of(header, "order_version"), StagingValue::of_integer(3));
  EXPECT_EQ(value_of(header, "customer_name"), StagingValue::of_text("仁和大药房"));
  EXPECT_EQ(value_of(header, "total_amount"), StagingValue::of_decimal("12.50"));
  EXPECT_EQ(value_of(header, "order_time"),
            StagingValue::of_date_time(StagingLocalDateTime(local_days(year(2024) / 5 / 1) + hours(8) + minutes(30))));
  // A column absent from the payload still appears, as a null that keeps its column kind.
  EXPECT_EQ(value_of(header, "remark"), StagingValue::null_of(Kind::Text));
  EXPECT_EQ(value_of(header, "push_time"), StagingValue::of_date_time(kPushTime));

  // Index 0 is the header, so detail rows are 1 and 2, and the fixtures give each row a line_no
  // equal to its index.
  for (std::size_t i = 1; i < 3; ++i) {
    const StagingRow& line = validated->rows[i];
    EXPECT_EQ(line.table, "bv_order_detail");
    EXPECT_EQ(column_names(line),
              (std::vector<std::string>{"order_id", "line_no", "detail_id", "erp_goods_code", "goods_name", "spec",
                                        "unit", "manufacturer", "batch_no", "quantity", "unit_price", "amount"}));
    EXPECT_EQ(value_of(line, "order_id"), StagingValue::of_text(std::string(kId)));
    EXPECT_EQ(value_of(line, "line_no"), StagingValue::of_integer(static_cast<std::int64_t>(i)));
  }
}

TEST(StagingContract, EveryKindSelectsItsLayoutAndEmptyDetailsGiveOnlyTheHeader) {
  const json::CanonicalTree return_header = parse(R"({
    "return_no":"RT-1","return_type":"QUALITY","order_no":"SO-0001","platform_customer_id":"PC-9",
    "customer_name":"仁和大药房","return_time":"2024-05-03 10:00:00","total_quantity":"1","total_amount":"4.17"})");
  // Each case names the layout expected for one export kind; the column counts include the key
  // column and, for headers, push_time and any columns the payload never sends.
  struct Case {
    std::string kind;
    cloud::ErpExportItemV1 item;
    std::string header_table, detail_table, key_column;
    std::size_t header_columns, detail_columns;
  } cases[] = {
      {"ORDER_CREATE", order_item(order_header()), "bv_order", "bv_order_detail", "order_id", 17, 12},
      {"ORDER_CANCEL", item_of("ORDER_CANCEL", payload_of("order", order_header(), "details", {detail_line()})),
       "bv_order", "bv_order_detail", "order_id", 17, 12},
      {"ORDER_ADJUST", item_of("ORDER_ADJUST", payload_of("order", order_header(), "details", {detail_line()})),
       "bv_order", "bv_order_detail", "order_id", 17, 12},
      {"ORDER_RETURN", item_of("ORDER_RETURN", payload_of("return", return_header, "details", {detail_line()})),
       "bv_return", "bv_return_detail", "return_id", 12, 12},
      {"CUSTOMER_UPSERT",
       item_of("CUSTOMER_UPSERT", payload_of("customer", customer_header(), "documents", {customer_document()})),
       "bv_customer", "bv_customer_document", "profile_id", 25, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto validated = validate_export_payload(c.item, kPushTime);
    ASSERT_TRUE(validated) << validated.error();
    EXPECT_EQ(validated->header_table, c.header_table);
    EXPECT_EQ(validated->key_column, c.key_column);
    // Each case has exactly one detail element, so one header row plus one detail row.
    ASSERT_EQ(validated->rows.size(), 2u);
    EXPECT_EQ(validated->rows[0].table, c.header_table);
    EXPECT_EQ(validated->rows[0].values.size(), c.header_columns);
    EXPECT_EQ(validated->rows[1].table, c.detail_table);
    EXPECT_EQ(validated->rows[1].values.size(), c.detail_columns);
    // Every row, header and detail alike, starts with the layout's key column holding the export
    // id as text.
    for (const StagingRow& row : validated->rows) {
      EXPECT_EQ(row.values.front().first, c.key_column);
      EXPECT_EQ(row.values.front().second, StagingValue::of_text(std::string(kId)));
    }
    EXPECT_EQ(value_of(validated->rows[0], "push_time"), StagingValue::of_date_time(kPushTime));

    // The same export without detail elements is just its header row.
    cloud::ErpExportItemV1 bare = c.item;
    // Only CUSTOMER_UPSERT uses "documents" as its detail key; "[]" swaps in an empty array, which
    // is accepted, unlike {} or null, which are refused as missing.
    bare.payload = with(bare.payload, c.item.kind == "CUSTOMER_UPSERT" ? "documents" : "details", "[]");
    auto header_only = validate_export_payload(bare, kPushTime);
    ASSERT_TRUE(header_only) << header_only.error();
    EXPECT_EQ(header_only->rows.size(), 1u);
  }
}

// rows[1] is the single document row that follows the customer header.
TEST(StagingContract, CustomerDocumentRowsAreTyped) {
  auto validated = validate_export_payload(
      item_of("CUSTOMER_UPSERT", payload_of("customer", customer_header(), "documents", {customer_document()})),
      kPushTime);
  ASSERT_TRUE(validated) << validated.error();
  const StagingRow& document = validated->rows[1];
  EXPECT_EQ(column_names(document),
            (std::vector<std::string>{"profile_id", "document_type_code", "document_type_name", "certificate_no",
                                      "issue_date", "valid_until", "is_long_term", "fields_json", "image_urls"}));
  // issue_date "2020-01-15" is typed as a calendar date, not a date-time.
  EXPECT_EQ(value_of(document, "issue_date"), StagingValue::of_date(year(2020) / 1 / 15));
  EXPECT_EQ(value_of(document, "valid_until"), StagingValue::null_of(Kind::Date));
  EXPECT_EQ(value_of(document, "is_long_term"), StagingValue::of_integer(1));
  EXPECT_EQ(value_of(validated->rows[0], "customer_version"), StagingValue::of_integer(2));
  // credit_code is not in the customer fixture but is part of the bv_customer layout, so it is
  // filled as a Text null.
  EXPECT_EQ(value_of(validated->rows[0], "credit_code"), StagingValue::null_of(Kind::Text));
}

// Cases run in checking order: id, then version, then kind, then unknown top-level keys, then
// missing header or details.
TEST(StagingContract, EnvelopeRefusalsInOrder) {
  const json::CanonicalTree good = payload_of("order", order_header(), "details", {detail_line()});
  struct Case {
    std::string id, version, kind;
    json::CanonicalTree payload;
    std::string message;
  } cases[] = {
      // The id is looked at before the version.
      {std::string(kId.substr(1)), "9.9", "ORDER_CREATE", good, "导出编号格式无效"},
      {"01hzx4k7q8r9s0t1v2w3x4y5z6", "0.1", "ORDER_CREATE", good, "导出编号格式无效"},
      {std::string(kId), "0.10", "ORDER_CREATE", good, "中间件不支持载荷版本 0.10，请升级中间件"},
      {std::string(kId), "0.1 ", "ORDER_CREATE", good, "中间件不支持载荷版本 0.1 ，请升级中间件"},
      {std::string(kId), "", "ORDER_CREATE", good, "中间件不支持载荷版本 ，请升级中间件"},
      {std::string(kId), "0.1", "order_create", good, "中间件不支持导出类型 order_create，请升级中间件"},
      {std::string(kId), "0.1", "ORDER_RETURN", good, "载荷 含有规范以外的列 order"},
      {std::string(kId), "0.1", "ORDER_CREATE", with(good, "extra", "1"), "载荷 含有规范以外的列 extra"},
      {std::string(kId), "0.1", "ORDER_CREATE", with(good, "details", "{}"), "载荷缺少 details"},
      {std::string(kId), "0.1", "ORDER_CREATE", with(good, "details", std::nullopt), "载荷缺少 details"},
      {std::string(kId), "0.1", "ORDER_CREATE", with(good, "details", "null"), "载荷缺少 details"},
      {std::string(kId), "0.1", "ORDER_CREATE", with(good, "order", "[]"), "载荷缺少 order"},
      {std::string(kId), "0.1", "ORDER_CREATE", with(good, "order", std::nullopt), "载荷缺少 order"},
      {std::string(kId), "0.1", "CUSTOMER_UPSERT", parse(R"({"documents":[]})"), "载荷缺少 customer"},
  };
  for (const auto& c : cases) {
    // The id and kind are streamed into the failure message to tell the cases apart, since several
    // share one expected text.
    EXPECT_EQ(refusal(item_of(c.kind, c.payload, c.id, c.version)), c.message) << c.id << " " << c.kind;
  }
}

TEST(StagingContract, UnknownKeysAreNamedInByteOrder) {
  // "zz" is added before "aa", yet "aa" is named: only one unknown key is reported, and it is the
  // smallest by byte comparison, not the first in member order.
  EXPECT_EQ(refusal(order_item(with(with(order_header(), "zz", "1"), "aa", "1"))), "bv_order 含有规范以外的列 aa");
  // The key column belongs to the service, never to the payload.
  EXPECT_EQ(refusal(order_item(with(order_header(), "order_id", R"("X")"))), "bv_order 含有规范以外的列 order_id");
  // Key matching is case-sensitive: "Quantity" is unknown even though "quantity" is a layout
  // column.
  EXPECT_EQ(refusal(order_item(order_header(), {with(detail_line(), "Quantity", R"("1")")})),
            "bv_order_detail 含有规范以外的列 Quantity");

  // The third argument is the label prefixed to the refusal text.
  const std::string_view allowed[] = {"a", "b"};
  // A null value under an allowed key is not an unknown column.
  EXPECT_TRUE(check_unknown_columns(parse(R"({"b":1,"a":null})"), allowed, "载荷"));
  // Under UTF-8 byte order "c" (0x63) sorts before "中" (lead byte 0xE4), so "c" is the key
  // reported.
  auto refused = check_unknown_columns(parse(R"({"b":1,"中":1,"c":2})"), allowed, "载荷");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "载荷 含有规范以外的列 c");
}

// Each case sets one header column of a valid order (none = key removed) and expects the typed value or the
// refusal text.
TEST(StagingContract, ColumnKindsAcceptOnlyTheirForms) {
  struct Case {
    std::string column;
    std::optional<std::string> json;
    std::optional<StagingValue> value;  // none: refused with `message`
    std::string message;
  };
  // Builds a refusal case; the message prefixes the column with its table name, bv_order.
  const auto invalid = [](std::string column, std::string json) {
    return Case{column, json, std::nullopt, "bv_order." + column + " 的值格式无效"};
  };
  const auto accepted = [](std::string column, std::optional<std::string> json, StagingValue value) {
    return Case{column, json, value, ""};
  };
  // Date-times are all on 2024-05-01, so cases only vary the time of day.
  const auto at = [](unsigned h, unsigned m, unsigned s) {
    return StagingValue::of_date_time(
        StagingLocalDateTime(local_days(year(2024) / 5 / 1) + hours(h) + minutes(m) + seconds(s)));
  };
  // Integer bounds sit exactly at INT64_MIN and INT64_MAX, with one past the maximum refused; 3.0
  // and 1e2 are refused even though their values are whole. Decimals need digits on both sides of
  // an optional point, keep leading and trailing zeros, and a bare JSON number is refused.
  // Date-times check real calendar dates (2023 has no Feb 29) and allow no fractional seconds.
  const Case cases[] = {
      // Integer: a JSON number written as a signed 64-bit decimal integer.
      accepted("order_version", "3", StagingValue::of_integer(3)),
      accepted("order_version", "-9223372036854775808", StagingValue::of_integer(INT64_MIN)),
      accepted("order_version", "9223372036854775807", StagingValue::of_integer(INT64_MAX)),
      invalid("order_version", "3.0"),
      invalid("order_version", "1e2"),
      invalid("order_version", "9223372036854775808"),
      invalid("order_version", R"("3")"),
      invalid("order_version", "true"),
      // Decimal: a string, kept exactly as written.
      accepted("total_amount", R"("12.50")", StagingValue::of_decimal("12.50")),
      accepted("total_amount", R"("-0.5")", StagingValue::of_decimal("-0.5")),
      accepted("total_amount", R"("7")", StagingValue::of_decimal("7")),
      accepted("total_amount", R"("00012345678901234567890.000")", StagingValue::of_decimal("00012345678901234567890.000")),
      invalid("total_amount", R"("12.")"),
      invalid("total_amount", R"(".5")"),
      invalid("total_amount", R"("+1")"),
      invalid("total_amount", R"("1,000")"),
      invalid("total_amount", R"("-")"),
      invalid("total_amount", R"("")"),
      invalid("total_amount", R"("1.2.3")"),
      invalid("total_amount", R"(" 1")"),
      invalid("total_amount", "12.5"),
      // Text: any string, the empty one included; never a number.
      accepted("customer_name", R"("")", StagingValue::of_text("")),
      accepted("remark", R"("  含\n换行 ")", StagingValue::of_text("  含\n换行 ")),
      invalid("customer_name", "5"),
      invalid("customer_name", "false"),
      invalid("customer_name", R"(["a"])"),
      invalid("remark", R"({"a":"b"})"),
      // DateTime: exactly "YYYY-MM-DD HH:MM:SS".
      accepted("order_time", R"("2024-05-01 08:30:00")", at(8, 30, 0)),
      accepted("order_time", R"("2024-05-01 23:59:59")", at(23, 59, 59)),
      invalid("order_time", R"("2024-05-01T08:30:00")"),
      invalid("order_time", R"("2024-05-01 24:00:00")"),
      invalid("order_time", R"("2024-05-01 08:60:00")"),
      invalid("order_time", R"("2024-05-01 08:30:60")"),
      invalid("order_time", R"("2024-05-01 08:30")"),
      invalid("order_time", R"("2024-05-01 08:30:00.5")"),
      invalid("order_time", R"("2023-02-29 08:30:00")"),
      invalid("order_time", R"("2024-05-01 +8:30:00")"),
      invalid("order_time", "20240501083000"),
      // Missing and null are the same: required refused, optional a typed null.
      {"order_no", std::nullopt, std::nullopt, "bv_order.order_no 不能为空"},
      {"order_no", "null", std::nullopt, "bv_order.order_no 不能为空"},
      {"order_version", "null", std::nullopt, "bv_order.order_version 不能为空"},
      accepted("remark", std::nullopt, StagingValue::null_of(Kind::Text)),
      accepted("remark", "null", StagingValue::null_of(Kind::Text)),
      accepted("erp_customer_id", "null", StagingValue::null_of(Kind::Text)),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column + " = " + c.json.value_or("<missing>"));
    // Each case changes one member of the shared valid header, so any refusal can come only from
    // that column.
    auto validated = validate_export_payload(order_item(with(order_header(), c.column, c.json)), kPushTime);
    if (c.value) {
      ASSERT_TRUE(validated) << validated.error();
      EXPECT_EQ(value_of(validated->rows[0], c.column), *c.value);
    } else {
      // Refusal cases have no typed value, and the error text must match exactly.
      ASSERT_FALSE(validated);
      EXPECT_EQ(validated.error(), c.message);
    }
  }
}

// Dates must be "YYYY-MM-DD" with zero-padded fields, no time part and a real calendar day;
// missing and null both give a Date null, so issue_date is optional on documents, and every
// refusal uses the same text.
TEST(StagingContract, DateColumnsOfCustomerDocuments) {
  struct Case {
    std::optional<std::string> json;
    std::optional<StagingValue> value;  // none: refused
  } cases[] = {
      {R"("2024-02-29")", StagingValue::of_date(year(2024) / 2 / 29)},
      {std::nullopt, StagingValue::null_of(Kind::Date)},
      {"null", StagingValue::null_of(Kind::Date)},
      {R"("2023-02-29")", std::nullopt},
      {R"("2024-2-29")", std::nullopt},
      {R"("2024-02-29 00:00:00")", std::nullopt},
      {"20240229", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json.value_or("<missing>"));
    auto item = item_of("CUSTOMER_UPSERT", payload_of("customer", customer_header(), "documents",
                                                      {with(customer_document(), "issue_date", c.json)}));
    auto validated = validate_export_payload(item, kPushTime);
    if (c.value) {
      ASSERT_TRUE(validated) << validated.error();
      EXPECT_EQ(value_of(validated->rows[1], "issue_date"), *c.value);
    } else {
      ASSERT_FALSE(validated);
      EXPECT_EQ(validated.error(), "bv_customer_document.issue_date 的值格式无效");
    }
  }
  // Required columns of both customer tables are named with their full table name.
  EXPECT_EQ(refusal(item_of("CUSTOMER_UPSERT", payload_of("customer", with(customer_header(), "approve_time", std::nullopt),
                                                          "documents", {}))),
            "bv_customer.approve_time 不能为空");
  // is_long_term is an integer column, so the string "1" is refused even though its content is
  // numeric.
  EXPECT_EQ(refusal(item_of("CUSTOMER_UPSERT", payload_of("customer", customer_header(), "documents",
                                                          {with(customer_document(), "is_long_term", R"("1")")}))),
            "bv_customer_document.is_long_term 的值格式无效");
}

TEST(StagingContract, PayloadPushTimeIsAlwaysReplaced) {
  // Whatever the payload sends under push_time, whether an old time, a non-time string, a number,
  // null or an array, it is neither refused as an unknown column nor type-checked; the value is
  // always replaced.
  for (const std::string_view push_time : {R"("2020-01-01 00:00:00")", R"("not a time")", "42", "null", "[]"}) {
    SCOPED_TRACE(push_time);
    auto validated = validate_export_payload(order_item(with(order_header(), "push_time", push_time)), kPushTime);
    ASSERT_TRUE(validated) << validated.error();
    EXPECT_EQ(value_of(validated->rows[0], "push_time"), StagingValue::of_date_time(kPushTime));
  }
}

TEST(StagingContract, DetailElementsAreCheckedInOrder) {
  // Detail positions in refusals are 1-based: the string at index 2 is reported as row 3, after
  // two valid lines.
  EXPECT_EQ(refusal(order_item(order_header(), {detail_line(), detail_line(), json::CanonicalTree(std::string("x"))})),
            "bv_order_detail 第 3 行不是对象");
  // An array element counts as a non-object just as a string does.
  EXPECT_EQ(refusal(order_item(order_header(), {json::CanonicalTree(json::CanonicalTree::Array{})})), "bv_order_detail 第 1 行不是对象");
  // A bad detail value refuses the whole export, after a valid header and first line.
  EXPECT_EQ(refusal(order_item(order_header(), {detail_line(), with(detail_line(), "quantity", std::nullopt)})),
            "bv_order_detail.quantity 不能为空");
  // Several required return columns are missing, but only return_type is named: validation stops
  // at the first failing column.
  EXPECT_EQ(refusal(item_of("ORDER_RETURN",
                            payload_of("return", parse(R"({"return_no":"RT-1"})"), "details", {detail_line()}))),
            "bv_return.return_type 不能为空");
  // The header is checked before any detail element.
  EXPECT_EQ(refusal(order_item(with(order_header(), "total_quantity", "3"), {json::CanonicalTree(std::string("x"))})),
            "bv_order.total_quantity 的值格式无效");
}

// An accepted id is exactly 26 characters of ASCII digits and uppercase letters, as the cases
// show; a lowercase letter, a hyphen, a space, 25 or 27 characters, or an empty string are all
// refused.
TEST(StagingContract, PublicIds) {
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {std::string(kId), true},
      {std::string(26, '0'), true},
      {std::string(26, 'Z'), true},
      {std::string(kId.substr(1)), false},
      {std::string(kId) + "A", false},
      {"01HZX4K7Q8R9S0T1V2W3X4Y5z6", false},
      {"01HZX4K7Q8R9S0T1V2W3X4Y5-6", false},
      {"01HZX4K7Q8R9S0T1V2W3X4Y5 6", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_public_id(c.text), c.accepted) << c.text;
}

// A year is four characters and may be negative ("-999") but never has a "+" sign; leap years
// follow the Gregorian rules (1900 refused, 2000 accepted), each month has its own length (April
// 31 refused), and trailing characters are refused.
TEST(StagingContract, StagingDates) {
  struct Case {
    std::string text;
    std::optional<year_month_day> date;
  } cases[] = {
      {"2024-02-29", year(2024) / 2 / 29},
      {"2000-02-29", year(2000) / 2 / 29},
      {"0000-01-01", year(0) / 1 / 1},
      {"-999-12-31", year(-999) / 12 / 31},
      {"9999-12-31", year(9999) / 12 / 31},
      {"1900-02-29", std::nullopt},
      {"2024-04-31", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-00-10", std::nullopt},
      {"2024-01-00", std::nullopt},
      {"2024/01/01", std::nullopt},
      {"2024-1-01", std::nullopt},
      {"2024-01-1 ", std::nullopt},
      {"+024-01-01", std::nullopt},
      {"20a4-01-01", std::nullopt},
      {"2024--1-01", std::nullopt},
      {"", std::nullopt},
  };
  // The result is an optional date, and empty means refused, so the comparison checks acceptance
  // and the parsed value together.
  for (const auto& c : cases) EXPECT_EQ(parse_staging_date(c.text), c.date) << c.text;
}

}  // namespace
}  // namespace brenvia::sync
