// Stands in for the Windows spooler (EnumPrinters, EnumJobs, GetJob, StartDoc … EndDoc, AbortDoc): the CUPS
// scheduler spoken to over IPP through libcups. The scheduler is the one the normal CUPS client settings name
// (CUPS_SERVER, client.conf, else the local default), read anew at every call, so tests point the process at
// their private cupsd.
// Every call opens its own connection and closes it before it returns; nothing is kept between calls. Every
// call ends by its deadline, and as soon as the service's stop flag is set (set_spooler_call_limits): a
// scheduler that takes the connection and never answers fails the call with ETIMEDOUT (ECANCELED when
// stopping) instead of holding the caller.
//
// Queue names reach the scheduler only inside URIs that libcups assembles and encodes. Answers are copied
// out up to the limits each call names, so a scheduler that lists too much cannot make the caller allocate
// without bound.
//
// What it cannot keep: the spooler's device context (GDI page metrics) has no counterpart; the media sizes,
// margins and resolutions that the queue advertises stand in for them. A job is one PWG raster document
// instead of GDI drawing calls.
#pragma once

#include "agent-core/result.hpp"
#include "agent-platform/platform_error.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia::platform {

// printer-state
enum class SpoolerQueueState : std::uint8_t { idle, processing, stopped };

struct SpoolerQueueInfo {
  std::string name;
  std::string device_uri;        // empty when the scheduler does not show it
  std::string make_and_model;    // the driver's name
  SpoolerQueueState state = SpoolerQueueState::idle;
  bool accepting_jobs = true;
  std::vector<std::string> state_reasons;  // without "none"
  bool remote = false;  // a queue of another scheduler
  bool fax = false;
  std::uint32_t queued_job_count = 0;
};

// One media entry of a queue, sizes and margins in hundredths of a millimetre (IPP's unit).
struct SpoolerMedia {
  std::string name;  // the PWG media name
  std::int32_t width = 0;
  std::int32_t length = 0;
  std::int32_t left_margin = 0;
  std::int32_t right_margin = 0;
  std::int32_t top_margin = 0;
  std::int32_t bottom_margin = 0;

  friend bool operator==(const SpoolerMedia&, const SpoolerMedia&) = default;
};

struct SpoolerResolution {
  std::uint32_t x_dpi = 0;
  std::uint32_t y_dpi = 0;

  friend bool operator==(const SpoolerResolution&, const SpoolerResolution&) = default;
};

// The media list (media-col-database, named from media-supported) and printer-resolution-supported in the
// queue's order, each cut at its limit. The totals tell how many the queue offered.
struct SpoolerQueueMedia {
  std::vector<SpoolerMedia> media;
  std::size_t media_total = 0;
  std::vector<SpoolerResolution> resolutions;
  std::size_t resolution_total = 0;
};

// job-state
enum class SpoolerJobStatus : std::uint8_t { pending, held, processing, stopped, canceled, aborted, completed };

inline constexpr std::chrono::milliseconds kDefaultSpoolerCallDeadline{30'000};

// What bounds each call of this module, process-wide: `deadline` for the whole call (connection, requests,
// document and answers), and `stop`, a flag that ends a call waiting for the scheduler within a fifth of a
// second (none: only the deadline). The service sets its stop flag once at start; tests shorten the deadline.
struct SpoolerCallLimits {
  std::chrono::milliseconds deadline = kDefaultSpoolerCallDeadline;
  const std::atomic<bool>* stop = nullptr;
};
void set_spooler_call_limits(const SpoolerCallLimits& limits) noexcept;

// The spooler's queues (CUPS-Get-Printers), in the scheduler's order, at most `limit`.
Result<std::vector<SpoolerQueueInfo>, PlatformError> list_spooler_queues(std::size_t limit);

// One queue's media and resolutions; a queue that does not exist is an error.
Result<SpoolerQueueMedia, PlatformError> read_spooler_queue_media(std::string_view queue, std::size_t media_limit,
                                                                  std::size_t resolution_limit);

// How many jobs of the queue are not completed (Get-Jobs which-jobs=not-completed), counted up to `limit`.
Result<std::size_t, PlatformError> count_unfinished_spooler_jobs(std::string_view queue, std::size_t limit);

struct SpoolerRasterJob {
  std::string title;       // job-name
  std::string media;       // the PWG media name, or empty
  std::uint32_t x_dpi = 0;  // printer-resolution
  std::uint32_t y_dpi = 0;
  std::span<const std::uint8_t> document;  // one image/pwg-raster document
};

// A job submission that failed: `job_id` tells whether the job already existed when it failed.
struct SpoolerSubmitError {
  PlatformError error;
  std::optional<std::uint32_t> job_id;
};

// Create-Job (print-scaling=none) then Send-Document with the last document; the job id.
Result<std::uint32_t, SpoolerSubmitError> submit_spooler_raster_job(std::string_view queue, const SpoolerRasterJob& job);

// Cancel-Job.
Result<void, PlatformError> cancel_spooler_job(std::string_view queue, std::uint32_t job_id);

// The job's state; none when the scheduler does not know the job or it belongs to another queue.
Result<std::optional<SpoolerJobStatus>, PlatformError> read_spooler_job_status(std::string_view queue,
                                                                               std::uint32_t job_id);

// One page of 8-bit grey (0 black, 255 white), rows top to bottom, no padding.
struct GrayPage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t x_dpi = 0;
  std::uint32_t y_dpi = 0;
  std::string media;  // written into the page header, may be empty
  std::vector<std::uint8_t> pixels;
};

// The page as a PWG raster document (sgray_8, one page), as libcups writes it.
Result<std::vector<std::uint8_t>, PlatformError> encode_pwg_raster(const GrayPage& page);

}  // namespace brenvia::platform
