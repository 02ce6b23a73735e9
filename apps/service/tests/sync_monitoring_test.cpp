/*
 * Tests how one sync round's outcome becomes per-source observations and how those observations
 * and failure events reach the local store. Each observation is a source key, a phase and an
 * optional error code. describe_sync_error and update_sync_monitoring build the observations, and
 * the storage writer turns them into JSON. persist_sync_monitoring stores them under a snapshot
 * from take_monitoring_snapshot, whose configuration generation and device decide whether they are
 * kept. record_sync_event stores an event only when it carries a code, and all tests share the
 * fixture's manual clock, flags, authorization state and store.
 */
#include "erp_sync/sync_monitoring.hpp"

#include "sync_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenvia::service {
namespace {

using Code = AgentErrorCode;
using storage::ErpInvalidRowReasonV1;
using storage::ErpInvalidRowV1;

// Adds nothing to the shared sync fixture; the tests below use its monitoring instance, clock,
// flags and store readers.
class SyncMonitoringTest : public testing::SyncFixture {};

// "sourceKey PHASE CODE" per observation, "-" for none.
std::vector<std::string> lines_of(const std::vector<ErpSourceObservationV1>& observations) {
  std::vector<std::string> lines;
  // Keeps the observations' order, so each expected vector also checks the order in which sources
  // and phases are emitted.
  for (const auto& o : observations) lines.push_back(o.sourceKey + " " + o.phase + " " + o.errorCode.value_or("-"));
  return lines;
}

// The other channels stay default, and the expectations below show that a default channel adds no
// observations.
sync::SyncRoundOutcome products_only(sync::ProductSyncSummary summary) {
  sync::SyncRoundOutcome outcome;
  outcome.products = std::move(summary);
  return outcome;
}

// Pins the id to fixed digests, so a missing code and a present one must give different ids; the
// code enters the digest by its upper-camel-case name, checked in the next test.
TEST(ObservationEventId, IsTheDigestOfKeyPhaseTimeAndCode) {
  // Digests computed independently (Python's hashlib) from the texts in the comments.
  // productInfo|POLL|2026-12-13T12:00:00Z|None
  EXPECT_EQ(observation_event_id("productInfo", "POLL", "2026-12-13T12:00:00Z", std::nullopt),
            "4f189dac639c071fb75f0dd06832e59c95d227f1fcb7d714f8b83258a64deed6");
  // productInfo|POLL|2026-12-13T12:00:00Z|Some(ErpSqlFailed)
  EXPECT_EQ(observation_event_id("productInfo", "POLL", "2026-12-13T12:00:00Z", Code::ERP_SQL_FAILED),
            "cbe1cee19ac07eb8bf212e7d4c9fe61625f9163d0076711bed8d5e811f536de7");
}

// The names follow the enum in upper camel case, except AGENT_INTERNAL_ERROR, which loses its
// AGENT prefix and becomes InternalError.
TEST(ObservationEventId, NamesCodesInUpperCamelCase) {
  EXPECT_EQ(observation_code_name(Code::ERP_SQL_FAILED), "ErpSqlFailed");
  EXPECT_EQ(observation_code_name(Code::ERP_DATABASE_TLS_FAILED), "ErpDatabaseTlsFailed");
  EXPECT_EQ(observation_code_name(Code::CONFIGURATION_MISSING), "ConfigurationMissing");
  EXPECT_EQ(observation_code_name(Code::AGENT_INTERNAL_ERROR), "InternalError");
}

TEST_F(SyncMonitoringTest, ObservationJsonWritesNullForNoCodeAndLeavesAbsentCountsOut) {
  // A 250 ms offset makes the timestamp carry fractional seconds, written as .25 rather than .250.
  time.wall += std::chrono::milliseconds(250);
  const auto clean = monitoring.describe_sync_error("productInfo", kPhasePoll, std::nullopt);
  EXPECT_EQ(clean.observedAt, "2026-12-13T12:00:00.25Z");
  // A first sighting has firstSeenAt equal to observedAt and starts its count at 1.
  EXPECT_EQ(clean.firstSeenAt, clean.observedAt);
  EXPECT_EQ(clean.occurrenceCount, 1u);
  auto text = storage::write_erp_source_observation(clean);
  ASSERT_TRUE(text);
  // Field order is fixed, and a missing code is written as an explicit null. The absent
  // invalid-row count and detail are left out rather than written as null.
  EXPECT_EQ(*text, R"({"eventId":")" + clean.eventId +
                       R"(","sourceKey":"productInfo","phase":"POLL","observedAt":"2026-12-13T12:00:00.25Z",)"
                       R"("firstSeenAt":"2026-12-13T12:00:00.25Z","occurrenceCount":1,"errorCode":null})");
  const auto failed = monitoring.describe_sync_error("connection", kPhaseConnection, Code::ERP_DATABASE_TIMEOUT);
  // In the observation the code is the enum constant's spelling, not the upper-camel name used
  // inside the event id.
  EXPECT_EQ(failed.errorCode, "ERP_DATABASE_TIMEOUT");
}

TEST_F(SyncMonitoringTest, OneFailedProductQueryLeavesTheOtherStreamsClean) {
  sync::ProductSyncSummary summary;
  summary.queried = {true, true, true};
  // Index 0 is productInfo, 1 productPrice and 2 productStock, the order of the expected lines.
  summary.error_code[0] = Code::ERP_SQL_FAILED;
  summary.error_detail[0] = "Table 'erp.goods' doesn't exist";
  summary.uploaded = 4;
  // Each queried kind gets a POLL and an UPLOAD observation, and the shared uploaded count of 4
  // makes all three UPLOAD lines clean.
  const auto observations = monitoring.update_sync_monitoring(products_only(summary), {});
  // The upload counts are the channel's: what the other kinds sent counts for productInfo too.
  EXPECT_EQ(lines_of(observations), (std::vector<std::string>{
                                        "productInfo POLL ERP_SQL_FAILED",
                                        "productInfo UPLOAD -",
                                        "productPrice POLL -",
                                        "productPrice UPLOAD -",
                                        "productStock POLL -",
                                        "productStock UPLOAD -",
                                    }));
  // The detail rides only on the observation whose code it explains; productPrice's POLL at index
  // 2 carries none.
  EXPECT_EQ(observations[0].errorDetail, "Table 'erp.goods' doesn't exist");
  EXPECT_FALSE(observations[2].errorDetail);
}

TEST_F(SyncMonitoringTest, InvalidRowsTravelWithThePollObservation) {
  sync::ProductSyncSummary summary;
  summary.queried = {true, false, false};
  // The count is set apart from the rows and reaches the observation unchanged as 3.
  summary.invalid_row_count[0] = 3;
  summary.invalid_rows[0] = {{"G1", ErpInvalidRowReasonV1::REQUIRED_EMPTY, "goodsName"},
                             {"G2", ErpInvalidRowReasonV1::DUPLICATE_KEY, std::nullopt},
                             {"G3", ErpInvalidRowReasonV1::INVALID_VALUE, "price"}};
  const auto observations = monitoring.update_sync_monitoring(products_only(summary), {});
  // Invalid rows turn the poll into ERP_ROW_INVALID. Nothing was uploaded, so there is no UPLOAD
  // line, and the unqueried kinds give nothing.
  ASSERT_EQ(lines_of(observations), std::vector<std::string>{"productInfo POLL ERP_ROW_INVALID"});
  EXPECT_EQ(observations[0].invalidRowCount, 3u);
  EXPECT_EQ(observations[0].invalidRows, summary.invalid_rows[0]);
}

TEST_F(SyncMonitoringTest, TheUploadObservationFollowsTheChannelCounts) {
  struct Case {
    const char* what;
    std::optional<Code> code;
    std::uint32_t failed, rejected, uploaded;
    std::vector<std::string> expected;
  };
  // Traced through the table: rejected rows give ERP_SYNC_REJECTED, and retried rows without a
  // code give BACKEND_UNAVAILABLE even when 5 others uploaded. An explicit code wins over both.
  // With no code and all counts zero, the UPLOAD observation is left out.
  const Case cases[] = {
      {"only rejected", std::nullopt, 0, 2, 0, {"erpSales POLL -", "erpSales UPLOAD ERP_SYNC_REJECTED"}},
      {"only failed", std::nullopt, 1, 0, 5, {"erpSales POLL -", "erpSales UPLOAD BACKEND_UNAVAILABLE"}},
      {"failed with a code", Code::AUTHORIZATION_REJECTED, 1, 0, 0,
       {"erpSales POLL -", "erpSales UPLOAD AUTHORIZATION_REJECTED"}},
      {"a database code and nothing sent", Code::ERP_DATABASE_TIMEOUT, 0, 0, 0,
       {"erpSales POLL -", "erpSales UPLOAD ERP_DATABASE_TIMEOUT"}},
      {"uploaded", std::nullopt, 0, 0, 5, {"erpSales POLL -", "erpSales UPLOAD -"}},
      {"nothing at all", std::nullopt, 0, 0, 0, {"erpSales POLL -"}},
  };
  for (const Case& c : cases) {
    sync::ReportingOutcome reporting;
    reporting.sales.queried = true;
    reporting.sales.error_code = c.code;
    reporting.sales.retried = c.failed;
    reporting.sales.rejected = c.rejected;
    reporting.sales.uploaded = c.uploaded;
    sync::SyncRoundOutcome outcome;
    outcome.reporting = reporting;
    ObservedTrigger trigger;
    // The manual trigger limits observations to this one source, so the reporting channel's other
    // streams stay silent.
    trigger.manual_source_kind = 5;  // erpSales
    EXPECT_EQ(lines_of(monitoring.update_sync_monitoring(outcome, trigger)), c.expected) << c.what;
  }
}

TEST_F(SyncMonitoringTest, AFailedChannelGivesEachOfItsStreamsAPollObservation) {
  sync::SyncRoundOutcome outcome;
  // A channel-level error, rather than a summary, stands for every stream of the reporting
  // channel.
  outcome.reporting = AgentError::with_message(Code::ERP_DATABASE_TIMEOUT, "查询超时");
  const auto observations = monitoring.update_sync_monitoring(outcome, {});
  // Each stream gets a POLL with the channel's code in this fixed order, and none gets an UPLOAD.
  EXPECT_EQ(lines_of(observations), (std::vector<std::string>{
                                        "erpProductInfo POLL ERP_DATABASE_TIMEOUT",
                                        "erpPurchase POLL ERP_DATABASE_TIMEOUT",
                                        "erpSales POLL ERP_DATABASE_TIMEOUT",
                                        "erpInventory POLL ERP_DATABASE_TIMEOUT",
                                    }));
  // The message reaches the last stream as well, not only the first.
  EXPECT_EQ(observations[3].errorDetail, "查询超时");
}

TEST_F(SyncMonitoringTest, RoundOrderAndTheScheduledOrderReviewParts) {
  sync::SyncRoundOutcome outcome;
  // The authorization code yields the connection observation, which leads the list before any
  // channel's lines.
  outcome.authorization_code = Code::BACKEND_UNAVAILABLE;
  // A failed product channel gives one POLL per kind and no UPLOAD.
  outcome.products = AgentError::of(Code::BACKEND_UNAVAILABLE);
  sync::CustomerSyncSummary customers;
  customers.customers = 2;
  outcome.customers = customers;
  sync::OrderReviewChannelResult review;
  review.station.source_read = true;
  review.facts.source_read = true;
  review.facts.invalid_rows = 2;
  outcome.order_review = review;

  ObservedTrigger scheduled;
  // Both order-review parts were read, but with the station catalogue not due only orderReview is
  // reported, and its 2 invalid rows make it ERP_ROW_INVALID.
  scheduled.station_catalog_due = false;
  EXPECT_EQ(lines_of(monitoring.update_sync_monitoring(outcome, scheduled)),
            (std::vector<std::string>{
                "connection CONNECTION BACKEND_UNAVAILABLE",
                "productInfo POLL BACKEND_UNAVAILABLE",
                "productPrice POLL BACKEND_UNAVAILABLE",
                "productStock POLL BACKEND_UNAVAILABLE",
                "erpCustomer POLL -",
                "erpCustomer UPLOAD -",
                "orderReview POLL ERP_ROW_INVALID",
            }));

  // A manual sync of one source reports that source only; the authorization comes first as always.
  ObservedTrigger manual;
  manual.manual_source_kind = 8;  // orderReviewStation
  // The station part has no invalid rows, so its POLL is clean while the connection line still
  // comes first.
  EXPECT_EQ(lines_of(monitoring.update_sync_monitoring(outcome, manual)),
            (std::vector<std::string>{"connection CONNECTION BACKEND_UNAVAILABLE", "orderReviewStation POLL -"}));

  // A round with no due channel yields no observations at all, not even the connection line.
  EXPECT_TRUE(monitoring.update_sync_monitoring(sync::SyncRoundStatus{sync::NoDueChannel{}}, {}).empty());
}

TEST_F(SyncMonitoringTest, AStreamThatWasNotPolledReportsOnlyItsCode) {
  sync::ProductSyncSummary summary;
  // productStock was not marked queried, so its code alone gives a POLL. The uploaded count of 9
  // brings no UPLOAD, and the other kinds, neither queried nor failed, give nothing.
  summary.error_code[2] = Code::ERP_CONFIGURATION_MISSING;
  summary.uploaded = 9;
  EXPECT_EQ(lines_of(monitoring.update_sync_monitoring(products_only(summary), {})),
            std::vector<std::string>{"productStock POLL ERP_CONFIGURATION_MISSING"});
}

TEST_F(SyncMonitoringTest, SyncEventsAreStoredOnlyWithACode) {
  // A result without a code is not stored, even under a SUCCESS result.
  monitoring.record_sync_event("PRODUCTS", "SUCCESS", std::nullopt, "durationMs=5");
  EXPECT_TRUE(events().empty());
  monitoring.record_sync_event("PRODUCTS", "PARTIAL", Code::ERP_ROW_INVALID, "durationMs=1200");
  const auto rows = events();
  ASSERT_EQ(rows.size(), 1u);
  // The timestamp is the fixture clock's wall time in Unix seconds, and this coded PARTIAL event
  // is stored with severity 4 under module SYNC.
  EXPECT_EQ(rows[0].occurred_at_unix, 1'797'163'200);
  EXPECT_EQ(rows[0].severity, 4);
  EXPECT_EQ(rows[0].module, "SYNC");
  EXPECT_EQ(rows[0].stage, "PRODUCTS");
  EXPECT_EQ(rows[0].result, "PARTIAL");
  EXPECT_EQ(rows[0].error_code, "ERP_ROW_INVALID");
  EXPECT_EQ(rows[0].detail, "durationMs=1200");
  // The durationMs text stays inside detail; it is not parsed into duration_ms.
  EXPECT_FALSE(rows[0].duration_ms);
  EXPECT_FALSE(rows[0].correlation_id);

  // Without a store the event is dropped and nothing fails.
  SyncMonitoring storeless([]() -> Result<storage::LocalStore*, AgentError> {
    // The store getter fails, so record_sync_event has nowhere to write.
    return fail(AgentError::of(Code::LOCAL_CONFIGURATION_FAILED));
  }, flags.configuration_generation, authorization_state, time.wall_clock());
  storeless.record_sync_event("QUEUE", "FAILED", Code::LOCAL_CONFIGURATION_FAILED, "disk full");
  // The count stays at the one earlier event, and the call returned without throwing.
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(SyncMonitoringTest, PersistStoresUnderTheSnapshotOrDrops) {
  const auto observation = [&](std::string_view key) { return monitoring.describe_sync_error(key, kPhasePoll, {}); };

  // The snapshot records configuration generation 0 and the authorized device at the round's
  // start.
  auto snapshot = monitoring.take_monitoring_snapshot();
  EXPECT_EQ(snapshot, (MonitoringSnapshot{0, "device-1"}));
  // Observations are stored in the order given.
  monitoring.persist_sync_monitoring(snapshot, {observation("productInfo"), observation("erpSales")});
  auto rows = outbox();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].observation.sourceKey, "productInfo");
  EXPECT_EQ(rows[1].observation.sourceKey, "erpSales");

  // A configuration applied while the round ran: its observations belong to the old one.
  flags.configuration_generation.fetch_add(1);
  // The old snapshot's generation 0 no longer matches the flag, so erpPurchase is dropped.
  monitoring.persist_sync_monitoring(snapshot, {observation("erpPurchase")});
  // No device authorized when the round began.
  authorize(std::nullopt);
  // A snapshot taken with no authorized device drops erpInventory.
  monitoring.persist_sync_monitoring(monitoring.take_monitoring_snapshot(), {observation("erpInventory")});
  EXPECT_EQ(outbox().size(), 2u);
  // Dropping under a stale or empty snapshot is silent and records no event.
  EXPECT_TRUE(events().empty());
}

TEST_F(SyncMonitoringTest, AnObservationTheOutboxRefusesIsOneMonitoringEvent) {
  // The unknown phase SOMETIME makes the outbox refuse this observation, while the coded one in
  // the same batch is still stored.
  auto refused = monitoring.describe_sync_error("productInfo", "SOMETIME", std::nullopt);
  auto kept = monitoring.describe_sync_error("erpSales", kPhaseUpload, Code::ERP_SYNC_REJECTED);
  monitoring.persist_sync_monitoring(monitoring.take_monitoring_snapshot(), {refused, kept});
  // One refusal yields exactly one event in stage/result/code form.
  EXPECT_EQ(event_lines(), std::vector<std::string>{"MONITORING/FAILED/LOCAL_CONFIGURATION_FAILED"});
  const auto rows = outbox();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].observation, kept);
}

}  // namespace
}  // namespace brenvia::service
