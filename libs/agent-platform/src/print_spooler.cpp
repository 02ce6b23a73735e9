/*
 * Talks to the CUPS scheduler over IPP: it lists queues, reads a queue's media and resolutions,
 * counts its unfinished jobs, submits, cancels and inspects jobs, and encodes gray pages as PWG
 * raster. Every call opens its own connection through connect_scheduler, which gives it a
 * CallLimit built from the process-wide deadline and stop flag that set_spooler_call_limits
 * stores. libcups calls keep_waiting whenever the scheduler is silent for a wait step, and that
 * marks the call cut off. After a request, callers check cut_off before the IPP status, so a
 * timeout or stop is reported as such. Job submission takes two requests on one connection:
 * Create-Job, then Send-Document with the raster.
 */
#include "agent-platform/print_spooler.hpp"

#include "agent-core/ascii.hpp"

#include <cups/cups.h>
#include <cups/raster.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

namespace brenvia::platform {
namespace {

// Long enough for a scheduler under load, short enough that a dead one does not hold the caller for long.
constexpr int kConnectTimeoutMs = 30000;
// Requests carry at most this much document per write.
constexpr std::size_t kWriteChunk = 64 * 1024;
// How often a wait for the scheduler looks at the call's deadline and the stop flag.
constexpr double kWaitStepSeconds = 0.2;

// Read at each connect, so a change through set_spooler_call_limits applies to the next call, not
// to one in progress.
std::atomic<std::int64_t> g_call_deadline_ms{kDefaultSpoolerCallDeadline.count()};
// Release on store and acquire on load, so a call that sees the pointer also sees the flag it
// points to as it stood when it was stored.
std::atomic<const std::atomic<bool>*> g_stop{nullptr};

struct HttpClose {
  void operator()(http_t* http) const noexcept { httpClose(http); }
};
using Http = std::unique_ptr<http_t, HttpClose>;

struct IppDelete {
  void operator()(ipp_t* ipp) const noexcept { ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppDelete>;

// The limits of one call. libcups asks keep_waiting whenever the scheduler has been silent for a wait step: a
// scheduler that accepts the connection and never answers (wedged) is left at the call's deadline or as soon as
// the service stops, with the connection, the send of a document and the read of an answer all covered.
struct CallLimit {
  std::chrono::steady_clock::time_point deadline;
  const std::atomic<bool>* stop = nullptr;
  // Set by keep_waiting when it gives up; every request path checks it first.
  bool cut_off = false;

  bool stopping() const noexcept { return stop != nullptr && stop->load(std::memory_order_acquire); }
  bool over() const noexcept { return stopping() || std::chrono::steady_clock::now() >= deadline; }

  // Returning 1 lets libcups keep waiting; returning 0 ends the wait and makes the pending
  // operation fail.
  static int keep_waiting(http_t*, void* data) {
    auto* self = static_cast<CallLimit*>(data);
    if (!self->over()) return 1;
    self->cut_off = true;
    return 0;
  }
};

// One call's connection to the scheduler and its limit.
struct Scheduler {
  Http http;
  // Held by pointer so that the address given to httpSetTimeout stays the same when the Scheduler
  // is moved.
  std::unique_ptr<CallLimit> limit;
  http_t* get() const noexcept { return http.get(); }
};

PlatformError ipp_failure(const Scheduler& scheduler, std::string action) {
  // A call that was cut off is reported as ECANCELED when the service is stopping and ETIMEDOUT
  // otherwise, whatever status libcups recorded.
  if (scheduler.limit->cut_off) {
    const bool stopped = scheduler.limit->stopping();
    return PlatformError{stopped ? ECANCELED : ETIMEDOUT,
                         std::move(action) + (stopped ? " (the service is stopping)" : " (the scheduler did not answer in time)")};
  }
  // Other IPP failures map to errno: not-found → ENOENT, forbidden or not-authorized → EACCES,
  // service-unavailable → ECONNREFUSED, anything else → EIO, with the scheduler's own text added.
  int errno_value = EIO;
  ipp_status_t status = cupsLastError();
  if (status == IPP_STATUS_ERROR_NOT_FOUND) errno_value = ENOENT;
  if (status == IPP_STATUS_ERROR_FORBIDDEN || status == IPP_STATUS_ERROR_NOT_AUTHORIZED) errno_value = EACCES;
  if (status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE) errno_value = ECONNREFUSED;
  const char* text = cupsLastErrorString();
  return PlatformError{errno_value, std::move(action) + " (" + (text != nullptr ? text : "IPP failure") + ")"};
}

Result<Scheduler, PlatformError> connect_scheduler() {
  auto limit = std::make_unique<CallLimit>();
  limit->deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(g_call_deadline_ms.load(std::memory_order_relaxed));
  limit->stop = g_stop.load(std::memory_order_acquire);
  // A stop already raised refuses the call before any connection is made.
  if (limit->stopping()) return fail(PlatformError{ECANCELED, "the service is stopping"});
  // libcups remembers the server per thread; forgetting it makes every call read the client settings anew.
  cupsSetServer(nullptr);
  const char* server = cupsServer();
  // The connection attempt takes no callback: it is bounded by the deadline (a local scheduler that accepts
  // connections at all accepts them at once).
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit->deadline -
                                                                          std::chrono::steady_clock::now());
  // The connect wait is the time left until the deadline, held between 1 and 30000 ms: with 45 s
  // left it waits 30000 ms, and with the deadline already passed it still tries for 1 ms.
  const int connect_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, kConnectTimeoutMs));
  // Cleared so that a failed connect that leaves errno untouched is reported as ECONNREFUSED, not
  // a leftover value.
  errno = 0;
  http_t* http = httpConnect2(server, ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, connect_ms, nullptr);
  if (http == nullptr) {
    int errno_value = errno != 0 ? errno : ECONNREFUSED;
    return fail(PlatformError{errno_value, std::string("connect to the print scheduler ") + (server ? server : "")});
  }
  // From here on every wait on this connection is checked every 0.2 s against the limit.
  httpSetTimeout(http, kWaitStepSeconds, &CallLimit::keep_waiting, limit.get());
  return Scheduler{Http(http), std::move(limit)};
}

// CUPS itself refuses these in queue names; a name holding one cannot name a queue, and must not reach a URI.
bool usable_queue_name(std::string_view queue) noexcept {
  // At most 127 bytes; control bytes, space, DEL and the listed path, query and quote characters
  // are refused.
  if (queue.empty() || queue.size() > 127) return false;
  for (char c : queue) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '/' || c == '\\' || c == '?' || c == '#' || c == '\'' || c == '"') {
      return false;
    }
  }
  return true;
}

Result<std::string, PlatformError> printer_uri(std::string_view queue) {
  if (!usable_queue_name(queue)) return fail(PlatformError{EINVAL, "a queue name the scheduler cannot hold"});
  char uri[HTTP_MAX_URI];
  std::string name(queue);
  if (httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s",
                       name.c_str()) < HTTP_URI_STATUS_OK) {
    return fail(PlatformError{EINVAL, "assemble the queue's URI"});
  }
  return std::string(uri);
}

// Every request to a queue starts with its URI and the current user's name, in that order.
Ipp new_request(ipp_op_t operation, const std::string& uri) {
  Ipp request(ippNewRequest(operation));
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  return request;
}

// The copy gives ippAddStrings the contiguous array it takes.
void request_attributes(ipp_t* request, std::initializer_list<const char*> names) {
  std::vector<const char*> list(names);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", static_cast<int>(list.size()),
                nullptr, list.data());
}

// cupsDoRequest frees the request; a failed status is a failure.
Result<Ipp, PlatformError> send(const Scheduler& scheduler, Ipp request, std::string action) {
  Ipp response(cupsDoRequest(scheduler.get(), request.release(), "/"));
  // cut_off is tested first, so a call stopped by the limit reports timeout or stop, not whatever
  // status libcups was left with. Statuses above the successful range are failures.
  if (scheduler.limit->cut_off || response == nullptr || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
    return fail(ipp_failure(scheduler, std::move(action)));
  }
  return response;
}

// A missing value gives an empty string, so callers need no null checks.
std::string text_of(ipp_attribute_t* attribute, int index = 0) {
  const char* value = ippGetString(attribute, index, nullptr);
  return value != nullptr ? std::string(value) : std::string();
}

// Any state other than processing or stopped, including an unknown value, is idle.
SpoolerQueueState queue_state_of(int value) noexcept {
  if (value == IPP_PSTATE_PROCESSING) return SpoolerQueueState::processing;
  if (value == IPP_PSTATE_STOPPED) return SpoolerQueueState::stopped;
  return SpoolerQueueState::idle;
}

// Zero when the member is missing or is not a plain integer; a range (custom sizes) has another
// tag, so it reads as 0.
std::int32_t integer_member(ipp_t* collection, const char* name) {
  ipp_attribute_t* attribute = ippFindAttribute(collection, name, IPP_TAG_INTEGER);
  return attribute != nullptr ? ippGetInteger(attribute, 0) : 0;
}

// A per-centimetre value is converted: 118 dots/cm → lround(299.72) = 300 dpi. A value of zero or
// below gives 0.
std::uint32_t to_dpi(int value, ipp_res_t units) noexcept {
  if (value <= 0) return 0;
  if (units == IPP_RES_PER_CM) return static_cast<std::uint32_t>(std::lround(value * 2.54));
  return static_cast<std::uint32_t>(value);
}

// States outside the seven known ones give nullopt, which read_spooler_job_status reports as a
// failure.
std::optional<SpoolerJobStatus> job_status_of(int value) noexcept {
  switch (value) {
    case IPP_JSTATE_PENDING: return SpoolerJobStatus::pending;
    case IPP_JSTATE_HELD: return SpoolerJobStatus::held;
    case IPP_JSTATE_PROCESSING: return SpoolerJobStatus::processing;
    case IPP_JSTATE_STOPPED: return SpoolerJobStatus::stopped;
    case IPP_JSTATE_CANCELED: return SpoolerJobStatus::canceled;
    case IPP_JSTATE_ABORTED: return SpoolerJobStatus::aborted;
    case IPP_JSTATE_COMPLETED: return SpoolerJobStatus::completed;
    default: return std::nullopt;
  }
}

std::string resource_of(const std::string& uri) {
  char scheme[32], user[256], host[HTTP_MAX_HOST], resource[HTTP_MAX_URI];
  int port = 0;
  if (httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof scheme, user, sizeof user, host, sizeof host,
                      &port, resource, sizeof resource) < HTTP_URI_STATUS_OK) {
    return {};
  }
  return resource;
}

}  // namespace

// A deadline below 1 ms is raised to 1 ms; a null stop pointer means calls are limited by the
// deadline alone.
void set_spooler_call_limits(const SpoolerCallLimits& limits) noexcept {
  g_call_deadline_ms.store(std::max<std::int64_t>(limits.deadline.count(), 1), std::memory_order_relaxed);
  g_stop.store(limits.stop, std::memory_order_release);
}

// Without a queue URI, so the request carries only the user's name, the limit and the wanted
// attributes. A limit of 0 is sent as 1, but the loop below then returns no queues.
Result<std::vector<SpoolerQueueInfo>, PlatformError> list_spooler_queues(std::size_t limit) {
  auto http = connect_scheduler();
  if (!http) return fail(std::move(http.error()));
  Ipp request(ippNewRequest(IPP_OP_CUPS_GET_PRINTERS));
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "limit",
                static_cast<int>(std::min<std::size_t>(std::max<std::size_t>(limit, 1), INT_MAX)));
  request_attributes(request.get(), {"printer-name", "device-uri", "printer-make-and-model", "printer-state",
                                     "printer-is-accepting-jobs", "printer-state-reasons", "printer-type",
                                     "queued-job-count"});
  Ipp response(cupsDoRequest(http->get(), request.release(), "/"));
  if (http->limit->cut_off) return fail(ipp_failure(*http, "list the print queues"));
  // A scheduler without queues answers not-found.
  if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return std::vector<SpoolerQueueInfo>{};
  if (response == nullptr || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
    return fail(ipp_failure(*http, "list the print queues"));
  }

  std::vector<SpoolerQueueInfo> queues;
  ipp_attribute_t* attribute = ippFirstAttribute(response.get());
  // The response is a run of attribute groups; each printer group holds one queue, and anything
  // between groups is skipped.
  while (attribute != nullptr && queues.size() < limit) {
    while (attribute != nullptr && ippGetGroupTag(attribute) != IPP_TAG_PRINTER) {
      attribute = ippNextAttribute(response.get());
    }
    if (attribute == nullptr) break;
    SpoolerQueueInfo info;
    // Collects attributes until the group tag changes, which ends this queue's entry; a repeated
    // attribute overwrites the earlier value.
    for (; attribute != nullptr && ippGetGroupTag(attribute) == IPP_TAG_PRINTER;
         attribute = ippNextAttribute(response.get())) {
      const char* name = ippGetName(attribute);
      if (name == nullptr) continue;
      std::string_view key = name;
      if (key == "printer-name") {
        info.name = text_of(attribute);
      } else if (key == "device-uri") {
        info.device_uri = text_of(attribute);
      } else if (key == "printer-make-and-model") {
        info.make_and_model = text_of(attribute);
      } else if (key == "printer-state") {
        info.state = queue_state_of(ippGetInteger(attribute, 0));
      } else if (key == "printer-is-accepting-jobs") {
        info.accepting_jobs = ippGetBoolean(attribute, 0) != 0;
      } else if (key == "printer-state-reasons") {
        // At most 64 reasons per queue; the placeholder "none" and empty values are dropped.
        for (int i = 0, n = std::min(ippGetCount(attribute), 64); i < n; ++i) {
          std::string reason = text_of(attribute, i);
          if (!reason.empty() && reason != "none") info.state_reasons.push_back(std::move(reason));
        }
      } else if (key == "printer-type") {
        auto type = static_cast<std::uint32_t>(ippGetInteger(attribute, 0));
        info.remote = (type & CUPS_PRINTER_REMOTE) != 0;
        info.fax = (type & CUPS_PRINTER_FAX) != 0;
      } else if (key == "queued-job-count") {
        // A negative count is read as 0.
        info.queued_job_count = static_cast<std::uint32_t>(std::max(ippGetInteger(attribute, 0), 0));
      }
    }
    // A group without a name cannot be addressed, so it is dropped.
    if (!info.name.empty()) queues.push_back(std::move(info));
  }
  return queues;
}

Result<SpoolerQueueMedia, PlatformError> read_spooler_queue_media(std::string_view queue, std::size_t media_limit,
                                                                  std::size_t resolution_limit) {
  auto uri = printer_uri(queue);
  if (!uri) return fail(std::move(uri.error()));
  auto http = connect_scheduler();
  if (!http) return fail(std::move(http.error()));
  Ipp request = new_request(IPP_OP_GET_PRINTER_ATTRIBUTES, *uri);
  request_attributes(request.get(), {"media-col-database", "media-supported", "printer-resolution-supported"});
  auto response = send(*http, std::move(request), "read the queue's media");
  if (!response) return fail(std::move(response.error()));

  SpoolerQueueMedia result;
  // media-supported holds the names, which pair with media-col-database entries by index only when
  // both have the same count.
  ipp_attribute_t* names = ippFindAttribute(response->get(), "media-supported", IPP_TAG_ZERO);
  if (ipp_attribute_t* database = ippFindAttribute(response->get(), "media-col-database", IPP_TAG_BEGIN_COLLECTION)) {
    int count = ippGetCount(database);
    // The total counts every database entry, including those past media_limit and those without a
    // size.
    result.media_total = static_cast<std::size_t>(std::max(count, 0));
    bool paired = names != nullptr && ippGetCount(names) == count;
    for (int i = 0; i < count && result.media.size() < media_limit; ++i) {
      ipp_t* entry = ippGetCollection(database, i);
      ipp_attribute_t* size_attribute = ippFindAttribute(entry, "media-size", IPP_TAG_BEGIN_COLLECTION);
      // An entry without a size is skipped, but still counted in media_total.
      if (size_attribute == nullptr) continue;
      ipp_t* size = ippGetCollection(size_attribute, 0);
      SpoolerMedia media;
      // A range (custom sizes) is not a form.
      media.width = integer_member(size, "x-dimension");
      media.length = integer_member(size, "y-dimension");
      media.left_margin = integer_member(entry, "media-left-margin");
      media.right_margin = integer_member(entry, "media-right-margin");
      media.top_margin = integer_member(entry, "media-top-margin");
      media.bottom_margin = integer_member(entry, "media-bottom-margin");
      if (paired) {
        media.name = text_of(names, i);
      } else if (pwg_media_t* known = pwgMediaForSize(media.width, media.length)) {
        media.name = known->pwg;
      }
      result.media.push_back(std::move(media));
    }
  }
  if (ipp_attribute_t* resolutions = ippFindAttribute(response->get(), "printer-resolution-supported",
                                                      IPP_TAG_RESOLUTION)) {
    int count = ippGetCount(resolutions);
    // As with media, the total counts every resolution, while at most resolution_limit are
    // returned.
    result.resolution_total = static_cast<std::size_t>(std::max(count, 0));
    for (int i = 0; i < count && result.resolutions.size() < resolution_limit; ++i) {
      int y = 0;
      ipp_res_t units = IPP_RES_PER_INCH;
      int x = ippGetResolution(resolutions, i, &y, &units);
      result.resolutions.push_back({to_dpi(x, units), to_dpi(y, units)});
    }
  }
  return result;
}

// Counts job-id attributes in job groups, stopping at `limit`; the scheduler is also asked for no
// more than that, with 0 sent as 1.
Result<std::size_t, PlatformError> count_unfinished_spooler_jobs(std::string_view queue, std::size_t limit) {
  auto uri = printer_uri(queue);
  if (!uri) return fail(std::move(uri.error()));
  auto http = connect_scheduler();
  if (!http) return fail(std::move(http.error()));
  Ipp request = new_request(IPP_OP_GET_JOBS, *uri);
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "not-completed");
  ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "limit",
                static_cast<int>(std::min<std::size_t>(std::max<std::size_t>(limit, 1), INT_MAX)));
  request_attributes(request.get(), {"job-id"});
  auto response = send(*http, std::move(request), "read the queue's jobs");
  if (!response) return fail(std::move(response.error()));
  std::size_t count = 0;
  for (ipp_attribute_t* attribute = ippFirstAttribute(response->get()); attribute != nullptr && count < limit;
       attribute = ippNextAttribute(response->get())) {
    const char* name = ippGetName(attribute);
    if (ippGetGroupTag(attribute) == IPP_TAG_JOB && name != nullptr && std::strcmp(name, "job-id") == 0) ++count;
  }
  return count;
}

// The job is created first, then the document is sent on the same connection. Failures after
// creation carry the job id, so the caller can cancel the half-made job.
Result<std::uint32_t, SpoolerSubmitError> submit_spooler_raster_job(std::string_view queue,
                                                                    const SpoolerRasterJob& job) {
  auto uri = printer_uri(queue);
  if (!uri) return fail(SpoolerSubmitError{std::move(uri.error()), std::nullopt});
  auto http = connect_scheduler();
  if (!http) return fail(SpoolerSubmitError{std::move(http.error()), std::nullopt});

  Ipp create = new_request(IPP_OP_CREATE_JOB, *uri);
  ippAddString(create.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, job.title.c_str());
  if (!job.media.empty()) ippAddString(create.get(), IPP_TAG_JOB, IPP_TAG_KEYWORD, "media", nullptr, job.media.c_str());
  // print-scaling "none" asks the printer to print the raster at its own size.
  ippAddString(create.get(), IPP_TAG_JOB, IPP_TAG_KEYWORD, "print-scaling", nullptr, "none");
  // A resolution is sent only when both axes are known.
  if (job.x_dpi > 0 && job.y_dpi > 0) {
    ippAddResolution(create.get(), IPP_TAG_JOB, "printer-resolution", IPP_RES_PER_INCH, static_cast<int>(job.x_dpi),
                     static_cast<int>(job.y_dpi));
  }
  auto created = send(*http, std::move(create), "create the print job");
  if (!created) return fail(SpoolerSubmitError{std::move(created.error()), std::nullopt});
  ipp_attribute_t* id_attribute = ippFindAttribute(created->get(), "job-id", IPP_TAG_INTEGER);
  int id = id_attribute != nullptr ? ippGetInteger(id_attribute, 0) : 0;
  // A reply without a positive job id leaves nothing to send the document to.
  if (id <= 0) return fail(SpoolerSubmitError{PlatformError{EIO, "the scheduler gave no job id"}, std::nullopt});
  const auto job_id = static_cast<std::uint32_t>(id);

  Ipp document = new_request(IPP_OP_SEND_DOCUMENT, *uri);
  ippAddInteger(document.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", id);
  ippAddString(document.get(), IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "image/pwg-raster");
  ippAddBoolean(document.get(), IPP_TAG_OPERATION, "last-document", 1);
  // Variable length: the document follows in chunks, and the answer is read separately by
  // cupsGetResponse.
  http_status_t status = cupsSendRequest(http->get(), document.get(), "/", CUPS_LENGTH_VARIABLE);
  std::size_t sent = 0;
  // 64 KiB per write: a 150 KiB document goes as 64, 64 and 22 KiB. An empty document writes
  // nothing and goes straight to reading the answer.
  while (status == HTTP_STATUS_CONTINUE && sent < job.document.size()) {
    std::size_t chunk = std::min(kWriteChunk, job.document.size() - sent);
    status = cupsWriteRequestData(http->get(), reinterpret_cast<const char*>(job.document.data() + sent), chunk);
    sent += chunk;
  }
  // A cut-off send is reported as a timeout or stop before the HTTP status is looked at.
  if (http->limit->cut_off) return fail(SpoolerSubmitError{ipp_failure(*http, "send the print document"), job_id});
  if (status != HTTP_STATUS_CONTINUE) {
    return fail(SpoolerSubmitError{PlatformError{EIO, "send the print document (HTTP " + std::to_string(status) + ")"},
                                   job_id});
  }
  Ipp answer(cupsGetResponse(http->get(), "/"));
  if (http->limit->cut_off || answer == nullptr || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
    return fail(SpoolerSubmitError{ipp_failure(*http, "send the print document"), job_id});
  }
  return job_id;
}

// A job the scheduler does not know comes back as a not-found failure, mapped to ENOENT by
// ipp_failure.
Result<void, PlatformError> cancel_spooler_job(std::string_view queue, std::uint32_t job_id) {
  auto uri = printer_uri(queue);
  if (!uri) return fail(std::move(uri.error()));
  auto http = connect_scheduler();
  if (!http) return fail(std::move(http.error()));
  Ipp request = new_request(IPP_OP_CANCEL_JOB, *uri);
  ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(job_id));
  auto response = send(*http, std::move(request), "cancel the print job");
  if (!response) return fail(std::move(response.error()));
  return {};
}

Result<std::optional<SpoolerJobStatus>, PlatformError> read_spooler_job_status(std::string_view queue,
                                                                               std::uint32_t job_id) {
  // A job id of 0, or one that does not fit an IPP integer, names no job, so the answer is "none"
  // without asking the scheduler.
  if (job_id == 0 || job_id > static_cast<std::uint32_t>(INT_MAX)) return std::optional<SpoolerJobStatus>{};
  auto uri = printer_uri(queue);
  if (!uri) return fail(std::move(uri.error()));
  auto http = connect_scheduler();
  if (!http) return fail(std::move(http.error()));
  Ipp request = new_request(IPP_OP_GET_JOB_ATTRIBUTES, *uri);
  ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(job_id));
  request_attributes(request.get(), {"job-id", "job-state", "job-printer-uri"});
  Ipp response(cupsDoRequest(http->get(), request.release(), "/"));
  // A state the scheduler did not give in time is not known, not a job it does not know.
  if (http->limit->cut_off) return fail(ipp_failure(*http, "read the print job"));
  // A job the scheduler does not know is an answer (none), not a failure.
  if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return std::optional<SpoolerJobStatus>{};
  if (response == nullptr || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
    return fail(ipp_failure(*http, "read the print job"));
  }
  ipp_attribute_t* id = ippFindAttribute(response.get(), "job-id", IPP_TAG_INTEGER);
  ipp_attribute_t* state = ippFindAttribute(response.get(), "job-state", IPP_TAG_ENUM);
  ipp_attribute_t* printer = ippFindAttribute(response.get(), "job-printer-uri", IPP_TAG_URI);
  // All three attributes must be present and the id must match the one asked for; anything else is
  // treated as a bad answer.
  if (id == nullptr || state == nullptr || printer == nullptr ||
      ippGetInteger(id, 0) != static_cast<int>(job_id)) {
    return fail(PlatformError{EIO, "the scheduler's answer names another job"});
  }
  // The scheduler answers for any queue's job; one of another queue is not this queue's job.
  if (!ascii_iequals(resource_of(text_of(printer)), resource_of(*uri))) return std::optional<SpoolerJobStatus>{};
  auto status = job_status_of(ippGetInteger(state, 0));
  if (!status) return fail(PlatformError{EIO, "the scheduler gave an unknown job state"});
  return status;
}

// Encodes one 8-bit gray page, one byte per pixel stored row after row, so pixels.size() must
// equal width × height. The output grows in memory through the write callback.
Result<std::vector<std::uint8_t>, PlatformError> encode_pwg_raster(const GrayPage& page) {
  if (page.width == 0 || page.height == 0 || page.x_dpi == 0 || page.y_dpi == 0 ||
      page.pixels.size() != static_cast<std::size_t>(page.width) * page.height) {
    return fail(PlatformError{EINVAL, "a page that cannot be encoded"});
  }
  std::vector<std::uint8_t> out;
  // Appends every block the raster writer emits to `out` and always reports the whole length as
  // written.
  auto write = [](void* context, unsigned char* buffer, size_t length) -> ssize_t {
    auto* target = static_cast<std::vector<std::uint8_t>*>(context);
    target->insert(target->end(), buffer, buffer + length);
    return static_cast<ssize_t>(length);
  };
  cups_raster_t* raster = cupsRasterOpenIO(write, &out, CUPS_RASTER_WRITE_PWG);
  if (raster == nullptr) return fail(PlatformError{ENOMEM, "open the raster writer"});
  std::unique_ptr<cups_raster_t, void (*)(cups_raster_t*)> closer(raster, cupsRasterClose);

  // Hundredths of a millimetre of the page, for the header's media fields; the pixel counts are ours.
  const int width_hmm = static_cast<int>(std::lround(page.width * 2540.0 / page.x_dpi));
  const int length_hmm = static_cast<int>(std::lround(page.height * 2540.0 / page.y_dpi));
  pwg_media_t media{};
  media.width = width_hmm;
  media.length = length_hmm;
  char custom_name[128];
  if (page.media.empty()) {
    // Without a named medium, a custom size name is built from the page's own dimensions.
    pwgFormatSizeName(custom_name, sizeof custom_name, "custom", nullptr, width_hmm, length_hmm, nullptr);
    media.pwg = custom_name;
  } else {
    media.pwg = page.media.c_str();
  }
  cups_page_header2_t header;
  if (!cupsRasterInitPWGHeader(&header, &media, "sgray_8", static_cast<int>(page.x_dpi), static_cast<int>(page.y_dpi),
                               "one-sided", nullptr)) {
    return fail(PlatformError{EINVAL, std::string("prepare the raster header: ") + cupsRasterErrorString()});
  }
  // The sizes from the header's initialization are replaced by the page's exact pixel counts; at 8
  // bits per gray pixel a line is `width` bytes.
  header.cupsWidth = page.width;
  header.cupsHeight = page.height;
  header.cupsBytesPerLine = page.width;
  // Points at 72 per inch: 2480 px at 300 dpi → 595.2, rounded to 595 here and kept as 595.2 in
  // cupsPageSize.
  header.PageSize[0] = static_cast<unsigned>(std::lround(page.width * 72.0 / page.x_dpi));
  header.PageSize[1] = static_cast<unsigned>(std::lround(page.height * 72.0 / page.y_dpi));
  header.cupsPageSize[0] = static_cast<float>(page.width * 72.0 / page.x_dpi);
  header.cupsPageSize[1] = static_cast<float>(page.height * 72.0 / page.y_dpi);
  if (!cupsRasterWriteHeader2(raster, &header)) {
    return fail(PlatformError{EIO, std::string("write the raster header: ") + cupsRasterErrorString()});
  }
  // Each row is copied into a writable buffer, because cupsRasterWritePixels takes a non-const
  // pointer.
  std::vector<unsigned char> row(page.width);
  for (std::uint32_t y = 0; y < page.height; ++y) {
    std::memcpy(row.data(), page.pixels.data() + static_cast<std::size_t>(y) * page.width, page.width);
    if (cupsRasterWritePixels(raster, row.data(), page.width) != page.width) {
      return fail(PlatformError{EIO, std::string("write the raster rows: ") + cupsRasterErrorString()});
    }
  }
  // Closed before returning, so any output the writer still holds reaches `out` first.
  closer.reset();
  return out;
}

}  // namespace brenvia::platform
