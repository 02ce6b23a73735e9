// The one receiver of the service host's named events: it moves the ready and capability flags,
// turns the failure events into rows of the diagnostic events table (module "SERVICE"), runs the
// table's daily pruning, and falls back to one line in `service-health.log` when the store cannot
// be used.
#pragma once

#include "host/service_flags.hpp"
#include "host/store_access.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace brenvia::service {

inline constexpr std::int64_t kPruneIntervalSeconds = 86'400;
inline constexpr std::uintmax_t kHealthLogLimitBytes = 1'048'576;

// <ProgramData>/<DATA_DIRECTORY>/Service
std::filesystem::path service_data_directory();

struct RenderWarningFlags {
  bool text_overflow = false;
  bool company_name_added = false;
};

class ServiceEventRecorder {
 public:
  using UnixClock = std::function<std::int64_t()>;

  ServiceEventRecorder(ServiceFlags& flags, StoreAccess store, std::filesystem::path service_directory,
                       UnixClock unix_clock);

  // The service-event slot's callback. Never fails towards its caller.
  void on_service_event(std::string_view event, std::string_view detail);
  // The machine-control worker's render warning: a WARNING row (which the store drops), or a
  // fallback line when the store cannot be opened. Never prunes.
  void record_machine_control_event(std::string_view correlation, std::string_view parcel, RenderWarningFlags flags);
  // One fallback line for `stage`; false when even that could not be written (callers go on).
  bool append_service_health_log(std::string_view stage);

  std::int64_t pruning_mark() const noexcept { return prune_mark_.load(); }

 private:
  std::int64_t now_unix() const;
  void prune_if_due(storage::LocalStore& store, std::int64_t now);

  ServiceFlags& flags_;
  bool append_health_line(std::string line);

  StoreAccess store_;
  std::filesystem::path service_directory_;
  UnixClock unix_clock_;
  std::atomic<std::int64_t> prune_mark_{0};
};

}  // namespace brenvia::service
