// print-bench: labels printed and watched to PRINTED, beside `lp` of the same PWG raster files, in the same run
// against the same private cupsd (one usb:// queue with the test driver: 76x130 mm, 203 dpi).
//
// The figure is the printing and watching of the print-attempt run without its journal and cloud calls: for
// each label, wait_printer_queue_ready, CupsPrinterBackend::print_label_raster (page fit, page image, PWG
// encoding, Create-Job + Send-Document) and watch_spooler_job with the run's own timing (state read, queue
// probe while pending, 100 ms between polls), on the system clock. Drawing the label's raster is not counted.
//
// The floor: the very .pwg documents the usb back end wrote for the figure's jobs, each sent with
// `lp -d <queue> -o document-format=image/pwg-raster` and waited for until its job is completed by reading
// the job's state over IPP on one kept connection, before the next is sent. Each label goes through the figure
// and then twice through the floor before the next label, so that the machine's load falls on all alike: once
// polling at the figure's interval (the same wait rule; the goal is judged against this one) and once polling
// every 5 ms (how soon the scheduler itself is done: the lower bound of any watcher). Every floor document is
// checked to reach the back end byte for byte as the figure's did. A warm-up label each way is not counted.
//
// Prints total and per-label times, their ratio beside the goal (at most 1.5x; printed, never judged), where
// the figure's time goes, and peak resident memory (getrusage).
//
//   print-bench [labels]      (default 100)
#include "agent-shipping/print_attempt_run.hpp"
#include "agent-windows/printer_catalog.hpp"
#include "agent-windows/printer_job.hpp"
#include "agent-platform/process.hpp"
#include "peers/cups_server.hpp"
#include "peers/temp_folder.hpp"

#include <cups/cups.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace brenvia;
using Clock = std::chrono::steady_clock;

constexpr double kGoalRatio = 1.5;
constexpr std::string_view kQueue = "Label76";
constexpr std::uint16_t kDpi = 203;
constexpr std::chrono::milliseconds kTightPoll{5};
// Far above any machine's load: only a stuck job reaches it.
constexpr std::chrono::seconds kJobLimit{120};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The 76 x 130 mm form of the test driver (its first, non-standard size) and a profile printing it as it is.
PrinterPaperFormV1 label_form() { return {256, "custom_76x130mm_76x130mm", 760, 1300, std::nullopt}; }

PrintTemplateProfileV1 label_profile() {
  PrintTemplateProfileV1 profile;
  profile.official_template_code = "SF_76X130";
  profile.paper_id = 256;
  profile.paper_width_tenths_mm = 760;
  profile.paper_height_tenths_mm = 1300;
  profile.scale_percent = 100;
  profile.horizontal_scale_percent = 100;
  return profile;
}

// A 76 x 130 mm black-and-white label at 203 dpi as the rasterizer makes one: a frame, a logo block, a
// barcode whose bars spell the label's number, and rows of text-like dashes, so that no two labels match.
LabelRaster make_label(std::uint32_t number) {
  LabelRaster raster;
  raster.width = 607;  // 76 mm
  raster.height = 1039;  // 130 mm
  raster.page_width_mm = 76;
  raster.page_height_mm = 130;
  raster.dpi_x = kDpi;
  raster.dpi_y = kDpi;
  raster.pixels.assign(static_cast<std::size_t>(raster.width) * raster.height * 4, 0xFF);
  auto black = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1 && y < raster.height; ++y) {
      for (std::uint32_t x = x0; x < x1 && x < raster.width; ++x) {
        std::uint8_t* pixel = raster.pixels.data() + (static_cast<std::size_t>(y) * raster.width + x) * 4;
        pixel[0] = pixel[1] = pixel[2] = 0;
      }
    }
  };
  for (std::size_t i = 3; i < raster.pixels.size(); i += 4) raster.pixels[i] = 0;
  black(8, 8, 599, 12);
  black(8, 1027, 599, 1031);
  black(8, 8, 12, 1031);
  black(595, 8, 599, 1031);
  black(24, 24, 144, 104);
  // 32 bars of the number, wide for a one, narrow for a zero, repeated across the label.
  std::uint32_t x = 40;
  for (int repeat = 0; repeat < 4 && x < 560; ++repeat) {
    for (int bit = 0; bit < 32 && x < 560; ++bit) {
      const std::uint32_t width = ((number >> bit) & 1U) != 0 ? 4 : 2;
      black(x, 140, x + width, 300);
      x += width + 2;
    }
  }
  for (std::uint32_t row = 0; row < 24; ++row) {
    const std::uint32_t top = 340 + row * 28;
    for (std::uint32_t word = 0; word < 9; ++word) {
      const std::uint32_t left = 24 + word * 62 + ((number + row * 7 + word) % 11);
      black(left, top, left + 30 + ((number * 13 + row + word * 5) % 22), top + 16);
    }
  }
  return raster;
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct ProductLabel {
  double ready_ms = 0;  // wait_printer_queue_ready
  double print_ms = 0;  // print_label_raster
  double watch_ms = 0;  // watch_spooler_job
  std::uint32_t job_id = 0;
};

// One label through the print-attempt run's printing and watching; none (and a reason on stderr) on failure.
std::optional<ProductLabel> print_one(const windows::CupsPrinterBackend& backend, const LabelRaster& raster,
                                      const brenvia::testing::CupsServer& cups) {
  static const PrinterPaperFormV1 form = label_form();
  static const PrintTemplateProfileV1 profile = label_profile();
  ProductLabel label;
  auto started = Clock::now();
  if (auto ready = shipping::wait_printer_queue_ready(backend, kQueue); !ready) {
    std::fprintf(stderr, "queue not ready: %s\n", std::string(agent_error_code_text(ready.error().code)).c_str());
    return std::nullopt;
  }
  label.ready_ms = ms_since(started);
  started = Clock::now();
  auto job = backend.print_label_raster(kQueue, form, kDpi, kDpi, profile, raster);
  if (!job) {
    std::fprintf(stderr, "print failed: %s %s\n", std::string(agent_error_code_text(job.error().code)).c_str(),
                 job.error().message.value_or("").c_str());
    return std::nullopt;
  }
  label.print_ms = ms_since(started);
  started = Clock::now();
  if (auto watched = shipping::watch_spooler_job(backend, kQueue, *job, shipping::PrintAttemptTiming{}); !watched) {
    std::fprintf(stderr, "job %s did not print:\n%s\n", job->c_str(), cups.error_log().c_str());
    return std::nullopt;
  }
  label.watch_ms = ms_since(started);
  label.job_id = static_cast<std::uint32_t>(std::stoul(*job));
  return label;
}

// The floor's watcher: IPP Get-Job-Attributes over one connection kept for the whole run.
class JobWatcher {
 public:
  JobWatcher() : http_(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1,
                                    30000, nullptr)) {}
  ~JobWatcher() {
    if (http_ != nullptr) httpClose(http_);
  }
  JobWatcher(const JobWatcher&) = delete;
  JobWatcher& operator=(const JobWatcher&) = delete;
  bool connected() const { return http_ != nullptr; }

  // The job's IPP job-state, or 0 when it cannot be read.
  int state(std::uint32_t job_id) const {
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    const std::string uri = "ipp://localhost/jobs/" + std::to_string(job_id);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "job-state");
    ipp_t* response = cupsDoRequest(http_, request, "/");
    int value = 0;
    if (response != nullptr) {
      if (ipp_attribute_t* attribute = ippFindAttribute(response, "job-state", IPP_TAG_ENUM)) {
        value = ippGetInteger(attribute, 0);
      }
      ippDelete(response);
    }
    return value;
  }

  // Polls right away and then every `interval` until the job is completed; false when it ends otherwise.
  bool wait_completed(std::uint32_t job_id, std::chrono::milliseconds interval) const {
    const auto limit = Clock::now() + kJobLimit;
    for (;;) {
      const int job_state = state(job_id);
      if (job_state == IPP_JSTATE_COMPLETED) return true;
      if (job_state == 0 || job_state >= IPP_JSTATE_STOPPED || job_state == IPP_JSTATE_HELD) return false;
      if (Clock::now() > limit) return false;
      std::this_thread::sleep_for(interval);
    }
  }

 private:
  http_t* http_;
};

// `lp` of one document, then the wait; the job id through `job_id`. A negative time on failure.
double lp_one(const std::filesystem::path& document, const JobWatcher& watcher, std::chrono::milliseconds interval,
              std::uint32_t* job_id) {
  platform::ProcessOptions options;
  options.arguments = {"-d", std::string(kQueue), "-o", "document-format=image/pwg-raster", document.string()};
  const auto started = Clock::now();
  auto lp = platform::run_process("/usr/bin/lp", options, std::chrono::seconds(60));
  if (!lp || !lp->status.success()) {
    std::fprintf(stderr, "lp failed: %s\n", lp ? lp->standard_error.text.c_str() : "not started");
    return -1;
  }
  // "request id is Label76-12 (1 file(s))"
  const std::string& said = lp->standard_output.text;
  const std::string prefix = "request id is " + std::string(kQueue) + "-";
  const auto at = said.find(prefix);
  if (at == std::string::npos) {
    std::fprintf(stderr, "lp said: %s\n", said.c_str());
    return -1;
  }
  *job_id = static_cast<std::uint32_t>(std::strtoul(said.c_str() + at + prefix.size(), nullptr, 10));
  if (*job_id == 0 || !watcher.wait_completed(*job_id, interval)) {
    std::fprintf(stderr, "lp job %u did not complete\n", *job_id);
    return -1;
  }
  return ms_since(started);
}

struct Totals {
  double total_ms = 0;
  double worst_ms = 0;
  int count = 0;
  void add(double ms) {
    total_ms += ms;
    worst_ms = std::max(worst_ms, ms);
    ++count;
  }
  double per_label() const { return count > 0 ? total_ms / count : 0; }
};

// One floor label: `lp` of the figure's document at one poll interval, checked to reach the back end as the
// figure's did; a negative time on failure.
double floor_one(std::uint32_t product_job, const brenvia::testing::CupsServer& cups, const JobWatcher& watcher,
                 std::chrono::milliseconds interval) {
  const auto document = cups.job_file(product_job);
  std::uint32_t job = 0;
  const double ms = lp_one(document, watcher, interval, &job);
  if (ms < 0) return ms;
  if (read_file(cups.job_file(job)) != read_file(document)) {
    std::fprintf(stderr, "lp job %u reached the back end unlike job %u\n", job, product_job);
    return -1;
  }
  return ms;
}

void print_line(const char* what, const Totals& totals) {
  std::printf("  %-52s %9.1f ms total  %7.1f ms/label  (worst %.1f)\n", what, totals.total_ms, totals.per_label(),
              totals.worst_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int labels = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;

  std::string failure;
  auto cups = brenvia::testing::CupsServer::start(&failure);
  if (!cups) {
    std::fprintf(stderr, "cupsd: %s\n", failure.c_str());
    return 1;
  }
  if (!cups->add_queue(kQueue, "usb://Brenvia/Label?serial=T1")) {
    std::fprintf(stderr, "adding the queue failed: %s\n", cups->error_log().c_str());
    return 1;
  }
  test_peers::TempFolder sysfs("brenvia-print-bench-sysfs");
  if (!brenvia::testing::lay_usb_label_printer(sysfs.path())) return 1;
  const windows::CupsPrinterBackend backend{windows::default_catalog_sources(sysfs.path())};
  JobWatcher watcher;
  if (!watcher.connected()) {
    std::fprintf(stderr, "cannot connect to cupsd\n");
    return 1;
  }

  std::printf("print-bench: %d labels, 76x130 mm at %u dpi, queue %s on a private cupsd, product polls every %lld ms\n",
              labels, kDpi, std::string(kQueue).c_str(),
              static_cast<long long>(shipping::PrintAttemptTiming{}.poll_interval.count()));

  // One label each way first, uncounted: the first connection, the scheduler's first filter and back-end runs.
  const LabelRaster warm_label = make_label(0xFFFFFFFFU);
  const auto warm = print_one(backend, warm_label, *cups);
  std::uint32_t warm_job = 0;
  if (!warm || lp_one(cups->job_file(warm->job_id), watcher, kTightPoll, &warm_job) < 0) return 1;
  const long base_kib = peak_kib();

  // Each label is printed by the product and then twice by lp before the next, so that a change in the
  // machine's load falls on all three alike.
  const auto poll_interval = shipping::PrintAttemptTiming{}.poll_interval;
  Totals product, ready, print, watch, same_poll, tight_poll;
  long product_kib = base_kib;
  std::uint32_t first_job = 0;
  for (int i = 0; i < labels; ++i) {
    const LabelRaster raster = make_label(static_cast<std::uint32_t>(i) * 2654435761U);
    const auto label = print_one(backend, raster, *cups);
    if (!label) return 1;
    product_kib = std::max(product_kib, peak_kib());
    product.add(label->ready_ms + label->print_ms + label->watch_ms);
    ready.add(label->ready_ms);
    print.add(label->print_ms);
    watch.add(label->watch_ms);
    if (first_job == 0) first_job = label->job_id;
    const double same_ms = floor_one(label->job_id, *cups, watcher, poll_interval);
    const double tight_ms = floor_one(label->job_id, *cups, watcher, kTightPoll);
    if (same_ms < 0 || tight_ms < 0) return 1;
    same_poll.add(same_ms);
    tight_poll.add(tight_ms);
  }
  const auto document_bytes = std::filesystem::file_size(cups->job_file(first_job));

  std::printf("  PWG raster document: %llu bytes a label\n", static_cast<unsigned long long>(document_bytes));
  print_line("product: ready wait + print_label_raster + watch", product);
  print_line("  of which wait_printer_queue_ready", ready);
  print_line("  of which print_label_raster", print);
  print_line("  of which watch_spooler_job", watch);
  print_line("floor: lp + job state polled every 100 ms", same_poll);
  print_line("floor: lp + job state polled every 5 ms", tight_poll);
  std::printf("  ratio %.2fx against the same poll interval (goal <= %.1fx); %.2fx against 5 ms polls\n",
              product.total_ms / same_poll.total_ms, kGoalRatio, product.total_ms / tight_poll.total_ms);
  std::printf("  peak RSS of this process %.1f MiB (%.1f MiB after the warm-up label; lp runs in processes of its "
              "own)\n",
              static_cast<double>(product_kib) / 1024.0, static_cast<double>(base_kib) / 1024.0);
  return 0;
}
