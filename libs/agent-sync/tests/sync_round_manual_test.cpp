// Manual syncs of one source kind: only that kind's work runs, on the caller's thread.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "agent-storage/local_store.hpp"
#include "agent-sync/sync_round.hpp"
#include "sync_round_fakes.hpp"

namespace brenvia::sync {
namespace {

using Code = AgentErrorCode;
using namespace test;

// none marks a case that fails before any channel, so every channel must show "not run".
enum class Channel { none, products, reporting, order_review, customers };

// Maps a Channel to shown() of the matching outcome member; none yields an empty string.
std::string shown_channel(const SyncRoundOutcome& outcome, Channel channel) {
  switch (channel) {
    case Channel::products: return shown(outcome.products);
    case Channel::reporting: return shown(outcome.reporting);
    case Channel::order_review: return shown(outcome.order_review);
    case Channel::customers: return shown(outcome.customers);
    case Channel::none: break;
  }
  return "";
}

// A change to the kind's configured source.
std::function<void(RoundFixture&)> source_change(std::size_t kind, std::function<void(ErpSourceConfiguration&)> change) {
  // Returns a setup that installs the change as the configuration source's hook, applied to every
  // source whose key equals the kind's key in kErpSourceKinds; kind and change are captured by
  // value so the setup can outlive this call.
  return [kind, change](RoundFixture& f) {
    f.configuration.change = [kind, change](ErpSyncConfiguration& configuration) {
      for (auto& source : configuration.sources) {
        if (source.key == kErpSourceKinds[kind].key) change(source);
      }
    };
  };
}
const auto disabled = [](ErpSourceConfiguration& source) { source.enabled = false; };
// Fine for a lookup by keys, refused as a whole statement.
const auto two_statements = [](ErpSourceConfiguration& source) { source.command_text = "select a from t; select b"; };

// Records a station catalogue checkpoint for src-1 and client-1. ASSERT in a void helper returns
// only from the helper, so a failed touch is reported and the case still runs.
void touch_station_checkpoint(RoundFixture& f) {
  ASSERT_TRUE(f.sync_store.touch_station_catalog_checkpoint("src-1", "client-1"));
}

TEST(ManualSourceSync, EachKindRunsOnlyItsWork) {
  // calls are the sorted body lines expected, announcements counts create_sync_run calls including
  // refused ones, channel and result name the one channel expected to show something other than
  // "not run", and round_code is the expected authorization_code.
  struct Case {
    const char* what;
    std::uint8_t kind;
    std::function<void(RoundFixture&)> setup;
    std::vector<std::string> calls;
    std::size_t announcements;
    Channel channel;
    std::string result;
    std::optional<Code> round_code;
  };
  const auto nothing = [](RoundFixture&) {};
  // Kinds 0-2 go through product_kind, 3-6 through reporting, 7-8 through order review and 9-10
  // through customers; only product and reporting kinds announce a run. Kind 11 lies past
  // kErpSourceKinds and fails on the customers channel.
  const std::vector<Case> cases = {
      {"productInfo", 0, nothing, {"product_kind 0 run 41"}, 1, Channel::products, "ran", {}},
      {"productStock: the key-lookup check", 1, source_change(1, two_statements), {"product_kind 1 run 41"}, 1,
       Channel::products, "ran", {}},
      {"productPrice disabled", 2, source_change(2, disabled), {}, 0, Channel::products,
       "failed ERP_CONFIGURATION_MISSING", {}},
      {"productInfo, announcement refused", 0,
       [](RoundFixture& f) {
         // A refused announcement still counts as one call, and product_kind never runs, so no
         // body line is recorded.
         f.uploads.answer = [] {
           return CloudResult<ExternalDatabaseSyncRunV1>(fail(cloud::cloud_error(Code::ERP_SYNC_REJECTED)));
         };
       },
       {}, 1, Channel::products, "failed ERP_SYNC_REJECTED", {}},
      {"erpProductInfo", 3, nothing, {"reporting 3 run 41"}, 1, Channel::reporting, "ran", {}},
      {"erpSales disabled", 5, source_change(5, disabled), {}, 0, Channel::reporting,
       "failed ERP_CONFIGURATION_MISSING", {}},
      {"erpSales: the whole-statement check", 5, source_change(5, two_statements), {}, 0, Channel::reporting,
       "failed ERP_CONFIGURATION_MISSING", {}},
      {"erpInventory without SQL", 6, source_change(6, [](auto& s) { s.command_text = " \u3000\n"; }), {}, 0,
       Channel::reporting, "failed ERP_CONFIGURATION_MISSING", {}},
      {"erpInventory, announcement failed", 6,
       [](RoundFixture& f) {
         // The 503 status is part of the error, yet the channel is shown by its code alone.
         f.uploads.answer = [] {
           return CloudResult<ExternalDatabaseSyncRunV1>(fail(cloud::cloud_error(Code::BACKEND_UNAVAILABLE, 503)));
         };
       },
       {}, 1, Channel::reporting, "failed BACKEND_UNAVAILABLE", {}},
      {"orderReview before any station catalogue", 7, nothing, {}, 0, Channel::order_review,
       "failed ERP_CONFIGURATION_MISSING", {}},
      {"orderReview after a station catalogue", 7, touch_station_checkpoint, {"order_review facts"}, 0,
       Channel::order_review, "ran", {}},
      {"orderReview disabled", 7,
       [](RoundFixture& f) {
         // The checkpoint exists here, so the failure comes from disabling the source alone.
         touch_station_checkpoint(f);
         source_change(7, disabled)(f);
       },
       {}, 0, Channel::order_review, "failed ERP_CONFIGURATION_MISSING", {}},
      {"orderReview, store failing", 7,
       [](RoundFixture& f) {
         // With the store lock poisoned, this case expects the order-review channel to fail with
         // LOCAL_CONFIGURATION_FAILED and no body to be called.
         auto lock = storage::lock_store(*f.store);
         ASSERT_TRUE(lock);
         lock->poison();
       },
       {}, 0, Channel::order_review, "failed LOCAL_CONFIGURATION_FAILED", {}},
      {"orderReviewStation", 8, nothing, {"order_review station"}, 0, Channel::order_review, "ran", {}},
      {"orderReviewStation disabled", 8, source_change(8, disabled), {}, 0, Channel::order_review,
       "failed ERP_CONFIGURATION_MISSING", {}},
      {"erpCustomer", 9, nothing, {"customers"}, 0, Channel::customers, "ran", {}},
      {"erpCustomer disabled", 9, source_change(9, disabled), {}, 0, Channel::customers,
       "failed ERP_CONFIGURATION_MISSING", {}},
      {"erpCustomerDocument, not configured", 10, nothing, {}, 0, Channel::customers, "failed ERP_SYNC_REJECTED",
       {}},
      {"erpCustomerDocument, configured", 10,
       [](RoundFixture& f) {
         // Configuring the customer document source from its own kind entry still leaves this kind
         // rejected, the same as when it is not configured.
         f.configuration.change = [](ErpSyncConfiguration& configuration) {
           configuration.customer_document_source = source_of(kErpSourceKinds[kCustomerDocumentKind]);
         };
       },
       {}, 0, Channel::customers, "failed ERP_SYNC_REJECTED", {}},
      {"an unknown kind", 11, nothing, {}, 0, Channel::customers, "failed ERP_CONFIGURATION_MISSING", {}},
      {"device token rejected", 1,
       [](RoundFixture& f) {
         // A rejected device token becomes the round's code: no channel runs and every channel
         // shows "not run".
         f.authorizer.answer = [] {
           return CloudResult<cloud::DeviceAuthorizationResponse>(
               fail(cloud::cloud_error(Code::AUTHORIZATION_REJECTED, 401)));
         };
       },
       {}, 0, Channel::none, "", Code::AUTHORIZATION_REJECTED},
      {"configuration without a database", 9,
       [](RoundFixture& f) { f.configuration.change = [](auto& c) { c.connection.reset(); }; }, {}, 0,
       Channel::none, "", Code::ERP_CONFIGURATION_MISSING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RoundFixture fixture;
    c.setup(fixture);
    int threads = 0;
    // Counts thread starts; a manual sync must run on the caller's thread, so threads must stay
    // zero.
    const ChannelThreadStarter counted = [&](std::function<void()> work) {
      ++threads;
      return std::thread(std::move(work));
    };
    const SyncRoundOutcome outcome = ran(fixture.run(one_source_manual_sync(c.kind), "token-1", counted));
    EXPECT_EQ(threads, 0);
    EXPECT_EQ(fixture.recorder.sorted_calls(), c.calls);
    EXPECT_EQ(fixture.uploads.announcements(), c.announcements);
    EXPECT_EQ(outcome.authorization_code, c.round_code);
    for (Channel channel : {Channel::products, Channel::reporting, Channel::order_review, Channel::customers}) {
      EXPECT_EQ(shown_channel(outcome, channel), channel == c.channel ? c.result : "not run");
    }
    // Each case authorizes exactly once, even when it fails before any channel.
    EXPECT_EQ(fixture.authorizer.tokens.size(), 1u);
    EXPECT_EQ(fixture.uploads.other_calls, 0);
  }
}

// A manual sync keeps the announcement's full error, status and trace included, unlike a scheduled
// round, which keeps only its code; the token reaches the announcement trimmed.
TEST(ManualSourceSync, FailuresKeepTheirWholeError) {
  RoundFixture fixture;
  const AgentError refused = cloud::cloud_error(Code::BACKEND_UNAVAILABLE, 503, "trace-9");
  fixture.uploads.answer = [&] { return CloudResult<ExternalDatabaseSyncRunV1>(fail(refused)); };
  const SyncRoundOutcome outcome = ran(fixture.run(one_source_manual_sync(0), " token-1 "));
  EXPECT_EQ(outcome.products, ChannelResult<ProductSyncSummary>(refused));
  EXPECT_EQ(fixture.uploads.announcement_tokens, std::vector<std::string>{"token-1"});
}

// Every body throws, yet only the requested kind's channel fails: the fault becomes
// AGENT_INTERNAL_ERROR, the newline in its text becomes a space, and the outcome equals
// from_source_failure for that kind.
TEST(ManualSourceSync, AFaultFailsOnlyTheSourcesChannel) {
  struct Case {
    std::uint8_t kind;
    Channel channel;
  };
  for (const Case& c : {Case{9, Channel::customers}, Case{1, Channel::products}, Case{4, Channel::reporting},
                        Case{8, Channel::order_review}}) {
    SCOPED_TRACE(c.kind);
    RoundFixture fixture;
    const auto fault = [] { throw std::runtime_error("读取\n失败"); };
    fixture.recorder.customers_work = fault;
    fixture.recorder.products_work = fault;
    fixture.recorder.reporting_work = fault;
    fixture.recorder.order_review_work = fault;
    const SyncRoundOutcome outcome = ran(fixture.run(one_source_manual_sync(c.kind)));
    EXPECT_FALSE(outcome.authorization_code);
    const AgentError expected = AgentError::with_message(Code::AGENT_INTERNAL_ERROR, "中间件内部错误：读取 失败");
    EXPECT_EQ(outcome, SyncRoundOutcome::from_source_failure(c.kind, expected));
    EXPECT_EQ(shown_channel(outcome, c.channel), "failed AGENT_INTERNAL_ERROR");
    // The lock was given back.
    fixture.recorder.customers_work = [] {};
    // Kind 9 reruns customers with a body that does not throw; "ran" shows that the faulted round
    // gave round_lock back.
    EXPECT_EQ(shown_channel(ran(fixture.run(one_source_manual_sync(9))), Channel::customers), "ran");
  }
}

}  // namespace
}  // namespace brenvia::sync
