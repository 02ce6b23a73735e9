// The compiled-in staging column contract and the validation of one claimed export against it.
#include "staging_contract.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>

#include "agent-core/ascii.hpp"

namespace brenvia::sync {
namespace {

using Kind = StagingColumnKind;

// Header columns of bv_order as {name, kind, required}; the order here is the order of the columns
// in every written row, after the key column.
constexpr StagingColumnSpec kOrderColumns[] = {
    {"change_type", Kind::Text, true},          {"order_version", Kind::Integer, true},
    {"order_no", Kind::Text, true},             {"platform_customer_id", Kind::Text, true},
    {"erp_customer_id", Kind::Text, false},     {"customer_name", Kind::Text, true},
    {"price_customer_type", Kind::Text, true},  {"order_time", Kind::DateTime, true},
    {"accept_time", Kind::DateTime, true},      {"total_quantity", Kind::Decimal, true},
    {"total_amount", Kind::Decimal, true},      {"receiver_name", Kind::Text, false},
    {"receiver_phone", Kind::Text, false},      {"receiver_address", Kind::Text, false},
    {"remark", Kind::Text, false},              {"push_time", Kind::DateTime, true},
};

constexpr StagingColumnSpec kReturnColumns[] = {
    {"return_no", Kind::Text, true},         {"return_type", Kind::Text, true},
    {"order_no", Kind::Text, true},          {"platform_customer_id", Kind::Text, true},
    {"erp_customer_id", Kind::Text, false},  {"customer_name", Kind::Text, true},
    {"return_time", Kind::DateTime, true},   {"total_quantity", Kind::Decimal, true},
    {"total_amount", Kind::Decimal, true},   {"remark", Kind::Text, false},
    {"push_time", Kind::DateTime, true},
};

// Shared by bv_order_detail and bv_return_detail.
constexpr StagingColumnSpec kDetailColumns[] = {
    {"line_no", Kind::Integer, true},     {"detail_id", Kind::Text, true},   {"erp_goods_code", Kind::Text, true},
    {"goods_name", Kind::Text, false},    {"spec", Kind::Text, false},       {"unit", Kind::Text, false},
    {"manufacturer", Kind::Text, false},  {"batch_no", Kind::Text, false},   {"quantity", Kind::Decimal, true},
    {"unit_price", Kind::Decimal, true},  {"amount", Kind::Decimal, true},
};

constexpr StagingColumnSpec kCustomerColumns[] = {
    {"platform_customer_id", Kind::Text, true}, {"erp_customer_id", Kind::Text, false},
    {"customer_version", Kind::Integer, true},  {"change_type", Kind::Text, true},
    {"customer_type_code", Kind::Text, true},   {"customer_type_name", Kind::Text, true},
    {"customer_name", Kind::Text, true},        {"credit_code", Kind::Text, false},
    {"legal_person", Kind::Text, false},        {"address", Kind::Text, false},
    {"phone", Kind::Text, false},               {"province", Kind::Text, false},
    {"city", Kind::Text, false},                {"district", Kind::Text, false},
    {"receiver_name", Kind::Text, false},       {"receiver_phone", Kind::Text, false},
    {"receiver_address", Kind::Text, false},    {"manage_scope", Kind::Text, false},
    {"manage_scope_codes", Kind::Text, false},  {"therapy_scope", Kind::Text, false},
    {"therapy_scope_codes", Kind::Text, false}, {"approved_by", Kind::Text, true},
    {"approve_time", Kind::DateTime, true},     {"push_time", Kind::DateTime, true},
};

constexpr StagingColumnSpec kCustomerDocumentColumns[] = {
    {"document_type_code", Kind::Text, true}, {"document_type_name", Kind::Text, true},
    {"certificate_no", Kind::Text, false},    {"issue_date", Kind::Date, false},
    {"valid_until", Kind::Date, false},       {"is_long_term", Kind::Integer, true},
    {"fields_json", Kind::Text, true},        {"image_urls", Kind::Text, true},
};

// Ties one export kind to its two payload parts, the staging table each part is written to with
// that table's columns, and the key column that carries the export id in both tables.
struct StagingExportLayout {
  std::string_view header_part;
  std::string_view header_table;
  std::span<const StagingColumnSpec> header_columns;
  std::string_view detail_part;
  std::string_view detail_table;
  std::span<const StagingColumnSpec> detail_columns;
  std::string_view key_column;
};

// Orders and returns share kDetailColumns but key their detail rows by different columns
// (order_id, return_id).
constexpr StagingExportLayout kOrderLayout{"order",   "bv_order",        kOrderColumns, "details",
                                           "bv_order_detail", kDetailColumns, "order_id"};
constexpr StagingExportLayout kReturnLayout{"return",  "bv_return",        kReturnColumns, "details",
                                            "bv_return_detail", kDetailColumns, "return_id"};
constexpr StagingExportLayout kCustomerLayout{"customer",  "bv_customer",           kCustomerColumns, "documents",
                                              "bv_customer_document", kCustomerDocumentColumns, "profile_id"};

// Exact and case-sensitive; the three order kinds differ only in the payload's own columns.
const StagingExportLayout* layout_of_kind(std::string_view kind) noexcept {
  // An unknown kind gives nullptr, which validate_export_payload refuses with an upgrade message.
  if (kind == "ORDER_CREATE" || kind == "ORDER_CANCEL" || kind == "ORDER_ADJUST") return &kOrderLayout;
  if (kind == "ORDER_RETURN") return &kReturnLayout;
  if (kind == "CUSTOMER_UPSERT") return &kCustomerLayout;
  return nullptr;
}

// The empty text is refused, so read_unsigned never returns 0 for a missing field.
bool all_digits(std::string_view text) noexcept {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_ascii_digit);
}

// An unsigned decimal field of a fixed width: digits only, no sign.
std::optional<unsigned> read_unsigned(std::string_view text) noexcept {
  if (!all_digits(text)) return std::nullopt;
  unsigned value = 0;
  // Callers pass two or four digits only, so the value stays at most 9999.
  for (const char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  return value;
}

// The whole text must be the number: "3.0", "1e2" and values beyond the signed 64-bit range are refused.
std::optional<std::int64_t> read_integer(std::string_view text) noexcept {
  std::int64_t value = 0;
  // from_chars accepts a leading "-" for a signed type; a partial parse such as "3.0" stops at "."
  // and is refused because end falls short of the text's end, and out-of-range values set an error
  // code.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// An optional "-", digits, then optionally "." and digits: "12.50", "-0.5", "7"; not "12.", ".5", "+1".
bool is_decimal_text(std::string_view text) noexcept {
  // After the sign is removed, "-" alone leaves an empty text that all_digits refuses, and so does
  // "-.5".
  if (text.starts_with('-')) text.remove_prefix(1);
  const auto dot = text.find('.');
  // With a dot present, both sides must be non-empty digit runs: "12.50" passes; "12." and ".5"
  // fail on an empty side; "1.2.3" fails because "2.3" is not all digits.
  if (dot == std::string_view::npos) return all_digits(text);
  return all_digits(text.substr(0, dot)) && all_digits(text.substr(dot + 1));
}

// YYYY-MM-DD HH:MM:SS, exactly 19 bytes.
std::optional<StagingLocalDateTime> parse_staging_date_time(std::string_view text) noexcept {
  // The separators are checked here and the date part by parse_staging_date, for example
  // "2024-02-29 23:59:59": the date at 0..9, hour at 11..12, minute at 14..15, second at 17..18.
  if (text.size() != 19 || text[10] != ' ' || text[13] != ':' || text[16] != ':') return std::nullopt;
  const auto date = parse_staging_date(text.substr(0, 10));
  const auto hour = read_unsigned(text.substr(11, 2));
  const auto minute = read_unsigned(text.substr(14, 2));
  const auto second = read_unsigned(text.substr(17, 2));
  if (!date || !hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  // Seconds above 59 are refused, so leap seconds cannot be represented.
  return StagingLocalDateTime(std::chrono::local_days(*date) + std::chrono::hours(*hour) +
                              std::chrono::minutes(*minute) + std::chrono::seconds(*second));
}

// The typed value of a present, non-null JSON value, or none when its form does not suit the kind.
std::optional<StagingValue> read_value(Kind kind, const json::CanonicalTree& value) {
  // Only Integer reads a JSON number; every other kind needs a JSON string, so a number for a Text
  // or Decimal column is refused.
  const std::string* text = value.as_string();
  switch (kind) {
    case Kind::Text:
      if (text) return StagingValue::of_text(*text);
      return std::nullopt;
    case Kind::Integer: {
      const json::NumText* number = value.as_number();
      if (!number) return std::nullopt;
      // The number's source text is parsed instead of a floating value, so 9007199254740993 keeps
      // every digit, while "1.0" or "1e2" is refused.
      if (const auto integer = read_integer(number->text)) return StagingValue::of_integer(*integer);
      return std::nullopt;
    }
    case Kind::Decimal:
      // Decimals stay as their written text, for example "-0.50", so no precision is lost before
      // the value is bound.
      if (text && is_decimal_text(*text)) return StagingValue::of_decimal(*text);
      return std::nullopt;
    case Kind::Date:
      if (!text) return std::nullopt;
      if (const auto date = parse_staging_date(*text)) return StagingValue::of_date(*date);
      return std::nullopt;
    case Kind::DateTime:
      if (!text) return std::nullopt;
      if (const auto date_time = parse_staging_date_time(*text)) return StagingValue::of_date_time(*date_time);
      return std::nullopt;
  }
  // Reached only for a kind value outside the enum's named members.
  return std::nullopt;
}

// Builds the "table.column" prefix of refusal messages, for example "bv_order.order_no".
std::string column_label(std::string_view table, std::string_view column) {
  std::string label(table);
  label += '.';
  label += column;
  return label;
}

}  // namespace

bool is_public_id(std::string_view text) noexcept {
  // Both the length and every byte are checked, so lower-case letters or a 25-byte id are refused.
  return text.size() == 26 && std::all_of(text.begin(), text.end(), [](char c) {
           return is_ascii_digit(c) || is_ascii_upper(c);
         });
}

std::optional<std::chrono::year_month_day> parse_staging_date(std::string_view text) noexcept {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const std::string_view year_text = text.substr(0, 4);
  // A year such as "-999" uses the first of its four bytes for the sign and gives year -999;
  // "+999" fails because "+" is not a digit.
  const bool negative = year_text.starts_with('-');
  const auto year_digits = read_unsigned(year_text.substr(negative ? 1 : 0));
  if (!year_digits) return std::nullopt;
  const int year = negative ? -static_cast<int>(*year_digits) : static_cast<int>(*year_digits);
  const auto month = read_unsigned(text.substr(5, 2));
  const auto day = read_unsigned(text.substr(8, 2));
  if (!month || !day) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(*month),
                                         std::chrono::day(*day)};
  // ok() rejects days that do not exist in that month, for example "2023-02-29", and months above
  // 12.
  if (!date.ok()) return std::nullopt;
  return date;
}

Result<void, std::string> check_unknown_columns(const json::CanonicalTree& row, std::span<const std::string_view> allowed,
                                                std::string_view label) {
  const json::CanonicalTree::Object* members = row.as_object();
  // A row that is not an object has no keys to check and passes here; the callers check the shape
  // themselves.
  if (!members) return {};
  // Members are held in byte order, so the first stranger found is the one the message names.
  for (const auto& [key, value] : *members) {
    // Each key is compared linearly against the allowed names, so the cost grows with keys times
    // columns.
    if (std::find(allowed.begin(), allowed.end(), key) != allowed.end()) continue;
    std::string message(label);
    message += " 含有规范以外的列 ";
    message += key;
    return fail(std::move(message));
  }
  return {};
}

Result<StagingRow, std::string> validate_export_rows(std::string_view table, std::string_view key_column,
                                                     std::span<const StagingColumnSpec> columns,
                                                     const json::CanonicalTree& row, std::string_view export_id) {
  std::vector<std::string_view> allowed;
  allowed.reserve(columns.size());
  // The allowed set is exactly the contract's names; the key column is not in it, so a payload
  // that supplies order_id itself is refused as an unknown column.
  for (const StagingColumnSpec& column : columns) allowed.push_back(column.name);
  if (auto checked = check_unknown_columns(row, allowed, table); !checked) return fail(std::move(checked).error());

  StagingRow result;
  result.table = std::string(table);
  result.values.reserve(columns.size() + 1);
  // The key column is always first and always Text, holding the export id, so every row of one
  // export shares that key.
  result.values.emplace_back(std::string(key_column), StagingValue::of_text(std::string(export_id)));
  for (const StagingColumnSpec& column : columns) {
    // Only header contracts contain push_time, so only header rows get this placeholder.
    if (column.name == "push_time") {
      // Never read from the payload: the caller's push time goes here.
      result.values.emplace_back(std::string(column.name), StagingValue::null_of(Kind::DateTime));
      continue;
    }
    const json::CanonicalTree* value = row.find(column.name);
    // A missing key and an explicit JSON null are treated alike: an error when the column is
    // required, otherwise a typed null of the column's kind.
    if (value == nullptr || value->is_null()) {
      if (column.required) return fail(column_label(table, column.name) + " 不能为空");
      result.values.emplace_back(std::string(column.name), StagingValue::null_of(column.kind));
      continue;
    }
    auto typed = read_value(column.kind, *value);
    // The first bad column ends validation; no partial row is returned.
    if (!typed) return fail(column_label(table, column.name) + " 的值格式无效");
    result.values.emplace_back(std::string(column.name), std::move(*typed));
  }
  return result;
}

Result<ValidatedStagingExport, std::string> validate_export_payload(const cloud::ErpExportItemV1& item,
                                                                    StagingLocalDateTime push_time) {
  // The export id, schema version and kind are checked before the payload is touched, so an
  // unsupported export is refused without reading its columns.
  if (!is_public_id(item.export_id)) return fail(std::string("导出编号格式无效"));
  if (item.payload_schema_version != kStagingPayloadSchemaVersion) {
    return fail("中间件不支持载荷版本 " + item.payload_schema_version + "，请升级中间件");
  }
  const StagingExportLayout* layout = layout_of_kind(item.kind);
  if (layout == nullptr) return fail("中间件不支持导出类型 " + item.kind + "，请升级中间件");

  // The payload itself may hold only the two part names of its layout, for example "order" and
  // "details"; any other top-level key is refused under the label "载荷".
  const std::string_view parts[] = {layout->header_part, layout->detail_part};
  if (auto checked = check_unknown_columns(item.payload, parts, "载荷"); !checked) {
    return fail(std::move(checked).error());
  }
  const json::CanonicalTree* header = item.payload.find(layout->header_part);
  if (header == nullptr || !header->as_object()) return fail("载荷缺少 " + std::string(layout->header_part));
  const json::CanonicalTree* details = item.payload.find(layout->detail_part);
  // The detail part must be an array, but it may be empty, which yields the header row alone.
  if (details == nullptr || !details->as_array()) return fail("载荷缺少 " + std::string(layout->detail_part));

  ValidatedStagingExport result;
  result.export_id = item.export_id;
  result.header_table = std::string(layout->header_table);
  result.key_column = std::string(layout->key_column);
  // One header row plus one row per detail element, for example three rows for an order with two
  // detail lines.
  result.rows.reserve(details->as_array()->size() + 1);

  auto header_row =
      validate_export_rows(layout->header_table, layout->key_column, layout->header_columns, *header, item.export_id);
  if (!header_row) return fail(std::move(header_row).error());
  // Replaces the null placeholder from validate_export_rows with the caller's push time, so a
  // payload value for push_time is never used.
  for (auto& [name, value] : header_row->values) {
    if (name == "push_time") value = StagingValue::of_date_time(push_time);
  }
  result.rows.push_back(std::move(*header_row));

  std::size_t line = 0;
  for (const json::CanonicalTree& element : *details->as_array()) {
    ++line;
    if (!element.as_object()) {
      return fail(std::string(layout->detail_table) + " 第 " + std::to_string(line) + " 行不是对象");
    }
    // Each detail row gets the same export id in the key column as the header row.
    auto detail_row =
        validate_export_rows(layout->detail_table, layout->key_column, layout->detail_columns, element, item.export_id);
    if (!detail_row) return fail(std::move(detail_row).error());
    result.rows.push_back(std::move(*detail_row));
  }
  return result;
}

}  // namespace brenvia::sync
