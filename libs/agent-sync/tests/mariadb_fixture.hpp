// One private MariaDB server for the whole test program, started on first use and stopped when the
// program ends (the server also dies with the program if it crashes).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "agent-sync/erp_database.hpp"
#include "peers/mariadb_server.hpp"
#include "staging_database.hpp"

namespace brenvia::sync::test {

inline testing::MariaDbServer* shared_mariadb() {
  static std::unique_ptr<testing::MariaDbServer> server;
  static std::string failure;
  static bool tried = false;
  if (!tried) {
    tried = true;
    server = testing::MariaDbServer::start(&failure);
    // Stopped at exit: the static's destructor runs then.
  }
  if (!server) ADD_FAILURE() << "private MariaDB did not start: " << failure;
  return server.get();
}

inline ErpConnectionSettings mariadb_settings(const testing::MariaDbServer& server,
                                              std::optional<std::string> password = std::string(
                                                  testing::MariaDbServer::kPassword),
                                              std::string database = std::string(testing::MariaDbServer::kDatabase),
                                              std::string user = std::string(testing::MariaDbServer::kUser)) {
  ErpConnectionSettings settings;
  settings.host = "127.0.0.1";
  settings.database_name = std::move(database);
  settings.username = std::move(user);
  if (password) settings.password.emplace(*password);
  settings.port = server.port();
  settings.database_type = ErpDatabaseType::MySql;
  return settings;
}

// The staging target on the private server as the exchange configures it: MySQL, erp_reader, names up to 64
// bytes, the staging tables in `database` or in `schema` when one is given.
inline StagingConnection mariadb_staging_connection(
    const testing::MariaDbServer& server, std::string database = std::string(testing::MariaDbServer::kStagingDatabase),
    std::optional<std::string> schema = std::nullopt) {
  const ErpConnectionSettings settings = mariadb_settings(server);
  StagingConnection connection;
  connection.host = settings.host;
  connection.port = settings.port;
  connection.database_name = std::move(database);
  connection.username = settings.username;
  connection.password.emplace(testing::MariaDbServer::kPassword);
  connection.schema_name = std::move(schema);
  connection.max_identifier_length = 64;
  connection.engine = ErpDatabaseType::MySql;
  return connection;
}

}  // namespace brenvia::sync::test
