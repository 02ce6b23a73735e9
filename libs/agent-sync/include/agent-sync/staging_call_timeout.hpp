// The deadline of every staging database call (probe, batch write, result and heartbeat reads): fixed,
// not the ERP configuration's command time-out, because the staging server is the exchange's own.
#pragma once

#include <cstdint>

namespace brenvia::sync {

inline constexpr std::uint32_t kStagingCallTimeoutSeconds = 120;

}  // namespace brenvia::sync
