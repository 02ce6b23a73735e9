/*
 * Turns service lifecycle events into changes of the shared capability flags and into diagnostic
 * rows in the local store. When the store cannot be opened or refuses a row, it appends a short
 * line to a size-capped health log instead. on_service_event first moves the flags, then either
 * gives store maintenance a chance (start and health ticks) or maps the event through row_of into
 * an error row. record_machine_control_event writes a warning row for a label render. prune_if_due
 * keeps an atomic mark so that only one thread runs maintenance per interval.
 */
#include "service_events.hpp"

#include "agent-core/agent_error.hpp"
#include "agent-core/time.hpp"
#include "agent-storage/diagnostic_events.hpp"
#include "agent-storage/store_retention.hpp"
#include "agent-windows/device_configuration_credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

namespace brenvia::service {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHealthLogName = "service-health.log";

// stage and result always point at string literals in row_of, so they stay valid after it returns;
// error_code and detail are owned because they copy the caller's detail.
struct EventRow {
  std::string_view stage;
  std::string_view result;
  std::string error_code;
  std::string detail;
};

// How a recorded event becomes a row; none for the events that only move flags.
std::optional<EventRow> row_of(std::string_view event, std::string_view detail) {
  // The code column holds the detail itself only when the detail parses as a known error code;
  // otherwise it holds LOCAL_CONFIGURATION_FAILED and the raw text survives in detail.
  if (event == "service_authorization_rejected") {
    // The detail is the authorization's error text. A text that is no error code (a
    // credential-folder failure) would break the table's code rule and lose the cause.
    if (agent_error_code_from_text(detail)) return EventRow{"AUTHORIZATION", "REJECTED", std::string(detail), std::string(detail)};
    return EventRow{"AUTHORIZATION", "REJECTED",
                    std::string(agent_error_code_text(AgentErrorCode::LOCAL_CONFIGURATION_FAILED)), std::string(detail)};
  }
  // An unreachable back end is a wait, not a rejection, so its row is WAITING with a fixed code,
  // whatever the detail says.
  if (event == "service_authorization_unavailable") {
    return EventRow{"AUTHORIZATION", "WAITING", "BACKEND_UNAVAILABLE", std::string(detail)};
  }
  // Every other event reaching here, such as service_start_error, becomes a host-error row; no
  // path returns none, which the caller's row-> dereferences depend on.
  return EventRow{"HOST_ERROR", "FAILED", "SERVICE_HOST_ERROR", std::string(detail)};
}

// O_APPEND puts each write at the current end, O_NOFOLLOW makes the open fail when the path is a
// symlink, and O_CLOEXEC keeps the descriptor out of child processes; 0644 matters only when the
// file is created.
Result<void, std::string> append_line(const fs::path& file, std::string_view line) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail("open service health log: " + std::to_string(errno));
  std::size_t done = 0;
  // A short write continues from the byte where it stopped; an EINTR error retries the same range.
  while (done < line.size()) {
    ssize_t wrote = ::write(fd, line.data() + done, line.size() - done);
    if (wrote > 0) {
      done += static_cast<std::size_t>(wrote);
    } else if (wrote < 0 && errno != EINTR) {
      ::close(fd);
      return fail("write service health log: " + std::to_string(errno));
    }
  }
  ::close(fd);
  return {};
}

}  // namespace

fs::path service_data_directory() {
  return storage::product_data_folder() / storage::kServiceDirectoryName;
}

ServiceEventRecorder::ServiceEventRecorder(ServiceFlags& flags, StoreGetter store, fs::path service_directory,
                                           UnixClock unix_clock)
    : flags_(flags),
      store_(std::move(store)),
      service_directory_(std::move(service_directory)),
      unix_clock_(std::move(unix_clock)) {}

// Clamps a clock reading before the epoch to 0, so neither stored timestamps nor the prune
// arithmetic see negative seconds.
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
    return;
  } else if (event == "service_configuration_required") {
    // Clears the capabilities without writing a row or pruning.
    flags_.clear_capabilities();
    return;
  } else if (event == "service_authorization_restored") {
    // Records nothing and does not turn capabilities back on; they are cleared only here and set
    // elsewhere.
    return;
  } else if (event == "service_authorization_rejected" || event == "service_authorization_unavailable") {
    // Falls through, so the failure is also written as a row.
    flags_.clear_capabilities();
  }

  // These events write no row; they only let maintenance run when the interval has passed.
  if (event == "service_started" || event == "service_health") {
    auto store = store_();
    if (store) prune_if_due(**store, now_unix());
    return;
  }

  // The time is read before the store is opened, so the row carries the event's time rather than
  // the time the store became available.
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
  // Pruning follows only a successful insert.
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
  // text_overflow wins when both warnings are set. For example, overflow with the company name
  // added gives LABEL_TEXT_OVERFLOW and detail "parcel=P; officialLabel=true;
  // companyNameAdded=true".
  record.error_code = render.text_overflow ? "LABEL_TEXT_OVERFLOW" : "LABEL_LAYOUT_MISMATCH";
  record.correlation_id = std::string(correlation);
  record.detail = "parcel=" + std::string(parcel) +
                  "; officialLabel=true; companyNameAdded=" + (render.company_name_added ? "true" : "false");
  if (auto stored = storage::record_diagnostic_event(**store, record); !stored) {
    (void)append_service_health_log("PDF_RENDER");
  }
}

// With mark M, any call before M + kPruneIntervalSeconds returns at once without touching the
// store.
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
    // The mark is put back only if it still equals now; a newer mark set by another thread
    // meanwhile stays.
    prune_mark_.compare_exchange_strong(expected, mark);
  }
}

Result<void, std::string> ServiceEventRecorder::append_service_health_log(std::string_view stage) {
  // The directory is created on each call because the fallback may run before anything else has
  // made it.
  if (auto made = windows::create_private_data_directory(service_directory_, std::nullopt); !made) {
    return fail(made.error().message.value_or(""));
  }
  const fs::path file = service_directory_ / kHealthLogName;
  struct stat info {};
  // lstat does not follow a link. A log over the limit is deleted and restarted, so it stays at
  // about the limit plus one line; ENOENT is tolerated in case the file vanished between stat and
  // unlink.
  if (::lstat(file.c_str(), &info) == 0 && static_cast<std::uintmax_t>(info.st_size) > kHealthLogLimitBytes) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return fail("remove service health log: " + std::to_string(errno));
  }
  // A line looks like "unix_seconds=1000 event=PDF_RENDER result=DIAGNOSTICS_UNAVAILABLE".
  std::string line = "unix_seconds=" + std::to_string(now_unix()) + " event=" + std::string(stage) +
                     " result=DIAGNOSTICS_UNAVAILABLE\n";
  return append_line(file, line);
}

// Built once on first call and never deleted, so detached workers can still record while the
// process exits.
ServiceEventRecorder& service_event_recorder() {
  static ServiceEventRecorder* recorder =
      new ServiceEventRecorder(service_flags(), [] { return storage::local_store(); }, service_data_directory(),
                               [] { return unix_now(); });
  return *recorder;
}

void on_service_event(std::string_view event, std::string_view detail) {
  service_event_recorder().on_service_event(event, detail);
}

}  // namespace brenvia::service
