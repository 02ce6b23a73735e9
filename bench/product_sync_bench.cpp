// Product sync benchmark: an ERP of N products (master data, a price and 1-3 stock lots each, default 100,000)
// in a private MariaDB, synced to the fake cloud (plain HTTP on loopback) through the local store on a real
// SQLite file. A sync run names at most 10,000 targets and a drain sends at most 100 bundles, so the products
// go as N / 10,000 target sets. A sync run names every code the cloud wants (codes outside it lose their
// baselines and pending bundles), so the phases run set by set, each as the next round of the same targets,
// and each phase's figures are summed over the sets:
//   (a) first upload: one run (reads, compares, queues every code, drains 100), then drains until the queue is
//       empty;
//   (b) a round with nothing changed: reads and compares, sends nothing;
//   (c) a round after 1% of the set's prices changed: only those codes are sent.
// Floors, measured in the same run: the mariadb client (--batch --quick, output to /dev/null) running the same
// key-lookup statements (keys written in as literals, all on one connection), plus for (a) and (c) the same
// request bodies posted through the cloud request engine alone, without the queue, the store or the reading
// of answers into records. The goal is each phase within 1.5x of its floor; those figures are printed, never
// judged. The store's part of (a), its calls timed at the store port with the commits counted, is set beside
// a raw SQLite floor that inserts the same queue rows and then acknowledges them, in transactions of 1,000
// rows (goal: within 2x, judged). The store's time is split by call (queueing, fetching due rows, settling,
// the rest), and a second raw SQLite floor acknowledging at most 100 rows per transaction is printed beside it,
// not judged: a run drains at most 100 bundles and settles them before it returns, so that is the fewest
// commits the store can make for (a).
//
//   product-sync-bench [products] [--store-calls]      (products: a multiple of 10,000; default 100000)
//
// --store-calls runs (a) alone and sets its store calls beside the two raw SQLite floors: the same store
// figures as a full run, without (b), (c) and the client and posting floors (about half the time).
//
// Each phase and each floor runs in a child process, so its peak resident memory is its own. At 100,000
// products an optimised build takes about 14 minutes on a busy shared machine (20,000: about 3), nearly all of
// it posting one request per bundle, once in (a) and once more for its floor, to the fake cloud. The store
// commits once per 1,000 bundles queued and once per drain of up to 100 bundles settled.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <type_traits>
#include <string>
#include <vector>

#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-cloud/cloud_request.hpp"
#include "agent-cloud/erp_upload_records.hpp"
#include "agent-cloud/erp_uploads.hpp"
#include "agent-core/time.hpp"
#include "agent-storage/local_store.hpp"
#include "agent-storage/sql.hpp"
#include "agent-storage/sync_store.hpp"
#include "agent-sync/product_sync.hpp"
#include "agent-sync/source_query.hpp"
#include "peers/fake_cloud.hpp"
#include "peers/mariadb_server.hpp"
#include "peers/temp_folder.hpp"
#include "sqlite_floor.hpp"

namespace {

using namespace brenvia;
using brenvia::testing::MariaDbServer;

constexpr std::size_t kSetSize = 10000;
constexpr std::string_view kToken = "bench-device-token";
constexpr std::string_view kSourceId = "bench-src";

constexpr std::string_view kInfoQuery =
    "select goods_code as sourceGoodsCode, goods_name as goodsName, barcode, spec, unit, maker as manufacturer,"
    " approval_no as approvalNo from pb_info";
constexpr std::string_view kPriceQuery =
    "select goods_code as sourceGoodsCode, downstream as downstreamSalePrice, direct as directBuyerSalePrice,"
    " original as originalPrice from pb_price";
constexpr std::string_view kStockQuery =
    "select goods_code as sourceGoodsCode, batch_no as batchNo, production_date as productionDate,"
    " valid_until as validUntil, qty as stockQty, warehouse as warehouseCode from pb_stock";

struct Figures {
  double seconds = 0;
  long peak_kib = 0;
  std::uint64_t requests = 0;
  std::uint64_t queued = 0;
  int status = 0;
  double in_store = 0;           // inside the store's writing and fetching calls
  std::uint64_t store_writes = 0;  // calls that write, each one transaction and so one commit
  // Where the store's time went: queueing, fetching due rows, settling answers, the rest (withdrawing and
  // pruning at the start of a run), with the writing calls of each.
  double in_enqueue = 0, in_fetch = 0, in_settle = 0, in_other = 0;
  double cpu_in_store = 0;  // of in_store, the thread's own processor time (the rest: waiting, mostly on the disk)
  double cpu_in_enqueue = 0, cpu_in_settle = 0;
  std::uint64_t enqueue_writes = 0, settle_writes = 0;
};

double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Times the store calls of a product run and counts those that write; everything passes through.
class TimedProductStore final : public storage::ProductSyncStore {
 public:
  TimedProductStore(storage::LocalSyncStore& inner, Figures& figures) : inner_(inner), figures_(figures) {}
  using Entries = std::vector<storage::UploadBaselineEntry>;
  storage::SyncResult<Entries> load_baselines(std::string_view s, std::string_view t) override {
    return inner_.load_baselines(s, t);
  }
  storage::SyncResult<void> upsert_baseline(std::string_view s, std::span<const storage::UploadBaselineEntry> e) override {
    return writing([&] { return inner_.upsert_baseline(s, e); });
  }
  storage::SyncResult<void> delete_baseline(std::string_view s, std::string_view t,
                                            std::span<const std::string> k) override {
    return writing([&] { return inner_.delete_baseline(s, t, k); });
  }
  storage::SyncResult<void> reconcile_baselines(std::string_view s, std::string_view t,
                                                std::span<const std::string> k) override {
    return writing([&] { return inner_.reconcile_baselines(s, t, k); });
  }
  storage::SyncResult<storage::ProductBundleEnqueueOutcome> enqueue_bundle(std::string_view s, std::string_view c,
                                                                          std::string_view e,
                                                                          std::string_view p) override {
    return writing([&] { return inner_.enqueue_bundle(s, c, e, p); }, &Figures::in_enqueue, &Figures::enqueue_writes);
  }
  storage::SyncResult<std::vector<storage::ProductBundleEnqueueOutcome>> enqueue_bundles(
      std::string_view s, std::span<const storage::ProductBundleInput> b) override {
    return writing([&] { return inner_.enqueue_bundles(s, b); }, &Figures::in_enqueue, &Figures::enqueue_writes);
  }
  storage::SyncResult<std::uint64_t> deactivate_bundles(std::string_view s, std::span<const std::string> c) override {
    return writing([&] { return inner_.deactivate_bundles(s, c); });
  }
  storage::SyncResult<std::vector<storage::QueuedProductBundle>> fetch_due_bundles(std::string_view s,
                                                                                   std::int64_t n,
                                                                                   std::uint32_t l) override {
    const auto begun = std::chrono::steady_clock::now();
    const double cpu_begun = thread_cpu_seconds();
    auto due = inner_.fetch_due_bundles(s, n, l);
    figures_.cpu_in_store += thread_cpu_seconds() - cpu_begun;
    const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    figures_.in_store += spent;
    figures_.in_fetch += spent;
    return due;
  }
  storage::SyncResult<void> ack_bundle(std::string_view s, std::string_view e) override {
    return writing([&] { return inner_.ack_bundle(s, e); }, &Figures::in_settle, &Figures::settle_writes);
  }
  storage::SyncResult<void> retry_bundle(std::string_view s, std::string_view e, std::int64_t n,
                                         std::string_view c) override {
    return writing([&] { return inner_.retry_bundle(s, e, n, c); }, &Figures::in_settle, &Figures::settle_writes);
  }
  storage::SyncResult<void> fail_bundle(std::string_view s, std::string_view e, std::string_view c) override {
    return writing([&] { return inner_.fail_bundle(s, e, c); }, &Figures::in_settle, &Figures::settle_writes);
  }
  storage::SyncResult<void> settle_bundles(std::string_view s,
                                           std::span<const storage::ProductBundleSettlement> x) override {
    return writing([&] { return inner_.settle_bundles(s, x); }, &Figures::in_settle, &Figures::settle_writes);
  }

 private:
  template <class Call>
  std::invoke_result_t<const Call&> writing(const Call& call, double Figures::*part = &Figures::in_other,
                                            std::uint64_t Figures::*writes = nullptr) {
    const auto begun = std::chrono::steady_clock::now();
    const double cpu_begun = thread_cpu_seconds();
    auto result = call();
    const double cpu = thread_cpu_seconds() - cpu_begun;
    figures_.cpu_in_store += cpu;
    if (part == &Figures::in_enqueue) figures_.cpu_in_enqueue += cpu;
    if (part == &Figures::in_settle) figures_.cpu_in_settle += cpu;
    const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    figures_.in_store += spent;
    figures_.*part += spent;
    ++figures_.store_writes;
    if (writes != nullptr) ++(figures_.*writes);
    return result;
  }

  storage::LocalSyncStore& inner_;
  Figures& figures_;
};

// Runs `body` in a child; its figures come back through a pipe, the peak memory from wait4.
Figures in_child(const std::function<int(Figures&)>& body) {
  int channel[2];
  if (::pipe(channel) != 0) return Figures{0, 0, 0, 0, 90, 0, 0};
  std::fflush(stdout);
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(channel[0]);
    Figures figures;
    figures.status = body(figures);
    const bool sent = ::write(channel[1], &figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
    ::_exit(sent ? 0 : 91);
  }
  ::close(channel[1]);
  Figures figures{0, 0, 0, 0, 92, 0, 0};
  if (::read(channel[0], &figures, sizeof figures) != static_cast<ssize_t>(sizeof figures)) figures.status = 92;
  ::close(channel[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  // A child that timed its own work (leaving out its preparation) keeps its figure.
  if (figures.seconds == 0) figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  figures.peak_kib = usage.ru_maxrss;
  if (status != 0 && figures.status == 0) figures.status = status;
  return figures;
}

std::string code_of(std::size_t n) {
  char text[16];
  std::snprintf(text, sizeof text, "P%06zu", n);
  return text;
}

sync::ErpSyncContext bench_context(const MariaDbServer& server) {
  sync::ErpSyncContext context;
  auto& configuration = context.configuration;
  configuration.configured = true;
  configuration.source_unique_id = std::string(kSourceId);
  configuration.command_timeout_seconds = 600;
  const std::string_view queries[] = {kInfoQuery, kPriceQuery, kStockQuery};
  for (std::size_t k = 0; k < 3; ++k) {
    sync::ErpSourceConfiguration source;
    source.key = sync::kProductSourceKeys[k];
    source.enabled = true;
    source.object_type = sync::kProductObjectTypes[k];
    source.command_type = "sql";
    source.command_text = queries[k];
    source.target_field = "sourceGoodsCode";
    configuration.sources.push_back(std::move(source));
  }
  cloud::ErpConnectionSettings settings;
  settings.host = "127.0.0.1";
  settings.database_name = std::string(MariaDbServer::kDatabase);
  settings.username = std::string(MariaDbServer::kUser);
  settings.password.emplace(MariaDbServer::kPassword);
  settings.port = server.port();
  settings.database_type = cloud::ErpDatabaseType::MySql;
  configuration.connection = std::move(settings);
  context.authorization.client_id = "bench-client";
  context.authorization.external_database_source_unique_id = std::string(kSourceId);
  return context;
}

cloud::ExternalDatabaseSyncRunV1 target_set(std::size_t set, std::uint64_t round) {
  cloud::ExternalDatabaseSyncRunV1 run{round, {}};
  run.targets.reserve(kSetSize);
  for (std::size_t i = 0; i < kSetSize; ++i) run.targets.push_back({code_of(set * kSetSize + i + 1), false});
  return run;
}

struct Setup {
  const MariaDbServer& server;
  cloud::CloudEndpoint endpoint;
  std::filesystem::path store_file;
  std::size_t sets = 0;
};

// One round of target set `set`; with `drain_to_empty` the queue is then drained until nothing is due.
int sync_round(const Setup& setup, std::size_t set, std::uint64_t round, bool drain_to_empty, Figures& figures) {
  auto store = storage::LocalStore::open(setup.store_file);
  if (!store) return 10;
  storage::LocalSyncStore local_store(**store);
  TimedProductStore sync_store(local_store, figures);
  const cloud::CloudErpUploader uploader(setup.endpoint);
  const sync::SteadySyncClock clock;
  const sync::ErpSyncContext context = bench_context(setup.server);
  const sync::ProductSyncPorts ports{uploader, sync_store, clock};
  auto summary = sync::run_product_channel(kToken, context, target_set(set, round), ports);
  if (!summary) {
    std::fprintf(stderr, "run failed: %s\n", std::string(agent_error_code_text(summary.error().code)).c_str());
    return 11;
  }
  figures.queued += summary->queued;
  std::uint64_t sent = summary->uploaded + summary->retried + summary->rejected;
  while (drain_to_empty) {
    sync::ProductSyncSummary drained;
    if (!sync::drain_product_upload_queue(kToken, kSourceId, uploader, sync_store, clock.now_unix_seconds(), drained,
                                          sync::kAllProductKinds)) {
      return 12;
    }
    const std::uint64_t count = drained.uploaded + drained.retried + drained.rejected;
    if (count == 0) break;
    sent += count;
  }
  figures.requests += sent;
  return 0;
}

using IdRanges = std::vector<std::pair<std::int64_t, std::int64_t>>;  // (after, up to and including)

// The request bodies of the queue rows in the id ranges, as the uploader writes them.
std::vector<std::string> sent_bodies(const std::filesystem::path& store_file, const IdRanges& ranges) {
  std::vector<std::string> bodies;
  auto store = storage::LocalStore::open(store_file);
  if (!store) return bodies;
  std::vector<std::string> payloads;
  auto read = storage::with_store(**store, [&](storage::Connection& db) -> storage::StorageResult<void> {
    auto s = storage::Statement::prepare(db, "SELECT payload_json FROM sync_queue WHERE id > ?1 AND id <= ?2 ORDER BY id");
    if (!s) return fail(s.error());
    for (const auto& [after, upto] : ranges) {
      if (auto reset = s->reset(); !reset) return reset;
      if (auto bound = s->bind_all(after, upto); !bound) return bound;
      while (true) {
        auto more = s->step();
        if (!more) return fail(more.error());
        if (!*more) break;
        payloads.push_back(s->column_text(0).value());
      }
    }
    return {};
  });
  if (!read) return bodies;
  for (const std::string& payload : payloads) {
    auto bundle = cloud::read_stored_product_bundle(payload);
    if (!bundle) continue;
    auto body = json::to_json(bundle->request);
    if (body) bodies.push_back(std::move(*body));
  }
  return bodies;
}

std::int64_t last_queue_id(const std::filesystem::path& store_file) {
  auto store = storage::LocalStore::open(store_file);
  if (!store) return -1;
  auto id = storage::with_store(**store, [&](storage::Connection& db) -> storage::StorageResult<std::int64_t> {
    auto s = storage::Statement::prepare(db, "SELECT COALESCE(MAX(id), 0) FROM sync_queue");
    if (!s) return fail(s.error());
    auto row = s->step();
    if (!row) return fail(row.error());
    return s->column_int64(0);
  });
  return id ? *id : -1;
}

// The key-lookup statements of every set and kind, keys written in as literals (the codes are plain).
std::string lookup_statements(std::size_t sets) {
  std::string text;
  const std::string_view queries[] = {kInfoQuery, kPriceQuery, kStockQuery};
  for (std::size_t set = 0; set < sets; ++set) {
    for (std::string_view query : queries) {
      for (std::size_t start = 0; start < kSetSize; start += sync::kMaxLookupKeys) {
        const std::string statement = sync::key_lookup_statement(cloud::ErpDatabaseType::MySql, query,
                                                                 "sourceGoodsCode", sync::kMaxLookupKeys);
        std::size_t key = set * kSetSize + start + 1;
        for (char c : statement) {
          if (c == '?') text += "'" + code_of(key++) + "'";
          else text += c;
        }
        text += ";\n";
      }
    }
  }
  return text;
}

// Posts the bodies of the queue rows in the ranges; only the posting is timed.
int post_bodies(const Setup& setup, const IdRanges& ranges, Figures& figures) {
  const std::vector<std::string> bodies = sent_bodies(setup.store_file, ranges);
  const cloud::CloudEndpoint& endpoint = setup.endpoint;
  const auto started = std::chrono::steady_clock::now();
  for (const std::string& body : bodies) {
    auto response = cloud::json_request(endpoint, kToken, "POST", "/external-database/events/batch",
                                        cloud::body_bytes(body));
    if (!response || response->status != 200) return 20;
    ++figures.requests;
  }
  figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return 0;
}

void report(const char* name, const Figures& ours, const Figures& floor_figures) {
  std::printf("%-34s %8.2f s  %7llu requests  %8ld KiB peak  (exit %d)\n", name, ours.seconds,
              static_cast<unsigned long long>(ours.requests), ours.peak_kib, ours.status);
  std::printf("  %-32s %8.2f s  %7llu requests  %8ld KiB peak  (exit %d)   ratio %.2f\n", "floor", floor_figures.seconds,
              static_cast<unsigned long long>(floor_figures.requests), floor_figures.peak_kib, floor_figures.status,
              floor_figures.seconds > 0 ? ours.seconds / floor_figures.seconds : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const long products = argc > 1 ? std::atol(argv[1]) : 100000;
  const bool store_calls_only = argc > 2 && std::string_view(argv[2]) == "--store-calls";
  if (products <= 0 || products % static_cast<long>(kSetSize) != 0 || products > 1000000) {
    std::fprintf(stderr, "products must be a multiple of %zu, at most 1000000\n", kSetSize);
    return 2;
  }
  const std::size_t sets = static_cast<std::size_t>(products) / kSetSize;

  std::string error;
  auto server = MariaDbServer::start(&error);
  if (!server) {
    std::fprintf(stderr, "MariaDB did not start: %s\n", error.c_str());
    return 1;
  }
  const std::string n = "((a.n - 1) * 1000 + b.n)";
  const std::string fill =
      "USE erp_sample;\n"
      "CREATE TABLE pb_info (goods_code VARCHAR(32) PRIMARY KEY, goods_name VARCHAR(100), barcode VARCHAR(20),"
      " spec VARCHAR(50), unit VARCHAR(8), maker VARCHAR(50), approval_no VARCHAR(20)) CHARACTER SET utf8mb4;\n"
      "CREATE TABLE pb_price (goods_code VARCHAR(32) PRIMARY KEY, downstream DECIMAL(12,2), direct DECIMAL(12,2),"
      " original DECIMAL(12,2)) CHARACTER SET utf8mb4;\n"
      "CREATE TABLE pb_stock (goods_code VARCHAR(32), batch_no VARCHAR(20), production_date DATE, valid_until DATE,"
      " qty DECIMAL(12,2), warehouse VARCHAR(8), INDEX (goods_code)) CHARACTER SET utf8mb4;\n"
      "INSERT INTO pb_info SELECT CONCAT('P', LPAD(" + n + ", 6, '0')), CONCAT('阿莫西林胶囊 ', " + n + "),"
      " CONCAT('69', LPAD(" + n + ", 11, '0')), '0.25g*24粒', '盒', '仁和药业', CONCAT('国药准字H', " + n + ")"
      " FROM numbers a, numbers b WHERE a.n <= " + std::to_string(products / 1000) + ";\n"
      "INSERT INTO pb_price SELECT CONCAT('P', LPAD(" + n + ", 6, '0')), (" + n + " % 997) + 0.50,"
      " (" + n + " % 991) + 0.25, NULL FROM numbers a, numbers b WHERE a.n <= " + std::to_string(products / 1000) + ";\n"
      "INSERT INTO pb_stock SELECT CONCAT('P', LPAD(" + n + ", 6, '0')), CONCAT('B', " + n + ", '-', k.n), '2024-01-01',"
      " '2026-12-31', (" + n + " % 50) + k.n, 'W1' FROM numbers a, numbers b, numbers k"
      " WHERE a.n <= " + std::to_string(products / 1000) + " AND k.n <= 1 + (" + n + " % 3);\n";
  if (!server->run_sql(fill)) {
    std::fprintf(stderr, "filling the product tables failed\n");
    return 1;
  }

  test_peers::FakeCloudOptions options;
  options.tls = test_peers::FakeCloudTls::None;
  auto cloud = test_peers::FakeCloud::start(options);
  if (!cloud) {
    std::fprintf(stderr, "fake cloud did not start: %s\n", cloud.error().c_str());
    return 1;
  }
  if (!(*cloud)->set_replies({test_peers::FakeReply::generated("POST", "/api/v1/external-database/events/batch",
                                                               "items")})) {
    return 1;
  }
  test_peers::TempFolder folder("brenvia-product-bench");
  Setup setup{*server, {}, folder / "store.db", sets};
  setup.endpoint.base_url = (*cloud)->base_url();
  setup.endpoint.environment = "test";

  const std::string statements_file = (folder / "lookups.sql").string();
  {
    std::ofstream out(statements_file);
    out << lookup_statements(sets);
  }
  const std::string client = "mariadb --no-defaults --batch --quick -h127.0.0.1 -P" + std::to_string(server->port()) +
                             " -u" + std::string(MariaDbServer::kUser) + " -p" + std::string(MariaDbServer::kPassword) +
                             " " + std::string(MariaDbServer::kDatabase) + " < " + statements_file + " > /dev/null";
  const auto lookups_floor = [&] {
    return in_child([&](Figures&) { return std::system(client.c_str()) == 0 ? 0 : 30; });
  };

  std::printf("products: %ld in %zu target sets of %zu; stock lots: 1-3 per product\n", products, sets, kSetSize);
  const auto forget_requests = [&] { (void)(*cloud)->clear_log(); };

  // A sync run names every code the cloud wants: codes outside it lose their baselines and pending bundles.
  // So the three phases run set by set, each as the next round of the same targets; each phase's figures
  // add up over the sets (peak: the largest of its children).
  Figures first, unchanged, changed;
  IdRanges first_rows, changed_rows;
  const auto add = [](Figures& total, const Figures& one) {
    total.seconds += one.seconds;
    total.requests += one.requests;
    total.queued += one.queued;
    total.peak_kib = std::max(total.peak_kib, one.peak_kib);
    total.in_store += one.in_store;
    total.store_writes += one.store_writes;
    total.in_enqueue += one.in_enqueue;
    total.in_fetch += one.in_fetch;
    total.in_settle += one.in_settle;
    total.in_other += one.in_other;
    total.cpu_in_store += one.cpu_in_store;
    total.cpu_in_enqueue += one.cpu_in_enqueue;
    total.cpu_in_settle += one.cpu_in_settle;
    total.enqueue_writes += one.enqueue_writes;
    total.settle_writes += one.settle_writes;
    if (one.status != 0) total.status = one.status;
  };
  std::uint64_t round = 1;
  for (std::size_t set = 0; set < sets; ++set) {
    std::int64_t before = last_queue_id(setup.store_file);
    {
      const Figures one = in_child([&](Figures& f) { return sync_round(setup, set, round, true, f); });
      // Set by set, so that a cost growing with the tables shows.
      if (store_calls_only) {
        std::printf("  set %2zu store calls %.2f s (processor %.2f s): queueing %.2f s, fetching %.2f s, settling %.2f s, "
                    "withdrawing and pruning %.2f s\n",
                    set + 1, one.in_store, one.cpu_in_store, one.in_enqueue, one.in_fetch, one.in_settle, one.in_other);
      }
      add(first, one);
    }
    first_rows.emplace_back(before, last_queue_id(setup.store_file));
    ++round;
    if (store_calls_only) {
      forget_requests();
      continue;
    }
    add(unchanged, in_child([&](Figures& f) { return sync_round(setup, set, round, false, f); }));
    ++round;
    // 1% of this set's prices change.
    const std::string low = code_of(set * kSetSize + 1);
    const std::string high = code_of((set + 1) * kSetSize);
    if (!server->run_sql("USE erp_sample; UPDATE pb_price SET downstream = downstream + 1 WHERE goods_code BETWEEN '" +
                         low + "' AND '" + high + "' AND CAST(SUBSTRING(goods_code, 2) AS UNSIGNED) % 100 = 7;")) {
      std::fprintf(stderr, "changing prices failed\n");
      return 1;
    }
    before = last_queue_id(setup.store_file);
    add(changed, in_child([&](Figures& f) { return sync_round(setup, set, round, false, f); }));
    changed_rows.emplace_back(before, last_queue_id(setup.store_file));
    ++round;
    forget_requests();
  }

  // The store floor: the rows of (a) inserted and acknowledged in raw SQLite.
  std::string in_first = "0";
  for (const auto& [after, upto] : first_rows) {
    in_first += " OR id BETWEEN " + std::to_string(after + 1) + " AND " + std::to_string(upto);
  }
  const bench::QueueCopy copy{
      "SELECT id, source_id, queue_kind, event_id, payload_sha256, payload_json FROM sync_queue WHERE id > ?1 AND (" +
          in_first + ") ORDER BY id LIMIT 1000",
      "INSERT INTO sync_queue (source_id, queue_kind, event_id, payload_sha256, payload_json, created_at_unix, "
      "updated_at_unix) VALUES (?1, ?2, ?3, ?4, ?5, unixepoch(), unixepoch())",
      "UPDATE sync_queue SET state = 1, updated_at_unix = unixepoch(), last_error_code = NULL WHERE id = ?1",
      {}};
  const bench::SqliteFloor store_floor = bench::sqlite_floor(setup.store_file.string(), (folder / "floor.db").string(), copy);
  // Shown beside it, not judged: the same raw SQLite acknowledging at most 100 rows per transaction, as a drain
  // does, since a run drains at most 100 bundles and settles them before it returns.
  bench::QueueCopy per_drain = copy;
  per_drain.update_rows_per_commit = sync::kProductDrainLimit;
  const bench::SqliteFloor drain_floor =
      bench::sqlite_floor(setup.store_file.string(), (folder / "drain-floor.db").string(), per_drain);
  // (b), (c) and the client and posting floors; a store-calls run leaves them out.
  Figures first_floor, unchanged_floor, changed_floor;
  if (store_calls_only) {
    std::printf("(a) first upload, drained to empty %8.2f s  %7llu requests  %8ld KiB peak  (exit %d)\n", first.seconds,
                static_cast<unsigned long long>(first.requests), first.peak_kib, first.status);
  } else {
    const Figures lookups = lookups_floor();
    const Figures first_posts = in_child([&](Figures& f) { return post_bodies(setup, first_rows, f); });
    forget_requests();
    const Figures changed_posts = in_child([&](Figures& f) { return post_bodies(setup, changed_rows, f); });
    forget_requests();
    const auto floor_of = [&](const Figures& posts) {
      return Figures{lookups.seconds + posts.seconds, std::max(lookups.peak_kib, posts.peak_kib), posts.requests, 0,
                     lookups.status | posts.status, 0, 0};
    };
    first_floor = floor_of(first_posts);
    unchanged_floor = lookups;
    changed_floor = floor_of(changed_posts);
    std::printf("floors: the mariadb client running the same %zu key-lookup statements, plus the same request bodies\n"
                "posted through the cloud request engine alone (peak: the larger of the two)\n",
                sets * 3 * (kSetSize / sync::kMaxLookupKeys));
    std::printf("lookups alone: %.2f s; posts alone: (a) %.2f s, (c) %.2f s\n", unchanged_floor.seconds,
                first_posts.seconds, changed_posts.seconds);
    report("(a) first upload, drained to empty", first, first_floor);
  }
  std::printf("  queued %llu bundles\n", static_cast<unsigned long long>(first.queued));
  const double store_ratio = store_floor.seconds() > 0 ? first.in_store / store_floor.seconds() : 0;
  std::printf("  store calls: %.2f s, %.2f commits per 1,000 bundles; store floor (raw SQLite, same schema and "
              "settings, the same rows inserted then acknowledged in transactions of 1,000): %.2f s (insert %.2f s, "
              "update %.2f s), %u rows, %.2f commits per 1,000 rows, peak %ld KiB (exit %d)\n",
              first.in_store, first.queued > 0 ? first.store_writes * 1000.0 / first.queued : 0.0,
              store_floor.seconds(), store_floor.insert, store_floor.update, store_floor.rows,
              store_floor.commits_per_thousand(), store_floor.peak_kib, store_floor.status);
  std::printf("  store calls by part: queueing %.2f s (%llu commits), fetching due rows %.2f s, settling %.2f s (%llu "
              "commits), withdrawing and pruning %.2f s; processor time in them %.2f s (queueing %.2f s, settling %.2f s), the rest "
              "waiting\n",
              first.in_enqueue, static_cast<unsigned long long>(first.enqueue_writes), first.in_fetch, first.in_settle,
              static_cast<unsigned long long>(first.settle_writes), first.in_other, first.cpu_in_store, first.cpu_in_enqueue,
              first.cpu_in_settle);
  const double drain_ratio = drain_floor.seconds() > 0 ? first.in_store / drain_floor.seconds() : 0;
  std::printf("  raw SQLite acknowledging 100 rows per transaction (one drain's most): %.2f s (insert %.2f s, update "
              "%.2f s), %.2f commits per 1,000 rows, peak %ld KiB (exit %d); store calls beside it: ratio %.2f\n",
              drain_floor.seconds(), drain_floor.insert, drain_floor.update, drain_floor.commits_per_thousand(),
              drain_floor.peak_kib, drain_floor.status, drain_ratio);
  std::printf("goal: (a) store calls <= 2x the raw SQLite floor: %.2f s vs %.2f s, ratio %.2f: %s\n", first.in_store,
              store_floor.seconds(), store_ratio, store_ratio > 0 && store_ratio <= 2.0 ? "met" : "NOT MET");
  if (store_calls_only) {
    return first.status == 0 && store_floor.status == 0 && drain_floor.status == 0 ? 0 : 1;
  }
  report("(b) no change", unchanged, unchanged_floor);
  report("(c) 1% of prices changed", changed, changed_floor);
  std::printf("  queued %llu bundles\n", static_cast<unsigned long long>(changed.queued));
  const bool ok = first.status == 0 && unchanged.status == 0 && changed.status == 0 && first_floor.status == 0 &&
                  unchanged_floor.status == 0 && changed_floor.status == 0 && store_floor.status == 0 && drain_floor.status == 0;
  return ok ? 0 : 1;
}
