// ErpSourceObservationV1 and ErpInvalidRowV1: an observed problem with an ERP source and one offending row. The
// outbox stores this JSON form and the ERP heartbeat sends it unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent-core/result.hpp"
#include "agent-json/error.hpp"
#include "agent-json/record.hpp"

namespace brenvia::storage {

enum class ErpInvalidRowReasonV1 : std::uint8_t {
  NOT_RETURNED = 0,
  REQUIRED_EMPTY = 1,
  INVALID_VALUE = 2,
  CONFLICTING_ROWS = 3,
  BATCH_REJECTED = 4,
  DUPLICATE_KEY = 5,
};
inline constexpr std::array<std::string_view, 6> kErpInvalidRowReasonTexts = {
    "NOT_RETURNED", "REQUIRED_EMPTY", "INVALID_VALUE", "CONFLICTING_ROWS", "BATCH_REJECTED", "DUPLICATE_KEY"};
inline std::span<const std::string_view> json_enum_texts(json::Tag<ErpInvalidRowReasonV1>) {
  return kErpInvalidRowReasonTexts;
}

struct ErpInvalidRowV1 {
  std::string sourceGoodsCode;
  ErpInvalidRowReasonV1 reason = ErpInvalidRowReasonV1::NOT_RETURNED;
  std::optional<std::string> field;  // left out when absent
  friend bool operator==(const ErpInvalidRowV1&, const ErpInvalidRowV1&) = default;
};

struct ErpSourceObservationV1 {
  std::string eventId;
  std::string sourceKey;
  std::string phase;        // "CONNECTION", "UPLOAD" or "POLL" (checked by the outbox, not the reader)
  std::string observedAt;   // time texts are copied, never parsed
  std::string firstSeenAt;
  std::uint32_t occurrenceCount = 1;
  std::optional<std::string> errorCode;         // written as null when absent
  std::optional<std::uint32_t> invalidRowCount; // left out when absent (a present 0 is written)
  std::vector<ErpInvalidRowV1> invalidRows;     // left out when empty
  std::optional<std::string> errorDetail;       // left out when absent
  friend bool operator==(const ErpSourceObservationV1&, const ErpSourceObservationV1&) = default;
};

const json::Record<ErpInvalidRowV1>& json_codec(json::Tag<ErpInvalidRowV1>);
const json::Record<ErpSourceObservationV1>& json_codec(json::Tag<ErpSourceObservationV1>);

// Compact JSON in member order; unknown or repeated members are refused by the reader.
brenvia::Result<std::string, json::Error> write_erp_source_observation(const ErpSourceObservationV1& observation);
brenvia::Result<ErpSourceObservationV1, json::Error> read_erp_source_observation(std::string_view text);

}  // namespace brenvia::storage
