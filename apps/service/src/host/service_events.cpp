#include "host/service_events.hpp"

#include "agent-core/agent_error.hpp"
#include "agent-core/unicode.hpp"
#include "agent-platform/append_log.hpp"
#include "agent-platform/process_heap.hpp"
#include "agent-storage/diagnostic_events.hpp"
#include "agent-storage/store_retention.hpp"
#include "agent-windows/device_configuration_credentials.hpp"

#include <optional>

namespace brenvia::service {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHealthLogName = "service-health.log";

struct EventRow {
  std::string_view stage;
  std::string_view result;
  std::string error_code;
  std::string detail;
};

// How a recorded event becomes a row; none for the events that only move flags.
std::optional<EventRow> row_of(std::string_view event, std::string_view detail) {
  if (event == "service_authorization_rejected") {
    // The detail is the authorization's error text. A text that is no error code (a
    // credential-folder failure) would break the table's code rule and lose the cause.
    if (agent_error_code_from_text(detail)) return EventRow{"AUTHORIZATION", "REJECTED", std::string(detail), std::string(detail)};
    return EventRow{"AUTHORIZATION", "REJECTED",
                    std::string(agent_error_code_text(AgentErrorCode::LOCAL_CONFIGURATION_FAILED)), std::string(detail)};
  }
  if (event == "service_authorization_unavailable") {
    return EventRow{"AUTHORIZATION", "WAITING", "BACKEND_UNAVAILABLE", std::string(detail)};
  }
  return EventRow{"HOST_ERROR", "FAILED", "SERVICE_HOST_ERROR", std::string(detail)};
}

}  // namespace

fs::path service_data_directory() {
  return storage::product_data_folder() / storage::kServiceDirectoryName;
}

ServiceEventRecorder::ServiceEventRecorder(ServiceFlags& flags, StoreAccess store, fs::path service_directory,
                                           UnixClock unix_clock)
    : flags_(flags),
      store_(std::move(store)),
      service_directory_(std::move(service_directory)),
      unix_clock_(std::move(unix_clock)) {}

std::int64_t ServiceEventRecorder::now_unix() const {
  const std::int64_t now = unix_clock_();
  return now < 0 ? 0 : now;
}

void ServiceEventRecorder::on_service_event(std::string_view event, std::string_view detail) {
  // Flags move first, so they move also when nothing can be recorded.
  if (event == "service_started") {
    flags_.ready.store(true, std::memory_order_release);
  } else if (event == "service_stopped") {
    flags_.ready.store(false, std::memory_order_release);
    flags_.clear_capabilities();
    // A clean stop leaves the database whole in its main file, not in the write-ahead log.
    if (auto store = store_()) (void)storage::checkpoint_store(**store);
    return;
  } else if (event == "service_configuration_required") {
    flags_.clear_capabilities();
    return;
  } else if (event == "service_authorization_restored") {
    return;
  } else if (event == "service_authorization_rejected" || event == "service_authorization_unavailable") {
    flags_.clear_capabilities();
  }

  if (event == "service_started" || event == "service_health") {
    // Start-up and every busy spell (an exchange, a label) leave freed pages in the heap; the half-minute
    // tick hands them back, so an idle service stays small.
    platform::release_free_heap();
    auto store = store_();
    if (store) {
      prune_if_due(**store, now_unix());
    } else if (event == "service_started") {
      // Every later event goes to the fallback log without a cause; the cause is told once, here.
      const auto& error = store.error();
      const std::string reason = error.message ? *error.message : std::string(agent_error_code_text(error.code));
      (void)append_health_line("unix_seconds=" + std::to_string(now_unix()) +
                               " event=STORE_OPEN result=DIAGNOSTICS_UNAVAILABLE reason=" +
                               replace_control_characters(reason) + "\n");
    }
    return;
  }

  const std::int64_t now = now_unix();
  auto row = row_of(event, detail);
  auto store = store_();
  if (!store) {
    (void)append_service_health_log(row->stage);
    return;
  }
  storage::DiagnosticEvent record;
  record.occurred_at_unix = now;
  record.severity = storage::kDiagnosticSeverityError;
  record.module = "SERVICE";
  record.stage = std::string(row->stage);
  record.result = std::string(row->result);
  record.error_code = std::move(row->error_code);
  record.detail = std::move(row->detail);
  if (auto stored = storage::record_diagnostic_event(**store, record); !stored) {
    (void)append_service_health_log(row->stage);
    return;
  }
  prune_if_due(**store, now);
}

void ServiceEventRecorder::record_machine_control_event(std::string_view correlation, std::string_view parcel,
                                                        RenderWarningFlags render) {
  const std::int64_t now = now_unix();
  auto store = store_();
  if (!store) {
    (void)append_service_health_log("PDF_RENDER");
    return;
  }
  storage::DiagnosticEvent record;
  record.occurred_at_unix = now;
  record.severity = storage::kDiagnosticSeverityWarning;
  record.module = "SHIPPING";
  record.stage = "PDF_RENDER";
  record.result = "COMPLETED";
  record.error_code = render.text_overflow ? "LABEL_TEXT_OVERFLOW" : "LABEL_LAYOUT_MISMATCH";
  record.correlation_id = std::string(correlation);
  record.detail = "parcel=" + std::string(parcel) +
                  "; officialLabel=true; companyNameAdded=" + (render.company_name_added ? "true" : "false");
  if (auto stored = storage::record_diagnostic_event(**store, record); !stored) {
    (void)append_service_health_log("PDF_RENDER");
  }
}

void ServiceEventRecorder::prune_if_due(storage::LocalStore& store, std::int64_t now) {
  std::int64_t mark = prune_mark_.load();
  if (now - mark < kPruneIntervalSeconds) return;
  // Only the thread that moves the mark prunes.
  if (!prune_mark_.compare_exchange_strong(mark, now)) return;
  // The daily pass also retires long-settled queue, journal and outbox rows, so the file stays bounded.
  auto pruned = storage::run_daily_store_maintenance(store, now);
  if (!pruned) {
    // Put the mark back so that the next event tries again.
    std::int64_t expected = now;
    prune_mark_.compare_exchange_strong(expected, mark);
  }
}

bool ServiceEventRecorder::append_service_health_log(std::string_view stage) {
  return append_health_line("unix_seconds=" + std::to_string(now_unix()) + " event=" + std::string(stage) +
                            " result=DIAGNOSTICS_UNAVAILABLE\n");
}

bool ServiceEventRecorder::append_health_line(std::string line) {
  if (!windows::create_private_data_directory(service_directory_, std::nullopt)) return false;
  return platform::append_log_line(service_directory_ / kHealthLogName, line, kHealthLogLimitBytes).has_value();
}

}  // namespace brenvia::service
