// A private MariaDB server for tests: a fresh data folder made by mariadb-install-db in a temporary folder,
// mariadbd listening on 127.0.0.1 at a free port (and on a socket in that folder), an ERP sample schema with
// Chinese data loaded. Stopped and removed when the object goes; the server also dies with the test process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "peers/temp_folder.hpp"

namespace brenvia::testing {

class MariaDbServer {
 public:
  // The account and databases the sample schema makes.
  static constexpr std::string_view kUser = "erp_reader";  // rights on the two databases only
  static constexpr std::string_view kAdminUser = "erp_admin";  // rights everywhere, same password
  static constexpr std::string_view kNoPasswordUser = "erp_nopass";  // no password, SELECT on erp_sample
  static constexpr std::string_view kPassword = "erp-secret";
  static constexpr std::string_view kDatabase = "erp_sample";
  static constexpr std::string_view kStagingDatabase = "erp_staging";

  // Starts the server and loads the sample schema; null (and a reason in `error`) when that fails.
  static std::unique_ptr<MariaDbServer> start(std::string* error);
  ~MariaDbServer();
  MariaDbServer(const MariaDbServer&) = delete;
  MariaDbServer& operator=(const MariaDbServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& folder() const { return folder_; }

  // Runs SQL as the server's root over its socket with the mariadb client; false when the client fails.
  // With `output`, the client's --batch output is returned there.
  bool run_sql(std::string_view sql, std::string* output = nullptr) const;

 private:
  MariaDbServer() = default;
  void stop();
  // Starts mariadbd on a newly picked free port and waits until it answers; empty when it does, else why not.
  // `port_taken` tells a server that stopped because another program had taken its port.
  std::string launch(const std::string& data, const std::string& tmp, bool* port_taken);

  std::optional<test_peers::TempFolder> temp_folder_;  // removed once the server has stopped
  std::string folder_;                                  // its path
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// The sample schema (DDL and rows) that start() loads; exposed for benchmarks that add to it.
std::string_view mariadb_sample_schema_sql();

}  // namespace brenvia::testing
