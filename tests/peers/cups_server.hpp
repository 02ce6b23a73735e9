// A private CUPS scheduler for tests: its own configuration, spool and state in a temporary folder, listening
// only on a Unix socket there, completed jobs kept in its history. Its back-end folder holds a `usb` back end
// that writes each job's title, options and document to <output>/job-<id>.title, .options and .pwg (the document
// renamed into place once whole, after the others; while hold_jobs(true) is in force it first marks the job
// job-<id>.held and waits until hold_jobs(false)) and a `socket` back
// end that fails every job, so queues on usb:// and socket:// URIs can be added; file: queues need no back end.
// start() points this process's CUPS clients at it (CUPS_SERVER); stop happens when the object goes, and the
// scheduler also dies with the test process. One per test program: start it in a shared fixture.
//
//   auto cups = CupsServer::start(&error);
//   cups->add_queue("Label76", "usb://Brenvia/Label?serial=T1");
//   cups->run({"cupsdisable", "Label76"});
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peers/temp_folder.hpp"

namespace brenvia::testing {

// One page size of a test driver, in millimetres; margins as the driver's imageable area leaves them.
struct TestPaperSize {
  std::string name;  // the driver's size keyword ("76x130mm", "A4")
  double width_mm = 0;
  double height_mm = 0;
  double left_mm = 0;
  double right_mm = 0;
  double top_mm = 0;
  double bottom_mm = 0;
};

// A driver (PPD) whose documents are PWG rasters passed to the back end unchanged.
struct TestDriver {
  std::string model = "Brenvia Label";
  std::vector<TestPaperSize> sizes = {{"76x130mm", 76, 130}, {"100x150mm", 100, 150}};
  std::vector<int> resolutions = {203, 300};
};

class CupsServer {
 public:
  // The scheduler refuses requests above this size: a larger document fails after its job was created.
  static constexpr std::size_t kMaxRequestBytes = 1024 * 1024;

  // Starts the scheduler and sets CUPS_SERVER (put back as it was when the object goes); null (and a reason in
  // `error`) when that fails.
  static std::unique_ptr<CupsServer> start(std::string* error);
  ~CupsServer();
  CupsServer(const CupsServer&) = delete;
  CupsServer& operator=(const CupsServer&) = delete;

  const std::string& socket_path() const { return socket_; }
  // Where the usb back end writes documents.
  std::filesystem::path output_folder() const { return root_ / "output"; }
  std::filesystem::path job_file(std::uint32_t job_id) const;
  // Makes the usb back end hold every job it starts (true) or lets the held ones go on (false).
  bool hold_jobs(bool hold) const;
  // The id of a job the usb back end holds (it leaves a job-<id>.held file); none at the time-out.
  std::optional<std::uint32_t> wait_held_job(std::chrono::milliseconds timeout) const;

  // Runs a CUPS command-line program (found in /usr/bin or /usr/sbin) against this scheduler; true when it
  // exits 0. Its standard output goes to `output` when given.
  bool run(std::vector<std::string> argv, std::string* output = nullptr) const;
  // The scheduler's error log, for failure messages.
  std::string error_log() const;
  // lpadmin -p <name> -E -v <uri> -P <the driver's PPD>.
  bool add_queue(std::string_view name, std::string_view device_uri, const TestDriver& driver = {}) const;

 private:
  CupsServer() = default;
  void stop();

  std::optional<test_peers::TempFolder> temp_folder_;
  std::filesystem::path root_;
  std::string socket_;
  pid_t pid_ = -1;
  std::optional<std::string> previous_server_;  // CUPS_SERVER before start()
  bool server_set_ = false;
  mutable int ppd_count_ = 0;
};

// Lays <sysfs_root>/bus/usb/devices with one connected label printer (0a5f:0164, serial T1, Brenvia Label,
// printer-class interface), the device a usb://Brenvia/Label?serial=T1 queue names, so that the queue counts as
// a connected physical printer. False when a file cannot be written.
bool lay_usb_label_printer(const std::filesystem::path& sysfs_root);

}  // namespace brenvia::testing
