#include <poll.h>

#include <cerrno>

#include "agent-sync/erp_database.hpp"

namespace brenvia::sync {

std::chrono::milliseconds CallDeadline::remaining() const noexcept {
  const auto left = at_ - Clock::now();
  if (left <= Clock::duration::zero()) return std::chrono::milliseconds(0);
  // Rounded up so that a wait never ends just before the deadline and spins.
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

std::uint32_t CallDeadline::remaining_seconds_ceil() const noexcept {
  const auto left = at_ - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<std::uint32_t>(std::chrono::ceil<std::chrono::seconds>(left).count());
}

Result<short, AgentError> CallDeadline::wait_socket(int fd, short events, std::optional<std::chrono::milliseconds> extra,
                                                    AgentErrorCode poll_failure) const {
  for (;;) {
    const auto left = remaining();
    if (left.count() == 0) return fail(database_timeout_error());
    const bool extra_first = extra && *extra < left;
    const auto wait = extra_first ? *extra : left;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(wait.count(), 1 << 30)));
    if (ready > 0) return entry.revents;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(AgentError::of(poll_failure));
    }
    if (extra_first) return static_cast<short>(0);
    // Loop: the deadline check at the top decides (poll may wake a little early).
  }
}

RowsResult query_rows(const ErpConnectionSettings& settings, std::string_view sql, const CallDeadline& deadline) {
  if (settings.database_type == ErpDatabaseType::SqlServer) return sqlserver_query_rows(settings, sql, deadline);
  return mysql_query_rows(settings, sql, deadline);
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
