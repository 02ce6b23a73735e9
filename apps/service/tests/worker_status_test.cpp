// The worker status behind the background status record: the command status, the maintenance handshake with
// its expiry, the pending print checks and the answers queued for them.
#include "machine_control/worker_status.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace brenvia::service {
namespace {

using namespace std::chrono_literals;

// Builds a check whose ids all carry n, so check(2) has attempt_id "attempt-2", shipment "SHIP-2"
// and waybill_no "SF1002"; the notices below are compared against these waybills.
ShippingPrintCheckV1 check(int n) {
  ShippingPrintCheckV1 c;
  c.attempt_id = "attempt-" + std::to_string(n);
  c.shipment_unique_id = "SHIP-" + std::to_string(n);
  c.parcel_unique_id = "PARCEL-" + std::to_string(n);
  c.parcel_sequence = 1;
  c.planned_package_count = 1;
  c.waybill_no = "SF" + std::to_string(1000 + n);
  c.source_order_no = "SO-" + std::to_string(n);
  return c;
}

// Numbers the checks 1 to count in order, so checks(20) equals the first twenty entries of
// checks(25), which is what the shortened list is compared with.
std::vector<ShippingPrintCheckV1> checks(int count) {
  std::vector<ShippingPrintCheckV1> list;
  for (int i = 1; i <= count; ++i) list.push_back(check(i));
  return list;
}

// The status reads its time only through the lambda over `now`, so a test moves the clock by
// adding to `now` and every expiry is checked to the exact step.
class WorkerStatusTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  // `now` is declared before `status`, so it is already initialized when the status is built and
  // first reads the clock.
  WorkerStatus status{[this] { return now; }};
};

// A fresh status equals a default-built record, has no maintenance pending, and its print-check
// list is due at once, so the first worker pass reads it.
TEST_F(WorkerStatusTest, FreshServiceShowsNothing) {
  EXPECT_EQ(status.build_background_status(), ServiceBackgroundStatusV1{});
  EXPECT_FALSE(status.maintenance_pending());
  EXPECT_TRUE(status.print_check_refresh_due());
}

TEST_F(WorkerStatusTest, PublishesCommandStatusAndDeviceName) {
  status.publish_worker_status(kStatusCommandApplied, std::string("RUN-1"));
  status.set_status_device_name(std::string("前台"));
  auto shown = status.build_background_status();
  EXPECT_EQ(shown.status_code, kStatusCommandApplied);
  EXPECT_EQ(shown.active_run_id, "RUN-1");
  EXPECT_EQ(shown.device_name, "前台");
  // Publishing with no run id clears the earlier "RUN-1" instead of keeping it.
  status.publish_worker_status(kStatusOnlineWaiting, std::nullopt);
  EXPECT_EQ(status.build_background_status().active_run_id, std::nullopt);
}

// The record carries at most twenty checks while the total counts all of them; a later, shorter
// refresh replaces the list and the total together.
TEST_F(WorkerStatusTest, ShowsTheFirstTwentyChecksAndTheirTotal) {
  status.record_print_check_refresh(checks(25));
  auto shown = status.build_background_status();
  EXPECT_EQ(shown.print_checks, checks(20));
  EXPECT_EQ(shown.print_check_total, 25u);

  status.record_print_check_refresh(checks(3));
  shown = status.build_background_status();
  EXPECT_EQ(shown.print_checks, checks(3));
  EXPECT_EQ(shown.print_check_total, 3u);
}

TEST_F(WorkerStatusTest, MaintenanceRequestExpiresThreeHundredSecondsAfterTheLastOne) {
  status.record_maintenance_request();
  EXPECT_TRUE(status.build_background_status().maintenance_pending);
  EXPECT_FALSE(status.build_background_status().maintenance_ready);
  status.mark_maintenance_ready();
  EXPECT_TRUE(status.build_background_status().maintenance_ready);

  // A repeat restarts the 300 s and waits for the worker again.
  now += 200s;
  // At 200 s the repeat restarts the window, which now ends at 500 s instead of 300 s, and it
  // drops the earlier ready mark.
  status.record_maintenance_request();
  EXPECT_FALSE(status.build_background_status().maintenance_ready);
  // At 499 s in all, 299 s after the repeat, the request is still pending.
  now += 299s;
  EXPECT_TRUE(status.maintenance_pending());
  status.mark_maintenance_ready();
  // Exactly 300 s after the last request it has expired, so the window is 300 s with its end
  // excluded, and the ready mark goes with it.
  now += 1s;
  EXPECT_FALSE(status.maintenance_pending());
  const auto shown = status.build_background_status();
  EXPECT_FALSE(shown.maintenance_pending);
  EXPECT_FALSE(shown.maintenance_ready);
  // Ready is only ever marked for a pending request.
  status.mark_maintenance_ready();
  EXPECT_FALSE(status.build_background_status().maintenance_ready);
}

// While a run is published, a request is refused and nothing becomes pending; after the run,
// clearing drops both the pending request and its ready mark.
TEST_F(WorkerStatusTest, MaintenanceIsNotRecordedDuringARunAndCancelClearsIt) {
  status.publish_worker_status(kStatusCommandApplied, std::string("RUN-1"));
  status.record_maintenance_request();
  EXPECT_FALSE(status.maintenance_pending());

  status.publish_worker_status(kStatusOnlineWaiting, std::nullopt);
  status.clear_maintenance_request();  // nothing pending: no change
  EXPECT_FALSE(status.maintenance_pending());
  status.record_maintenance_request();
  status.mark_maintenance_ready();
  status.clear_maintenance_request();
  const auto shown = status.build_background_status();
  EXPECT_FALSE(shown.maintenance_pending);
  EXPECT_FALSE(shown.maintenance_ready);
}

TEST(WorkerStatusWake, ARecordedMaintenanceRequestWakesTheWorkerARefusedOneDoesNot) {
  std::vector<bool> woken;  // what the worker would see at each wake-up
  WorkerStatus* watched = nullptr;
  // No clock is passed ({}), only the wake hook; the hook reads through a pointer because the
  // status does not exist yet while its own constructor arguments are built.
  WorkerStatus status({}, [&] { woken.push_back(watched->maintenance_pending()); });
  watched = &status;  // looked at from the hook: the hook runs after the request is in and the lock is free

  status.publish_worker_status(kStatusCommandApplied, std::string("RUN-1"));
  status.record_maintenance_request();
  // The request refused during the run fires no wake-up.
  EXPECT_TRUE(woken.empty());

  status.publish_worker_status(kStatusOnlineWaiting, std::nullopt);
  status.record_maintenance_request();
  status.mark_maintenance_ready();
  status.record_maintenance_request();  // asked again: no longer ready, so the worker must look again
  // One wake-up per recorded request, each seeing the request already pending;
  // mark_maintenance_ready between them wakes nothing.
  EXPECT_EQ(woken, (std::vector<bool>{true, true}));
  EXPECT_FALSE(status.maintenance_ready());
}

// Answers form a first-in, first-out queue with at most one entry per attempt; an answer for an
// unlisted attempt, or for an id that differs only in case, is dropped.
TEST_F(WorkerStatusTest, AnswersAreQueuedOncePerListedCheckInTheirOrder) {
  status.record_print_check_refresh(checks(3));
  status.record_print_check_answer("attempt-2", PrintCheckOutcomeV1::NOT_OUTPUT);
  status.record_print_check_answer("attempt-2", PrintCheckOutcomeV1::OUTPUT_CONFIRMED);  // one already queued
  status.record_print_check_answer("attempt-9", PrintCheckOutcomeV1::OUTPUT_CONFIRMED);  // not listed
  status.record_print_check_answer("ATTEMPT-1", PrintCheckOutcomeV1::OUTPUT_CONFIRMED);  // ids compare exactly
  status.record_print_check_answer("attempt-1", PrintCheckOutcomeV1::OUTPUT_CONFIRMED);
  // The notice follows the latest accepted answer, attempt-1, and takes its waybill SF1001 from
  // the listed check, in the SUBMITTING state.
  EXPECT_EQ(status.build_background_status().print_check_notice,
            (PrintCheckNoticeV1{"attempt-1", "SF1001", PrintCheckAnswerStateV1::SUBMITTING,
                                PrintCheckOutcomeV1::OUTPUT_CONFIRMED}));

  // attempt-2 was queued first and keeps its first outcome, NOT_OUTPUT; the later OUTPUT_CONFIRMED
  // for it was dropped, not merged.
  EXPECT_EQ(status.take_print_check_answer(), (PrintCheckAnswer{"attempt-2", PrintCheckOutcomeV1::NOT_OUTPUT}));
  // Once taken, the attempt may be answered again.
  status.record_print_check_answer("attempt-2", PrintCheckOutcomeV1::OUTPUT_CONFIRMED);
  EXPECT_EQ(status.take_print_check_answer(), (PrintCheckAnswer{"attempt-1", PrintCheckOutcomeV1::OUTPUT_CONFIRMED}));
  EXPECT_EQ(status.take_print_check_answer(), (PrintCheckAnswer{"attempt-2", PrintCheckOutcomeV1::OUTPUT_CONFIRMED}));
  // An empty queue yields nullopt.
  EXPECT_EQ(status.take_print_check_answer(), std::nullopt);
}

TEST_F(WorkerStatusTest, ResolutionsUpdateNoticeListAndRefresh) {
  status.record_print_check_refresh(checks(3));
  now += 5s;
  // Five seconds after a refresh the list is not due yet.
  EXPECT_FALSE(status.print_check_refresh_due());

  // A failure keeps the list and its age.
  status.record_print_check_resolution("attempt-1", PrintCheckAnswerStateV1::FAILED, PrintCheckOutcomeV1::NOT_OUTPUT);
  // A FAILED resolution leaves all three checks listed.
  auto shown = status.build_background_status();
  EXPECT_EQ(shown.print_check_total, 3u);
  EXPECT_EQ(shown.print_check_notice,
            (PrintCheckNoticeV1{"attempt-1", "SF1001", PrintCheckAnswerStateV1::FAILED, PrintCheckOutcomeV1::NOT_OUTPUT}));
  EXPECT_FALSE(status.print_check_refresh_due());

  // Applied and already resolved drop the check and make the list due at once.
  for (const auto state : {PrintCheckAnswerStateV1::APPLIED, PrintCheckAnswerStateV1::ALREADY_RESOLVED}) {
    const std::string attempt = state == PrintCheckAnswerStateV1::APPLIED ? "attempt-1" : "attempt-2";
    status.record_print_check_refresh(std::nullopt);  // a failed read: list kept, clock restarted
    EXPECT_FALSE(status.print_check_refresh_due());
    status.record_print_check_resolution(attempt, state, PrintCheckOutcomeV1::OUTPUT_CONFIRMED);
    // APPLIED or ALREADY_RESOLVED makes the list due at once, even though the failed read has just
    // restarted its clock.
    EXPECT_TRUE(status.print_check_refresh_due());
    // The notice keeps the waybill of the resolved check, so the waybill is looked up before the
    // check leaves the list.
    EXPECT_EQ(status.build_background_status().print_check_notice->waybill_no, attempt == "attempt-1" ? "SF1001" : "SF1002");
  }
  shown = status.build_background_status();
  // With attempt-1 and attempt-2 resolved, only check 3 remains.
  EXPECT_EQ(shown.print_checks, std::vector<ShippingPrintCheckV1>{check(3)});

  // A resolution for an attempt no longer listed has no waybill.
  status.record_print_check_resolution("attempt-7", PrintCheckAnswerStateV1::ALREADY_RESOLVED, std::nullopt);
  // For an attempt not in the list the waybill is the empty string, and the outcome stays nullopt
  // as it was given.
  EXPECT_EQ(status.build_background_status().print_check_notice,
            (PrintCheckNoticeV1{"attempt-7", "", PrintCheckAnswerStateV1::ALREADY_RESOLVED, std::nullopt}));
}

// The list falls due exactly 10 000 ms after the last refresh and not 1 ms before.
TEST_F(WorkerStatusTest, ListIsDueEveryTenSeconds) {
  status.record_print_check_refresh(checks(1));
  now += 9999ms;
  EXPECT_FALSE(status.print_check_refresh_due());
  now += 1ms;
  EXPECT_TRUE(status.print_check_refresh_due());
}

// Clearing drops the list, total, notice and queued answers and makes the list due again, while
// the published command status stays.
TEST_F(WorkerStatusTest, ClearingPrintCheckStateLeavesTheCommandStatus) {
  status.publish_worker_status(kStatusOnlineWaiting, std::nullopt);
  status.record_print_check_refresh(checks(2));
  status.record_print_check_answer("attempt-1", PrintCheckOutcomeV1::OUTPUT_CONFIRMED);
  status.clear_print_check_state();
  const auto shown = status.build_background_status();
  EXPECT_TRUE(shown.print_checks.empty());
  EXPECT_EQ(shown.print_check_total, 0u);
  EXPECT_EQ(shown.print_check_notice, std::nullopt);
  EXPECT_EQ(shown.status_code, kStatusOnlineWaiting);
  EXPECT_EQ(status.take_print_check_answer(), std::nullopt);
  EXPECT_TRUE(status.print_check_refresh_due());
}

}  // namespace
}  // namespace brenvia::service
