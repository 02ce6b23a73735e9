// ERP query path benchmark: a 12-column product query read through the configured-SQL path (validation,
// one connection, text-protocol rows streamed from the server, conversion into ErpRow objects) beside the
// mariadb command-line client writing the same rows to /dev/null with --batch --quick (the floor: no
// conversion, no rows kept).
//
//   erp-query-bench [rows]        (default 1000000)
//
// Each side runs in a child process so that its peak resident memory (ru_maxrss) and its faults are its own.
// Ours keeps every converted row until the call returns, as the query operation must (rows leave it as one
// list); the client with --quick holds one row at a time. Per row of this table that is about 1 KiB:
//   12 members of 72 bytes (a 32-byte key string, short enough to stay inline, and a 40-byte JSON value)
//     in one exactly sized list: 864 bytes + 16 of allocator header;
//   three values longer than the 15 bytes a string holds inline (name, timestamp text, remark): 112 bytes;
//   the row's own slot in the rows vector: 40 bytes (plus the vector's doubling slack).
// That memory is nearly all fresh pages, and the kernel providing them is the dominant cost of a first call
// on a virtual machine; the second call below, on a heap that kept the pages of the first, shows what the
// reading and conversion themselves cost. Running with GLIBC_TUNABLES=glibc.malloc.hugetlb=1 (huge pages
// for the heap) shows how much of the first call is page faults.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "agent-sync/source_query.hpp"
#include "peers/mariadb_server.hpp"

namespace {

using brenvia::testing::MariaDbServer;

constexpr const char* kQuery =
    "SELECT goods_code, goods_name, spec, unit, price, cost, stock, weight, enabled, created_at, sale_date, remark "
    "FROM bench_goods";

struct Figures {
  double seconds = 0;
  double cpu_user = 0;
  double cpu_system = 0;
  long peak_kib = 0;
  long minor_faults = 0;
  int status = 0;
};

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

template <class Body>
Figures in_child(Body&& body) {
  std::fflush(stdout);
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  return Figures{std::chrono::duration<double>(elapsed).count(), seconds_of(usage.ru_utime), seconds_of(usage.ru_stime),
                 usage.ru_maxrss, usage.ru_minflt, status};
}

// A second run of `body` in a child whose first run has left its freed heap in place; the figures are those
// of the second run alone, sent back through a pipe.
template <class Body>
Figures warm_in_child(Body&& body) {
  int channel[2];
  if (::pipe(channel) != 0) return Figures{0, 0, 0, 0, 0, 4};
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(channel[0]);
    ::mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    Figures figures;
    figures.status = body();
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto started = std::chrono::steady_clock::now();
    if (figures.status == 0) figures.status = body();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    figures.seconds = std::chrono::duration<double>(elapsed).count();
    figures.cpu_user = seconds_of(after.ru_utime) - seconds_of(before.ru_utime);
    figures.cpu_system = seconds_of(after.ru_stime) - seconds_of(before.ru_stime);
    figures.peak_kib = after.ru_maxrss;
    figures.minor_faults = after.ru_minflt - before.ru_minflt;
    const bool sent = ::write(channel[1], &figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
    ::_exit(sent ? 0 : 1);
  }
  ::close(channel[1]);
  Figures figures{0, 0, 0, 0, 0, 5};
  if (::read(channel[0], &figures, sizeof figures) != static_cast<ssize_t>(sizeof figures)) figures.status = 5;
  ::close(channel[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (status != 0 && figures.status == 0) figures.status = status;
  return figures;
}

// The configured-SQL path: validation, one connection, every row converted and held until the call returns.
int read_through_source_query(const MariaDbServer& server, long rows) {
  brenvia::sync::ErpConnectionSettings settings;
  settings.host = "127.0.0.1";
  settings.database_name = std::string(MariaDbServer::kDatabase);
  settings.username = std::string(MariaDbServer::kUser);
  settings.password.emplace(MariaDbServer::kPassword);
  settings.port = server.port();
  settings.database_type = brenvia::sync::ErpDatabaseType::MySql;
  brenvia::sync::ErpSourceConfiguration source;
  source.key = "erpProductInfo";
  source.enabled = true;
  source.object_type = "ErpProductCatalogItem";
  source.command_text = kQuery;
  auto result = brenvia::sync::run_source_query(settings, 3600, source);
  if (!result) return 2;
  return result->size() == static_cast<std::size_t>(rows) ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  std::string error;
  auto server = MariaDbServer::start(&error);
  if (!server) {
    std::fprintf(stderr, "MariaDB did not start: %s\n", error.c_str());
    return 1;
  }
  const std::string fill =
      "USE erp_sample;\n"
      "CREATE TABLE bench_goods (goods_code VARCHAR(32), goods_name VARCHAR(100), spec VARCHAR(50), unit VARCHAR(8),"
      " price DECIMAL(12,2), cost DECIMAL(14,4), stock INT, weight DOUBLE, enabled TINYINT, created_at DATETIME,"
      " sale_date DATE, remark VARCHAR(200));\n"
      "INSERT INTO bench_goods SELECT CONCAT('G', a.n * 1000 + b.n), CONCAT('阿莫西林胶囊 ', b.n), '0.25g*24粒', '盒',"
      " (a.n % 997) + 0.50, b.n / 7, a.n - 500, b.n * 0.125, a.n % 2, '2024-03-05 08:30:00', '2024-03-05',"
      " '常用药品，注意储存' FROM numbers a, numbers b WHERE a.n * 1000 + b.n <= " +
      std::to_string(rows + 1000) + " LIMIT " + std::to_string(rows) + ";\n";
  if (!server->run_sql(fill)) {
    std::fprintf(stderr, "filling bench_goods failed\n");
    return 1;
  }

  const Figures floor = in_child([&] {
    const std::string command = "mariadb --no-defaults --batch --quick -h127.0.0.1 -P" + std::to_string(server->port()) +
                                " -u" + std::string(MariaDbServer::kUser) + " -p" +
                                std::string(MariaDbServer::kPassword) + " " + std::string(MariaDbServer::kDatabase) +
                                " -e \"" + kQuery + "\" > /dev/null";
    return std::system(command.c_str()) == 0 ? 0 : 1;
  });

  const Figures ours = in_child([&] { return read_through_source_query(*server, rows); });

  // The same read a second time in one process whose heap keeps the pages of the first: the code's own cost
  // without the kernel providing fresh memory (the rows vector above 32 MiB is still mapped afresh).
  const Figures warm = warm_in_child([&] { return read_through_source_query(*server, rows); });

  std::printf("rows: %ld, 12 columns\n", rows);
  const auto report = [](const char* side, const Figures& f) {
    std::printf("%s: %.2f s (cpu %.2f user + %.2f system), peak %ld KiB, %ld minor faults (exit %d)\n", side,
                f.seconds, f.cpu_user, f.cpu_system, f.peak_kib, f.minor_faults, f.status);
  };
  report("mariadb --batch --quick > /dev/null", floor);
  report("run_source_query with row conversion", ours);
  report("the same, second call on a retained heap", warm);
  std::printf("our peak per row (whole process, so high for small runs): %.0f bytes\n",
              static_cast<double>(ours.peak_kib) * 1024.0 / static_cast<double>(rows > 0 ? rows : 1));
  std::printf("time ratio: %.2f (second call: %.2f)\n", ours.seconds / floor.seconds, warm.seconds / floor.seconds);
  return floor.status == 0 && ours.status == 0 && warm.status == 0 ? 0 : 1;
}
