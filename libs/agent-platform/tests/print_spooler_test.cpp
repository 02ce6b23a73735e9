// The spooler layer against a private cupsd: queues, media, jobs and their states, the PWG writer.
#include "agent-platform/print_spooler.hpp"

#include "peers/cups_server.hpp"
#include "peers/env_override.hpp"
#include "peers/silent_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <type_traits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace brenvia::platform {
namespace {

using testing::CupsServer;

// One private cupsd serves every test in the suite; tests share its queues, so one test's state
// changes, such as disabling Held, must be undone before it ends.
class PrintSpoolerTest : public ::testing::Test {
 protected:
  // Queues are added before any test runs: Stopped is disabled but still accepts jobs, and
  // Rejecting still runs but refuses new jobs.
  static void SetUpTestSuite() {
    std::string error;
    // The server is kept as a raw pointer in a static and deleted in TearDownTestSuite.
    cups_ = CupsServer::start(&error).release();
    ASSERT_NE(cups_, nullptr) << error;
    ASSERT_TRUE(cups_->add_queue("Label76", "usb://Brenvia/Label?serial=T1"));
    ASSERT_TRUE(cups_->add_queue("Held", "usb://Brenvia/Label?serial=T2"));
    ASSERT_TRUE(cups_->add_queue("Stopped", "usb://Brenvia/Label?serial=T3"));
    ASSERT_TRUE(cups_->add_queue("Rejecting", "socket://127.0.0.1:9"));
    ASSERT_TRUE(cups_->run({"cupsdisable", "Stopped"}));
    ASSERT_TRUE(cups_->run({"cupsreject", "Rejecting"}));
  }
  static void TearDownTestSuite() {
    delete cups_;
    cups_ = nullptr;
  }
  // A failed assertion in SetUpTestSuite does not stop the tests from running, so each test checks
  // the server here and fails at once when there is none.
  void SetUp() override { ASSERT_NE(cups_, nullptr); }

  // A linear search; the returned pointer points into queues and is only valid while that vector
  // lives.
  static const SpoolerQueueInfo* find(const std::vector<SpoolerQueueInfo>& queues, std::string_view name) {
    for (const auto& queue : queues) {
      if (queue.name == name) return &queue;
    }
    return nullptr;
  }

  // Polls until the job leaves pending/processing, within a limit far above any machine's load.
  static std::optional<SpoolerJobStatus> settled_status(std::string_view queue, std::uint32_t id) {
    // A limit that expires still returns the last status, still pending or processing, so the
    // caller's comparison fails and shows the state that was left.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto status = read_spooler_job_status(queue, id);
      // Both a failed call and a job the scheduler does not know give nullopt; the caller cannot
      // tell them apart.
      if (!status || !*status) return std::nullopt;
      if (**status != SpoolerJobStatus::pending && **status != SpoolerJobStatus::processing) return **status;
      if (std::chrono::steady_clock::now() > limit) return **status;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // A 40 by 30 page at 203 dpi, white (255) except for 30 black pixels on the diagonal at (i, i);
  // the pixel count must equal width times height, as the test at 477 shows.
  static GrayPage small_page() {
    GrayPage page;
    page.width = 40;
    page.height = 30;
    page.x_dpi = 203;
    page.y_dpi = 203;
    page.pixels.assign(40 * 30, 255);
    for (std::uint32_t i = 0; i < 30; ++i) page.pixels[i * 40 + i] = 0;  // a diagonal
    return page;
  }

  static CupsServer* cups_;
};

CupsServer* PrintSpoolerTest::cups_ = nullptr;

TEST_F(PrintSpoolerTest, ListsQueuesWithTheirStateAndDevice) {
  // 64 leaves room for the four queues added in setup.
  auto queues = list_spooler_queues(64);
  ASSERT_TRUE(queues) << queues.error().describe();
  const auto* label = find(*queues, "Label76");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->device_uri, "usb://Brenvia/Label?serial=T1");
  EXPECT_EQ(label->make_and_model, "Brenvia Label");
  // Label76 was neither disabled nor told to reject, so it should be idle and accepting.
  EXPECT_EQ(label->state, SpoolerQueueState::idle);
  EXPECT_TRUE(label->accepting_jobs);
  EXPECT_FALSE(label->remote);
  EXPECT_FALSE(label->fax);

  const auto* stopped = find(*queues, "Stopped");
  ASSERT_NE(stopped, nullptr);
  EXPECT_EQ(stopped->state, SpoolerQueueState::stopped);
  EXPECT_TRUE(stopped->accepting_jobs);
  const auto* rejecting = find(*queues, "Rejecting");
  ASSERT_NE(rejecting, nullptr);
  EXPECT_FALSE(rejecting->accepting_jobs);
  EXPECT_EQ(rejecting->device_uri, "socket://127.0.0.1:9");

  // The argument caps how many queues come back: with a limit of 2, exactly two are returned.
  auto first_two = list_spooler_queues(2);
  ASSERT_TRUE(first_two);
  EXPECT_EQ(first_two->size(), 2u);
}

TEST_F(PrintSpoolerTest, ReadsMediaMarginsAndResolutions) {
  // The two numbers limit how many media and how many resolutions are returned; the totals report
  // how many the queue has.
  auto media = read_spooler_queue_media("Label76", 128, 32);
  ASSERT_TRUE(media) << media.error().describe();
  ASSERT_EQ(media->media.size(), 2u);
  EXPECT_EQ(media->media_total, 2u);
  EXPECT_EQ(media->media[0].width, 7600);
  EXPECT_EQ(media->media[0].length, 13000);
  EXPECT_EQ(media->media[1].width, 10000);
  EXPECT_EQ(media->media[1].length, 15000);
  EXPECT_FALSE(media->media[0].name.empty());
  EXPECT_EQ(media->resolutions, (std::vector<SpoolerResolution>{{203, 203}, {300, 300}}));

  // With both limits at 1, one entry of each comes back while the totals still say 2, so a caller
  // can see that the list was cut.
  auto cut = read_spooler_queue_media("Label76", 1, 1);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->media.size(), 1u);
  EXPECT_EQ(cut->media_total, 2u);
  EXPECT_EQ(cut->resolutions.size(), 1u);
  EXPECT_EQ(cut->resolution_total, 2u);
}

TEST_F(PrintSpoolerTest, NamesThatAreNoQueueFail) {
  // A path step, a query character, a space and the empty string are all refused, just like a
  // queue that does not exist.
  for (std::string_view name : {"NoSuchQueue", "Label76/../x", "", "Label76?x=1", "a b"}) {
    EXPECT_FALSE(read_spooler_queue_media(name, 128, 32)) << name;
    EXPECT_FALSE(count_unfinished_spooler_jobs(name, 257)) << name;
  }
  auto error = read_spooler_queue_media("NoSuchQueue", 128, 32);
  // Only the unknown name is checked for ENOENT; the other malformed names just have to fail.
  EXPECT_EQ(error.error().errno_value, ENOENT);
}

TEST_F(PrintSpoolerTest, SubmittedDocumentReachesTheBackEndUnchangedAndCompletes) {
  auto document = encode_pwg_raster(small_page());
  ASSERT_TRUE(document) << document.error().describe();
  // The document must hold at least the 4-byte sync word and one 1796-byte page header before any
  // pixel data.
  ASSERT_GE(document->size(), 4u + 1796u);
  EXPECT_EQ(std::string(document->begin(), document->begin() + 4), "RaS2");

  SpoolerRasterJob job{"Brenvia TEST PRINT", "", 203, 203, *document};
  auto id = submit_spooler_raster_job("Label76", job);
  ASSERT_TRUE(id) << id.error().error.describe();
  // The scheduler's error log is printed only when the job did not complete.
  EXPECT_EQ(settled_status("Label76", *id), SpoolerJobStatus::completed) << cups_->error_log();
  // The job file is what the test back end wrote; comparing it byte for byte shows the spooler
  // passed the document through unchanged.
  std::ifstream file(cups_->job_file(*id), std::ios::binary);
  std::vector<std::uint8_t> written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, *document);
  EXPECT_EQ(count_unfinished_spooler_jobs("Label76", 257).value(), 0u);

  // The job is this queue's only: another queue and unknown ids do not know it.
  EXPECT_EQ(read_spooler_job_status("Held", *id).value(), std::nullopt);
  EXPECT_EQ(read_spooler_job_status("Label76", *id + 1000).value(), std::nullopt);
  EXPECT_EQ(read_spooler_job_status("Label76", 0).value(), std::nullopt);
}

TEST_F(PrintSpoolerTest, HeldJobIsUnfinishedUntilCancelled) {
  // With the queue disabled the job cannot start, so it stays pending and counts as unfinished
  // until cancelled.
  ASSERT_TRUE(cups_->run({"cupsdisable", "Held"}));
  auto document = encode_pwg_raster(small_page());
  ASSERT_TRUE(document);
  auto id = submit_spooler_raster_job("Held", {"Brenvia TEST PRINT", "", 203, 203, *document});
  ASSERT_TRUE(id);
  EXPECT_EQ(read_spooler_job_status("Held", *id).value(), SpoolerJobStatus::pending);
  EXPECT_EQ(count_unfinished_spooler_jobs("Held", 257).value(), 1u);
  ASSERT_TRUE(cancel_spooler_job("Held", *id));
  EXPECT_EQ(read_spooler_job_status("Held", *id).value(), SpoolerJobStatus::canceled);
  EXPECT_EQ(count_unfinished_spooler_jobs("Held", 257).value(), 0u);
  // Re-enabled so the shared queue is usable again; the cancelled job must not be printed
  // afterwards, so no job file appears.
  ASSERT_TRUE(cups_->run({"cupsenable", "Held"}));
  EXPECT_FALSE(std::filesystem::exists(cups_->job_file(*id)));
}

// The test peer's holding back end: a job stays processing, with no document written, until it is let go.
TEST_F(PrintSpoolerTest, AJobTheBackEndHoldsIsProcessingUntilReleased) {
  // Set on the shared server, so it has to be turned off at 464 before the test ends.
  ASSERT_TRUE(cups_->hold_jobs(true));
  auto document = encode_pwg_raster(small_page());
  ASSERT_TRUE(document);
  auto id = submit_spooler_raster_job("Label76", {"Brenvia TEST PRINT", "", 203, 203, *document});
  ASSERT_TRUE(id);
  // Waits until the back end reports that it is holding a job, and expects that job to be the one
  // just submitted.
  const auto held = cups_->wait_held_job(std::chrono::seconds(30));
  ASSERT_EQ(held, std::optional<std::uint32_t>(*id)) << cups_->error_log();
  EXPECT_EQ(read_spooler_job_status("Label76", *id).value(), SpoolerJobStatus::processing);
  // No file yet: the held back end has written nothing while the job is still processing.
  EXPECT_FALSE(std::filesystem::exists(cups_->job_file(*id)));
  ASSERT_TRUE(cups_->hold_jobs(false));
  EXPECT_EQ(settled_status("Label76", *id), SpoolerJobStatus::completed) << cups_->error_log();
  EXPECT_TRUE(std::filesystem::exists(cups_->job_file(*id)));
}

TEST_F(PrintSpoolerTest, RejectingQueueRefusesTheJobBeforeItExists) {
  auto document = encode_pwg_raster(small_page());
  ASSERT_TRUE(document);
  auto id = submit_spooler_raster_job("Rejecting", {"Brenvia TEST PRINT", "", 203, 203, *document});
  ASSERT_FALSE(id);
  // No job id comes back, which shows the job was never created, not created and then failed.
  EXPECT_EQ(id.error().job_id, std::nullopt);
}

TEST_F(PrintSpoolerTest, EncoderRefusesPagesThatDoNotAddUp) {
  GrayPage page = small_page();
  // One pixel short of width times height is refused, and so is a zero resolution.
  page.pixels.pop_back();
  EXPECT_FALSE(encode_pwg_raster(page));
  page = small_page();
  page.x_dpi = 0;
  EXPECT_FALSE(encode_pwg_raster(page));
}

TEST(PrintSpoolerNoSchedulerTest, UnreachableSchedulerIsAnError) {
  // A socket path nobody serves; the setting is read at every call.
  test_peers::EnvOverride server("CUPS_SERVER", "/nonexistent/brenvia-cups.sock");
  // Both listing and a status query fail when nothing answers at the socket path.
  EXPECT_FALSE(list_spooler_queues(64));
  EXPECT_FALSE(read_spooler_job_status("Label76", 1));
}

// A scheduler that takes the connection and never answers: every kind of call ends at its deadline with
// ETIMEDOUT (a job state not given in time is an error, not "no such job"), and at once when the stop flag is
// set, however far the deadline is.
class WedgedSchedulerTest : public ::testing::Test {
 protected:
  // Puts back the default limits so later tests are not cut off at 300ms; it also drops the
  // pointer to stop_ before the fixture, and stop_ with it, is destroyed.
  void TearDown() override { set_spooler_call_limits({}); }

  std::atomic<bool> stop_{false};
};

TEST_F(WedgedSchedulerTest, EveryCallEndsAtItsDeadline) {
  using namespace std::chrono_literals;
  const std::vector<std::uint8_t> document(1000, 0);
  struct Case {
    const char* what;
    std::function<std::optional<int>()> call;  // the errno of the failure; none when the call succeeded
  };
  // Submit fails with a SpoolerSubmitError that wraps the PlatformError, while the other calls
  // fail with the PlatformError itself; if constexpr picks which path to take for each result
  // type.
  auto errno_of = [](const auto& result) -> std::optional<int> {
    if (result) return std::nullopt;
    if constexpr (std::is_same_v<std::decay_t<decltype(result.error())>, SpoolerSubmitError>) {
      return result.error().error.errno_value;
    } else {
      return result.error().errno_value;
    }
  };
  const Case cases[] = {
      {"job state", [&] { return errno_of(read_spooler_job_status("Label76", 7)); }},
      {"queues", [&] { return errno_of(list_spooler_queues(64)); }},
      // (Media, cancel and the job's creation share this one's exchange.)
      {"unfinished jobs", [&] { return errno_of(count_unfinished_spooler_jobs("Label76", 8)); }},
      {"submit", [&] { return errno_of(submit_spooler_raster_job("Label76", {"t", "", 203, 203, document})); }},
  };
  // A 300ms deadline for every call, with the stop flag left unset for this whole test.
  set_spooler_call_limits({300ms, &stop_});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh silent server for each case, so a connection left hanging by the previous case
    // cannot affect the next one.
    test_peers::SilentServer wedged;
    test_peers::EnvOverride server("CUPS_SERVER", "127.0.0.1:" + std::to_string(wedged.port()));
    const auto start = std::chrono::steady_clock::now();
    const auto failure = c.call();
    const auto took = std::chrono::steady_clock::now() - start;
    // The server must have been dialled, so the time-out came from waiting for an answer and not
    // from a failed connect.
    EXPECT_TRUE(wedged.was_dialled());
    EXPECT_EQ(failure, ETIMEDOUT);
    // At least the deadline and far below 3s: the call ends at its deadline and not at some longer
    // default.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
  }
}

TEST_F(WedgedSchedulerTest, TheStopFlagEndsAWaitingCallAndRefusesTheNext) {
  using namespace std::chrono_literals;
  // With a 60s deadline, only the stop flag can end the call within the 5s checked below.
  set_spooler_call_limits({60s, &stop_});
  test_peers::SilentServer wedged;
  test_peers::EnvOverride server("CUPS_SERVER", "127.0.0.1:" + std::to_string(wedged.port()));
  std::thread stopper([this] {
    std::this_thread::sleep_for(300ms);
    stop_.store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  // Blocks on the silent server until the other thread sets the flag about 300ms later.
  auto status = read_spooler_job_status("Label76", 7);
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  ASSERT_FALSE(status);
  // The stop flag gives ECANCELED, while the deadline gives ETIMEDOUT.
  EXPECT_EQ(status.error().errno_value, ECANCELED);
  EXPECT_LT(took, 5s);

  // The flag is still set, so the next call is refused with the same error; stop_ belongs to the
  // fixture, so the next test starts with a cleared flag.
  auto next = list_spooler_queues(64);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().errno_value, ECANCELED);
}

}  // namespace
}  // namespace brenvia::platform
