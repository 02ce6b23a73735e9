// ERP query path benchmark: a 12-column product query read through the configured-SQL path (validation,
// one connection, text-protocol rows streamed from the server, each row packed into the whole result) and the
// result then read back row by row as its callers read it, beside the mariadb command-line client writing the
// same rows to /dev/null with --batch --quick (the floor: every value formatted, no rows kept).
//
//   erp-query-bench [rows]        (default 1000000)
//
// Each side runs in a child process so that its peak resident memory (ru_maxrss) and its faults are its own.
// Ours keeps every row until the call returns, as the query operation must (rows leave it as one list); the
// client with --quick holds one row at a time. A whole result keeps a row as one record of tagged cells in
// chunks shared by all rows (the column names once per result), about the size of the row's values plus two
// bytes a cell and 8 for the row's place in the index.
//
// Goals: the process's peak per row at most 300 bytes, and the query with the read-back no slower than the
// client. The second call below, on a heap that kept the pages of the first, shows the code's own cost without
// the kernel providing fresh pages.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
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

constexpr int kRounds = 3;

struct Figures {
  double seconds = 0;
  double cpu_user = 0;
  double cpu_system = 0;
  long peak_kib = 0;
  long minor_faults = 0;
  int status = 0;
  double query_seconds = 0;  // our side: the call alone, and reading its rows back
  double read_seconds = 0;
  double query_cpu = 0;  // CPU time of this process in those phases (the server's is not in it)
  double read_cpu = 0;
  bool own_usage = false;  // CPU and faults measured by the child itself (a second call alone)
};

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// Runs `body(figures)` in a child; its wall time, CPU, peak and faults are the child's, the phase times those
// the body wrote.
template <class Body>
Figures in_child(Body&& body) {
  int channel[2];
  if (::pipe(channel) != 0) return Figures{.status = 4};
  std::fflush(stdout);
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(channel[0]);
    Figures figures;
    figures.status = body(figures);
    const bool sent = ::write(channel[1], &figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
    ::_exit(sent ? figures.status : 5);
  }
  ::close(channel[1]);
  Figures figures{.status = 5};
  if (::read(channel[0], &figures, sizeof figures) != static_cast<ssize_t>(sizeof figures)) figures.status = 5;
  ::close(channel[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  figures.seconds = std::chrono::duration<double>(elapsed).count();
  figures.peak_kib = usage.ru_maxrss;
  if (!figures.own_usage) {
    figures.cpu_user = seconds_of(usage.ru_utime);
    figures.cpu_system = seconds_of(usage.ru_stime);
    figures.minor_faults = usage.ru_minflt;
  }
  if (status != 0 && figures.status == 0) figures.status = status;
  return figures;
}

// A second run of `body` in a child whose first run has left its freed heap in place; the figures are those
// of the second run alone.
template <class Body>
Figures warm_in_child(Body&& body) {
  return in_child([&](Figures& figures) {
    ::mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    Figures first;
    if (const int status = body(first); status != 0) return status;
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const int status = body(figures);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    figures.cpu_user = seconds_of(after.ru_utime) - seconds_of(before.ru_utime);
    figures.cpu_system = seconds_of(after.ru_stime) - seconds_of(before.ru_stime);
    figures.minor_faults = after.ru_minflt - before.ru_minflt;
    figures.own_usage = true;
    return status;
  });
}

double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The configured-SQL path: validation, one connection, every row kept until the call returns; then every row
// read back as a caller reads it, each value looked at.
int read_through_source_query(const MariaDbServer& server, long rows, Figures& figures) {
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
  const double cpu_started = process_cpu_seconds();
  const auto started = std::chrono::steady_clock::now();
  auto result = brenvia::sync::run_source_query(settings, 3600, source);
  const auto queried = std::chrono::steady_clock::now();
  const double cpu_queried = process_cpu_seconds();
  if (!result) return 2;
  if (result->size() != static_cast<std::size_t>(rows)) return 3;
  std::size_t value_bytes = 0;
  for (const brenvia::sync::ErpRow& row : *result) {
    for (const auto& [name, value] : *row.as_object()) {
      if (const auto* text = value.as_string()) value_bytes += text->size();
      else if (const auto* number = value.as_number()) value_bytes += number->text.size();
    }
  }
  const auto read = std::chrono::steady_clock::now();
  figures.query_cpu = cpu_queried - cpu_started;
  figures.read_cpu = process_cpu_seconds() - cpu_queried;
  figures.query_seconds = std::chrono::duration<double>(queried - started).count();
  figures.read_seconds = std::chrono::duration<double>(read - queried).count();
  return value_bytes > 0 ? 0 : 3;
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

  // The two sides take turns, three rounds; each keeps its fastest round (a shared machine's noise only ever
  // adds time).
  Figures floor;
  Figures ours;
  for (int round = 0; round < kRounds; ++round) {
    const Figures client = in_child([&](Figures&) {
      const std::string command = "mariadb --no-defaults --batch --quick -h127.0.0.1 -P" +
                                  std::to_string(server->port()) + " -u" + std::string(MariaDbServer::kUser) + " -p" +
                                  std::string(MariaDbServer::kPassword) + " " + std::string(MariaDbServer::kDatabase) +
                                  " -e \"" + kQuery + "\" > /dev/null";
      return std::system(command.c_str()) == 0 ? 0 : 1;
    });
    const Figures read = in_child([&](Figures& figures) { return read_through_source_query(*server, rows, figures); });
    if (round == 0 || client.status != 0 || client.seconds < floor.seconds) floor = client;
    if (round == 0 || read.status != 0 ||
        read.query_seconds + read.read_seconds < ours.query_seconds + ours.read_seconds) {
      ours = read;
    }
  }

  // The same a second time in one process whose heap keeps the pages of the first: the code's own cost
  // without the kernel providing fresh memory.
  const Figures warm = warm_in_child([&](Figures& figures) { return read_through_source_query(*server, rows, figures); });

  std::printf("rows: %ld, 12 columns, fastest of %d rounds\n", rows, kRounds);
  std::printf("floor  mariadb --batch --quick > /dev/null: %.2f s (cpu %.2f user + %.2f system), peak %ld KiB, "
              "%ld minor faults (exit %d)\n",
              floor.seconds, floor.cpu_user, floor.cpu_system, floor.peak_kib, floor.minor_faults, floor.status);
  const auto report = [](const char* side, const Figures& f) {
    std::printf("%s: query %.2f s + read-back %.2f s = %.2f s (cpu: query %.2f s, read-back %.2f s; whole child "
                "%.2f user + %.2f system), peak %ld KiB, %ld minor faults (exit %d)\n",
                side, f.query_seconds, f.read_seconds, f.query_seconds + f.read_seconds, f.query_cpu, f.read_cpu,
                f.cpu_user, f.cpu_system, f.peak_kib, f.minor_faults, f.status);
  };
  report("ours   run_source_query, rows read back", ours);
  report("ours   the same, second call on a retained heap", warm);

  const double per_row = static_cast<double>(ours.peak_kib) * 1024.0 / static_cast<double>(rows > 0 ? rows : 1);
  const double time_ratio = (ours.query_seconds + ours.read_seconds) / floor.seconds;
  const double warm_ratio = (warm.query_seconds + warm.read_seconds) / floor.seconds;
  std::printf("peak per row (whole process, so high for small runs): %.0f bytes, goal <= 300: %s\n", per_row,
              per_row <= 300 ? "met" : "NOT MET");
  std::printf("time ratio (query + read-back / client): %.2f, goal <= 1.00: %s (query alone: %.2f; second call: "
              "%.2f)\n",
              time_ratio, time_ratio <= 1.0 ? "met" : "NOT MET", ours.query_seconds / floor.seconds, warm_ratio);
  return floor.status == 0 && ours.status == 0 && warm.status == 0 ? 0 : 1;
}
