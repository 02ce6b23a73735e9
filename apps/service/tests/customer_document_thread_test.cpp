// The customer-document thread driven look by look: the sleeper is the test's script, so no test waits real
// seconds. The document passes run against the private MariaDB, a real local store and in-process cloud
// stand-ins that count their calls.
#include "erp_sync/customer_document_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../../libs/agent-sync/tests/erp_context_fakes.hpp"
#include "agent-storage/diagnostic_events.hpp"
#include "peers/mariadb_server.hpp"
#include "peers/temp_folder.hpp"

namespace brenvia::service {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Failure = windows::ErpImageDownloadFailure;

// Fixed clock handed to the thread as its now function, so every stored event's occurred_at_unix
// can be compared with this exact value.
constexpr std::int64_t kNow = 1'800'000'000;
const std::string kClaimId = "01JCLAIMCUSTOMERDOCS00001A";

// Starts the private MariaDB at most once per test process: `tried` keeps a failed start from
// being retried, so after a failure every caller gets null plus a recorded test failure carrying
// the saved reason. Callers assert on that null before using the server.
testing::MariaDbServer* shared_mariadb() {
  static std::unique_ptr<testing::MariaDbServer> server;
  static bool tried = false;
  static std::string failure;
  if (!tried) {
    tried = true;
    server = testing::MariaDbServer::start(&failure);
  }
  if (!server) ADD_FAILURE() << "private MariaDB did not start: " << failure;
  return server.get();
}

// Connection to the private server: loopback host, the server's own port and its fixed database,
// user and password, addressed with the MySql database type.
cloud::ErpConnectionSettings mariadb_settings(const testing::MariaDbServer& server) {
  cloud::ErpConnectionSettings settings;
  settings.host = "127.0.0.1";
  settings.database_name = std::string(testing::MariaDbServer::kDatabase);
  settings.username = std::string(testing::MariaDbServer::kUser);
  settings.password.emplace(testing::MariaDbServer::kPassword);
  settings.port = server.port();
  settings.database_type = cloud::ErpDatabaseType::MySql;
  return settings;
}

// Claims as scripted (then none), uploads answered CREATED, reports accepted; every call counted.
struct FakeDocumentCloud final : cloud::CustomerDocumentCloud {
  // Scripted claims, handed out one per claim call in order.
  std::vector<cloud::ErpDocumentClaimV1> claims;
  // The counters and the report list are mutable because the cloud interface's methods are const.
  mutable std::size_t claimed = 0;
  mutable std::size_t uploads = 0;
  mutable std::vector<cloud::ErpDocumentResultsV1> reports;

  cloud::CloudResult<cloud::ErpDocumentClaimV1> claim_customer_document_requests(std::string_view,
                                                                                 std::uint32_t) const override {
    // `claimed` advances only while scripted claims remain, so with an empty list it stays 0
    // however often the thread asks, and every call past the end returns a default claim.
    return claimed < claims.size() ? claims[claimed++] : cloud::ErpDocumentClaimV1{};
  }
  cloud::CloudResult<cloud::ErpDocumentUploadAckV1> upload_customer_documents(
      std::string_view, std::string_view, const cloud::ErpDocumentUploadMetadataV1&,
      std::span<const cloud::ErpDocumentFile>) const override {
    // Every upload is counted and acknowledged CREATED, so `uploads` equals the number of
    // customers whose documents reached the upload step.
    ++uploads;
    return cloud::ErpDocumentUploadAckV1{cloud::ErpDocumentUploadResultV1::CREATED, 1};
  }
  cloud::CloudResult<void> report_customer_document_results(std::string_view, std::string_view,
                                                            const cloud::ErpDocumentResultsV1& results) const override {
    // Each report is kept whole, so a test can check that one pass sends exactly one report.
    reports.push_back(results);
    return {};
  }
};

// Every address fails with 404.
struct MissingImages final : windows::ErpImageDownloader {
  Result<windows::ErpImageBytes, windows::ErpImageDownloadError> download_erp_image(std::string_view,
                                                                                   std::uint64_t) const override {
    return fail(windows::ErpImageDownloadError{Failure::NotFound, 404});
  }
};

class CustomerDocumentThread : public ::testing::Test {
 protected:
  // Opens a fresh SQLite store in the test's own temp folder. EXPECT rather than ASSERT because a
  // constructor cannot return early; on failure store_ stays null. Ready and erp_sync start set,
  // so a signal is acted on unless a test clears them.
  CustomerDocumentThread() {
    auto opened = storage::LocalStore::open(folder_ / "diagnostics.sqlite3");
    EXPECT_TRUE(opened);
    if (opened) store_ = std::move(*opened);
    flags_.ready = true;
    flags_.erp_sync = true;
    // No customer-document source: a pass loads the context and ends without claiming.
    source_.change = [](sync::ErpSyncConfiguration&) {};
  }

  // Builds the dependencies in the order CustomerDocumentThreadDeps declares them. The sleeper is
  // the test's only handle on the thread: each call records the pause in milliseconds and hands
  // the script the 1-based count of sleeps so far, so a script acts between two looks and ends the
  // run by clearing flags_.ready.
  CustomerDocumentThreadDeps deps() {
    return CustomerDocumentThreadDeps{
        flags_,
        hints_,
        [this]() -> Result<SecretBuffer, AgentError> {
          // Without a token the real reader meets a credential file that does not exist.
          if (!token_) return protected_device_token_reader(folder_ / "Credentials" / "device-token.bin")();
          // With token_ set the reader returns its bytes directly and never touches the credential
          // folder.
          return SecretBuffer(*token_);
        },
        [this]() -> Result<storage::LocalStore*, AgentError> { return store_.get(); },
        authorizer_,
        source_,
        cloud_,
        downloader_,
        [this](milliseconds pause) {
          sleeps_.push_back(pause.count());
          if (script_) script_(sleeps_.size());
        },
        [] { return kNow; }};
  }

  // Runs the thread body until the script drops the ready flag.
  void run(std::function<void(std::size_t)> script) {
    // script_ is set before the thread body starts because the sleeper in deps() reads it on every
    // call; the body runs on this thread, so results are checked after it returns.
    script_ = std::move(script);
    run_customer_document_thread(deps());
  }

  // Each pass that gets far enough to load the configuration asks the fake source once, and the
  // source keeps one token per load; the token failures below stop earlier and leave this at 0.
  std::size_t passes() const { return source_.tokens.size(); }

  // A failed query fails the test and reads as no events.
  std::vector<storage::DiagnosticEventRow> stored_events() {
    auto page = storage::query_diagnostic_events(*store_, {}, 1, 50);
    EXPECT_TRUE(page);
    return page ? page->rows : std::vector<storage::DiagnosticEventRow>{};
  }

  // The customer-document source on the private MariaDB with `sql`.
  void use_document_source(std::string sql, std::uint32_t timeout_seconds = 30) {
    ASSERT_NE(shared_mariadb(), nullptr);
    source_.change = [sql, timeout_seconds](sync::ErpSyncConfiguration& configuration) {
      configuration.connection = mariadb_settings(*shared_mariadb());
      configuration.command_timeout_seconds = timeout_seconds;
      // Starts from the customer-document source as the test helpers build it, then overwrites
      // only its command text.
      configuration.customer_document_source = sync::test::source_of(sync::kErpSourceKinds[sync::kCustomerDocumentKind]);
      configuration.customer_document_source->command_text = sql;
    };
  }

  test_peers::TempFolder folder_{"brenvia-document-thread"};
  std::unique_ptr<storage::LocalStore> store_;
  ServiceFlags flags_;
  // Built from flags_.changed, so flags_ must be constructed first; the member order keeps it that
  // way.
  MachineHeartbeatHints hints_{flags_.changed};
  // The token the authorizer records, as SignalsBetweenTwoLooksGiveOnePass checks; resetting it
  // sends the reader to a credential file that does not exist.
  std::optional<std::string> token_ = std::string("doc-token");
  sync::test::FakeAuthorizer authorizer_;
  sync::test::FakeConfigurationSource source_;
  FakeDocumentCloud cloud_;
  MissingImages downloader_;
  std::vector<std::int64_t> sleeps_;
  // Empty by default: the sleeper then only records pauses.
  std::function<void(std::size_t)> script_;
};

TEST_F(CustomerDocumentThread, WaitsForReadinessThenSleepsUntilWokenUntilTheServiceStops) {
  // Trace: ready starts clear, so sleeps 1 and 2 are 500 ms readiness polls. The script sets ready
  // during the second, sleeps 3 to 5 are the 60 s waits of a thread with nothing signalled, and
  // clearing ready during the fifth ends the run. No hint was raised, so no pass ran.
  flags_.ready = false;
  run([this](std::size_t sleeps) {
    if (sleeps == 2) flags_.ready = true;
    if (sleeps == 5) flags_.ready = false;
  });
  EXPECT_EQ(sleeps_, (std::vector<std::int64_t>{500, 500, 60'000, 60'000, 60'000}));
  EXPECT_EQ(passes(), 0u);
}

// With the service's sleeper a signal raised while the thread sleeps ends the sleep: the pass follows at once,
// not after the minute the thread would otherwise sleep.
TEST_F(CustomerDocumentThread, ASignalRaisedWhileItSleepsWakesItInTheService) {
  token_.reset();  // every pass then leaves an event in the store, which is read safely while the thread runs
  std::atomic<int> sleeps{0};
  CustomerDocumentThreadDeps d = deps();
  // Wraps the sleeper built on flags_.changed, the same signal hints_ was built with, and counts
  // its calls so the test knows when the thread has entered its first wait.
  d.sleep = [&sleeps, woken = flag_woken_sleep(flags_.changed)](milliseconds pause) {
    ++sleeps;
    woken(pause);
  };
  // d and sleeps are captured by reference; both outlive the thread because it is joined before
  // the test returns.
  std::thread thread([&] { run_customer_document_thread(d); });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (sleeps.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(20ms);  // into its 60 s sleep
  hints_.customer_document_sync = true;
  bool passed = false;
  // Polls the store every 10 ms for the pass's event. The 20 s deadline is shorter than the 60 s
  // sleep, so an event found here shows the signal cut the sleep short.
  while (!passed && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    passed = !stored_events().empty();
  }
  // Clearing ready lets the thread leave its loop so join returns.
  flags_.ready = false;
  thread.join();
  EXPECT_TRUE(passed);
}

TEST_F(CustomerDocumentThread, SignalsBetweenTwoLooksGiveOnePass) {
  // The hint is a single flag, so three raises before the first look collapse into one: the run
  // stops during the third sleep with one pass and one authorization.
  for (int reply = 0; reply < 3; ++reply) hints_.customer_document_sync = true;
  run([this](std::size_t sleeps) {
    if (sleeps == 3) flags_.ready = false;
  });
  EXPECT_EQ(passes(), 1u);
  EXPECT_EQ(authorizer_.tokens, std::vector<std::string>{"doc-token"});
}

TEST_F(CustomerDocumentThread, ASignalDuringAPassGivesOneMorePassAtTheNextLook) {
  // The authorizer raises the hint from inside the first pass. The pass counts seen at sleeps 1 to
  // 4 are 1, 2, 2, 2: the signal raised during pass 1 survives it and gives pass 2 at the next
  // look, and nothing is signalled after that.
  authorizer_.answer = [this] {
    if (authorizer_.tokens.size() == 1) hints_.customer_document_sync = true;
    return cloud::CloudResult<cloud::DeviceAuthorizationResponse>(
        cloud::DeviceAuthorizationResponse{true, 0, "", sync::test::authorization()});
  };
  hints_.customer_document_sync = true;
  std::vector<std::size_t> passes_at_sleep;
  run([&](std::size_t sleeps) {
    passes_at_sleep.push_back(passes());
    if (sleeps == 4) flags_.ready = false;
  });
  EXPECT_EQ(passes_at_sleep, (std::vector<std::size_t>{1, 2, 2, 2}));
}

TEST_F(CustomerDocumentThread, ASignalWhileErpSyncIsClearIsDropped) {
  // A hint seen while erp_sync is clear is consumed without a pass; setting erp_sync at the first
  // sleep comes too late, and the flag is left false.
  flags_.erp_sync = false;
  hints_.customer_document_sync = true;
  run([this](std::size_t sleeps) {
    if (sleeps == 1) flags_.erp_sync = true;
    if (sleeps == 3) flags_.ready = false;
  });
  EXPECT_EQ(passes(), 0u);
  EXPECT_FALSE(hints_.customer_document_sync.load());
}

TEST_F(CustomerDocumentThread, AnUnreadableTokenIsReportedForEverySignal) {
  // Without a token, each of the two signals (one at the start, one raised at the first sleep)
  // ends in a failed authorization with its own stored event. That failure comes before the
  // configuration load, so passes() stays 0.
  token_.reset();
  hints_.customer_document_sync = true;
  run([this](std::size_t sleeps) {
    if (sleeps == 1) hints_.customer_document_sync = true;
    if (sleeps == 3) flags_.ready = false;
  });
  const auto events = stored_events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) {
    // Timestamps come from the fixed clock, not the wall clock.
    EXPECT_EQ(event.occurred_at_unix, kNow);
    EXPECT_EQ(event.severity, 4);
    EXPECT_EQ(event.module, "SYNC");
    EXPECT_EQ(event.stage, "CUSTOMER_DOCUMENTS");
    EXPECT_EQ(event.result, "AUTHORIZATION");
    EXPECT_EQ(event.error_code, "CONFIGURATION_MISSING");
    EXPECT_EQ(event.detail, std::nullopt);
  }
  EXPECT_EQ(passes(), 0u);
}

TEST_F(CustomerDocumentThread, ATokenThatIsNotUtf8FailsThePass) {
  // A token byte that is not UTF-8 fails the pass before the configuration load, and exactly one
  // event is stored for it.
  token_ = std::string("doc-\xFF-token");
  auto event = run_customer_document_pass(deps());
  ASSERT_TRUE(event);
  EXPECT_EQ(event->result, "FAILED");
  EXPECT_EQ(event->error_code, "INVALID_SERVER_RESPONSE");
  EXPECT_EQ(stored_events().size(), 1u);
  EXPECT_EQ(passes(), 0u);
}

TEST_F(CustomerDocumentThread, APassThatClaimsNothingWritesNoEvent) {
  // The first pass has no source and ends after the load. The second has a source whose table is
  // not created in this test, yet it also returns no event: the fake has no scripted claims, so
  // claimed stays 0.
  EXPECT_EQ(run_customer_document_pass(deps()), std::nullopt);
  use_document_source("SELECT customer AS sourceCustomerId FROM no_rows_needed");
  EXPECT_EQ(run_customer_document_pass(deps()), std::nullopt);
  EXPECT_EQ(cloud_.claimed, 0u);
  EXPECT_EQ(passes(), 2u);
  EXPECT_TRUE(stored_events().empty());
}

TEST_F(CustomerDocumentThread, AServingPassWritesItsCountersAsInfo) {
  ASSERT_NE(shared_mariadb(), nullptr);
  std::string values;
  cloud::ErpDocumentClaimV1 claim;
  claim.claim_id = kClaimId;
  // Worked case: C1 to C10 are claimed, but only C1 to C7 get a plain LICENSE row. C8 has no type,
  // C9 has two identical rows and C10 has an image that MissingImages answers with 404. The pass
  // reports customers=10, created=7, issues=3 and makes 7 uploads, one per created customer.
  for (int customer = 1; customer <= 10; ++customer) {
    const std::string id = "C" + std::to_string(customer);
    claim.customers.push_back({id, {}});
    // Each row ends with a comma; the string appended after the loop completes the VALUES list.
    if (customer <= 7) values += "('" + id + "', 'LICENSE', NULL),";
  }
  values += "('C8', NULL, NULL), ('C9', 'GSP', NULL), ('C9', 'GSP', NULL), ('C10', 'GSP', 'http://img/c10.png')";
  ASSERT_TRUE(shared_mariadb()->run_sql(
      "DROP TABLE IF EXISTS erp_sample.thread_document_rows;"
      "CREATE TABLE erp_sample.thread_document_rows (customer VARCHAR(40), doc_type VARCHAR(40), image VARCHAR(80));"
      "INSERT INTO erp_sample.thread_document_rows VALUES " + values));
  use_document_source(
      "SELECT customer AS sourceCustomerId, doc_type AS documentTypeCode, image AS imageUrl1 FROM thread_document_rows");
  cloud_.claims = {claim};

  auto event = run_customer_document_pass(deps());
  ASSERT_TRUE(event);
  // A completed pass is Info severity, which is why nothing reaches the store below.
  EXPECT_EQ(event->severity, storage::kDiagnosticSeverityInfo);
  EXPECT_EQ(event->result, "COMPLETED");
  EXPECT_EQ(event->error_code, std::nullopt);
  EXPECT_EQ(event->detail, "customers=10,created=7,issues=3");
  EXPECT_EQ(cloud_.uploads, 7u);
  ASSERT_EQ(cloud_.reports.size(), 1u);
  // Only ERROR events are kept.
  EXPECT_TRUE(stored_events().empty());
}

TEST_F(CustomerDocumentThread, APassEndingWithAnErrorWritesItsCode) {
  ASSERT_NE(shared_mariadb(), nullptr);
  ASSERT_TRUE(shared_mariadb()->run_sql(
      "DROP TABLE IF EXISTS erp_sample.slow_document_rows;"
      "CREATE TABLE erp_sample.slow_document_rows (customer VARCHAR(40));"
      "INSERT INTO erp_sample.slow_document_rows VALUES ('C1');"));
  // SLEEP(5) per row against a 1 s command timeout makes the query overrun. The pass reports this
  // as ERP_DATABASE_TIMEOUT and stores it as one ERROR event without detail.
  use_document_source("SELECT customer AS sourceCustomerId, SLEEP(5) AS pause FROM slow_document_rows", 1);
  cloud::ErpDocumentClaimV1 claim;
  claim.claim_id = kClaimId;
  claim.customers.push_back({"C1", {}});
  cloud_.claims = {claim};

  auto event = run_customer_document_pass(deps());
  ASSERT_TRUE(event);
  EXPECT_EQ(event->result, "FAILED");
  EXPECT_EQ(event->error_code, "ERP_DATABASE_TIMEOUT");
  const auto stored = stored_events();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].severity, 4);
  EXPECT_EQ(stored[0].error_code, "ERP_DATABASE_TIMEOUT");
  EXPECT_EQ(stored[0].detail, std::nullopt);
}

TEST_F(CustomerDocumentThread, AStoreThatCannotBeOpenedIsIgnored) {
  // An accessor that always fails. Recording through it still builds and returns the event, and
  // nothing reaches the fixture's store.
  const StoreAccess broken = []() -> Result<storage::LocalStore*, AgentError> {
    return fail(AgentError::of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));
  };
  const auto event = record_customer_document_event(broken, kNow, "FAILED", AgentErrorCode::BACKEND_UNAVAILABLE,
                                                    std::nullopt);
  EXPECT_EQ(event.error_code, "BACKEND_UNAVAILABLE");
  EXPECT_TRUE(stored_events().empty());
}

}  // namespace
}  // namespace brenvia::service
