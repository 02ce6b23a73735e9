// The ERP and staging database layer shared by both engines: the connection record, the one-deadline call
// shape, the engine operations, and the classification of client errors into AgentErrorCode.
//
// How a call runs: `run_database_call(timeout, op)` makes one CallDeadline (monotonic clock + whole seconds)
// and runs `op(deadline)` on the calling thread. The op opens exactly one connection, does its work and ends
// the connection before it returns; nothing is pooled or kept. Every wait of the op on the network goes
// through the deadline (a wait on the client's socket until `at()`, or a client time-out taken from
// `remaining()`), and only a wait that finds the deadline passed gives ERP_DATABASE_TIMEOUT: a finished op
// is never reported as timed out. Our own work on the rows between those waits is not charged to it.
//
// The engine back ends and the classification of their clients' errors are this library's own
// (database_engines.hpp); the operations below dispatch on ErpConnectionSettings::database_type.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "agent-cloud/erp_configuration.hpp"
#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-sync/erp_row.hpp"
#include "agent-sync/erp_rows.hpp"

namespace brenvia::sync {

// The connection record of the ERP or the staging database is the cloud client's (host, databaseName,
// username, password opened into a self-wiping buffer, port, engine in `database_type`); this layer only
// borrows it.
using ErpDatabaseType = cloud::ErpDatabaseType;
using ErpConnectionSettings = cloud::ErpConnectionSettings;

using DatabaseResult = Result<void, AgentError>;
using RowsResult = Result<ErpRows, AgentError>;
// Takes one row as it arrives; an error it returns ends the read at once (the connection is dropped, the
// rest of the result never fetched) and becomes the read's error.
using RowSink = std::function<Result<void, AgentError>(ErpRow&& row)>;
// The rows handed to the sink, or the first error.
using StreamResult = Result<std::uint64_t, AgentError>;

// ---- The deadline of one call ---------------------------------------------------------------------------

class CallDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CallDeadline(Clock::time_point at) : at_(at) {}
  // Now plus exactly `seconds` whole seconds.
  static CallDeadline after_seconds(std::uint32_t seconds) {
    return CallDeadline(Clock::now() + std::chrono::seconds(seconds));
  }

  Clock::time_point at() const noexcept { return at_; }
  bool passed() const noexcept { return Clock::now() >= at_; }
  // Time left, never negative.
  std::chrono::milliseconds remaining() const noexcept;
  // Time left in whole seconds rounded up (at least 1 while time is left, 0 once passed): for client
  // options that only take seconds.
  std::uint32_t remaining_seconds_ceil() const noexcept;

  // Runs `work` of our own between two waits for the server (converting a row, handing it to a sink that
  // hashes and spools it) and moves the deadline on by the time it took: the deadline guards the database, so
  // only time spent waiting for the server counts against it.
  template <class Work>
  decltype(auto) excluding(Work&& work) const {
    struct Shift {
      const CallDeadline& deadline;
      Clock::time_point began;
      ~Shift() { deadline.at_ += Clock::now() - began; }
    } shift{*this, Clock::now()};
    return std::forward<Work>(work)();
  }

 private:
  // Mutable for excluding(): every holder of the call's deadline (the connection, the client's callbacks)
  // sees it move on together.
  mutable Clock::time_point at_;
};

// Runs one database operation `op(const CallDeadline&) -> Result<T, AgentError>` under a deadline of
// `timeout_seconds` whole seconds, on the calling thread. An exception escaping the op (resources could
// not be had) becomes ERP_DATABASE_CONNECTION_FAILED with an empty message, as a call that could not be set
// up at all.
template <class Op>
auto run_database_call(std::uint32_t timeout_seconds, Op&& op) -> std::invoke_result_t<Op&, const CallDeadline&> {
  using R = std::invoke_result_t<Op&, const CallDeadline&>;
  try {
    const CallDeadline deadline = CallDeadline::after_seconds(timeout_seconds);
    return op(deadline);
  } catch (...) {
    return R(fail(AgentError::of(AgentErrorCode::ERP_DATABASE_CONNECTION_FAILED)));
  }
}

// ---- Engine operations ----------------------------------------------------------------------------------
// Each opens its own connection with the settings, runs under the given deadline and ends the connection
// (orderly close on success, an error of the close ignored; plain drop after a failure). Opening failures
// are classified with connected = false, everything after with connected = true.

// One SQL text; all rows of its first result set, converted in order. No result set gives no rows.
RowsResult query_rows(const ErpConnectionSettings& settings, std::string_view sql, const CallDeadline& deadline);
// The same, but every row goes to `sink` as soon as it is converted and nothing is kept: memory stays that of
// one row whatever the result's size (MySQL: row by row from the connection; SQL Server: row by row from the
// client's reads). Later result sets are read and dropped.
StreamResult stream_rows(const ErpConnectionSettings& settings, std::string_view sql, const CallDeadline& deadline,
                         const RowSink& sink);
// One SQL text holding one placeholder per key (SQL Server @P1.., MySQL ?), keys bound in order as text.
RowsResult query_rows_by_keys(const ErpConnectionSettings& settings, std::string_view sql,
                              std::span<const std::string> keys, const CallDeadline& deadline);
// At most `limit` rows (SQL Server: "SET ROWCOUNT <limit>;\n" before the text; MySQL: read row by row).
RowsResult query_rows_limited(const ErpConnectionSettings& settings, std::string_view sql, std::uint64_t limit,
                              const CallDeadline& deadline);
// Opens a connection and runs "SELECT 1" (the connection test).
DatabaseResult probe_database_select_one(const ErpConnectionSettings& settings, const CallDeadline& deadline);

}  // namespace brenvia::sync
