// The ERP sync outbox: source observations waiting for the ERP heartbeat. Repeats of one problem fold into one
// row; a row being delivered keeps the exact text sent, so a settle removes only what the cloud accepted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent-storage/erp_source_observation.hpp"
#include "agent-storage/local_store.hpp"
#include "agent-storage/storage_error.hpp"

namespace brenvia::storage {

// Occurrence counts of a folded row stop here.
inline constexpr std::uint32_t kMaxObservationOccurrences = 2'147'483'647;
// Rows handed out per take.
inline constexpr std::uint32_t kObservationTakeLimit = 100;

struct TakenErpObservation {
  std::int64_t id = 0;
  ErpSourceObservationV1 observation;
  std::string sent_text;  // exactly the row's pending_json after the take
  friend bool operator==(const TakenErpObservation&, const TakenErpObservation&) = default;
};

// Stores the observation, folding it into the newest row of its device, source key and phase when both carry
// the same error code (or both none).
StorageResult<void> record_erp_observation(LocalStore& store, std::string_view device_id,
                                           const ErpSourceObservationV1& observation);
// At most 100 rows of the device in ascending id; each is then being delivered.
StorageResult<std::vector<TakenErpObservation>> take_erp_observations(LocalStore& store, std::string_view device_id);
// After the cloud accepted `entry`: deletes the row, or keeps what was observed since the take.
StorageResult<void> settle_erp_observation(LocalStore& store, std::string_view device_id,
                                           const TakenErpObservation& entry);

}  // namespace brenvia::storage
