/*
 * Tests run_sync_round and its outcome helpers over RoundFixture: which channel a failed source
 * kind lands in, how overall and per-channel error codes are ranked, how a caught fault becomes an
 * AGENT_INTERNAL_ERROR message, and how scheduled rounds plan, announce and start channels for a
 * DueChannels mask. Rounds on one fixture share round_lock, so several tests run another round
 * afterwards to show the lock was released, and one holds a round open to check that others get
 * AlreadyRunning. The recorder's sorted body lines and the fixture's port counts show what each
 * round did.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "agent-core/unicode.hpp"
#include "agent-sync/erp_sync_context.hpp"
#include "agent-sync/sync_round.hpp"
#include "sync_round_fakes.hpp"

namespace brenvia::sync {
namespace {

using Code = AgentErrorCode;
using namespace test;

// Which channel holds the error, for every source kind; the other three did not run.
TEST(SyncRound, FailedSourceOutcomePutsTheErrorUnderTheSourcesChannel) {
  // Kinds 0-2 belong to products, 3-6 to reporting, 7-8 to order review and 9-10 to customers; the
  // static_assert stops the build if the kind table grows without an entry here.
  enum Channel { products, reporting, order_review, customers };
  const Channel expected[] = {products,  products,     products,     reporting, reporting, reporting,
                              reporting, order_review, order_review, customers, customers};
  static_assert(std::size(expected) == kErpSourceKinds.size());
  for (std::size_t kind = 0; kind < kErpSourceKinds.size(); ++kind) {
    SCOPED_TRACE(kErpSourceKinds[kind].key);
    const AgentError error = AgentError::with_message(AgentErrorCode::AGENT_INTERNAL_ERROR, "中间件内部错误：未知原因");
    const SyncRoundStatus status = failed_source_round_outcome(kind, error);
    const auto* outcome = std::get_if<SyncRoundOutcome>(&status);
    ASSERT_NE(outcome, nullptr);
    EXPECT_FALSE(outcome->authorization_code);
    // The kind's own channel must hold an error equal to the given one; every other channel must
    // be ChannelNotRun.
    const auto holds = [&](const auto& channel, Channel which) {
      if (which == expected[kind]) {
        const auto* held = std::get_if<AgentError>(&channel);
        return held != nullptr && *held == error;
      }
      return std::holds_alternative<ChannelNotRun>(channel);
    };
    EXPECT_TRUE(holds(outcome->products, products));
    EXPECT_TRUE(holds(outcome->reporting, reporting));
    EXPECT_TRUE(holds(outcome->order_review, order_review));
    EXPECT_TRUE(holds(outcome->customers, customers));
  }
}

// ---- Codes -------------------------------------------------------------------------------------------------

TEST(SyncRound, OverallAndChannelCodes) {
  using Change = std::function<void(SyncRoundOutcome&)>;
  // Each builder returns a change that adjusts a default summary and stores it in one channel, so
  // a case names only the fields that matter.
  const auto products = [](auto change) {
    return [change](SyncRoundOutcome& outcome) {
      ProductSyncSummary summary;
      change(summary);
      outcome.products = summary;
    };
  };
  const auto reporting = [](auto change) {
    return [change](SyncRoundOutcome& outcome) {
      ReportingOutcome summary;
      change(summary);
      outcome.reporting = summary;
    };
  };
  const auto review = [](auto change) {
    return [change](SyncRoundOutcome& outcome) {
      OrderReviewChannelResult result;
      change(result);
      outcome.order_review = result;
    };
  };
  struct Case {
    const char* what;
    std::vector<Change> changes;
    std::optional<Code> overall;
  };
  // Within one channel an error code outranks invalid rows, which outrank rejected rows; across
  // channels products come before reporting and customers before order review whatever the codes,
  // and a set authorization_code outranks everything. Invalid reporting rows count as
  // ERP_SYNC_REJECTED, not ERP_ROW_INVALID.
  const std::vector<Case> cases = {
      {"nothing ran", {}, std::nullopt},
      {"clean summaries",
       {products([](auto&) {}), reporting([](auto&) {}), review([](auto&) {}),
        [](auto& o) { o.customers = CustomerSyncSummary{}; }},
       std::nullopt},
      {"stock invalid rows before rejected",
       {products([](auto& s) {
         s.invalid_row_count[2] = 3;
         s.rejected = 2;
       })},
       Code::ERP_ROW_INVALID},
      {"product info before price",
       {products([](auto& s) {
         s.error_code[1] = Code::ERP_SQL_FAILED;
         s.error_code[0] = Code::ERP_DATABASE_TIMEOUT;
       })},
       Code::ERP_DATABASE_TIMEOUT},
      {"product code before invalid rows",
       {products([](auto& s) {
         s.invalid_row_count[0] = 1;
         s.error_code[2] = Code::ERP_SQL_FAILED;
       })},
       Code::ERP_SQL_FAILED},
      {"products rejected only", {products([](auto& s) { s.rejected = 1; })}, Code::ERP_SYNC_REJECTED},
      {"products failed", {[](auto& o) { o.products = AgentError::of(Code::BACKEND_UNAVAILABLE); }},
       Code::BACKEND_UNAVAILABLE},
      {"round code first",
       {[](auto& o) { o.authorization_code = Code::AUTHORIZATION_REJECTED; },
        [](auto& o) { o.products = AgentError::of(Code::BACKEND_UNAVAILABLE); }},
       Code::AUTHORIZATION_REJECTED},
      {"reporting invalid rows count as rejected",
       {reporting([](auto& s) { s.inventory.invalid_count = 4; })}, Code::ERP_SYNC_REJECTED},
      {"reporting steps in order",
       {reporting([](auto& s) {
         s.sales.error_code = Code::ERP_SQL_FAILED;
         s.purchases.error_code = Code::ERP_DATABASE_TIMEOUT;
         s.catalogue.rejected = 1;
       })},
       Code::ERP_DATABASE_TIMEOUT},
      {"products before reporting",
       {reporting([](auto& s) { s.catalogue.error_code = Code::ERP_SQL_FAILED; }),
        products([](auto& s) { s.rejected = 1; })},
       Code::ERP_SYNC_REJECTED},
      {"customers invalid rows", {[](auto& o) {
         CustomerSyncSummary summary;
         summary.invalid_row_count = 1;
         o.customers = summary;
       }},
       Code::ERP_ROW_INVALID},
      {"customers before order review",
       {[](auto& o) { o.customers = AgentError::of(Code::ERP_CONFIGURATION_MISSING); },
        [](auto& o) { o.order_review = AgentError::of(Code::BACKEND_UNAVAILABLE); }},
       Code::ERP_CONFIGURATION_MISSING},
      {"station code before facts code",
       {review([](auto& r) {
         r.facts.error_code = Code::ERP_SQL_FAILED;
         r.station.error_code = Code::ERP_DATABASE_TIMEOUT;
       })},
       Code::ERP_DATABASE_TIMEOUT},
      {"review invalid rows before rejected",
       {review([](auto& r) {
         r.station.rejected = 1;
         r.facts.invalid_rows = 1;
       })},
       Code::ERP_ROW_INVALID},
      {"review rejected", {review([](auto& r) { r.facts.rejected = 5; })}, Code::ERP_SYNC_REJECTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyncRoundOutcome outcome;
    for (const auto& change : c.changes) change(outcome);
    EXPECT_EQ(outcome.overall_error_code(), c.overall);
    // The channel codes never carry the round code.
    if (outcome.authorization_code) {
      // Only the "round code first" case gets here: products holds BACKEND_UNAVAILABLE while the
      // round code is AUTHORIZATION_REJECTED.
      EXPECT_EQ(outcome.products_error_code(), Code::BACKEND_UNAVAILABLE);
    }
  }

  // Each channel's own helper: a held error gives its code, rejected reporting rows give
  // ERP_SYNC_REJECTED, invalid review rows give ERP_ROW_INVALID, and a channel that did not run
  // gives nullopt.
  SyncRoundOutcome each;
  each.products = AgentError::of(Code::ERP_SQL_FAILED);
  ReportingOutcome reported;
  reported.sales.rejected = 1;
  each.reporting = reported;
  OrderReviewChannelResult reviewed;
  reviewed.station.invalid_rows = 1;
  each.order_review = reviewed;
  EXPECT_EQ(each.products_error_code(), Code::ERP_SQL_FAILED);
  EXPECT_EQ(each.reporting_error_code(), Code::ERP_SYNC_REJECTED);
  EXPECT_EQ(each.order_review_error_code(), Code::ERP_ROW_INVALID);
  EXPECT_EQ(each.customers_error_code(), std::nullopt);
}

// ---- Faults -------------------------------------------------------------------------------------------------

TEST(SyncRound, InternalErrorFromFault) {
  struct Case {
    const char* what;
    std::exception_ptr fault;
    std::string message;
  };
  const std::string long_text(600, 'x');
  // Every message starts with this fixed prefix of 8 characters.
  const std::string prefix = "中间件内部错误：";
  // Text comes from std::exception::what, a thrown std::string or a thrown C string; any other
  // thrown value, or a null exception_ptr, gets the same fixed fallback text after the prefix.
  const std::vector<Case> cases = {
      {"exception text", std::make_exception_ptr(std::runtime_error("磁盘已满")), prefix + "磁盘已满"},
      {"owned string", std::make_exception_ptr(std::string("boom")), prefix + "boom"},
      {"constant string", std::make_exception_ptr("constant"), prefix + "constant"},
      {"no text", std::make_exception_ptr(42), prefix + "未知原因"},
      {"no fault at all", nullptr, prefix + "未知原因"},
      {"control characters blanked", std::make_exception_ptr(std::runtime_error("a\tb\nc\x7f\u0085d")),
       prefix + "a b c  d"},
      {"600 characters cut to 500 in all", std::make_exception_ptr(std::runtime_error(long_text)),
       prefix + std::string(492, 'x')},
      {"malformed bytes shown as replacement", std::make_exception_ptr(std::runtime_error("a\xff")),
       prefix + "a\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const AgentError error = internal_error_from_fault(c.fault);
    EXPECT_EQ(error, AgentError::with_message(Code::AGENT_INTERNAL_ERROR, c.message));
  }
  // 2000 characters are cut to exactly 500 code points, prefix included.
  const AgentError cut = internal_error_from_fault(std::make_exception_ptr(std::runtime_error(std::string(2000, 'y'))));
  EXPECT_EQ(count_code_points(*cut.message), 500u);
  // Counted in characters, not bytes.
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "错";
  // 600 three-byte characters cut to 500 code points give 1500 bytes; the prefix's characters are
  // three bytes each as well, so every one of the 500 counts three.
  const AgentError cut_wide = internal_error_from_fault(std::make_exception_ptr(std::runtime_error(wide)));
  EXPECT_EQ(count_code_points(*cut_wide.message), 500u);
  EXPECT_EQ(cut_wide.message->size(), 500u * 3);
}

// ---- Scheduled rounds ---------------------------------------------------------------------------------------

using Plan = std::function<Result<bool, AgentError>()>;
// kWork says the channel has work, kNoWork says it has none and leaves it not run, and plan_fails
// fails that channel with the given code.
const Plan kWork = [] { return Result<bool, AgentError>(true); };
const Plan kNoWork = [] { return Result<bool, AgentError>(false); };
Plan plan_fails(Code code) {
  return [code] { return Result<bool, AgentError>(fail(AgentError::of(code))); };
}

TEST(SyncRound, ScheduledRounds) {
  using Setup = std::function<void(RoundFixture&)>;
  // calls are compared sorted because channels may record from separate threads; products,
  // reporting and order_review hold shown() texts; overall is the expected overall_error_code.
  struct Case {
    const char* what;
    DueChannels due;
    Setup setup;
    std::vector<std::string> calls;  // sorted
    std::size_t announcements;
    std::string products, reporting, order_review;
    std::optional<Code> round_code;
    std::optional<Code> overall;
  };
  const auto plans = [](Plan products, Plan reporting) {
    return [=](RoundFixture& f) {
      f.recorder.products_plan = products;
      f.recorder.reporting_plan = reporting;
    };
  };
  // Whenever products or reporting is due, both plans are asked, even for a channel that is not
  // due. One run is announced only when a due channel's plan reports work, and both shared-round
  // channels use it; order review alone announces nothing. The last two cases set bits outside the
  // named flags, and their expected calls show which of them a round acts on.
  const std::vector<Case> cases = {
      {"only the station catalogue: authorization checked, nothing loaded or announced",
       kStationCatalogDue, [](auto&) {}, {"order_review station"}, 0, "not run", "not run", "ran", {}, {}},
      {"only facts", kOrderReviewFactsDue, [](auto&) {}, {"order_review facts"}, 0, "not run", "not run", "ran", {},
       {}},
      {"order review only, authorization rejected", kOrderReviewFactsDue | kStationCatalogDue,
       [](RoundFixture& f) { f.authorizer.answer = [] { return CloudResult<cloud::DeviceAuthorizationResponse>(
                                 fail(cloud::cloud_error(Code::AUTHORIZATION_REJECTED, 401))); }; },
       {}, 0, "not run", "not run", "not run", Code::AUTHORIZATION_REJECTED, Code::AUTHORIZATION_REJECTED},
      {"order review only, cloud away: any code becomes the round code", kStationCatalogDue,
       [](RoundFixture& f) { f.authorizer.answer = [] { return CloudResult<cloud::DeviceAuthorizationResponse>(
                                 fail(cloud::cloud_error(Code::BACKEND_UNAVAILABLE))); }; },
       {}, 0, "not run", "not run", "not run", Code::BACKEND_UNAVAILABLE, Code::BACKEND_UNAVAILABLE},
      {"products without work, reporting not due", kProductsDue, plans(kNoWork, kWork),
       {"plan_products", "plan_reporting"}, 0, "not run", "not run", "not run", {}, {}},
      {"products plan fails, reporting ready: reporting announces", kProductsDue | kReportingDue,
       plans(plan_fails(Code::ERP_CONFIGURATION_MISSING), kWork),
       {"plan_products", "plan_reporting", "reporting all run 41"}, 1, "failed ERP_CONFIGURATION_MISSING", "ran",
       "not run", {}, Code::ERP_CONFIGURATION_MISSING},
      {"reporting alone", kReportingDue, plans(kNoWork, kWork),
       {"plan_products", "plan_reporting", "reporting all run 41"}, 1, "not run", "ran", "not run", {}, {}},
      {"products ready, reporting without work", kProductsDue | kReportingDue, plans(kWork, kNoWork),
       {"plan_products", "plan_reporting", "product_channel run 41"}, 1, "ran", "not run", "not run", {}, {}},
      {"products ready but not due, reporting plan fails", kReportingDue,
       plans(kWork, plan_fails(Code::ERP_SQL_FAILED)), {"plan_products", "plan_reporting"}, 0, "not run",
       "failed ERP_SQL_FAILED", "not run", {}, Code::ERP_SQL_FAILED},
      {"announcement fails: both fail with its code", kProductsDue | kReportingDue,
       [](RoundFixture& f) {
         // One announcement is made and refused; both channels that needed it fail with its code,
         // and neither body runs.
         f.uploads.answer = [] {
           return CloudResult<ExternalDatabaseSyncRunV1>(fail(cloud::cloud_error(Code::BACKEND_UNAVAILABLE, 503)));
         };
       },
       {"plan_products", "plan_reporting"}, 1, "failed BACKEND_UNAVAILABLE", "failed BACKEND_UNAVAILABLE", "not run",
       {}, Code::BACKEND_UNAVAILABLE},
      {"context rejected: round code AUTHORIZATION_REJECTED", kProductsDue | kReportingDue | kStationCatalogDue,
       [](RoundFixture& f) {
         // A successful authorization whose capabilities hold only SHIPPING_PRINT: products and
         // reporting fail with AUTHORIZATION_REJECTED, which also becomes the round code, while
         // the station catalogue still runs.
         f.authorizer.answer = [] {
           return CloudResult<cloud::DeviceAuthorizationResponse>(cloud::DeviceAuthorizationResponse{
               true, 0, "", authorization({cloud::DeviceCapabilityV1::SHIPPING_PRINT})});
         };
       },
       {"order_review station"}, 0, "failed AUTHORIZATION_REJECTED", "failed AUTHORIZATION_REJECTED", "ran",
       Code::AUTHORIZATION_REJECTED, Code::AUTHORIZATION_REJECTED},
      {"configuration missing: the due channel fails, no round code", kProductsDue,
       [](RoundFixture& f) { f.configuration.change = [](auto& c) { c.connection.reset(); }; }, {}, 0,
       "failed ERP_CONFIGURATION_MISSING", "not run", "not run", {}, Code::ERP_CONFIGURATION_MISSING},
      {"a plan that faults fails its channel", kProductsDue | kReportingDue,
       plans([]() -> Result<bool, AgentError> { throw std::runtime_error("plan"); }, kWork),
       {"plan_products", "plan_reporting", "reporting all run 41"}, 1, "failed AGENT_INTERNAL_ERROR", "ran",
       "not run", {}, Code::AGENT_INTERNAL_ERROR},
      {"full manual sync: every channel, one announcement", kFullManualSync | 0x00FF00FE, [](auto&) {},
       {"order_review facts station", "plan_products", "plan_reporting", "product_channel run 41",
        "reporting all run 41"},
       1, "ran", "ran", "ran", {}, {}},
      {"a scheduled round reads bit 24 of the top byte: station catalogue", 0xFF000000u | kOrderReviewFactsDue,
       [](auto&) {}, {"order_review facts station"}, 0, "not run", "not run", "ran", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RoundFixture fixture;
    c.setup(fixture);
    const SyncRoundStatus status = fixture.run(c.due);
    const SyncRoundOutcome& outcome = ran(status);
    EXPECT_EQ(fixture.recorder.sorted_calls(), c.calls);
    EXPECT_EQ(fixture.uploads.announcements(), c.announcements);
    EXPECT_EQ(shown(outcome.products), c.products);
    EXPECT_EQ(shown(outcome.reporting), c.reporting);
    EXPECT_EQ(shown(outcome.order_review), c.order_review);
    EXPECT_TRUE(std::holds_alternative<ChannelNotRun>(outcome.customers));
    EXPECT_EQ(outcome.authorization_code, c.round_code);
    EXPECT_EQ(outcome.overall_error_code(), c.overall);
    // A round checks the device once: through the context load, or alone when only order review is due.
    EXPECT_EQ(fixture.authorizer.tokens.size(), 1u);
    // No round uses an upload other than the announcement.
    EXPECT_EQ(fixture.uploads.other_calls, 0);
  }
}

// In a scheduled round the announcement's 503 status and trace are dropped: products holds an
// error equal to AgentError::of with the code alone.
TEST(SyncRound, ChannelFailuresCarryTheCodeAlone) {
  RoundFixture fixture;
  fixture.uploads.answer = [] {
    return CloudResult<ExternalDatabaseSyncRunV1>(fail(cloud::cloud_error(Code::BACKEND_UNAVAILABLE, 503, "trace")));
  };
  const SyncRoundOutcome& outcome = ran(fixture.run(kProductsDue));
  EXPECT_EQ(outcome.products, ChannelResult<ProductSyncSummary>(AgentError::of(Code::BACKEND_UNAVAILABLE)));
}

// The authorizer and announcement see the token trimmed, while the three bodies that take a token
// (product channel, reporting, order review) receive it untouched; the plans record none.
TEST(SyncRound, TokenReachesTheBodiesAsItCameAndTheAnnouncementTrimmed) {
  RoundFixture fixture;
  const SyncRoundOutcome& outcome = ran(fixture.run(kFullManualSync, " token-1\n"));
  EXPECT_EQ(fixture.uploads.announcement_tokens, std::vector<std::string>{"token-1"});
  EXPECT_EQ(fixture.recorder.tokens, std::vector<std::string>(3, " token-1\n"));
  EXPECT_EQ(fixture.authorizer.tokens, std::vector<std::string>{"token-1"});
  // Both shared-round channels worked under the one announced run.
  EXPECT_EQ(std::get<ProductSyncSummary>(outcome.products).sync_round, kAnnouncedRound);
  EXPECT_EQ(std::get<ReportingOutcome>(outcome.reporting).sync_round, kAnnouncedRound);
  const auto& review = std::get<OrderReviewChannelResult>(outcome.order_review);
  EXPECT_TRUE(review.facts_due && review.station_due);
}

TEST(SyncRound, NoDueChannelCallsNothing) {
  // Each mask has no channel the round acts on, so the result is NoDueChannel before any port or
  // body is called.
  for (DueChannels due : {0u, 0x00FEFEFEu, 0x2u, 0xFE000000u, 0x04FEFEFEu}) {
    SCOPED_TRACE(due);
    RoundFixture fixture;
    EXPECT_TRUE(std::holds_alternative<NoDueChannel>(fixture.run(due)));
    EXPECT_EQ(fixture.port_calls(), 0u);
    EXPECT_TRUE(fixture.recorder.sorted_calls().empty());
    // The lock is free again.
    EXPECT_TRUE(std::holds_alternative<SyncRoundOutcome>(fixture.run(kStationCatalogDue)));
  }
}

TEST(SyncRound, ASecondRoundWhileOneRunsIsAlreadyRunning) {
  RoundFixture fixture;
  // Every channel of the first round is held inside its work, so nothing of that round calls a port or records
  // a body while the second rounds are tried.
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  bool released_flag = false;
  // Counts each channel entering its work and blocks it until released_flag is set, holding the
  // first round, and round_lock, open.
  const auto hold = [&] {
    std::unique_lock lock(mutex);
    ++inside;
    changed.notify_all();
    changed.wait(lock, [&] { return released_flag; });
  };
  fixture.recorder.products_work = hold;
  fixture.recorder.reporting_work = hold;
  fixture.recorder.order_review_work = hold;
  // Runs the first round on another thread so this thread can try rounds while it is held.
  auto first = std::async(std::launch::async, [&] { return fixture.run(kFullManualSync); });
  {
    std::unique_lock lock(mutex);
    // Waits for all three channels to be inside; the 60-second bound makes a hang fail the test
    // instead of blocking forever.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return inside == 3; }));
  }

  const std::size_t calls_before = fixture.port_calls();
  const std::size_t bodies_before = fixture.recorder.sorted_calls().size();
  // Even mask 0, which alone gives NoDueChannel, reports AlreadyRunning here, so the lock is
  // checked before the mask.
  for (DueChannels due : {kFullManualSync, kProductsDue, one_source_manual_sync(9), 0u}) {
    EXPECT_TRUE(std::holds_alternative<AlreadyRunning>(fixture.run(due)));
  }
  EXPECT_EQ(fixture.port_calls(), calls_before);
  EXPECT_EQ(fixture.recorder.sorted_calls().size(), bodies_before);

  {
    // Setting the flag under the mutex keeps a waiting channel from missing it between its
    // predicate check and its wait.
    std::lock_guard lock(mutex);
    released_flag = true;
  }
  changed.notify_all();
  // Bounded wait, so a round that never finishes fails the test.
  ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const SyncRoundOutcome& outcome = ran(first.get());
  EXPECT_EQ(shown(outcome.order_review), "ran");
  // With the first round finished, round_lock is free and a new round runs.
  EXPECT_TRUE(std::holds_alternative<SyncRoundOutcome>(fixture.run(kStationCatalogDue)));
}

TEST(SyncRound, AFaultEndsItsChannelOnly) {
  struct Case {
    const char* what;
    std::function<void()> fault;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a text", [] { throw std::logic_error("队列损坏"); }, "中间件内部错误：队列损坏"},
      {"no text", [] { throw 7; }, "中间件内部错误：未知原因"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RoundFixture fixture;
    // Only reporting's work throws; products and order review must still run to completion.
    fixture.recorder.reporting_work = c.fault;
    const SyncRoundOutcome& outcome = ran(fixture.run(kFullManualSync));
    EXPECT_EQ(outcome.reporting,
              ChannelResult<ReportingOutcome>(AgentError::with_message(Code::AGENT_INTERNAL_ERROR, c.message)));
    EXPECT_EQ(shown(outcome.products), "ran");
    EXPECT_EQ(shown(outcome.order_review), "ran");
    EXPECT_EQ(outcome.overall_error_code(), Code::AGENT_INTERNAL_ERROR);
    // The fault left the lock free for the next round.
    EXPECT_EQ(shown(ran(fixture.run(kProductsDue)).products), "ran");
  }
  RoundFixture fixture;
  // A 2000-character fault text in the products body is capped at 500 characters, prefix included.
  fixture.recorder.products_work = [] { throw std::runtime_error(std::string(2000, 'z')); };
  const AgentError products = std::get<AgentError>(ran(fixture.run(kProductsDue)).products);
  EXPECT_EQ(count_code_points(*products.message), 500u);
}

TEST(SyncRound, AThreadThatCannotStartFailsItsChannelAndTheRoundReturns) {
  RoundFixture fixture;
  int starts = 0;
  // The second thread start throws the error a system gives when it cannot create a thread; other
  // starts succeed.
  const ChannelThreadStarter second_fails = [&](std::function<void()> work) {
    if (++starts == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(work));
  };
  const SyncRoundOutcome& outcome = ran(fixture.run(kFullManualSync, "token-1", second_fails));
  // Three starts show the round keeps starting the remaining channels after one start fails; the
  // failed second start is reporting's, since only reporting fails.
  EXPECT_EQ(starts, 3);
  EXPECT_EQ(shown(outcome.products), "ran");
  EXPECT_EQ(shown(outcome.order_review), "ran");
  const auto* error = std::get_if<AgentError>(&outcome.reporting);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, Code::AGENT_INTERNAL_ERROR);
  EXPECT_TRUE(error->message && error->message->starts_with("中间件内部错误："));
  // plan_reporting was recorded but "reporting all run 41" was not: the plans run before any
  // thread, and reporting's body never started.
  EXPECT_EQ(fixture.recorder.sorted_calls(),
            (std::vector<std::string>{"order_review facts station", "plan_products", "plan_reporting",
                                      "product_channel run 41"}));

  // No thread at all: every channel that was to start fails, and later rounds still run.
  const ChannelThreadStarter none = [](std::function<void()>) -> std::thread {
    // Every start fails, so all three started channels fail with AGENT_INTERNAL_ERROR; the
    // following round uses the default starter and still runs reporting.
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  const SyncRoundOutcome& starved = ran(fixture.run(kFullManualSync, "token-1", none));
  EXPECT_EQ(shown(starved.products), "failed AGENT_INTERNAL_ERROR");
  EXPECT_EQ(shown(starved.reporting), "failed AGENT_INTERNAL_ERROR");
  EXPECT_EQ(shown(starved.order_review), "failed AGENT_INTERNAL_ERROR");
  EXPECT_EQ(shown(ran(fixture.run(kReportingDue)).reporting), "ran");
}

}  // namespace
}  // namespace brenvia::sync
