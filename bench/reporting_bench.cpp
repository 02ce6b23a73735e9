// ERP reporting benchmark: one reporting round over a large product catalogue in a private MariaDB (12 columns
// per row, Chinese texts), the local store on a real SQLite file and the fake cloud on plain HTTP answering
// every item SUCCESS; beside it the mariadb command-line client reading the same rows with --batch --quick
// into /dev/null (the floor: no conversion, nothing kept).
//
//   reporting-bench [rows] [runs]     (default 1000000 rows, round 2 run once)
//
// Round 2 (nothing changed) runs `runs` times over the same store, each in its own child and each right after a
// floor run of its own, so that a pair meets the same load on a busy machine; the goal line takes the median of
// the pairs' ratios (the medians of the floor runs and of the rounds are printed beside it).
//
// Round 1 reads, converts and hashes every row, spools the events, queues them and uploads them in batches
// of 200. Round 2 reads the unchanged catalogue again and sends nothing: its whole time is set beside the
// floor. Each round runs in a child process so that its peak resident memory (ru_maxrss) is its own. The
// phases of round 1 are taken at the store and cloud ports: read (stream, convert, hash, spool) until the
// first enqueue, queue (spool read back, store inserts) until the first due fetch, upload after that. The
// store's part of round 1 (its enqueue, fetch and settle calls, each write one transaction) is set beside a raw
// SQLite floor in the same run (sqlite_floor.hpp): round 1's queue rows inserted into a fresh store file and then
// acknowledged by row id, in transactions of 1,000 rows; both sides print their commits per 1,000 rows.
// Goals, each line ending "met" or "NOT MET": round 1's read, convert, hash and spool and round 2 as a whole
// within 2x the mariadb client, the store's part of round 1 within 2x the raw SQLite floor.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "agent-cloud/erp_uploads.hpp"
#include "agent-storage/local_store.hpp"
#include "agent-storage/sync_store.hpp"
#include "agent-sync/erp_reporting.hpp"
#include "peers/fake_cloud.hpp"
#include "peers/forwarding_reporting_store.hpp"
#include "peers/mariadb_server.hpp"
#include "peers/temp_folder.hpp"
#include "sqlite_floor.hpp"

namespace {

using brenvia::testing::MariaDbServer;
using Clock = std::chrono::steady_clock;
namespace storage = brenvia::storage;
namespace sync = brenvia::sync;
namespace cloud = brenvia::cloud;

constexpr const char* kColumns =
    "code AS sourceCatalogItemId, goods_code AS sourceGoodsCode, goods_name AS goodsName, scope AS scopeCode, "
    "maker_code AS manufacturerCode, maker AS manufacturer, barcode, insurance AS medicalInsuranceCode, spec, "
    "unit, approval AS approvalNo, updated_at AS sourceUpdatedAt";
constexpr const char* kFloorColumns =
    "code, goods_code, goods_name, scope, maker_code, maker, barcode, insurance, spec, unit, approval, updated_at";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// What a round's child reports back through a pipe.
struct RoundFigures {
  double total = 0, read = 0, queue = 0, upload = 0, in_cloud = 0, in_enqueue = 0, in_fetch = 0, in_settle = 0;
  // Round 2's split, in seconds from the child's start: the store opened, the baseline's load begun and ended
  // (it may run beside the read), the read ended (the round's first store call after it).
  double opened = 0, baseline_begin = 0, baseline_end = 0, read_end = 0;
  long peak_kib = 0;
  unsigned rows = 0, queued = 0, unchanged = 0, uploaded = 0;
  unsigned enqueue_calls = 0, settle_calls = 0;  // each one transaction, so one commit
  int status = 0;
};

class ClockNow final : public sync::SyncClock {
 public:
  std::int64_t now_unix_seconds() const override { return now; }
  std::uint64_t elapsed_millis() const override { return 0; }
  std::int64_t now = 1'796'000'000;
};

// Times the store's enqueue and fetch calls and passes everything through.
class TimedStore final : public brenvia::test_peers::ForwardingReportingStore {
 public:
  TimedStore(storage::LocalSyncStore& inner, RoundFigures& figures, Clock::time_point start)
      : ForwardingReportingStore(inner), figures_(figures), start_(start) {}
  storage::SyncResult<void> delete_baseline(std::string_view s, std::string_view t,
                                            std::span<const std::string> k) override {
    after_read();
    return inner_.delete_baseline(s, t, k);
  }
  storage::SyncResult<std::vector<storage::ErpReportingEnqueueOutcome>> enqueue_reporting_events(
      std::string_view s, std::span<const storage::ErpReportingEventInput> e) override {
    if (!first_enqueue_) first_enqueue_ = seconds_since(start_);
    after_read();
    const auto begun = Clock::now();
    auto outcomes = inner_.enqueue_reporting_events(s, e);
    figures_.in_enqueue += seconds_since(begun);
    ++figures_.enqueue_calls;
    return outcomes;
  }
  storage::SyncResult<std::vector<storage::DueErpReportingEvent>> fetch_due_reporting_events(
      std::string_view s, std::string_view c, storage::ErpReportingEventType t, std::int64_t n,
      std::uint32_t l, std::int64_t after) override {
    if (!first_fetch_) first_fetch_ = seconds_since(start_);
    after_read();
    const auto begun = Clock::now();
    auto due = inner_.fetch_due_reporting_events(s, c, t, n, l, after);
    figures_.in_fetch += seconds_since(begun);
    return due;
  }
  storage::SyncResult<void> visit_baselines(std::string_view s, std::string_view t, const BaselineVisitor& v) override {
    figures_.baseline_begin = seconds_since(start_);
    auto visited = inner_.visit_baselines(s, t, v);
    figures_.baseline_end = seconds_since(start_);
    return visited;
  }
  storage::SyncResult<void> settle_reporting_batch(std::string_view s, std::string_view c,
                                                   std::span<const storage::ErpReportingSettlement> x,
                                                   std::span<const storage::UploadBaselineEntry> a,
                                                   std::span<const storage::UploadBaselineEntry> r) override {
    const auto begun = Clock::now();
    auto settled = inner_.settle_reporting_batch(s, c, x, a, r);
    figures_.in_settle += seconds_since(begun);
    ++figures_.settle_calls;
    return settled;
  }

  std::optional<double> first_enqueue_, first_fetch_;

 private:
  void after_read() {
    if (figures_.read_end == 0) figures_.read_end = seconds_since(start_);
  }
  RoundFigures& figures_;
  Clock::time_point start_;
};

// Times the cloud calls.
class TimedCloud final : public cloud::ErpUploadCloud {
 public:
  TimedCloud(const cloud::ErpUploadCloud& inner, RoundFigures& figures) : inner_(inner), figures_(figures) {}
  cloud::CloudResult<cloud::ExternalDatabaseSyncRunV1> create_sync_run(std::string_view t) const override {
    return inner_.create_sync_run(t);
  }
  cloud::CloudResult<cloud::ProductBundleUploadResponseV1> upload_product_bundle_events(
      std::string_view t, const cloud::ProductBundleUploadV1& b) const override {
    return inner_.upload_product_bundle_events(t, b);
  }
  cloud::CloudResult<cloud::ErpReportingBatchUploadResponseV1> upload_erp_reporting_events(
      std::string_view t, const cloud::ErpReportingBatchUploadV1& b) const override {
    const auto start = Clock::now();
    auto answer = inner_.upload_erp_reporting_events(t, b);
    figures_.in_cloud += seconds_since(start);
    return answer;
  }
  cloud::CloudResult<cloud::ErpCustomerSyncBatchAckV1> upload_erp_customer_batch(
      std::string_view t, const cloud::ErpCustomerSyncBatchV1& b) const override {
    return inner_.upload_erp_customer_batch(t, b);
  }
  cloud::CloudResult<void> send_erp_heartbeat(std::string_view t, const cloud::ErpHeartbeatV1& h) const override {
    return inner_.send_erp_heartbeat(t, h);
  }

 private:
  const cloud::ErpUploadCloud& inner_;
  RoundFigures& figures_;
};

sync::ErpSyncContext bench_context(const MariaDbServer& server) {
  sync::ErpSyncContext context;
  context.configuration.configured = true;
  context.configuration.source_unique_id = "SRC-BENCH";
  context.configuration.command_timeout_seconds = 3600;
  const auto source = [](std::string key, std::string type, std::string target, std::string text, bool on) {
    sync::ErpSourceConfiguration s;
    s.key = std::move(key);
    s.object_type = std::move(type);
    s.target_field = std::move(target);
    s.command_type = "sql";
    s.command_text = std::move(text);
    s.enabled = on;
    return s;
  };
  context.configuration.sources = {
      source("erpProductInfo", "ErpProductCatalogItem", "sourceCatalogItemId",
             std::string("SELECT ") + kColumns + " FROM bench_catalogue", true),
      source("erpPurchase", "ErpPurchaseRecord", "sourceRecordId", "", false),
      source("erpSales", "ErpSalesRecord", "sourceRecordId", "", false),
      source("erpInventory", "ErpInventorySnapshot", "sourceRecordId", "", false),
  };
  cloud::ErpConnectionSettings settings;
  settings.host = "127.0.0.1";
  settings.database_name = std::string(MariaDbServer::kDatabase);
  settings.username = std::string(MariaDbServer::kUser);
  settings.password.emplace(MariaDbServer::kPassword);
  settings.port = server.port();
  settings.database_type = cloud::ErpDatabaseType::MySql;
  context.configuration.connection = std::move(settings);
  context.authorization.client_id = "client-bench";
  return context;
}

// One reporting round in a child process; the figures come back through a pipe.
RoundFigures round_in_child(const MariaDbServer& server, const std::string& cloud_url, const std::string& store_file,
                            std::uint64_t round) {
  int channel[2];
  RoundFigures figures;
  if (::pipe(channel) != 0) {
    figures.status = 4;
    return figures;
  }
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(channel[0]);
    RoundFigures f;
    const auto start = Clock::now();
    auto store = storage::LocalStore::open(store_file);
    if (!store) ::_exit(2);
    f.opened = seconds_since(start);
    storage::LocalSyncStore local(**store);
    TimedStore timed_store(local, f, start);
    cloud::CloudEndpoint endpoint;
    endpoint.base_url = cloud_url;
    endpoint.environment = "test";
    endpoint.timeouts = {30000, 30000, 60000, 60000};
    const cloud::CloudErpUploader uploader(endpoint);
    const TimedCloud timed_cloud(uploader, f);
    const sync::ErpSyncContext context = bench_context(server);
    ClockNow clock;
    clock.now += static_cast<std::int64_t>(round) * 600;
    auto outcome = sync::run_reporting("bench-token", context, {round, {}}, std::nullopt, timed_cloud, timed_store,
                                       clock);
    f.total = seconds_since(start);
    const double end = f.total;
    const double enqueue = timed_store.first_enqueue_.value_or(end);
    const double fetch = timed_store.first_fetch_.value_or(end);
    f.read = std::min(enqueue, fetch);
    f.queue = fetch - f.read;
    f.upload = end - fetch;
    if (!outcome) {
      std::fprintf(stderr, "round %llu failed: %s\n", static_cast<unsigned long long>(round),
                   std::string(brenvia::agent_error_code_text(outcome.error().code)).c_str());
      f.status = 3;
    } else {
      f.rows = outcome->catalogue.rows_read;
      f.queued = outcome->catalogue.queued;
      f.unchanged = outcome->catalogue.unchanged;
      f.uploaded = outcome->catalogue.uploaded;
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    f.peak_kib = usage.ru_maxrss;
    const bool sent = ::write(channel[1], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
    ::_exit(sent ? 0 : 1);
  }
  ::close(channel[1]);
  if (::read(channel[0], &figures, sizeof figures) != static_cast<ssize_t>(sizeof figures)) figures.status = 5;
  ::close(channel[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (status != 0 && figures.status == 0) figures.status = status;
  return figures;
}

// The store floor: the rows round 1 queued, inserted and then acknowledged in raw SQLite.
brenvia::bench::QueueCopy reporting_queue_copy() {
  return {"SELECT id, source_id, client_id, event_type, source_primary_key, sync_round, event_id, payload_hash, "
          "payload_json, source_table, next_attempt_unix FROM erp_reporting_queue WHERE id > ?1 ORDER BY id "
          "LIMIT 1000",
          "INSERT INTO erp_reporting_queue (source_id, client_id, event_type, source_primary_key, sync_round, "
          "event_id, payload_hash, payload_json, source_table, state, attempts, next_attempt_unix, created_at_unix, "
          "updated_at_unix) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0, 0, ?10, unixepoch(), unixepoch())",
          "UPDATE erp_reporting_queue SET state = 1, last_error_code = NULL, updated_at_unix = unixepoch() WHERE "
          "id = ?1",
          {4, 9}};
}

const char* verdict(bool met) { return met ? "met" : "NOT MET"; }

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  const int second_runs = std::max(1, argc > 2 ? std::atoi(argv[2]) : 1);
  std::string error;
  auto server = MariaDbServer::start(&error);
  if (!server) {
    std::fprintf(stderr, "MariaDB did not start: %s\n", error.c_str());
    return 1;
  }
  const std::string fill =
      "USE erp_sample;\n"
      "CREATE TABLE bench_catalogue (code VARCHAR(32), goods_code VARCHAR(32), goods_name VARCHAR(100), "
      "scope VARCHAR(50), maker_code VARCHAR(32), maker VARCHAR(100), barcode VARCHAR(32), insurance VARCHAR(32), "
      "spec VARCHAR(50), unit VARCHAR(8), approval VARCHAR(50), updated_at DATETIME) DEFAULT CHARSET utf8mb4;\n"
      "INSERT INTO bench_catalogue SELECT CONCAT('C', a.n * 1000 + b.n), CONCAT('G', a.n * 1000 + b.n), "
      "CONCAT('阿莫西林胶囊 ', b.n), '处方药', CONCAT('M', a.n % 50), '华北制药股份有限公司', "
      "CONCAT('69', LPAD(a.n * 1000 + b.n, 11, '0')), CONCAT('XJ01CA', b.n), '0.25g*24粒', '盒', "
      "CONCAT('国药准字H', 13020000 + a.n), '2024-03-05 08:30:00' FROM numbers a, numbers b "
      "WHERE a.n * 1000 + b.n <= " + std::to_string(rows + 1000) + " LIMIT " + std::to_string(rows) + ";\n";
  if (!server->run_sql(fill)) {
    std::fprintf(stderr, "filling bench_catalogue failed\n");
    return 1;
  }

  // The floor: the mariadb client reading the same rows, the faster of two runs (the first may find the
  // table's pages cold).
  const std::string command = "mariadb --no-defaults --batch --quick -h127.0.0.1 -P" + std::to_string(server->port()) +
                              " -u" + std::string(MariaDbServer::kUser) + " -p" + std::string(MariaDbServer::kPassword) +
                              " " + std::string(MariaDbServer::kDatabase) + " -e \"SELECT " + kFloorColumns +
                              " FROM bench_catalogue\" > /dev/null";
  const auto floor_run = [&]() -> std::optional<double> {
    const auto floor_start = Clock::now();
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "the mariadb client failed\n");
      return std::nullopt;
    }
    return seconds_since(floor_start);
  };
  double floor = 0;
  for (int run = 0; run < 2; ++run) {
    const std::optional<double> taken = floor_run();
    if (!taken) return 1;
    floor = run == 0 ? *taken : std::min(floor, *taken);
  }

  brenvia::test_peers::FakeCloudOptions options;
  options.tls = brenvia::test_peers::FakeCloudTls::None;
  auto fake = brenvia::test_peers::FakeCloud::start(options);
  if (!fake) {
    std::fprintf(stderr, "fake cloud: %s\n", fake.error().c_str());
    return 1;
  }
  if (!(*fake)->set_replies({brenvia::test_peers::FakeReply::generated(
          "POST", "/api/v1/external-database/catalog-reporting/events/batch", "items")})) {
    return 1;
  }
  brenvia::test_peers::TempFolder folder("brenvia-reporting-bench");
  const std::string store_file = (folder / "store.db").string();

  const RoundFigures first = round_in_child(*server, (*fake)->base_url(), store_file, 1);
  (void)(*fake)->clear_log();
  // Round 2 in pairs: a floor run, then the round, so that both meet about the same load.
  std::vector<RoundFigures> seconds;
  std::vector<double> pair_floors;
  for (int run = 0; run < second_runs; ++run) {
    const std::optional<double> taken = floor_run();
    if (!taken) return 1;
    pair_floors.push_back(*taken);
    seconds.push_back(round_in_child(*server, (*fake)->base_url(), store_file, 2 + static_cast<std::uint64_t>(run)));
  }
  const auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  };
  std::vector<double> pair_ratios, second_totals;
  for (std::size_t run = 0; run < seconds.size(); ++run) {
    pair_ratios.push_back(seconds[run].total / pair_floors[run]);
    second_totals.push_back(seconds[run].total);
  }
  const double second_ratio = median(pair_ratios);
  const double second_floor = median(pair_floors);
  const double second_total = median(second_totals);
  // The run whose phases are shown: the one nearest the median ratio.
  std::size_t shown = 0;
  for (std::size_t run = 1; run < seconds.size(); ++run) {
    if (std::abs(pair_ratios[run] - second_ratio) < std::abs(pair_ratios[shown] - second_ratio)) shown = run;
  }
  const RoundFigures& second = seconds[shown];

  const brenvia::bench::SqliteFloor store_floor =
      brenvia::bench::sqlite_floor(store_file, (folder / "floor.db").string(), reporting_queue_copy());

  const double per_thousand = first.rows > 0 ? 1000.0 / first.rows : 0;
  const double store_phases = first.in_enqueue + first.in_fetch + first.in_settle;
  const double store_floor_total = store_floor.seconds();
  const double read_ratio = first.read / floor;
  const double store_ratio = store_floor_total > 0 ? store_phases / store_floor_total : 0;
  std::printf("rows: %ld, 12 columns\n", rows);
  std::printf("floor before round 1 (mariadb --batch --quick > /dev/null, the faster of two runs): %.2f s\n", floor);
  std::printf("store floor (raw SQLite, same schema and settings, transactions of 1,000 rows): %.2f s "
              "(insert %.2f s, update %.2f s), %u rows, %.2f commits per 1,000 rows, peak %ld KiB (exit %d)\n",
              store_floor_total, store_floor.insert, store_floor.update, store_floor.rows,
              store_floor.commits_per_thousand(), store_floor.peak_kib,
              store_floor.status);
  std::printf("round 1: %.2f s, peak %ld KiB (exit %d): %u read, %u queued, %u uploaded\n", first.total,
              first.peak_kib, first.status, first.rows, first.queued, first.uploaded);
  std::printf("  read, convert, hash, spool: %.2f s (%.2fx the floor)\n", first.read, read_ratio);
  std::printf("  queue (spool to store):     %.2f s (of which %.2f s in the store)\n", first.queue, first.in_enqueue);
  std::printf("  upload and settle:          %.2f s (%.2f s waiting for the cloud, %.2f s fetching, %.2f s settling)\n",
              first.upload, first.in_cloud, first.in_fetch, first.in_settle);
  std::printf("  store phases (enqueue + fetch + settle): %.2f s, %.2f commits per 1,000 rows (%u enqueue, %u settle)\n",
              store_phases, (first.enqueue_calls + first.settle_calls) * per_thousand, first.enqueue_calls,
              first.settle_calls);
  std::printf("round 2, nothing changed, %zu run(s), each right after a floor run of its own:\n", seconds.size());
  for (std::size_t run = 0; run < seconds.size(); ++run) {
    const RoundFigures& each = seconds[run];
    std::printf("  pair %zu: floor %.2f s, round 2 %.2f s, ratio %.2f, peak %ld KiB (exit %d): %u read, %u unchanged, "
                "%u uploaded; baseline load %.2f-%.2f s, read ends %.2f s\n",
                run + 1, pair_floors[run], each.total, pair_ratios[run], each.peak_kib, each.status, each.rows,
                each.unchanged, each.uploaded, each.baseline_begin, each.baseline_end, each.read_end);
  }
  std::printf("  median floor %.2f s, median round 2 %.2f s, median of the pairs' ratios %.2f\n", second_floor,
              second_total, second_ratio);
  std::printf("  pair %zu (nearest the median ratio): store open %.2f s, baseline load %.2f-%.2f s, read ends %.2f s, "
              "after the read %.2f s (seconds from the round's start), peak %ld KiB\n",
              shown + 1, second.opened, second.baseline_begin, second.baseline_end, second.read_end,
              second.total - second.read_end, second.peak_kib);
  std::printf("goal: round 1 read, convert, hash, spool <= 2x the mariadb floor: %.2f s vs %.2f s, ratio %.2f: %s\n",
              first.read, floor, read_ratio, verdict(read_ratio <= 2.0));
  std::printf("goal: round 2 <= 2x the mariadb floor (median of the pairs): %.2f s vs %.2f s, ratio %.2f: %s\n",
              second_total, second_floor, second_ratio, verdict(second_ratio <= 2.0));
  std::printf("goal: round 1 store phases <= 2x the raw SQLite floor: %.2f s vs %.2f s, ratio %.2f: %s\n",
              store_phases, store_floor_total, store_ratio, verdict(store_ratio > 0 && store_ratio <= 2.0));
  const bool seconds_ok = std::all_of(seconds.begin(), seconds.end(), [](const RoundFigures& f) { return f.status == 0; });
  return first.status == 0 && seconds_ok && store_floor.status == 0 ? 0 : 1;
}
