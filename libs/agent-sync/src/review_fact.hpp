// Review facts out of ERP rows: the column rules the order-review channel reads rows with, the platform
// mapping index built from the cloud's catalogue, the review time parser, and the conversion of the rows of
// the "orderReview" source into review_fact queue events with stable event ids.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent-cloud/order_review_records.hpp"
#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-sync/erp_row.hpp"
#include "agent-sync/order_review.hpp"

namespace brenvia::sync {

// ---- Column rules -------------------------------------------------------------------------------------------

// The column whose name equals `name` ignoring ASCII case; of several, the first in byte order of the names.
// Null when no column matches (or the row is no object).
const json::CanonicalTree* find_review_column(const ErpRow& row, std::string_view name);
// A value's text: a string as it is, a number as its JSON text, "true"/"false"; none for null, arrays and
// objects.
std::optional<std::string> review_value_text(const json::CanonicalTree& value);
// A required text column: present, with text that is not blank, at most 128 bytes once trimmed and free of
// control characters. Gives the trimmed text; none when any of that fails.
std::optional<std::string> required_review_text(const ErpRow& row, std::string_view name);

// NFKC, then white space collapsed: split at Unicode White_Space, empty pieces dropped, joined with one blank.
std::string normalize_review_value(std::string_view text);

// A review time as RFC 3339 UTC ("…Z", the fraction only when not zero, trailing zeros removed). Taken: an
// RFC 3339 date-time with "Z" or an offset; YYYY-MM-DD"T"hh:mm:ss or YYYY-MM-DD hh:mm:ss, each with or
// without a fraction of 1-9 digits, and a bare YYYY-MM-DD (as 00:00:00), read as local time of the machine's
// time zone at the offset it has at the instant the text names when read as UTC. None for anything else, an
// undeterminable zone offset, or a result outside the years 0000-9999.
std::optional<std::string> parse_review_timestamp(std::string_view text);

// ---- Platform mappings --------------------------------------------------------------------------------------

struct PlatformMappingIndex {
  // By the mapping's sourcePlatformValue trimmed, and by its normalizedSourcePlatformValue as received.
  std::unordered_map<std::string, cloud::OrderReviewPlatformMappingV1> by_value;
  std::unordered_map<std::string, cloud::OrderReviewPlatformMappingV1> by_normalized_value;
};

// The catalogue must belong to `source_id` and every mapping keep the rules (unique 26-byte uniqueId, values
// within their limits, version not 0, both keys unique); any broken rule refuses the whole catalogue with
// INVALID_SERVER_RESPONSE.
Result<PlatformMappingIndex, AgentError> build_platform_mapping_index(
    const cloud::OrderReviewPlatformMappingCatalogV1& catalog, std::string_view source_id);

// ---- Facts --------------------------------------------------------------------------------------------------

inline constexpr std::size_t kUnmappedValueLimit = 500;

struct ReviewFactBatch {
  std::vector<OrderReviewEvent> events;  // row order, one per distinct event id
  std::map<std::string, std::uint32_t> unmapped_values;
  std::uint32_t unmapped_rows = 0;
  bool truncated = false;  // an unmatched value found the map full
};

// The facts of a source one row at a time, in the order the rows arrive, so a read never holds more than the
// row at hand besides the events built so far. The first failing row decides the batch: one bad row (or two
// rows of one event id with different sourceOrderRef) fails it with ERP_SQL_FAILED, an unwritable fact with
// INVALID_SERVER_RESPONSE; rows after it are no longer looked at. Rows whose platform value no mapping knows
// are counted and skipped, whatever else they hold.
class ReviewFactReader {
 public:
  explicit ReviewFactReader(const PlatformMappingIndex& index) : index_(&index) {}

  void add(const ErpRow& row);
  bool failed() const { return failure_.has_value(); }
  Result<ReviewFactBatch, AgentError> finish() &&;

 private:
  Result<void, AgentError> convert(const ErpRow& row);

  const PlatformMappingIndex* index_;
  ReviewFactBatch batch_;
  // Each event id with the sourceOrderRef that first carried it.
  std::unordered_map<std::string, std::string> seen_;
  std::optional<AgentError> failure_;
};

// The rows already in hand through the same reader.
Result<ReviewFactBatch, AgentError> read_review_facts(std::span<const ErpRow> rows, const PlatformMappingIndex& index);

}  // namespace brenvia::sync
