// The reporting records as they were first built: a tree per record, written by the general tree writer.
// Kept here only as the reference the record writer is compared with, byte for byte.
#pragma once

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent-core/ascii.hpp"
#include "agent-core/time.hpp"
#include "agent-core/unicode.hpp"
#include "agent-json/tree.hpp"
#include "erp_reporting_records.hpp"

namespace brenvia::sync::reporting::reference {

using json::CanonicalTree;
using Reason = ErpInvalidRowReasonV1;

struct NormalizedText {
  enum class State : std::uint8_t { Nothing, Text, Invalid };
  State state = State::Nothing;
  std::string text;
};
// Nothing means the cell is absent, null, or empty after trimming; Text means `text` holds the
// trimmed value within the limit; Invalid means the cell is neither a string nor a number, or its
// trimmed text is longer than the limit.
inline std::optional<std::string> normalize_identifier(const CanonicalTree* cell, std::size_t limit);
inline NormalizedText normalize_optional_text(const CanonicalTree* cell, std::size_t limit);
inline std::optional<std::string> normalize_date(const CanonicalTree* cell);
inline std::optional<std::string> normalize_decimal(const CanonicalTree* cell);
inline std::optional<std::string> reference_timestamp(std::string text);
inline bool digits(std::string_view text);
inline unsigned two_digits(std::string_view text, std::size_t at);
inline bool valid_date_prefix(std::string_view text);
inline bool valid_offset(std::string_view text);

inline std::optional<std::string> reference_timestamp(std::string text) {
  // The 64-byte cap is checked on the raw text before any parsing, which is why the timestamp
  // callers pass 64 as their text limit.
  if (text.empty() || text.size() > 64) return std::nullopt;
  // A space separator becomes 'T', so both forms are accepted and the result always uses 'T'.
  if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
  // The 19 bytes are "YYYY-MM-DD", the separator and "hh:mm:ss", with the colons at offsets 13 and
  // 16.
  if (text.size() < 19 || !valid_date_prefix(text) || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  if (!digits(std::string_view(text).substr(11, 2)) || !digits(std::string_view(text).substr(14, 2)) ||
      !digits(std::string_view(text).substr(17, 2))) {
    return std::nullopt;
  }
  // Hours above 23, and minutes or seconds above 59, are rejected, so a seconds field of 60 fails.
  if (two_digits(text, 11) > 23 || two_digits(text, 14) > 59 || two_digits(text, 17) > 59) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(19);
  if (!rest.empty() && rest.front() == '.') {
    // n counts the dot plus the digits after it, so n == 1 means a dot with no digits.
    std::size_t n = 1;
    while (n < rest.size() && is_ascii_digit(rest[n])) ++n;
    if (n == 1 || n > 10) return std::nullopt;  // one to nine digits
    rest.remove_prefix(n);
  }
  // With nothing after the seconds or fraction, "Z" is appended. For example, a 19-byte text with
  // a space at index 10 comes back with a 'T' there and "Z" at the end.
  if (rest.empty()) return text + "Z";
  if (!valid_offset(rest)) return std::nullopt;
  // An explicit offset is kept exactly as written, including a lowercase "z".
  return text;
}



// The text a string or a number holds; none for other JSON types.
inline const std::string* cell_text(const CanonicalTree* cell) {
  if (cell == nullptr) return nullptr;
  if (const std::string* s = cell->as_string()) return s;
  if (const json::NumText* n = cell->as_number()) return &n->text;
  return nullptr;
}

// A missing column and a JSON null are treated the same way by every step below.
inline bool is_absent(const CanonicalTree* cell) { return cell == nullptr || cell->is_null(); }

// Why a required column failed: missing, null or blank is "required empty", anything else "invalid".
inline Reason failure_reason(const CanonicalTree* cell) {
  if (is_absent(cell)) return Reason::REQUIRED_EMPTY;
  // Only a string can count as blank; a number or another JSON type that failed normalization is
  // always INVALID_VALUE.
  if (const std::string* s = cell->as_string(); s != nullptr && is_blank(*s)) return Reason::REQUIRED_EMPTY;
  return Reason::INVALID_VALUE;
}

inline bool digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

// There is no bounds or digit check here, so callers must already have confirmed two ASCII digits
// at `at` and `at + 1`.
inline unsigned two_digits(std::string_view text, std::size_t at) {
  return static_cast<unsigned>(text[at] - '0') * 10U + static_cast<unsigned>(text[at + 1] - '0');
}

// The first 10 bytes as "YYYY-MM-DD" of a real date.
inline bool valid_date_prefix(std::string_view text) {
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return false;
  if (!digits(text.substr(0, 4)) || !digits(text.substr(5, 2)) || !digits(text.substr(8, 2))) return false;
  // The year comes from four ASCII digits, so it ranges from 0 to 9999.
  const int year = (text[0] - '0') * 1000 + (text[1] - '0') * 100 + (text[2] - '0') * 10 + (text[3] - '0');
  return is_valid_date(year, two_digits(text, 5), two_digits(text, 8));
}

inline bool valid_offset(std::string_view text) {
  if (text == "Z" || text == "z") return true;
  // Apart from Z, only the exact six-byte "+hh:mm" or "-hh:mm" form is accepted; "+0530" or "+05"
  // fails.
  if (text.size() != 6 || (text[0] != '+' && text[0] != '-') || text[3] != ':') return false;
  if (!digits(text.substr(1, 2)) || !digits(text.substr(4, 2))) return false;
  return two_digits(text, 1) <= 23 && two_digits(text, 4) <= 59;
}

using Members = CanonicalTree::Object;

// The record object of a row's members. Each rule adds its column at most once, so the names are unique and
// an in-place sort is all the canonical order needs (the general constructor also sorts, but into a second
// list and with a stable sort's buffer, once per row).
inline CanonicalTree record_of(Members members) {
  // The order is the byte-wise order of std::string's operator< on the member names.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Starting with an empty object and moving the members into it skips the general constructor's
  // own sort.
  CanonicalTree record{Members{}};
  *record.as_object() = std::move(members);
  return record;
}

inline void put(Members& members, std::string_view column, std::string value) {
  members.emplace_back(std::string(column), CanonicalTree(std::move(value)));
}

// Each column step: adds its member (or not) and tells the failure, if any.
using Step = std::optional<ColumnFailure>;

// Identifiers default to a 128-byte limit; each column step either appends one member or returns a
// failure and leaves `m` as it was.
inline Step required_identifier(Members& m, const ErpRow& row, std::string_view column, std::size_t limit = 128) {
  const CanonicalTree* cell = row.find(column);
  auto value = normalize_identifier(cell, limit);
  if (!value) return ColumnFailure{column, failure_reason(cell)};
  put(m, column, std::move(*value));
  return std::nullopt;
}

inline Step required_text(Members& m, const ErpRow& row, std::string_view column, std::size_t limit) {
  const CanonicalTree* cell = row.find(column);
  NormalizedText text = normalize_optional_text(cell, limit);
  // Both Nothing and Invalid fail, and failure_reason then decides whether the failure is
  // REQUIRED_EMPTY or INVALID_VALUE.
  if (text.state != NormalizedText::State::Text) return ColumnFailure{column, failure_reason(cell)};
  put(m, column, std::move(text.text));
  return std::nullopt;
}

inline Step optional_text(Members& m, const ErpRow& row, std::string_view column, std::size_t limit) {
  NormalizedText text = normalize_optional_text(row.find(column), limit);
  // An absent, null or empty value adds no member at all; only a wrong JSON type or an over-limit
  // text fails.
  if (text.state == NormalizedText::State::Invalid) return ColumnFailure{column, Reason::INVALID_VALUE};
  if (text.state == NormalizedText::State::Text) put(m, column, std::move(text.text));
  return std::nullopt;
}

inline Step text_or_null(Members& m, const ErpRow& row, std::string_view column, std::size_t limit) {
  NormalizedText text = normalize_optional_text(row.find(column), limit);
  if (text.state == NormalizedText::State::Invalid) return ColumnFailure{column, Reason::INVALID_VALUE};
  // Unlike optional_text, the member is always written: an empty value becomes a JSON null instead
  // of being left out.
  if (text.state == NormalizedText::State::Text) put(m, column, std::move(text.text));
  else m.emplace_back(std::string(column), CanonicalTree());
  return std::nullopt;
}

inline Step required_date(Members& m, const ErpRow& row, std::string_view column) {
  const CanonicalTree* cell = row.find(column);
  auto date = normalize_date(cell);
  if (!date) return ColumnFailure{column, failure_reason(cell)};
  put(m, column, std::move(*date));
  return std::nullopt;
}

inline Step optional_date(Members& m, const ErpRow& row, std::string_view column) {
  const CanonicalTree* cell = row.find(column);
  // Only a missing cell or null is skipped. A blank string still goes to normalize_date, is
  // rejected there, and takes its reason from failure_reason.
  if (is_absent(cell)) return std::nullopt;
  auto date = normalize_date(cell);
  if (!date) return ColumnFailure{column, failure_reason(cell)};
  put(m, column, std::move(*date));
  return std::nullopt;
}

inline Step optional_timestamp(Members& m, const ErpRow& row, std::string_view column) {
  const CanonicalTree* cell = row.find(column);
  // 64 matches the cap reference_timestamp enforces, so an over-long value fails here as Invalid.
  NormalizedText text = normalize_optional_text(cell, 64);
  if (text.state == NormalizedText::State::Nothing) return std::nullopt;
  if (text.state == NormalizedText::State::Invalid) return ColumnFailure{column, Reason::INVALID_VALUE};
  auto stamp = reference_timestamp(std::move(text.text));
  if (!stamp) return ColumnFailure{column, Reason::INVALID_VALUE};
  put(m, column, std::move(*stamp));
  return std::nullopt;
}

inline Step required_decimal(Members& m, const ErpRow& row, std::string_view column) {
  const CanonicalTree* cell = row.find(column);
  auto value = normalize_decimal(cell);
  if (!value) return ColumnFailure{column, failure_reason(cell)};
  put(m, column, std::move(*value));
  return std::nullopt;
}

inline Step optional_decimal(Members& m, const ErpRow& row, std::string_view column) {
  const CanonicalTree* cell = row.find(column);
  if (is_absent(cell)) return std::nullopt;
  // Unlike optional_date, a blank string is treated as absent here.
  if (const std::string* s = cell->as_string(); s != nullptr && is_blank(*s)) return std::nullopt;
  auto value = normalize_decimal(cell);
  if (!value) return ColumnFailure{column, Reason::INVALID_VALUE};
  put(m, column, std::move(*value));
  return std::nullopt;
}

// productionDate later than validUntil fails on validUntil; both are already normalized members.
inline Step date_order(const Members& m) {
  const std::string* production = nullptr;
  const std::string* valid_until = nullptr;
  for (const auto& [name, value] : m) {
    if (name == "productionDate") production = value.as_string();
    if (name == "validUntil") valid_until = value.as_string();
  }
  if (production != nullptr && valid_until != nullptr && *production > *valid_until) {
    return ColumnFailure{"validUntil", Reason::INVALID_VALUE};
  }
  return std::nullopt;
}

// The macro returns the failure from the enclosing function. ColumnFailure converts both to Step
// and to the record variant, so it works in either kind of function, and evaluation stops at the
// first failing column.
#define BRENVIA_STEP(call)             \
  if (Step failed = (call); failed) { \
    return *failed;                    \
  }

inline std::variant<CanonicalTree, ColumnFailure> catalogue_record(const ErpRow& row) {
  Members m;
  // This is one slot for each of the 13 steps below, each adding at most one member.
  m.reserve(13);
  BRENVIA_STEP(required_identifier(m, row, "sourceCatalogItemId"));
  BRENVIA_STEP(required_identifier(m, row, "sourceGoodsCode"));
  BRENVIA_STEP(required_text(m, row, "goodsName", 255));
  BRENVIA_STEP(text_or_null(m, row, "scopeCode", 128));
  BRENVIA_STEP(optional_text(m, row, "manufacturerCode", 128));
  BRENVIA_STEP(optional_text(m, row, "manufacturer", 255));
  BRENVIA_STEP(optional_text(m, row, "barcode", 128));
  BRENVIA_STEP(optional_text(m, row, "medicalInsuranceCode", 128));
  BRENVIA_STEP(optional_text(m, row, "spec", 255));
  BRENVIA_STEP(optional_text(m, row, "unit", 64));
  BRENVIA_STEP(optional_text(m, row, "approvalNo", 128));
  BRENVIA_STEP(optional_text(m, row, "status", 64));
  BRENVIA_STEP(optional_timestamp(m, row, "sourceUpdatedAt"));
  return record_of(std::move(m));
}

// The columns purchases and sales share, in their order.
inline Step movement_common(Members& m, const ErpRow& row) {
  BRENVIA_STEP(required_identifier(m, row, "sourceRecordId"));
  BRENVIA_STEP(required_identifier(m, row, "sourceCatalogItemId"));
  BRENVIA_STEP(required_identifier(m, row, "sourceGoodsCode"));
  BRENVIA_STEP(optional_text(m, row, "supplierCode", 128));
  BRENVIA_STEP(optional_text(m, row, "batchNo", 128));
  BRENVIA_STEP(optional_text(m, row, "supplierName", 255));
  BRENVIA_STEP(optional_date(m, row, "productionDate"));
  BRENVIA_STEP(optional_date(m, row, "validUntil"));
  BRENVIA_STEP(date_order(m));
  BRENVIA_STEP(optional_timestamp(m, row, "sourceUpdatedAt"));
  return std::nullopt;
}

inline std::variant<CanonicalTree, ColumnFailure> purchase_record(const ErpRow& row) {
  Members m;
  m.reserve(14);
  BRENVIA_STEP(movement_common(m, row));
  BRENVIA_STEP(required_date(m, row, "purchaseDate"));
  BRENVIA_STEP(required_decimal(m, row, "purchaseQty"));
  BRENVIA_STEP(optional_text(m, row, "documentNo", 128));
  BRENVIA_STEP(optional_text(m, row, "lineNo", 128));
  return record_of(std::move(m));
}

inline std::variant<CanonicalTree, ColumnFailure> sales_record(const ErpRow& row) {
  Members m;
  m.reserve(19);
  BRENVIA_STEP(movement_common(m, row));
  BRENVIA_STEP(required_date(m, row, "salesDate"));
  BRENVIA_STEP(required_decimal(m, row, "salesQty"));
  BRENVIA_STEP(optional_text(m, row, "documentNo", 128));
  BRENVIA_STEP(optional_text(m, row, "lineNo", 128));
  BRENVIA_STEP(optional_text(m, row, "customerCode", 128));
  BRENVIA_STEP(optional_text(m, row, "customerName", 255));
  BRENVIA_STEP(optional_text(m, row, "deliveryAddress", 500));
  BRENVIA_STEP(optional_decimal(m, row, "unitPrice"));
  BRENVIA_STEP(optional_decimal(m, row, "taxInclusiveAmount"));
  return record_of(std::move(m));
}

inline std::variant<CanonicalTree, ColumnFailure> inventory_item(const ErpRow& row) {
  Members m;
  m.reserve(15);
  BRENVIA_STEP(required_identifier(m, row, "sourceRecordId"));
  BRENVIA_STEP(required_identifier(m, row, "sourceCatalogItemId"));
  BRENVIA_STEP(required_identifier(m, row, "sourceGoodsCode"));
  BRENVIA_STEP(required_decimal(m, row, "stockQty"));
  BRENVIA_STEP(optional_text(m, row, "supplierCode", 128));
  BRENVIA_STEP(optional_text(m, row, "batchNo", 128));
  BRENVIA_STEP(optional_text(m, row, "warehouseCode", 128));
  BRENVIA_STEP(optional_text(m, row, "supplierName", 255));
  BRENVIA_STEP(optional_text(m, row, "warehouseName", 255));
  BRENVIA_STEP(optional_date(m, row, "productionDate"));
  BRENVIA_STEP(optional_date(m, row, "validUntil"));
  BRENVIA_STEP(optional_date(m, row, "inboundDate"));
  BRENVIA_STEP(date_order(m));
  BRENVIA_STEP(optional_timestamp(m, row, "sourceUpdatedAt"));
  return record_of(std::move(m));
}

#undef BRENVIA_STEP

// A string is used as given. A number is accepted only if std::from_chars consumes all of its text
// as a 64-bit signed or unsigned integer, so "12.0" and "1e3" fail and "-5" passes. Unlike the
// text steps, control characters are rejected, not removed.
inline std::optional<std::string> normalize_identifier(const CanonicalTree* cell, std::size_t limit) {
  if (cell == nullptr) return std::nullopt;
  std::string_view text;
  if (const std::string* s = cell->as_string()) {
    text = *s;
  } else if (const json::NumText* n = cell->as_number()) {
    // Only integers that a 64-bit signed or unsigned integer holds.
    const std::string& t = n->text;
    std::int64_t as_signed = 0;
    std::uint64_t as_unsigned = 0;
    const char* end = t.data() + t.size();
    const auto s = std::from_chars(t.data(), end, as_signed);
    const auto u = std::from_chars(t.data(), end, as_unsigned);
    // A value such as "18446744073709551615" is out of range for the signed parse but succeeds in
    // the unsigned one.
    const bool fits = (s.ec == std::errc() && s.ptr == end) || (u.ec == std::errc() && u.ptr == end);
    if (!fits) return std::nullopt;
    text = t;
  } else {
    return std::nullopt;
  }
  text = trim_white_space(text);
  if (text.empty() || text.size() > limit || contains_control(text)) return std::nullopt;
  return std::string(text);
}

inline NormalizedText normalize_optional_text(const CanonicalTree* cell, std::size_t limit) {
  NormalizedText out;
  // An absent or null cell returns the default state, Nothing.
  if (is_absent(cell)) return out;
  const std::string* raw = cell_text(cell);
  if (raw == nullptr) {
    out.state = NormalizedText::State::Invalid;
    return out;
  }
  // Most values hold no control character at all: C0 and DEL are single bytes, C1 is 0xC2 0x80-0x9F in UTF-8.
  bool plain = true;
  // This is the fast path. Any byte up to 0x9F after 0xC2 marks the text as not plain, and the
  // slow loop below then decodes it properly.
  for (std::size_t i = 0; i < raw->size() && plain; ++i) {
    const auto byte = static_cast<unsigned char>((*raw)[i]);
    plain = byte >= 0x20 && byte != 0x7F &&
            !(byte == 0xC2 && i + 1 < raw->size() && static_cast<unsigned char>((*raw)[i + 1]) <= 0x9F);
  }
  // With no control bytes, trimming is the only change, and the result is taken straight from the
  // raw text.
  if (plain) {
    const std::string_view trimmed = trim_white_space(*raw);
    if (trimmed.empty()) return out;
    out.state = trimmed.size() > limit ? NormalizedText::State::Invalid : NormalizedText::State::Text;
    if (out.state == NormalizedText::State::Text) out.text = std::string(trimmed);
    return out;
  }
  // In the slow path, tab, newline and CR become a space, other control characters are dropped,
  // and bytes that fail to decode are copied one at a time unchanged.
  std::string cleaned;
  cleaned.reserve(raw->size());
  std::size_t offset = 0;
  while (offset < raw->size()) {
    const auto decoded = decode_utf8_at(*raw, offset);
    const std::size_t length = decoded ? decoded->length : 1;
    if (decoded && is_control(decoded->value)) {
      const char32_t c = decoded->value;
      if (c == U'\t' || c == U'\n' || c == U'\r') cleaned += ' ';
    } else {
      cleaned.append(*raw, offset, length);
    }
    offset += length;
  }
  // Trimming after the cleanup means a value made only of control characters ends up as Nothing,
  // not Text.
  const std::string_view trimmed = trim_white_space(cleaned);
  if (trimmed.empty()) return out;
  if (trimmed.size() > limit) {
    out.state = NormalizedText::State::Invalid;
    return out;
  }
  out.state = NormalizedText::State::Text;
  out.text = std::string(trimmed);
  return out;
}

// Either a bare "YYYY-MM-DD" or a full timestamp accepted by reference_timestamp is allowed; only
// the first 10 bytes are kept, and any offset is ignored.
inline std::optional<std::string> normalize_date(const CanonicalTree* cell) {
  NormalizedText text = normalize_optional_text(cell, 64);
  if (text.state != NormalizedText::State::Text) return std::nullopt;
  if (text.text.size() < 10 || !valid_date_prefix(text.text)) return std::nullopt;
  if (text.text.size() > 10 && !reference_timestamp(text.text)) return std::nullopt;
  return text.text.substr(0, 10);
}

inline std::optional<std::string> normalize_timestamp(const CanonicalTree* cell) {
  NormalizedText text = normalize_optional_text(cell, 64);
  if (text.state != NormalizedText::State::Text) return std::nullopt;
  return reference_timestamp(std::move(text.text));
}

// A string or number is reduced to canonical decimal text: an optional leading '-', at most 14
// integer digits after leading zeros are removed, and at most 6 fraction digits. For example, "
// 007.2500 " becomes "7.25" and "-0.000" becomes "0". "+5" and "-.5" fail because the integer part
// is not all digits, while "5." becomes "5".
inline std::optional<std::string> normalize_decimal(const CanonicalTree* cell) {
  const std::string* raw = cell_text(cell);
  if (raw == nullptr) return std::nullopt;
  std::string_view text = trim_white_space(*raw);
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  const std::size_t dot = text.find('.');
  std::string_view integer = text.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (!digits(integer)) return std::nullopt;
  if (!fraction.empty() && !digits(fraction)) return std::nullopt;  // a second "." fails here too
  // The fraction length is checked before trailing zeros are removed, so "1.0000000" fails even
  // though its value needs no fraction.
  if (fraction.size() > 6) return std::nullopt;
  while (integer.size() > 1 && integer.front() == '0') integer.remove_prefix(1);
  // The integer length is checked after leading zeros are removed, so extra leading zeros never
  // cause a failure.
  if (integer.size() > 14) return std::nullopt;
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  // This catches every written form of zero, so a minus sign is never written on a zero result.
  const bool zero = integer == "0" && fraction.empty();
  std::string out;
  if (negative && !zero) out += '-';
  out += integer;
  if (!fraction.empty()) {
    out += '.';
    out += fraction;
  }
  return out;
}

// This dispatches on the record kind; each builder returns either the sorted record object or the
// first column that failed.
inline std::variant<CanonicalTree, ColumnFailure> reference_record(ReportingRecordKind kind, const ErpRow& row) {
  switch (kind) {
    case ReportingRecordKind::Catalogue: return catalogue_record(row);
    case ReportingRecordKind::Purchase: return purchase_record(row);
    case ReportingRecordKind::Sales: return sales_record(row);
    case ReportingRecordKind::Inventory: return inventory_item(row);
  }
  // This is reached only when `kind` holds none of the four listed enumerators.
  return catalogue_record(row);
}


}  // namespace brenvia::sync::reporting::reference
