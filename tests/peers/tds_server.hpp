// Test helper: runs the scripted TDS server (tests/peers/tds_server/tds_server.py) as a child process on
// 127.0.0.1 and reads back the requests it received. The process and its folder go away with the object.
//
//   auto server = TdsServer::start(R"({"user": "sa", "password": "pw", "database": "erp",
//       "batches": [{"match": "FROM goods", "results": [{"columns": [{"name": "id", "type": "int"}],
//                                                         "rows": [[1], [2]]}]}]})");
//   ASSERT_TRUE(server) << server.error();
//   ... connect to 127.0.0.1:(*server)->port() ...
//   auto requests = (*server)->log();   // one JSON object per request: login, batch or rpc
// The script's format is described at the top of tds_server.py. With "tables" in the script the server keeps
// in-memory tables that transactions, INSERTs and key lookups work on; tables() reads what is committed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent-core/result.hpp"
#include "peers/temp_folder.hpp"

namespace brenvia::test_peers {

class TdsServer {
 public:
  static Result<std::unique_ptr<TdsServer>, std::string> start(const std::string& script_json);
  ~TdsServer();
  TdsServer(const TdsServer&) = delete;
  TdsServer& operator=(const TdsServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  // Every request so far, one JSON text each, in arrival order.
  std::vector<std::string> log() const;
  // The committed in-memory tables as one JSON object ({"stg.bv_order": [{"order_id": ...}, ...]}); "{}"
  // when the script has none.
  std::string tables() const;

 private:
  TdsServer() = default;

  pid_t pid_ = -1;
  std::optional<TempFolder> workdir_;
  std::uint16_t port_ = 0;
};

}  // namespace brenvia::test_peers
