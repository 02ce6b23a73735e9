/*
 * Turns one goods code's ERP rows into the JSON item for one product kind: master data, prices, or
 * a stock snapshot by lot. Each builder first checks that every row is filed under the code, then
 * reads and validates the columns row by row. Info and price items require every row to produce an
 * identical object and return that object. Stock rows are merged by batch number, and their
 * quantities are summed. A failure comes back as a ProductItemProblem (reason plus optional field)
 * rather than an AgentError, so the caller records an invalid row for the code and carries on.
 */
#include "product_items.hpp"

#include <charconv>
#include <cstdio>
#include <cmath>
#include <map>
#include <utility>

#include "agent-core/ascii.hpp"
#include "agent-core/time.hpp"
#include "agent-core/unicode.hpp"
#include "agent-core/uuid.hpp"
#include "agent-sync/erp_row_fields.hpp"

namespace brenvia::sync {
namespace {

using Reason = ErpInvalidRowReasonV1;
using Tree = json::CanonicalTree;

// Every row is filed under this column: row_goods_code reads it and rows_belong_to compares it
// with the requested code.
constexpr std::string_view kCodeColumn = "sourceGoodsCode";
// Optional master-data columns, copied when the query returns them.
constexpr std::string_view kInfoOptionalColumns[] = {"barcode",    "spec",       "unit",
                                                     "manufacturer", "approvalNo", "medicalInsuranceCode"};

// A problem with no field.
Failure<ProductItemProblem> problem(Reason reason) { return fail(ProductItemProblem{reason, std::nullopt}); }
// A problem naming the column at fault.
Failure<ProductItemProblem> problem(Reason reason, std::string_view field) {
  return fail(ProductItemProblem{reason, std::string(field)});
}
// Passes a field problem from read_decimal_field or read_date_field through unchanged.
Failure<ProductItemProblem> problem(RowFieldProblem field) {
  return fail(ProductItemProblem{field.reason, std::move(field.field)});
}

// A column that is present but has no text is written as JSON null, so the member still appears in
// the object.
Tree text_or_null(const std::optional<std::string>& text) { return text ? Tree(*text) : Tree(); }
// Wraps the digit text as a JSON number literal without parsing it, so "0" or "2" goes out exactly
// as written.
Tree number(std::string text) { return Tree(json::NumText{std::move(text)}); }

// Every row must belong to the code (the reading filed it so; checked again where the item is made).
bool rows_belong_to(std::string_view code, std::span<const ErpRow> rows) {
  // An empty span passes, so a code with no rows reaches the callers' NOT_RETURNED check instead
  // of BATCH_REJECTED.
  for (const ErpRow& row : rows) {
    const std::optional<std::string> text = row_goods_code(row);
    // A row with no code (missing or blank) also fails, which rejects the whole code.
    if (!text || *text != code) return false;
  }
  return true;
}

// Empty text counts as all digits; read_stock_quantity relies on this and rejects an empty whole
// part and an empty fraction together as a separate case.
bool all_digits(std::string_view text) noexcept {
  for (char c : text) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

// One batch's merged state: the dates and warehouse of its first row, and the running sum of
// stockQty over its rows.
struct Lot {
  std::string production_date;
  std::string valid_until;
  std::optional<std::string> warehouse_code;
  std::int64_t quantity = 0;
};

}  // namespace

// Converts the time at UTC offset 0. For example, 0 becomes "1970-01-01T00:00:00Z".
std::string snapshot_time_text(std::int64_t now_unix) {
  auto civil = civil_time_at_offset(now_unix, 0);
  // If civil_time_at_offset gives no result, negative times use the first second of year 0 and all
  // other times use the last second of 9999.
  if (!civil) return now_unix < 0 ? "0000-01-01T00:00:00Z" : "9999-12-31T23:59:59Z";
  // The text is 20 characters plus the terminator.
  char text[32];
  const CivilDateTime& t = *civil;
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02u:%02u:%02uZ", static_cast<int>(t.date.year), t.date.month,
                t.date.day, t.hour, t.minute, t.second);
  return text;
}

std::optional<std::string> row_goods_code(const ErpRow& row) { return column_text(find_row_column(row, kCodeColumn)); }

ProductItemResult build_product_info_item(std::string_view code, std::span<const ErpRow> rows) {
  // Membership is checked before emptiness, so a stray row is reported as BATCH_REJECTED even when
  // no row matched.
  if (!rows_belong_to(code, rows)) return problem(Reason::BATCH_REJECTED);
  if (rows.empty()) return problem(Reason::NOT_RETURNED);
  // The first row's object becomes the item, and every later row must build an object equal to it.
  std::optional<Tree> first;
  std::optional<std::string> first_insurance_code;
  for (const ErpRow& row : rows) {
    std::optional<std::string> goods_name = column_text(find_row_column(row, "goodsName"));
    if (!goods_name) return problem(Reason::REQUIRED_EMPTY, "goodsName");
    std::optional<std::string> insurance_code = column_text(find_row_column(row, "medicalInsuranceCode"));
    // The optional values are compared directly, so absent versus present is a conflict too; this
    // case names medicalInsuranceCode, while other mismatches name no field.
    if (first && insurance_code != first_insurance_code) {
      return problem(Reason::CONFLICTING_ROWS, "medicalInsuranceCode");
    }
    Tree::Object members;
    members.reserve(2 + std::size(kInfoOptionalColumns));
    members.emplace_back("sourceGoodsCode", Tree(std::string(code)));
    members.emplace_back("goodsName", Tree(std::move(*goods_name)));
    // An optional column is added only when the row has it, so a column present in one row and
    // missing in another makes the objects differ.
    for (std::string_view column : kInfoOptionalColumns) {
      const Tree* value = find_row_column(row, column);
      if (value != nullptr) members.emplace_back(std::string(column), text_or_null(column_text(value)));
    }
    Tree object(std::move(members));
    if (!first) {
      first = std::move(object);
      first_insurance_code = std::move(insurance_code);
    } else if (object != *first) {
      return problem(Reason::CONFLICTING_ROWS);
    }
  }
  // first is always set here: rows is not empty, and each pass either returns or fills first.
  return std::move(*first);
}

ProductItemResult build_product_price_item(std::string_view code, std::span<const ErpRow> rows) {
  if (!rows_belong_to(code, rows)) return problem(Reason::BATCH_REJECTED);
  if (rows.empty()) return problem(Reason::NOT_RETURNED);
  std::optional<Tree> first;
  for (const ErpRow& row : rows) {
    // Each decimal column either fails with a field problem or yields an optional value, which is
    // empty when the column holds no value.
    auto downstream = read_decimal_field(row, "downstreamSalePrice");
    if (!downstream) return problem(std::move(downstream).error());
    auto direct = read_decimal_field(row, "directBuyerSalePrice");
    if (!direct) return problem(std::move(direct).error());
    auto original = read_decimal_field(row, "originalPrice");
    if (!original) return problem(std::move(original).error());
    if (*original) {
      // Only the list price must not be negative; the two sale prices may be (credit notes).
      double value = 0;
      // The parse is used only for the sign test; the decimal text goes into the item unchanged.
      const std::string& text = (*original)->text;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error == std::errc() && end == text.data() + text.size() && std::isfinite(value) && value < 0) {
        return problem(Reason::INVALID_VALUE, "originalPrice");
      }
    }
    // Members are added in alphabetical key order. A missing sale price is sent as 0, and a
    // missing originalPrice is left out.
    Tree::Object members;
    members.reserve(4);
    members.emplace_back("directBuyerSalePrice", *direct ? Tree(std::move(**direct)) : number("0"));
    members.emplace_back("downstreamSalePrice", *downstream ? Tree(std::move(**downstream)) : number("0"));
    if (*original) members.emplace_back("originalPrice", Tree(std::move(**original)));
    members.emplace_back("sourceGoodsCode", Tree(std::string(code)));
    Tree object(std::move(members));
    if (!first) {
      first = std::move(object);
    } else if (object != *first) {
      return problem(Reason::CONFLICTING_ROWS);
    }
  }
  return std::move(*first);
}

Result<std::int64_t, ProductItemProblem> read_stock_quantity(const json::CanonicalTree* value) {
  // An absent or null value counts as zero stock.
  if (value == nullptr || value->is_null()) return std::int64_t{0};
  std::string_view text;
  // A string is trimmed first, so "  " is 0 and " 12 " is read as "12".
  if (const std::string* string = value->as_string()) {
    text = trim_white_space(*string);
    if (text.empty()) return std::int64_t{0};
  } else if (const json::NumText* numeric = value->as_number()) {
    text = numeric->text;
  } else {
    return problem(Reason::INVALID_VALUE, "stockQty");
  }
  bool negative = false;
  // A leading "+" or "-" is removed; only the minus is remembered.
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The split is at the first dot, so a second dot ends up in the fraction and fails the digit
  // test.
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  // Examples: "12.00" is 12; "." is invalid; ".0" and "-3" are 0; "1.5" is invalid because its
  // fraction is not all zeros.
  if (!all_digits(whole) || !all_digits(fraction) || (whole.empty() && fraction.empty())) {
    return problem(Reason::INVALID_VALUE, "stockQty");
  }
  if (fraction.find_first_not_of('0') != std::string_view::npos) return problem(Reason::INVALID_VALUE, "stockQty");
  // Stock below zero is reported as none: the cloud only sells what is there.
  if (negative || whole.empty()) return std::int64_t{0};
  // Only digits are left here.
  std::int64_t quantity = 0;
  const auto [end, error] = std::from_chars(whole.data(), whole.data() + whole.size(), quantity);
  // A value above the int64 maximum fails from_chars with out-of-range and is reported as an
  // invalid stockQty.
  if (error != std::errc() || end != whole.data() + whole.size()) return problem(Reason::INVALID_VALUE, "stockQty");
  return quantity;
}

ProductItemResult build_stock_snapshot_item(std::string_view code, std::span<const ErpRow> rows,
                                            const SnapshotStamp& stamp) {
  // Unlike the other two kinds, no rows is not an error: the code gets a snapshot whose lots array
  // is empty.
  if (!rows_belong_to(code, rows)) return problem(Reason::BATCH_REJECTED);
  // std::string orders by unsigned bytes, the order the lots are written in.
  std::map<std::string, Lot> lots;
  for (const ErpRow& row : rows) {
    std::optional<std::string> batch = column_text(find_row_column(row, "batchNo"));
    if (!batch) return problem(Reason::REQUIRED_EMPTY, "batchNo");
    auto production = read_date_field(row, "productionDate");
    if (!production) return problem(std::move(production).error());
    auto valid_until = read_date_field(row, "validUntil");
    if (!valid_until) return problem(std::move(valid_until).error());
    // A lot produced after its expiry is rejected, naming validUntil.
    if (*production > *valid_until) return problem(Reason::INVALID_VALUE, "validUntil");
    auto quantity = read_stock_quantity(find_row_column(row, "stockQty"));
    // A stock quantity problem is already a ProductItemProblem, so it is passed on as it is.
    if (!quantity) return fail(std::move(quantity).error());
    std::optional<std::string> warehouse = column_text(find_row_column(row, "warehouseCode"));

    // The first row of a batch creates its lot. Later rows must match its dates and warehouse and
    // add their quantity; for example, two B1 rows with 5 and 7 give one lot of 12.
    auto [lot, added] = lots.try_emplace(std::move(*batch));
    if (added) {
      lot->second = Lot{std::move(*production), std::move(*valid_until), std::move(warehouse), *quantity};
      continue;
    }
    if (lot->second.production_date != *production || lot->second.valid_until != *valid_until ||
        lot->second.warehouse_code != warehouse) {
      return problem(Reason::CONFLICTING_ROWS, "batchNo");
    }
    // The builtin stores the wrapped sum and returns true on overflow; the item is abandoned then,
    // so the wrapped value is never sent.
    if (__builtin_add_overflow(lot->second.quantity, *quantity, &lot->second.quantity)) {
      return problem(Reason::INVALID_VALUE, "stockQty");
    }
  }

  // Lots are listed in map order, which means batch numbers sorted by byte.
  Tree::Array lot_objects;
  lot_objects.reserve(lots.size());
  for (auto& [batch, lot] : lots) {
    Tree::Object members;
    members.reserve(5);
    members.emplace_back("batchNo", Tree(batch));
    members.emplace_back("productionDate", Tree(std::move(lot.production_date)));
    members.emplace_back("stockQty", number(std::to_string(lot.quantity)));
    members.emplace_back("validUntil", Tree(std::move(lot.valid_until)));
    // A lot with no warehouse code has no warehouseCode member.
    if (lot.warehouse_code) members.emplace_back("warehouseCode", Tree(std::move(*lot.warehouse_code)));
    lot_objects.emplace_back(std::move(members));
  }
  // isComplete is always true and schemaVersion is always 2. snapshotAt and syncRound come from
  // the run's stamp, but snapshotId is new on each call, so two builds from the same rows differ.
  Tree::Object members;
  members.reserve(7);
  members.emplace_back("isComplete", Tree(true));
  members.emplace_back("lots", Tree(std::move(lot_objects)));
  members.emplace_back("schemaVersion", number("2"));
  members.emplace_back("snapshotAt", Tree(stamp.snapshot_at));
  members.emplace_back("snapshotId", Tree(uuid_v4_compact()));
  members.emplace_back("sourceGoodsCode", Tree(std::string(code)));
  members.emplace_back("syncRound", number(std::to_string(stamp.sync_round)));
  return Tree(std::move(members));
}

ProductItemResult build_product_item(ProductKind kind, std::string_view code, std::span<const ErpRow> rows,
                                     const SnapshotStamp& stamp) {
  // Dispatches by kind; only the stock snapshot uses the stamp.
  switch (kind) {
    case ProductKind::ProductInfo: return build_product_info_item(code, rows);
    case ProductKind::ProductPrice: return build_product_price_item(code, rows);
    case ProductKind::ProductStockSnapshot: return build_stock_snapshot_item(code, rows, stamp);
  }
  // This is reached only for a kind value outside the three enumerators.
  return problem(Reason::INVALID_VALUE);
}

}  // namespace brenvia::sync
