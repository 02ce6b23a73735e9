/*
 * Sends each engine-neutral database operation to the SQL Server or the MySQL back end according
 * to the connection's database type, and computes how much of a call's deadline is left. Any
 * database type other than SqlServer goes to MySQL. The back ends block on their client sockets
 * through wait_client_socket. A wait there may carry its own shorter cap, and when that cap runs
 * out first the caller gets an empty readiness instead of a timeout.
 */
#include "database_engines.hpp"

namespace brenvia::sync {

std::chrono::milliseconds CallDeadline::remaining() const noexcept {
  const auto left = at_ - Clock::now();
  // A deadline already passed gives zero, never a negative wait.
  if (left <= Clock::duration::zero()) return std::chrono::milliseconds(0);
  // Rounded up so that a wait never ends just before the deadline and spins.
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

// Rounded up to whole seconds for clients whose timers count in seconds. 0.3 s left gives 1, so
// the result reads zero only once the deadline has passed.
std::uint32_t CallDeadline::remaining_seconds_ceil() const noexcept {
  const auto left = at_ - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<std::uint32_t>(std::chrono::ceil<std::chrono::seconds>(left).count());
}

Result<platform::DescriptorReadiness, AgentError> wait_client_socket(const CallDeadline& deadline, int fd,
                                                                     platform::DescriptorInterest interest,
                                                                     std::optional<std::chrono::milliseconds> extra,
                                                                     AgentErrorCode wait_failure) {
  // An expired call fails with the timeout at once, without touching the socket.
  if (deadline.passed()) return fail(database_timeout_error());
  auto until = deadline.at();
  // Set when the extra cap ends before the deadline. With the deadline 5 s away and extra at 200
  // ms, the wait ends after 200 ms, and a timeout there is not a failure.
  bool extra_first = false;
  if (extra) {
    const auto extra_end = CallDeadline::Clock::now() + *extra;
    if (extra_end < until) {
      until = extra_end;
      extra_first = true;
    }
  }
  auto ready = platform::wait_descriptor(fd, interest, until);
  if (ready) return *ready;
  // A failure other than a timeout becomes the caller's chosen code, and the platform error's
  // detail is dropped.
  if (!ready.error().timed_out()) return fail(AgentError::of(wait_failure));
  // Only the caller's own timer ran out, while the call's deadline still holds, so nothing is
  // reported ready.
  if (extra_first) return platform::DescriptorReadiness{};
  // The wait ran to the call's deadline itself.
  return fail(database_timeout_error());
}

RowsResult query_rows(const ErpConnectionSettings& settings, std::string_view sql, const CallDeadline& deadline) {
  // Only SqlServer is tested, so every other type, MySQL included, takes the MySQL path; the same
  // holds for the dispatchers below.
  if (settings.database_type == ErpDatabaseType::SqlServer) return sqlserver_query_rows(settings, sql, deadline);
  return mysql_query_rows(settings, sql, deadline);
}

StreamResult stream_rows(const ErpConnectionSettings& settings, std::string_view sql, const CallDeadline& deadline,
                         const RowSink& sink) {
  if (settings.database_type == ErpDatabaseType::SqlServer) return sqlserver_stream_rows(settings, sql, deadline, sink);
  return mysql_stream_rows(settings, sql, deadline, sink);
}

RowsResult query_rows_by_keys(const ErpConnectionSettings& settings, std::string_view sql,
                              std::span<const std::string> keys, const CallDeadline& deadline) {
  if (settings.database_type == ErpDatabaseType::SqlServer) return sqlserver_query_rows_by_keys(settings, sql, keys, deadline);
  return mysql_query_rows_by_keys(settings, sql, keys, deadline);
}

RowsResult query_rows_limited(const ErpConnectionSettings& settings, std::string_view sql, std::uint64_t limit,
                              const CallDeadline& deadline) {
  if (settings.database_type == ErpDatabaseType::SqlServer) return sqlserver_query_rows_limited(settings, sql, limit, deadline);
  return mysql_query_rows_limited(settings, sql, limit, deadline);
}

DatabaseResult probe_database_select_one(const ErpConnectionSettings& settings, const CallDeadline& deadline) {
  if (settings.database_type == ErpDatabaseType::SqlServer) return sqlserver_probe_select_one(settings, deadline);
  return mysql_probe_select_one(settings, deadline);
}

}  // namespace brenvia::sync
