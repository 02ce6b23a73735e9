// Reading single fields out of an ERP row: the column found by name whatever the ASCII case of the query's
// alias, its text, a decimal kept as the database wrote it, and a calendar date. A value that cannot be used
// comes back as the reason and the field name that an invalid-row sample records.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent-core/result.hpp"
#include "agent-json/tree.hpp"
#include "agent-sync/erp_row.hpp"
#include "agent-sync/sync_summaries.hpp"

namespace brenvia::sync {

// Why a field of a row is unusable; `field` is the column name as the caller asked for it.
struct RowFieldProblem {
  ErpInvalidRowReasonV1 reason = ErpInvalidRowReasonV1::INVALID_VALUE;
  std::string field;
  friend bool operator==(const RowFieldProblem&, const RowFieldProblem&) = default;
};

template <class T>
using RowFieldResult = Result<T, RowFieldProblem>;

// The first column, in ascending byte order of the column names, whose name equals `name` when ASCII letters
// are compared without case; null when none matches or the row is no object.
const json::CanonicalTree* find_row_column(const ErpRow& row, std::string_view name) noexcept;

// The value as text: a string trimmed of Unicode white space, a number's own text, "true" or "false"; none
// for an absent value, null, arrays, objects and blank texts.
std::optional<std::string> column_text(const json::CanonicalTree* value);

// A decimal column: none when absent, null or a blank text; a text must be a JSON number (INVALID_VALUE
// otherwise), a number is kept with its text, except that an integer text fitting 64 bits is written in plain
// decimal ("-0" becomes "0"); a bool, array or object is INVALID_VALUE.
RowFieldResult<std::optional<json::NumText>> read_decimal_field(const ErpRow& row, std::string_view name);

// A date column: REQUIRED_EMPTY when there is no text; the first ten bytes must be a real Gregorian date
// written YYYY-MM-DD (INVALID_VALUE otherwise); anything after them (a time of day, an offset) is dropped.
RowFieldResult<std::string> read_date_field(const ErpRow& row, std::string_view name);

}  // namespace brenvia::sync
