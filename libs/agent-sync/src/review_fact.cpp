/*
 * Turns ERP rows describing order reviews into review-fact events for the cloud. Each row's
 * platform value is looked up in a PlatformMappingIndex built from the cloud's catalogue. Rows
 * without a mapping are only counted. Mapped rows have their order ref, station and times checked,
 * their times rewritten as RFC 3339 UTC, and an event id hashed from their content or from their
 * source event id. ReviewFactReader keeps the first failure, ignores every later row, and folds
 * repeated facts into one event; read_review_facts drives it over a span.
 */
#include "review_fact.hpp"

#include <limits>
#include <string>
#include <unordered_set>
#include <utility>

#include "agent-core/ascii.hpp"
#include "agent-core/crypto.hpp"
#include "agent-core/time.hpp"
#include "agent-core/unicode.hpp"

namespace brenvia::sync {
namespace {

using Code = AgentErrorCode;

// Byte limits apply to the trimmed text.
constexpr std::size_t kMaxReviewTextBytes = 128;
constexpr std::size_t kMaxSourceEventIdBytes = 512;
// Mapping unique ids must have exactly this many bytes; shorter or longer ids refuse the
// catalogue.
constexpr std::size_t kMappingUniqueIdBytes = 26;
constexpr std::size_t kMaxPlatformCodeBytes = 64;

// Every failed column rule in a row reports this one code, so the caller cannot tell which column
// failed.
AgentError row_failure() { return AgentError::of(Code::ERP_SQL_FAILED); }

// ---- Local review times -------------------------------------------------------------------------------------

bool digits_at(std::string_view text, std::size_t from, std::size_t count, std::uint32_t& value) {
  // Fails when the field would run past the end of the text, so a short text is never read beyond
  // its size.
  if (from + count > text.size()) return false;
  value = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    if (!is_ascii_digit(text[i])) return false;
    // Builds the decimal value left to right: "0412" gives 0, 4, 41, then 412.
    value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
  }
  return true;
}

// YYYY-MM-DD, then optionally "T" or one blank, hh:mm:ss and an optional fraction of 1-9 digits; the whole
// text. A bare date stands for its midnight.
std::optional<CivilDateTime> read_local_date_time(std::string_view text) {
  CivilDateTime civil;
  std::uint32_t year = 0;
  if (!digits_at(text, 0, 4, year) || text.size() < 10 || text[4] != '-' || text[7] != '-' ||
      !digits_at(text, 5, 2, civil.date.month) || !digits_at(text, 8, 2, civil.date.day)) {
    return std::nullopt;
  }
  civil.date.year = static_cast<std::int32_t>(year);
  if (!is_valid_date(civil.date.year, civil.date.month, civil.date.day)) return std::nullopt;
  if (text.size() == 10) return civil;

  // Texts of 11 to 18 bytes, or with any other separator between date and time, are refused here.
  if (text.size() < 19 || (text[10] != 'T' && text[10] != ' ') || text[13] != ':' || text[16] != ':' ||
      !digits_at(text, 11, 2, civil.hour) || !digits_at(text, 14, 2, civil.minute) ||
      !digits_at(text, 17, 2, civil.second)) {
    return std::nullopt;
  }
  // A second of 60 is refused, so leap seconds are not accepted.
  if (civil.hour > 23 || civil.minute > 59 || civil.second > 59) return std::nullopt;
  if (text.size() == 19) return civil;

  // The size is at least 20 here, so the subtraction cannot wrap; a text of exactly 20 bytes gives
  // zero digits and is refused.
  const std::size_t digits = text.size() - 20;
  if (text[19] != '.' || digits < 1 || digits > 9) return std::nullopt;
  std::uint32_t fraction = 0;
  if (!digits_at(text, 20, digits, fraction)) return std::nullopt;
  // Scales the fraction to nanoseconds: ".5" has one digit, and eight multiplications by ten give
  // 500000000.
  for (std::size_t i = digits; i < 9; ++i) fraction *= 10;
  civil.nanosecond = fraction;
  return civil;
}

// ---- Mapping catalogue rules --------------------------------------------------------------------------------

bool mapping_is_valid(const cloud::OrderReviewPlatformMappingV1& mapping) {
  const auto& value = mapping.source_platform_value;
  const auto& normalized = mapping.normalized_source_platform_value;
  const auto& code = mapping.source_platform_code;
  // The raw value and the code are checked for control characters as well as length and blankness;
  // the normalised value only for length and blankness.
  return mapping.unique_id.size() == kMappingUniqueIdBytes && value.size() <= kMaxReviewTextBytes &&
         !is_blank(value) && !contains_control(value) && normalized.size() <= kMaxReviewTextBytes &&
         !is_blank(normalized) && code.size() <= kMaxPlatformCodeBytes && !is_blank(code) &&
         !contains_control(code) && mapping.version != 0;
}

// ---- Facts --------------------------------------------------------------------------------------------------

// The mapping of a row's trimmed platform value: by that value, else by its normalised form.
const cloud::OrderReviewPlatformMappingV1* find_mapping(const PlatformMappingIndex& index, const std::string& value) {
  // The trimmed value is tried exactly first; only on a miss is it normalised (NFKC, then white
  // space collapsed) and tried again.
  if (auto found = index.by_value.find(value); found != index.by_value.end()) return &found->second;
  if (auto found = index.by_normalized_value.find(normalize_review_value(value));
      found != index.by_normalized_value.end()) {
    return &found->second;
  }
  return nullptr;
}

void count_unmapped(ReviewFactBatch& batch, const std::string& value) {
  // Every unmapped row is counted. Distinct values are kept up to kUnmappedValueLimit; after that,
  // known values still count, but a new value only sets truncated.
  saturating_increment(batch.unmapped_rows);
  if (auto known = batch.unmapped_values.find(value); known != batch.unmapped_values.end()) {
    saturating_increment(known->second);
  } else if (batch.unmapped_values.size() < kUnmappedValueLimit) {
    batch.unmapped_values.emplace(value, 1);
  } else {
    batch.truncated = true;
  }
}

// A time column that may be left empty: none when absent, without text or blank; otherwise the text must be
// a review time. `ok` turns false for a text that is not.
std::optional<std::string> optional_review_time(const ErpRow& row, std::string_view name, bool& ok) {
  const json::CanonicalTree* cell = find_review_column(row, name);
  // A null, array or object cell gives no text and is treated like a missing column, leaving ok
  // untouched.
  if (cell == nullptr) return std::nullopt;
  auto text = review_value_text(*cell);
  if (!text || is_blank(*text)) return std::nullopt;
  auto parsed = parse_review_timestamp(trim_white_space(*text));
  if (!parsed) ok = false;
  return parsed;
}

// The fact's event id. Without a source event id every change of content gives a new id; with one (and an
// update time) the id follows only the mapping, that id and the update time, so the ERP's corrections of an
// event replace it instead of adding to it.
Result<std::string, AgentError> fact_event_id(const cloud::EnterpriseOrderReviewFactV1& fact,
                                              const std::optional<std::string>& source_event_id) {
  // Fields are joined with a newline after each, so a value cannot run into its neighbour; the
  // update time ends the text, or nothing does when it is absent.
  const std::string version = std::to_string(fact.source_platform_mapping_version);
  std::string content;
  for (const std::string* part : {&fact.source_platform_value, &fact.source_platform_code,
                                  &fact.source_platform_mapping_id, &version, &fact.source_order_ref,
                                  &fact.source_review_station_value, &fact.reviewed_at}) {
    content += *part;
    content += '\n';
  }
  content += fact.source_updated_at.value_or(std::string());
  auto content_hash = sha256_hex(content);
  if (!content_hash) return fail(crypto_agent_error(content_hash.error()));

  std::string identity;
  if (source_event_id) {
    // With a source event id but no update time, the content hash stands in for the time, so the
    // id still changes with any content change.
    identity = "source-event\n" + fact.source_platform_mapping_id + "\n" + version + "\n" + *source_event_id + "\n" +
               (fact.source_updated_at ? *fact.source_updated_at : *content_hash);
  } else {
    identity = std::move(*content_hash);
  }
  auto identity_hash = sha256_hex(identity);
  if (!identity_hash) return fail(crypto_agent_error(identity_hash.error()));
  return "review:" + *identity_hash;
}

}  // namespace

// ---- Column rules -------------------------------------------------------------------------------------------

const json::CanonicalTree* find_review_column(const ErpRow& row, std::string_view name) {
  // A row that is not an object has no columns.
  const auto* members = row.as_object();
  if (members == nullptr) return nullptr;
  // Members are held in byte order of their names, so the first match is the one that wins.
  for (const auto& [column, value] : *members) {
    // Column names are matched case-insensitively in ASCII.
    if (ascii_iequals(column, name)) return &value;
  }
  return nullptr;
}

std::optional<std::string> review_value_text(const json::CanonicalTree& value) {
  // A number keeps its text as written; a flag becomes "true" or "false"; null, arrays and objects
  // give none.
  if (const auto* text = value.as_string()) return *text;
  if (const auto* number = value.as_number()) return number->text;
  if (const auto* flag = value.as_bool()) return std::string(*flag ? "true" : "false");
  return std::nullopt;
}

std::optional<std::string> required_review_text(const ErpRow& row, std::string_view name) {
  const json::CanonicalTree* cell = find_review_column(row, name);
  if (cell == nullptr) return std::nullopt;
  auto text = review_value_text(*cell);
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*text);
  // Refuses text that is empty after trimming, longer than 128 bytes, or holds a control
  // character.
  if (trimmed.empty() || trimmed.size() > kMaxReviewTextBytes || contains_control(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

std::string normalize_review_value(std::string_view text) {
  // Only malformed UTF-8 makes NFKC refuse; ERP rows and cloud records are checked UTF-8, so such a text
  // can only come from a caller's own bytes and is collapsed as it is.
  auto normalized = nfkc(text);
  return collapse_white_space(normalized ? std::string_view(*normalized) : text);
}

std::optional<std::string> parse_review_timestamp(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Text that parses as RFC 3339 is only rewritten in UTC; anything else is read as local wall
  // time.
  if (auto exact = parse_rfc3339(text)) {
    auto written = format_rfc3339_utc(exact->unix_seconds, exact->nanoseconds);
    if (!written) return std::nullopt;
    return std::move(*written);
  }
  auto civil = read_local_date_time(text);
  if (!civil) return std::nullopt;
  // Reads the wall time as if it were UTC, asks the local offset at that instant and subtracts it:
  // with an offset of 3600, a local 12:00 is written as 11:00 UTC.
  const std::int64_t as_utc = unix_from_civil(*civil, 0);
  auto offset = local_utc_offset_seconds(as_utc);
  if (!offset) return std::nullopt;
  auto written = format_rfc3339_utc(as_utc - *offset, civil->nanosecond);
  if (!written) return std::nullopt;
  return std::move(*written);
}

// ---- Platform mappings --------------------------------------------------------------------------------------

Result<PlatformMappingIndex, AgentError> build_platform_mapping_index(
    const cloud::OrderReviewPlatformMappingCatalogV1& catalog, std::string_view source_id) {
  const auto refused = [] { return fail(AgentError::of(Code::INVALID_SERVER_RESPONSE)); };
  // The catalogue must name this very source; otherwise it is refused as a bad server answer.
  if (catalog.external_database_client_unique_id != source_id) return refused();
  PlatformMappingIndex index;
  std::unordered_set<std::string_view> unique_ids;
  for (const auto& mapping : catalog.mappings) {
    // A single invalid mapping, or a repeated unique id, refuses the whole catalogue rather than
    // skipping the entry.
    if (!mapping_is_valid(mapping) || !unique_ids.insert(mapping.unique_id).second) return refused();
    // The keys are the trimmed value and the normalised value; two mappings that share either key
    // refuse the catalogue.
    if (!index.by_value.emplace(std::string(trim_white_space(mapping.source_platform_value)), mapping).second ||
        !index.by_normalized_value.emplace(mapping.normalized_source_platform_value, mapping).second) {
      return refused();
    }
  }
  return index;
}

// ---- Facts --------------------------------------------------------------------------------------------------

void ReviewFactReader::add(const ErpRow& row) {
  // After the first failure every later row is ignored, so the kept error is always the earliest
  // one.
  if (failure_) return;
  if (auto converted = convert(row); !converted) failure_ = std::move(converted).error();
}

// Consumes the reader: it returns either the first failure or the batch built so far.
Result<ReviewFactBatch, AgentError> ReviewFactReader::finish() && {
  if (failure_) return fail(std::move(*failure_));
  return std::move(batch_);
}

Result<void, AgentError> ReviewFactReader::convert(const ErpRow& row) {
  auto platform_value = required_review_text(row, "sourcePlatformValue");
  // A missing or invalid platform value fails the whole read, not only this row.
  if (!platform_value) return fail(row_failure());
  const cloud::OrderReviewPlatformMappingV1* mapping = find_mapping(*index_, *platform_value);
  if (mapping == nullptr) {
    // An unmapped row is not an error; it is counted and yields no event.
    count_unmapped(batch_, *platform_value);
    return {};
  }

  auto order_ref = required_review_text(row, "sourceOrderRef");
  auto station = required_review_text(row, "sourceReviewStationValue");
  if (!order_ref || !station) return fail(row_failure());

  const json::CanonicalTree* reviewed_cell = find_review_column(row, "reviewedAt");
  auto reviewed_text = reviewed_cell ? review_value_text(*reviewed_cell) : std::nullopt;
  // reviewedAt is required; a missing cell, a value with no text, or text that is not a review
  // time fails the read.
  auto reviewed_at = reviewed_text ? parse_review_timestamp(trim_white_space(*reviewed_text)) : std::nullopt;
  if (!reviewed_at) return fail(row_failure());

  bool times_ok = true;
  auto updated_at = optional_review_time(row, "sourceUpdatedAt", times_ok);
  // An empty update time is allowed, but one that does not parse fails the read.
  if (!times_ok) return fail(row_failure());

  std::optional<std::string> source_event_id;
  if (const json::CanonicalTree* cell = find_review_column(row, "sourceEventId")) {
    // A blank source event id counts as absent, so the event id falls back to the content hash.
    if (auto text = review_value_text(*cell); text && !is_blank(*text)) {
      const std::string_view trimmed = trim_white_space(*text);
      if (trimmed.size() > kMaxSourceEventIdBytes || contains_control(trimmed)) return fail(row_failure());
      source_event_id.emplace(trimmed);
    }
  }

  cloud::EnterpriseOrderReviewFactV1 fact;
  fact.source_platform_value = std::move(*platform_value);
  fact.source_platform_code = mapping->source_platform_code;
  fact.source_platform_mapping_id = mapping->unique_id;
  fact.source_platform_mapping_version = mapping->version;
  fact.source_order_ref = std::move(*order_ref);
  fact.source_review_station_value = std::move(*station);
  fact.reviewed_at = std::move(*reviewed_at);
  fact.source_updated_at = std::move(updated_at);
  auto event_id = fact_event_id(fact, source_event_id);
  if (!event_id) return fail(std::move(event_id).error());
  fact.event_id = std::move(*event_id);
  auto payload = cloud::write_order_review_fact(fact);
  // A fact that cannot be written is reported as INVALID_SERVER_RESPONSE, not as a row failure.
  if (!payload) return fail(AgentError::of(Code::INVALID_SERVER_RESPONSE));

  // The same fact twice (a join that repeats rows) is one event; one event id for two orders means the
  // source's event ids are not unique, which no upload could settle.
  auto [earlier, first] = seen_.emplace(fact.event_id, fact.source_order_ref);
  // For example, two rows hashing to one event id with order refs A and A make a single event,
  // while A and B fail the read.
  if (!first) {
    if (earlier->second != fact.source_order_ref) return fail(row_failure());
    return {};
  }
  // Events keep the order in which their rows first appeared.
  batch_.events.push_back(OrderReviewEvent{std::string(), std::move(fact.event_id), std::move(fact.source_order_ref),
                                          std::move(*payload), OrderReviewEventType::review_fact});
  return {};
}

Result<ReviewFactBatch, AgentError> read_review_facts(std::span<const ErpRow> rows, const PlatformMappingIndex& index) {
  ReviewFactReader reader(index);
  for (const ErpRow& row : rows) {
    reader.add(row);
    // Stops at the first failing row; finish then returns that failure instead of a batch.
    if (reader.failed()) break;
  }
  return std::move(reader).finish();
}

}  // namespace brenvia::sync
