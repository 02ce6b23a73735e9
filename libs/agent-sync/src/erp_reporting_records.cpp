/*
 * Turns ERP query rows, each a JSON object, into canonical reporting records for four kinds
 * (catalogue item, purchase, sales, inventory) and wraps them as queue events. Each kind has a
 * column table whose rules check and normalize cells in table order, and the first failing column
 * names the row's failure. A ReportingRecordWriter is built once per kind and its convert is
 * called per row, filling one reusable slot per column; key, write and tree then read those slots,
 * so they describe the row last converted. Events get an id from the object type, sync round and
 * key, which is hashed except for inventory, and are then mapped to storage queue input.
 */
#include "erp_reporting_records.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "agent-core/ascii.hpp"
#include "agent-core/crypto.hpp"
#include "agent-core/encoding.hpp"
#include "agent-core/time.hpp"
#include "agent-core/unicode.hpp"
#include "agent-json/tree.hpp"
#include "agent-json/writer.hpp"

namespace brenvia::sync::reporting {
namespace {

using json::CanonicalTree;
using Reason = ErpInvalidRowReasonV1;

// Indexed by the kind's numeric value in kind_info, so entries must stay in the enum's order. The
// last string is the key field that the writer looks for among the column names.
constexpr std::array<ReportingKindInfo, kReportingKindCount> kKinds = {{
    {"erpProductInfo", "ErpProductCatalogItem", "sourceCatalogItemId"},
    {"erpPurchase", "ErpPurchaseRecord", "sourceRecordId"},
    {"erpSales", "ErpSalesRecord", "sourceRecordId"},
    {"erpInventory", "ErpInventorySnapshot", "sourceRecordId"},
}};

using Members = CanonicalTree::Object;

// An object from members with unique names: an in-place sort is all the canonical order needs.
CanonicalTree record_of(Members members) {
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The sorted vector is assigned straight into an empty object, so its order is kept exactly as
  // sorted.
  CanonicalTree record{Members{}};
  *record.as_object() = std::move(members);
  return record;
}

// Absent is a member the row lacks; both it and JSON null count as no value.
bool is_absent(CellView cell) { return cell.kind == CellView::Kind::Absent || cell.kind == CellView::Kind::Null; }
// A number counts as text because the cell carries the number's literal text.
bool has_text(CellView cell) { return cell.kind == CellView::Kind::String || cell.kind == CellView::Kind::Number; }

// Why a required column failed: missing, null or blank is "required empty", anything else "invalid".
Reason failure_reason(CellView cell) {
  if (is_absent(cell)) return Reason::REQUIRED_EMPTY;
  if (cell.kind == CellView::Kind::String && is_blank(cell.text)) return Reason::REQUIRED_EMPTY;
  return Reason::INVALID_VALUE;
}

// Empty text is not digits, so a missing year, month, day or time field fails.
bool digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

// Callers check both bytes with digits first; "07" gives 7.
unsigned two_digits(std::string_view text, std::size_t at) {
  return static_cast<unsigned>(text[at] - '0') * 10U + static_cast<unsigned>(text[at + 1] - '0');
}

// The first 10 bytes as "YYYY-MM-DD" of a real date.
bool valid_date_prefix(std::string_view text) {
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return false;
  if (!digits(text.substr(0, 4)) || !digits(text.substr(5, 2)) || !digits(text.substr(8, 2))) return false;
  // Only the first ten bytes are read; "0999-01-01" gives year 999, and is_valid_date makes the
  // calendar check.
  const int year = (text[0] - '0') * 1000 + (text[1] - '0') * 100 + (text[2] - '0') * 10 + (text[3] - '0');
  return is_valid_date(year, two_digits(text, 5), two_digits(text, 8));
}

// Accepts Z or z, or a sign, two hours, a colon and two minutes; "+08:00" passes, while "+24:00"
// and "+0800" fail.
bool valid_offset(std::string_view text) {
  if (text == "Z" || text == "z") return true;
  if (text.size() != 6 || (text[0] != '+' && text[0] != '-') || text[3] != ':') return false;
  if (!digits(text.substr(1, 2)) || !digits(text.substr(4, 2))) return false;
  return two_digits(text, 1) <= 23 && two_digits(text, 4) <= 59;
}

// The ERP timestamp rule on a cleaned text: false, or true with the kept text in `out`.
bool timestamp_into(std::string_view text, std::string& out) {
  // The 64-byte cap applies to the text before the space becomes a 'T'.
  if (text.empty() || text.size() > 64) return false;
  out.assign(text);
  // A space separator is normalized, so "2024-05-01 08:30:00" is checked as "2024-05-01T08:30:00".
  if (out.size() > 10 && out[10] == ' ') out[10] = 'T';
  const std::string_view stamp = out;
  if (stamp.size() < 19 || !valid_date_prefix(stamp) || stamp[10] != 'T' || stamp[13] != ':' || stamp[16] != ':') {
    return false;
  }
  if (!digits(stamp.substr(11, 2)) || !digits(stamp.substr(14, 2)) || !digits(stamp.substr(17, 2))) return false;
  if (two_digits(stamp, 11) > 23 || two_digits(stamp, 14) > 59 || two_digits(stamp, 17) > 59) return false;
  std::string_view rest = stamp.substr(19);
  if (!rest.empty() && rest.front() == '.') {
    std::size_t n = 1;
    while (n < rest.size() && is_ascii_digit(rest[n])) ++n;
    // n counts the dot, so "." alone gives 1 and ten fraction digits give 11.
    if (n == 1 || n > 10) return false;  // one to nine digits
    rest.remove_prefix(n);
  }
  if (rest.empty()) {
    // A stamp without an offset is kept with "Z": "2024-05-01T08:30:00.5" becomes
    // "2024-05-01T08:30:00.5Z".
    out += 'Z';
    return true;
  }
  // An offset is kept as written and not applied; anything other than an offset after the seconds
  // fails.
  return valid_offset(rest);
}

// A string, or an integer number that fits 64 bits signed or unsigned; trimmed; none when empty, longer than
// `limit` bytes or holding a control character (or of another JSON type). A view into the cell's text.
std::optional<std::string_view> identifier_view(CellView cell, std::size_t limit) {
  if (!has_text(cell)) return std::nullopt;
  std::string_view text = cell.text;
  if (cell.kind == CellView::Kind::Number) {
    // Only integers that a 64-bit signed or unsigned integer holds.
    std::int64_t as_signed = 0;
    std::uint64_t as_unsigned = 0;
    const char* end = text.data() + text.size();
    // Both parses run, and one must consume the whole text: "-5" fits signed,
    // "18446744073709551615" fits only unsigned, and "1.5" or "1e3" fit neither.
    const auto s = std::from_chars(text.data(), end, as_signed);
    const auto u = std::from_chars(text.data(), end, as_unsigned);
    const bool fits = (s.ec == std::errc() && s.ptr == end) || (u.ec == std::errc() && u.ptr == end);
    if (!fits) return std::nullopt;
  }
  text = trim_white_space(text);
  // The byte limit is checked on the trimmed text, so surrounding blanks do not count against it.
  if (text.empty() || text.size() > limit || contains_control(text)) return std::nullopt;
  return text;
}

enum class TextState : std::uint8_t { Nothing, Text, Invalid };
struct TextView {
  TextState state = TextState::Nothing;
  std::string_view text;
};

// A string or a number's text: tab, line feed and carriage return become blanks, other control characters go,
// then trimmed. Nothing when empty (or absent/null); Invalid when longer than `limit` bytes or a boolean,
// array or object. The text is a view into the cell, or into `cleaned` when characters had to go.
TextView text_view(CellView cell, std::size_t limit, std::string& cleaned) {
  if (is_absent(cell)) return {};
  if (!has_text(cell)) return {TextState::Invalid, {}};
  const std::string_view raw = cell.text;
  // Most values hold no control character at all: C0 and DEL are single bytes, C1 is 0xC2 0x80-0x9F in UTF-8.
  bool plain = true;
  // The scan may also flag 0xC2 followed by a byte below 0x80; that only sends the value down the
  // slower decoding path.
  for (std::size_t i = 0; i < raw.size() && plain; ++i) {
    const auto byte = static_cast<unsigned char>(raw[i]);
    plain = byte >= 0x20 && byte != 0x7F &&
            !(byte == 0xC2 && i + 1 < raw.size() && static_cast<unsigned char>(raw[i + 1]) <= 0x9F);
  }
  std::string_view trimmed;
  if (plain) {
    trimmed = trim_white_space(raw);
  } else {
    cleaned.clear();
    std::size_t offset = 0;
    while (offset < raw.size()) {
      const auto decoded = decode_utf8_at(raw, offset);
      // A byte that does not decode is copied on its own and decoding resumes at the next byte.
      const std::size_t length = decoded ? decoded->length : 1;
      if (decoded && is_control(decoded->value)) {
        const char32_t c = decoded->value;
        // Other control characters are dropped rather than replaced.
        if (c == U'\t' || c == U'\n' || c == U'\r') cleaned += ' ';
      } else {
        cleaned.append(raw, offset, length);
      }
      offset += length;
    }
    trimmed = trim_white_space(cleaned);
  }
  // A value made only of blanks or control characters is treated like an absent one.
  if (trimmed.empty()) return {};
  // The limit applies after cleaning and trimming.
  if (trimmed.size() > limit) return {TextState::Invalid, {}};
  return {TextState::Text, trimmed};
}

// "YYYY-MM-DD" of a real calendar date, from a date or a timestamp text: a view into the cell or `cleaned`.
std::optional<std::string_view> date_view(CellView cell, std::string& cleaned, std::string& scratch) {
  const TextView text = text_view(cell, 64, cleaned);
  if (text.state != TextState::Text) return std::nullopt;
  // Only "YYYY-MM-DD" alone, or followed by a full timestamp, passes: "2024-05-01x" fails.
  // `scratch` receives the checked stamp, which is then discarded.
  if (text.text.size() < 10 || !valid_date_prefix(text.text)) return std::nullopt;
  if (text.text.size() > 10 && !timestamp_into(text.text, scratch)) return std::nullopt;
  // The date is taken as written, so "2024-05-01T23:00:00-05:00" still yields "2024-05-01".
  return text.text.substr(0, 10);
}

// Canonical decimal text into `out`: at most 14 integer and 6 fraction digits, no "+", no exponent.
bool decimal_into(CellView cell, std::string& out) {
  if (!has_text(cell)) return false;
  std::string_view text = trim_white_space(cell.text);
  bool negative = false;
  // Only a leading minus is accepted, so "+5" and "- 5" fail at the digit check.
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  const std::size_t dot = text.find('.');
  std::string_view integer = text.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  // An empty integer part fails, so ".5" is rejected, while "5." gives an empty fraction and
  // passes.
  if (!digits(integer)) return false;
  if (!fraction.empty() && !digits(fraction)) return false;  // a second "." fails here too
  // Length is checked before trailing zeros go, so "1.0000000" fails even though its value has no
  // fraction.
  if (fraction.size() > 6) return false;
  while (integer.size() > 1 && integer.front() == '0') integer.remove_prefix(1);
  // The 14-digit limit is counted after leading zeros are stripped.
  if (integer.size() > 14) return false;
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  // Negative zero is written without its sign: "-0.000" gives "0", and "-007.2500" gives "-7.25".
  const bool zero = integer == "0" && fraction.empty();
  out.clear();
  if (negative && !zero) out += '-';
  out += integer;
  if (!fraction.empty()) {
    out += '.';
    out += fraction;
  }
  return true;
}

using Rule = ReportingRecordWriter::Rule;

// Each kind's columns in the order their rules run (the first failing one names the row's failure); the
// date-order check runs where it stands.
constexpr ReportingRecordWriter::Column kCatalogueColumns[] = {
    {"sourceCatalogItemId", Rule::RequiredIdentifier, 128},
    {"sourceGoodsCode", Rule::RequiredIdentifier, 128},
    {"goodsName", Rule::RequiredText, 255},
    {"scopeCode", Rule::TextOrNull, 128},
    {"manufacturerCode", Rule::OptionalText, 128},
    {"manufacturer", Rule::OptionalText, 255},
    {"barcode", Rule::OptionalText, 128},
    {"medicalInsuranceCode", Rule::OptionalText, 128},
    {"spec", Rule::OptionalText, 255},
    {"unit", Rule::OptionalText, 64},
    {"approvalNo", Rule::OptionalText, 128},
    {"status", Rule::OptionalText, 64},
    {"sourceUpdatedAt", Rule::OptionalTimestamp, 64},
};

// The columns shared by purchase and sales. The date-order entry has no name and sits after both
// dates, so an order failure is reported before sourceUpdatedAt and any later column is read.
#define BRENVIA_MOVEMENT_COLUMNS                                                                        \
  {"sourceRecordId", Rule::RequiredIdentifier, 128}, {"sourceCatalogItemId", Rule::RequiredIdentifier, 128}, \
      {"sourceGoodsCode", Rule::RequiredIdentifier, 128}, {"supplierCode", Rule::OptionalText, 128},       \
      {"batchNo", Rule::OptionalText, 128}, {"supplierName", Rule::OptionalText, 255},                     \
      {"productionDate", Rule::OptionalDate, 64}, {"validUntil", Rule::OptionalDate, 64},                  \
      {"", Rule::DateOrder, 0}, {"sourceUpdatedAt", Rule::OptionalTimestamp, 64}

// The decimal and date-order entries have a limit of 0 because their rules never read it.
constexpr ReportingRecordWriter::Column kPurchaseColumns[] = {
    BRENVIA_MOVEMENT_COLUMNS,
    {"purchaseDate", Rule::RequiredDate, 64},
    {"purchaseQty", Rule::RequiredDecimal, 0},
    {"documentNo", Rule::OptionalText, 128},
    {"lineNo", Rule::OptionalText, 128},
};

constexpr ReportingRecordWriter::Column kSalesColumns[] = {
    BRENVIA_MOVEMENT_COLUMNS,
    {"salesDate", Rule::RequiredDate, 64},
    {"salesQty", Rule::RequiredDecimal, 0},
    {"documentNo", Rule::OptionalText, 128},
    {"lineNo", Rule::OptionalText, 128},
    {"customerCode", Rule::OptionalText, 128},
    {"customerName", Rule::OptionalText, 255},
    {"deliveryAddress", Rule::OptionalText, 500},
    {"unitPrice", Rule::OptionalDecimal, 0},
    {"taxInclusiveAmount", Rule::OptionalDecimal, 0},
};

#undef BRENVIA_MOVEMENT_COLUMNS

// Inventory checks stockQty before any optional column, so a bad quantity is reported ahead of
// them.
constexpr ReportingRecordWriter::Column kInventoryColumns[] = {
    {"sourceRecordId", Rule::RequiredIdentifier, 128},
    {"sourceCatalogItemId", Rule::RequiredIdentifier, 128},
    {"sourceGoodsCode", Rule::RequiredIdentifier, 128},
    {"stockQty", Rule::RequiredDecimal, 0},
    {"supplierCode", Rule::OptionalText, 128},
    {"batchNo", Rule::OptionalText, 128},
    {"warehouseCode", Rule::OptionalText, 128},
    {"supplierName", Rule::OptionalText, 255},
    {"warehouseName", Rule::OptionalText, 255},
    {"productionDate", Rule::OptionalDate, 64},
    {"validUntil", Rule::OptionalDate, 64},
    {"inboundDate", Rule::OptionalDate, 64},
    {"", Rule::DateOrder, 0},
    {"sourceUpdatedAt", Rule::OptionalTimestamp, 64},
};

std::span<const ReportingRecordWriter::Column> columns_of(ReportingRecordKind kind) {
  switch (kind) {
    case ReportingRecordKind::Catalogue: return kCatalogueColumns;
    case ReportingRecordKind::Purchase: return kPurchaseColumns;
    case ReportingRecordKind::Sales: return kSalesColumns;
    case ReportingRecordKind::Inventory: return kInventoryColumns;
  }
  // Reached only for a value outside the enum; it falls back to the catalogue columns, as
  // kind_info falls back to its first entry.
  return kCatalogueColumns;
}

}  // namespace

CellView cell_view(const CanonicalTree* cell) noexcept {
  // A missing member gives the default view, which the rules treat like an absent value.
  if (cell == nullptr) return {};
  if (const std::string* s = cell->as_string()) return {CellView::Kind::String, *s};
  if (const json::NumText* n = cell->as_number()) return {CellView::Kind::Number, n->text};
  if (cell->is_null()) return {CellView::Kind::Null, {}};
  return {CellView::Kind::Other, {}};
}

// slots_ has one entry per column, date-order included, so column indexes address slots directly;
// order_ holds only real columns.
ReportingRecordWriter::ReportingRecordWriter(ReportingRecordKind kind)
    : columns_(columns_of(kind)), slots_(columns_.size()) {
  const std::string_view key_field = kind_info(kind).key_field;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const Column& column = columns_[i];
    if (column.rule == Rule::DateOrder) continue;
    order_.push_back(i);
    // Each name is stored once as `,"name":`, so write needs no escaping per row.
    slots_[i].quoted_name.push_back(',');
    json::append_json_string(slots_[i].quoted_name, column.name);
    slots_[i].quoted_name.push_back(':');
    // For catalogue the key slot is sourceCatalogItemId; the other kinds key on sourceRecordId.
    if (column.name == key_field) key_slot_ = i;
    // Catalogue has neither date column; its production and validity slot indexes are only read by
    // the date-order rule, which catalogue lacks.
    if (column.name == "productionDate") production_slot_ = i;
    if (column.name == "validUntil") valid_until_slot_ = i;
  }
  // Members in byte order of their names, as the canonical record has them.
  std::sort(order_.begin(), order_.end(),
            [&](std::size_t a, std::size_t b) { return columns_[a].name < columns_[b].name; });
}

CellView ReportingRecordWriter::cell(const ErpRow& row, std::size_t column) {
  // A row that is not an object gives the default view for every column, so its first required
  // column fails as empty.
  const ErpRow::Object* members = row.as_object();
  if (members == nullptr) return {};
  const std::string_view name = columns_[column].name;
  // The rows of one result share their member list, so the position found for the row before mostly fits.
  std::size_t& hint = slots_[column].position;
  if (hint < members->size() && (*members)[hint].first == name) return cell_view(&(*members)[hint].second);
  // The binary search needs the row's members sorted by name in byte order.
  const auto found = std::lower_bound(members->begin(), members->end(), name, [](const ErpRow::Member& m, std::string_view k) {
    return std::string_view(m.first) < k;
  });
  if (found == members->end() || found->first != name) return {};
  // The hint is updated only on a hit, so a miss keeps the position for the next row.
  hint = static_cast<std::size_t>(found - members->begin());
  return cell_view(&found->second);
}

// Returns the first failing column and its reason. When it returns nothing, every slot describes
// this row: Left is omitted, Null is written as null, and Text holds the normalized value.
std::optional<ColumnFailure> ReportingRecordWriter::convert(const ErpRow& row) {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const Column& column = columns_[i];
    Slot& slot = slots_[i];
    slot.state = Slot::State::Left;
    if (column.rule == Rule::DateOrder) {
      // productionDate later than validUntil fails on validUntil; both are already normalized.
      const Slot& production = slots_[production_slot_];
      const Slot& valid_until = slots_[valid_until_slot_];
      if (production.state == Slot::State::Text && valid_until.state == Slot::State::Text &&
          production.value > valid_until.value) {
        return ColumnFailure{"validUntil", Reason::INVALID_VALUE};
      }
      continue;
    }
    const CellView value = cell(row, i);
    const auto failed = [&](Reason reason) { return ColumnFailure{column.name, reason}; };
    const auto keep = [&](std::string_view text) {
      slot.state = Slot::State::Text;
      slot.value = text;
    };
    switch (column.rule) {
      case Rule::RequiredIdentifier: {
        const auto id = identifier_view(value, column.limit);
        // A blank or missing id reports REQUIRED_EMPTY, while a too-long string or a number such
        // as 1.5 reports INVALID_VALUE.
        if (!id) return failed(failure_reason(value));
        keep(*id);
        break;
      }
      case Rule::RequiredText:
      case Rule::OptionalText:
      case Rule::TextOrNull: {
        // Cleaned text is built into the slot's own buffer, so the kept view stays valid until the
        // next convert.
        const TextView text = text_view(value, column.limit, slot.own);
        if (column.rule == Rule::RequiredText) {
          if (text.state != TextState::Text) return failed(failure_reason(value));
        } else if (text.state == TextState::Invalid) {
          return failed(Reason::INVALID_VALUE);
        }
        // An empty optional text stays Left and is omitted from the record, while TextOrNull
        // writes an explicit null.
        if (text.state == TextState::Text) keep(text.text);
        else if (column.rule == Rule::TextOrNull) slot.state = Slot::State::Null;
        break;
      }
      case Rule::RequiredDate:
      case Rule::OptionalDate: {
        // Only an absent or null optional date is skipped; any other value must parse as a date.
        if (column.rule == Rule::OptionalDate && is_absent(value)) break;
        const auto date = date_view(value, slot.own, scratch_);
        if (!date) return failed(failure_reason(value));
        keep(*date);
        break;
      }
      case Rule::OptionalTimestamp: {
        // scratch_ takes the cleaned text, and the normalized stamp, which may have gained a 'T'
        // and a 'Z', goes into the slot's own buffer.
        const TextView text = text_view(value, 64, scratch_);
        if (text.state == TextState::Nothing) break;
        if (text.state == TextState::Invalid || !timestamp_into(text.text, slot.own)) {
          return failed(Reason::INVALID_VALUE);
        }
        keep(slot.own);
        break;
      }
      case Rule::RequiredDecimal:
      case Rule::OptionalDecimal: {
        // An absent, null or blank optional decimal is omitted; any other value must parse.
        if (column.rule == Rule::OptionalDecimal &&
            (is_absent(value) || (value.kind == CellView::Kind::String && is_blank(value.text)))) {
          break;
        }
        if (!decimal_into(value, slot.own)) {
          return failed(column.rule == Rule::RequiredDecimal ? failure_reason(value) : Reason::INVALID_VALUE);
        }
        keep(slot.own);
        break;
      }
      case Rule::DateOrder: break;
    }
  }
  return std::nullopt;
}

// Reads the key column as kept by the last successful convert.
std::string_view ReportingRecordWriter::key() const noexcept { return slots_[key_slot_].value; }

// Members follow order_, so with a purchase row the output begins like
// {"batchNo":"B1","documentNo":…}; every value, decimals included, is a JSON string. On false,
// `out` holds partial text.
bool ReportingRecordWriter::write(std::string& out) const {
  out.clear();
  out.push_back('{');
  bool first = true;
  for (const std::size_t i : order_) {
    const Slot& slot = slots_[i];
    if (slot.state == Slot::State::Left) continue;
    // The name fragment starts with the comma that separates it from the member before.
    out.append(std::string_view(slot.quoted_name).substr(first ? 1 : 0));
    first = false;
    if (slot.state == Slot::State::Null) out.append("null");
    else if (!json::append_json_string(out, slot.value)) return false;
  }
  out.push_back('}');
  return true;
}

// Holds the same members and values as write, built as a tree rather than as text.
CanonicalTree ReportingRecordWriter::tree() const {
  Members members;
  members.reserve(order_.size());
  for (const std::size_t i : order_) {
    const Slot& slot = slots_[i];
    if (slot.state == Slot::State::Left) continue;
    members.emplace_back(std::string(columns_[i].name),
                         slot.state == Slot::State::Null ? CanonicalTree() : CanonicalTree(std::string(slot.value)));
  }
  CanonicalTree record{Members{}};
  *record.as_object() = std::move(members);  // already in key order, each name once
  return record;
}

// Exposes the ERP timestamp rule: "2024-05-01 08:30:00" gives "2024-05-01T08:30:00Z", and a
// failing text gives nothing.
std::optional<std::string> erp_timestamp_text(std::string text) {
  std::string kept;
  if (!timestamp_into(text, kept)) return std::nullopt;
  return kept;
}


const ReportingKindInfo& kind_info(ReportingRecordKind kind) noexcept {
  // A value outside the table falls back to the first, catalogue, entry.
  return kKinds[static_cast<std::size_t>(kind) < kKinds.size() ? static_cast<std::size_t>(kind) : 0];
}

storage::ErpReportingEventType queue_type(ReportingRecordKind kind) noexcept {
  // Casts the value directly, so the storage event types must share the kinds' numbers.
  return static_cast<storage::ErpReportingEventType>(kind);
}

std::string invalid_row_identifier(const ErpRow& row, std::uint64_t index) {
  // The first column holding a valid identifier names the row, tried in this order.
  for (std::string_view column : {"sourceGoodsCode", "sourceRecordId", "sourceCatalogItemId"}) {
    if (const auto id = identifier_view(cell_view(row.find(column)), 128)) return std::string(*id);
  }
  // With no usable identifier, the label carries the row's 1-based position, so index 0 shows 1.
  return "第 " + std::to_string(index + 1) + " 行";
}

// Builds "<objectType>:<round>:<key part>". Inventory keeps its raw key, for example
// "ErpInventorySnapshot:7:A1", and the other kinds use the hex SHA-256 of the key.
bool reporting_event_id_into(ReportingRecordKind kind, std::uint64_t sync_round, std::string_view key,
                             Sha256& key_hasher, std::string& out) {
  out.assign(kind_info(kind).object_type);
  out += ':';
  // 24 bytes hold the 20 digits of the largest 64-bit unsigned round.
  char digits[24];
  const auto round = std::to_chars(digits, digits + sizeof digits, sync_round);
  out.append(digits, round.ptr);
  out += ':';
  if (kind == ReportingRecordKind::Inventory) {
    out += key;
    return true;
  }
  key_hasher.update(key);
  const auto digest = key_hasher.finish();
  // A failing hash leaves `out` partly built and returns false.
  if (!digest) return false;
  append_hex(out, *digest);
  return true;
}

std::int64_t queue_round(std::uint64_t sync_round) noexcept {
  // The queue stores a signed round, so rounds above INT64_MAX are clamped rather than wrapped.
  return sync_round > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(sync_round);
}

Result<ReportingEvent, AgentError> reporting_event_from_payload(ReportingRecordKind kind, std::string_view client_id,
                                                                std::uint64_t sync_round, std::string_view source_key,
                                                                std::string key, std::string payload,
                                                                Sha256& key_hasher) {
  std::string event_id;
  if (!reporting_event_id_into(kind, sync_round, key, key_hasher, event_id)) {
    // A failing event id is reported with the INVALID_SERVER_RESPONSE code.
    return fail(AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE));
  }
  return ReportingEvent{std::string(client_id), std::move(event_id), std::move(key), std::string(source_key),
                        std::move(payload),     sync_round,          kind};
}

Result<ReportingEvent, AgentError> build_reporting_event(ReportingRecordKind kind, std::string_view client_id,
                                                         std::uint64_t sync_round, std::string_view source_key,
                                                         std::string key, const CanonicalTree& record) {
  // A record that cannot be serialized fails with the same error code as a failing event id.
  auto payload = json::write_tree(record);
  if (!payload) return fail(AgentError::of(AgentErrorCode::INVALID_SERVER_RESPONSE));
  // Each call hashes with a new hasher, while the payload variant takes one from its caller.
  Sha256 key_hasher;
  return reporting_event_from_payload(kind, client_id, sync_round, source_key, std::move(key), std::move(*payload),
                                      key_hasher);
}

std::string utc_timestamp_text(std::int64_t unix_seconds) {
  auto text = format_rfc3339_utc(unix_seconds);
  // When formatting fails, the snapshot time falls back to kRfc3339Epoch instead of failing.
  return text ? std::move(*text) : std::string(kRfc3339Epoch);
}

CanonicalTree inventory_snapshot(std::uint64_t sync_round, std::string_view snapshot_id, std::int64_t now_unix,
                                 std::vector<CanonicalTree> items) {
  // Records are put into a set order before they are wrapped, and the snapshot is always marked
  // complete.
  sort_reporting_records(items);
  Members m;
  m.emplace_back("isComplete", CanonicalTree(true));
  m.emplace_back("records", CanonicalTree(std::move(items)));
  // The schema version and the round are number members, not strings.
  m.emplace_back("schemaVersion", CanonicalTree(json::NumText{"1"}));
  m.emplace_back("snapshotAt", CanonicalTree(utc_timestamp_text(now_unix)));
  m.emplace_back("snapshotId", CanonicalTree(std::string(snapshot_id)));
  m.emplace_back("syncRound", CanonicalTree(json::NumText{std::to_string(sync_round)}));
  return record_of(std::move(m));
}

// Moves the event's strings out, so the event must not be read afterwards; the key becomes the
// source primary key and the source key becomes the source table.
storage::ErpReportingEventInput queue_input(ReportingEvent&& event) {
  storage::ErpReportingEventInput input;
  input.client_id = std::move(event.client_id);
  input.event_id = std::move(event.event_id);
  input.source_primary_key = std::move(event.key);
  input.source_table = std::move(event.source_key);
  input.payload = std::move(event.payload);
  input.sync_round = queue_round(event.sync_round);
  input.event_type = queue_type(event.kind);
  return input;
}

AgentError too_many_rows_error() {
  // The message includes kReportingRowLimit, so it tracks any change to the limit.
  return AgentError::with_message(AgentErrorCode::ERP_SQL_FAILED,
                                  "SQL 返回超过 " + std::to_string(kReportingRowLimit) + " 行，请缩小查询范围");
}

}  // namespace brenvia::sync::reporting
