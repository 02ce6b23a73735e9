// Readers of small line-based texts: /proc, logind's records, service status records and notify messages.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace brenvia::platform::detail {

// Calls fn(line) for every line of `text` (without the line feed); stops when fn returns true.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (fn(text.substr(0, end))) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// The logind session id of a /proc/<pid>/cgroup text: the "<id>" of a
// "session-<id>.scope" part of any hierarchy's path; none outside a session.
std::optional<std::string> session_from_cgroup(std::string_view cgroup_text);

// True when one line of `text` equals `line` exactly ("STATE=active").
bool has_line(std::string_view text, std::string_view line);

// The state letter of a /proc/<pid>/stat text ("<pid> (<name>) <state> …"), none when it has none. The name
// may hold blanks and parentheses, so the state is the letter after the last ')'.
std::optional<char> state_in_proc_stat(std::string_view stat_text);

struct ProcStatus {
  std::string name;
  std::optional<uid_t> effective_uid;
};
// The "Name:" and "Uid:" (second field) of a /proc/<pid>/status text.
ProcStatus parse_proc_status(std::string_view status_text);

}  // namespace brenvia::platform::detail
