// The item of each product kind built from one code's ERP rows, and the stamp a stock snapshot carries.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent-core/result.hpp"
#include "agent-json/tree.hpp"
#include "agent-sync/erp_row.hpp"
#include "agent-sync/sync_summaries.hpp"

namespace brenvia::sync {

// Why a code yields no item of a kind: what its invalid-row sample records.
struct ProductItemProblem {
  ErpInvalidRowReasonV1 reason = ErpInvalidRowReasonV1::INVALID_VALUE;
  std::optional<std::string> field;
  friend bool operator==(const ProductItemProblem&, const ProductItemProblem&) = default;
};
using ProductItemResult = Result<json::CanonicalTree, ProductItemProblem>;

// What every stock snapshot of one run carries besides its lots.
struct SnapshotStamp {
  std::uint64_t sync_round = 0;
  std::string snapshot_at;  // UTC, "YYYY-MM-DDTHH:MM:SSZ"
};
// The run's time as a snapshot writes it; years past 9999 are written as the last second of 9999.
std::string snapshot_time_text(std::int64_t now_unix);

// The goods code a row is filed under: the trimmed text of its sourceGoodsCode column (bool, number or
// string); none when the column is missing, of another type or blank.
std::optional<std::string> row_goods_code(const ErpRow& row);

// The three kinds, each from the code's rows in the order the database returned them.
ProductItemResult build_product_info_item(std::string_view code, std::span<const ErpRow> rows);
ProductItemResult build_product_price_item(std::string_view code, std::span<const ErpRow> rows);
ProductItemResult build_stock_snapshot_item(std::string_view code, std::span<const ErpRow> rows,
                                            const SnapshotStamp& stamp);
ProductItemResult build_product_item(ProductKind kind, std::string_view code, std::span<const ErpRow> rows,
                                     const SnapshotStamp& stamp);

// A lot's stockQty: absent, null or blank is 0; sign, digits and a fraction of zeros only; negative is 0.
Result<std::int64_t, ProductItemProblem> read_stock_quantity(const json::CanonicalTree* value);

}  // namespace brenvia::sync
