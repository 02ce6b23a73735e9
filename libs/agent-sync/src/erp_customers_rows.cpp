/*
 * Turns the raw rows of the customer query into customer records and invalid keys. Each row is
 * checked as it arrives: first its key, then the name, the optional texts and the update time, and
 * finally the leftover scalar columns, which go into `extra`. Entries are indexed by key, so a
 * repeated key marks the first entry DUPLICATE_KEY without building another record. finish() then
 * emits valid records and invalid keys in order of first appearance and fills the invalid-row
 * summary. customer_batches cuts both lists into upload batches.
 */
#include "erp_customers_rows.hpp"

#include "erp_reporting_records.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <utility>

#include "agent-core/ascii.hpp"
#include "agent-core/time.hpp"
#include "agent-core/unicode.hpp"

namespace brenvia::sync {
namespace {

using Reason = ErpInvalidRowReasonV1;
using Tree = json::CanonicalTree;

// The limit counts bytes of the trimmed key, not characters.
constexpr std::size_t kMaxCustomerIdBytes = 64;

constexpr std::string_view kIdMember = "sourceCustomerId";
constexpr std::string_view kNameMember = "customerName";
constexpr std::string_view kUpdatedAtMember = "sourceUpdatedAt";
constexpr std::string_view kExtraMember = "extra";

struct TextMember {
  std::string_view name;
  std::size_t limit;  // characters; bytes are limited to four times as many
};
constexpr TextMember kName{kNameMember, 200};
// An optional text that is absent, null or empty after cleaning is simply left out; only an
// invalid value fails the customer.
constexpr std::array<TextMember, 3> kOptionalTexts = {{{"address", 500}, {"phone", 64}, {"creditCode", 32}}};

// The members with rules of their own; every other member of a row belongs to `extra`.
constexpr std::array<std::string_view, 6> kNamedMembers = {kIdMember, kNameMember, "address", "phone", "creditCode",
                                                           kUpdatedAtMember};

// Why a member fails the customer.
struct Failure {
  std::string_view field;
  Reason reason;
};

// A text member: nothing (absent), a value, or a failure reason.
struct TextOutcome {
  std::optional<std::string> value;
  // text_member always sets exactly one of these two.
  std::optional<Reason> failure;
};

// The text as a customer member sees it: strings as they are, numbers as the row holds their text.
// None for true, false, arrays and objects.
std::optional<std::string_view> scalar_text(const Tree& cell) {
  if (const auto* text = cell.as_string()) return std::string_view(*text);
  // A number gives its stored text, which is used unchanged rather than reformatted.
  if (const auto* number = cell.as_number()) return std::string_view(number->text);
  return std::nullopt;
}

TextOutcome text_member(const ErpRow& row, const TextMember& member) {
  const Tree* cell = row.find(member.name);
  // Absent and null both count as empty; for the optional members this just means "left out".
  if (cell == nullptr || cell->is_null()) return {std::nullopt, Reason::REQUIRED_EMPTY};
  const auto raw = scalar_text(*cell);
  if (!raw) return {std::nullopt, Reason::INVALID_VALUE};
  std::string text = clean_member_text(*raw);
  if (text.empty()) return {std::nullopt, Reason::REQUIRED_EMPTY};
  // The cheap byte test runs first. With a limit of 64, text over 256 bytes fails without
  // counting, while 70 CJK characters (210 bytes) pass the byte test but fail at 70 code points.
  if (text.size() > 4 * member.limit || count_code_points(text) > member.limit) {
    return {std::nullopt, Reason::INVALID_VALUE};
  }
  return {std::move(text), std::nullopt};
}

// The key: a string or a 64-bit integer, trimmed, 1 to 64 bytes without control characters.
Result<std::string, Reason> customer_id(const ErpRow& row) {
  const Tree* cell = row.find(kIdMember);
  if (cell == nullptr || cell->is_null()) return fail(Reason::REQUIRED_EMPTY);
  std::string_view text;
  if (const auto* string = cell->as_string()) {
    text = *string;
  } else if (const auto* number = cell->as_number()) {
    const std::string& digits = number->text;
    const char* end = digits.data() + digits.size();
    std::int64_t as_signed = 0;
    std::uint64_t as_unsigned = 0;
    // Both parses are tried so that the whole 64-bit range counts as an integer.
    // "18446744073709551615" is out of range as signed but parses as unsigned, and "-5" parses as
    // signed only. "12.0" and "1e3" fail both parses because the parse stops before the end.
    const auto signed_read = std::from_chars(digits.data(), end, as_signed);
    const auto unsigned_read = std::from_chars(digits.data(), end, as_unsigned);
    const bool integer = (signed_read.ec == std::errc() && signed_read.ptr == end) ||
                         (unsigned_read.ec == std::errc() && unsigned_read.ptr == end);
    if (!integer) return fail(Reason::INVALID_VALUE);
    // The number's own digits become the key text.
    text = digits;
  } else {
    return fail(Reason::INVALID_VALUE);
  }
  // Trimming comes before the emptiness test, so a key of only blanks is REQUIRED_EMPTY.
  text = trim_white_space(text);
  if (text.empty()) return fail(Reason::REQUIRED_EMPTY);
  if (text.size() > kMaxCustomerIdBytes || contains_control(text)) return fail(Reason::INVALID_VALUE);
  return std::string(text);
}

// The member-by-member check of one customer (its key already taken); the first failure decides.
Result<Tree, Failure> customer_record(const ErpRow& row, std::string key) {
  Tree::Object members;
  // The key is always the first member of the record.
  members.emplace_back(std::string(kIdMember), Tree(std::move(key)));

  TextOutcome name = text_member(row, kName);
  if (!name.value) return fail(Failure{kNameMember, name.failure.value_or(Reason::REQUIRED_EMPTY)});
  members.emplace_back(std::string(kNameMember), Tree(std::move(*name.value)));

  for (const TextMember& member : kOptionalTexts) {
    TextOutcome text = text_member(row, member);
    if (text.value) {
      members.emplace_back(std::string(member.name), Tree(std::move(*text.value)));
    } else if (text.failure == Reason::INVALID_VALUE) {
      return fail(Failure{member.name, Reason::INVALID_VALUE});
    }
  }

  // An update time that is absent, null or blank after cleaning is left out. A non-scalar value,
  // or text that does not normalize, fails the customer.
  if (const Tree* cell = row.find(kUpdatedAtMember); cell != nullptr && !cell->is_null()) {
    const auto raw = scalar_text(*cell);
    if (!raw) return fail(Failure{kUpdatedAtMember, Reason::INVALID_VALUE});
    const std::string text = clean_member_text(*raw);
    if (!text.empty()) {
      auto normalized = normalize_timestamp(text);
      if (!normalized) return fail(Failure{kUpdatedAtMember, Reason::INVALID_VALUE});
      members.emplace_back(std::string(kUpdatedAtMember), Tree(std::move(*normalized)));
    }
  }

  Tree::Object extra;
  // The row is known to be an object here, because add() sends only object rows this far.
  for (const auto& [name_of_member, value] : *row.as_object()) {
    // Named members are skipped even when they were left out above, so they never leak into
    // `extra`.
    if (std::find(kNamedMembers.begin(), kNamedMembers.end(), name_of_member) != kNamedMembers.end()) continue;
    if (value.is_null()) continue;
    // Booleans are kept in `extra`; only arrays and objects fail it.
    if (value.as_array() != nullptr || value.as_object() != nullptr) {
      return fail(Failure{kExtraMember, Reason::INVALID_VALUE});
    }
    extra.emplace_back(name_of_member, value);
  }
  if (!extra.empty()) {
    const std::size_t count = extra.size();
    Tree object(std::move(extra));
    auto compact = json::write_tree(object);
    // This is the spaced length of the text. Three members whose compact text is 40 bytes give 40
    // + 3 + 2 = 45 against the 4096 limit. A failure to write the object also fails `extra`.
    if (!compact || compact->size() + count + (count - 1) > kCustomerExtraLimitBytes) {
      return fail(Failure{kExtraMember, Reason::INVALID_VALUE});
    }
    members.emplace_back(std::string(kExtraMember), std::move(object));
  }
  return Tree(std::move(members));
}

std::uint32_t clamp_count(std::size_t count) {
  return count > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(count);
}

}  // namespace

std::string clean_member_text(std::string_view text) {
  std::string cleaned;
  cleaned.reserve(text.size());
  for (std::size_t offset = 0; offset < text.size();) {
    const auto decoded = decode_utf8_at(text, offset);
    const std::size_t length = decoded ? decoded->length : 1;
    // Bytes that do not decode are copied through one at a time, unchanged.
    if (decoded && is_control(decoded->value)) {
      // Every other control character is dropped without a blank in its place.
      if (decoded->value == U'\t' || decoded->value == U'\n' || decoded->value == U'\r') cleaned += ' ';
    } else {
      cleaned.append(text.substr(offset, length));
    }
    offset += length;
  }
  // Trimming comes after the replacement, so a trailing line feed leaves no blank behind.
  return std::string(trim_white_space(cleaned));
}

std::optional<std::string> normalize_timestamp(std::string_view text) {
  // Control characters are rejected here because the timestamp helper expects text free of them.
  if (contains_control(text)) return std::nullopt;
  return reporting::erp_timestamp_text(std::string(text));
}

void CustomerRowReader::add(const ErpRow& row) {
  // Every row is counted, invalid ones included, so the label is the row's 1-based position: the
  // third row is "第 3 行".
  const std::size_t index = rows_++;
  // A row that is not an object is treated as a row with an invalid key.
  auto key = row.as_object() != nullptr ? customer_id(row) : Result<std::string, Reason>(fail(Reason::INVALID_VALUE));
  if (!key) {
    // Rows without a usable key are recorded at once. Customers that fail are recorded only in
    // finish(), so in the samples the keyless rows come before them.
    record_invalid_row(result_.summary.invalid_row_count, result_.summary.invalid_rows,
                       "第 " + std::to_string(index + 1) + " 行", kIdMember, key.error());
    return;
  }
  // A repeat is not validated itself. It turns the first entry into DUPLICATE_KEY even when that
  // entry had already failed for another reason, and a third repeat only sets the same values
  // again.
  if (const auto earlier = seen_.find(*key); earlier != seen_.end()) {
    // A key named twice cannot be trusted in either row: the customer is reported, not sent.
    Entry& entry = entries_[earlier->second];
    entry.record.reset();
    entry.failed_field = kIdMember;
    entry.reason = Reason::DUPLICATE_KEY;
    return;
  }
  // The map holds positions in `entries_`, which only grows by push_back, so those positions stay
  // valid.
  seen_.emplace(*key, entries_.size());
  Entry entry;
  entry.key = *key;
  auto record = customer_record(row, std::move(*key));
  if (record) {
    entry.record = std::move(*record);
  } else {
    entry.failed_field = record.error().field;
    entry.reason = record.error().reason;
  }
  entries_.push_back(std::move(entry));
}

CustomerRows CustomerRowReader::finish() && {
  CustomerSyncSummary& summary = result_.summary;
  // rows_read includes rows without a usable key.
  summary.rows_read = clamp_count(rows_);
  seen_.clear();
  for (Entry& entry : entries_) {
    if (entry.record) {
      result_.records.push_back(std::move(*entry.record));
    } else {
      record_invalid_row(summary.invalid_row_count, summary.invalid_rows, entry.key, entry.failed_field, entry.reason);
      // Each failed customer appears both in the summary samples and in the invalid keys sent to
      // the cloud.
      result_.invalid_keys.push_back(std::move(entry.key));
    }
  }
  entries_.clear();
  return std::move(result_);
}

CustomerRows convert_customer_rows(const ErpRows& rows) {
  CustomerRowReader reader;
  for (const ErpRow& row : rows) reader.add(row);
  return std::move(reader).finish();
}

std::vector<cloud::ErpCustomerSyncBatchV1> customer_batches(const std::string& sync_id,
                                                            std::vector<json::CanonicalTree> records,
                                                            std::vector<std::string> invalid_keys) {
  std::vector<cloud::ErpCustomerSyncBatchV1> batches;
  std::size_t next_record = 0, next_key = 0;
  // The do-while yields a batch even when both lists are empty. 450 records and 10 invalid keys
  // give three batches: 200 records with 10 keys, then 200 records, then 50 records, and only the
  // third is marked complete.
  do {
    cloud::ErpCustomerSyncBatchV1 batch;
    batch.sync_id = sync_id;
    const std::size_t record_end = std::min(records.size(), next_record + kCustomerBatchSize);
    const std::size_t key_end = std::min(invalid_keys.size(), next_key + kCustomerBatchSize);
    for (; next_record < record_end; ++next_record) batch.records.push_back(std::move(records[next_record]));
    for (; next_key < key_end; ++next_key) batch.invalid.push_back(std::move(invalid_keys[next_key]));
    // A batch is complete only when both lists are used up.
    batch.complete = next_record == records.size() && next_key == invalid_keys.size();
    batches.push_back(std::move(batch));
  } while (!batches.back().complete);
  return batches;
}

}  // namespace brenvia::sync
