// ERP query path benchmark: a 12-column product query read through the configured-SQL path (validation,
// one connection, text-protocol rows, conversion into ErpRow objects) beside the mariadb command-line client
// writing the same rows to /dev/null with --batch --quick (the floor: no conversion, no rows kept).
//
//   erp-query-bench [rows]        (default 1000000)
//
// Each side runs in a child process so that its peak resident memory (ru_maxrss) is its own. Ours keeps
// every converted row until the call returns, as the query operation must (rows leave it as one list), so its
// peak is the server's row stream plus roughly rows x columns x one JSON member (name, value, text); the
// client with --quick holds one row at a time.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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
  long peak_kib = 0;
  int status = 0;
};

template <class Body>
Figures in_child(Body&& body) {
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  return Figures{std::chrono::duration<double>(elapsed).count(), usage.ru_maxrss, status};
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

  std::size_t converted = 0;
  const Figures ours = in_child([&] {
    brenvia::sync::ErpConnectionSettings settings;
    settings.host = "127.0.0.1";
    settings.database_name = std::string(MariaDbServer::kDatabase);
    settings.username = std::string(MariaDbServer::kUser);
    settings.password.emplace(MariaDbServer::kPassword);
    settings.port = server->port();
    settings.database_type = brenvia::sync::ErpDatabaseType::MySql;
    brenvia::sync::ErpSourceConfiguration source;
    source.key = "erpProductInfo";
    source.enabled = true;
    source.object_type = "ErpProductCatalogItem";
    source.command_text = kQuery;
    auto result = brenvia::sync::run_source_query(settings, 3600, source);
    if (!result) return 2;
    converted = result->size();
    return converted == static_cast<std::size_t>(rows) ? 0 : 3;
  });

  std::printf("rows: %ld, 12 columns\n", rows);
  std::printf("mariadb --batch --quick > /dev/null: %.2f s, peak %ld KiB (exit %d)\n", floor.seconds, floor.peak_kib,
              floor.status);
  std::printf("run_source_query with row conversion: %.2f s, peak %ld KiB (exit %d)\n", ours.seconds, ours.peak_kib,
              ours.status);
  std::printf("time ratio: %.2f\n", ours.seconds / floor.seconds);
  return floor.status == 0 && ours.status == 0 ? 0 : 1;
}
