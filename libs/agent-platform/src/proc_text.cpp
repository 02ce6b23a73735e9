/*
 * Parses small /proc texts with views, allocating only for the strings it returns. The line
 * readers walk their input through for_each_line, whose callback returns true to stop early.
 * session_from_cgroup stops at the first session scope found in any line. has_line stops at the
 * first exact match. parse_proc_status reads every line, so a later "Name:" line overrides an
 * earlier one, and a later "Uid:" line does too when its number parses. state_in_proc_stat needs
 * no line walk, only the last ')'.
 */
#include "proc_text.hpp"

#include <charconv>

namespace brenvia::platform::detail {
namespace {

// Returns an empty view when the text is empty or holds only blanks and tabs.
std::string_view after_blanks(std::string_view text) {
  std::size_t start = text.find_first_not_of(" \t");
  return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

}  // namespace

std::optional<std::string> session_from_cgroup(std::string_view cgroup_text) {
  constexpr std::string_view kPrefix = "session-";
  constexpr std::string_view kSuffix = ".scope";
  std::optional<std::string> session;
  for_each_line(cgroup_text, [&](std::string_view line) {
    // "<hierarchy>:<controllers>:<path>"
    std::size_t first = line.find(':');
    // A line with no colon leaves second at npos, so the line is skipped like one with a single
    // colon.
    std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) return false;
    // E.g. "0::/user.slice/user-1000.slice/session-3.scope" gives path "/user.slice/…"; the parts
    // are tried left to right and "session-3.scope" yields "3".
    std::string_view path = line.substr(second + 1);
    while (!path.empty() && !session) {
      std::size_t slash = path.find('/');
      std::string_view part = path.substr(0, slash);
      // The strict size check rejects "session-.scope", whose id would be empty.
      if (part.size() > kPrefix.size() + kSuffix.size() && part.substr(0, kPrefix.size()) == kPrefix &&
          part.substr(part.size() - kSuffix.size()) == kSuffix) {
        session = std::string(part.substr(kPrefix.size(), part.size() - kPrefix.size() - kSuffix.size()));
      }
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
    // Returning true ends the line walk once a session is found.
    return session.has_value();
  });
  return session;
}

bool has_line(std::string_view text, std::string_view line) {
  bool found = false;
  // The assignment makes the callback return true exactly on the first match, stopping the walk
  // there.
  for_each_line(text, [&](std::string_view candidate) { return found = candidate == line; });
  return found;
}

std::optional<char> state_in_proc_stat(std::string_view stat_text) {
  const std::size_t name_end = stat_text.rfind(')');
  // At least two characters must follow the ')': a blank, then the state. E.g. "7 (a) b) S 1"
  // finds the second ')' and yields 'S'.
  if (name_end == std::string_view::npos || stat_text.size() < name_end + 3 || stat_text[name_end + 1] != ' ') {
    return std::nullopt;
  }
  const char state = stat_text[name_end + 2];
  if ((state < 'A' || state > 'Z') && (state < 'a' || state > 'z')) return std::nullopt;
  return state;
}

ProcStatus parse_proc_status(std::string_view status_text) {
  ProcStatus status;
  for_each_line(status_text, [&](std::string_view line) {
    if (line.substr(0, 5) == "Name:") {
      status.name = std::string(after_blanks(line.substr(5)));
    } else if (line.substr(0, 4) == "Uid:") {
      // "Uid:\treal\teffective\tsaved\tfilesystem"
      std::string_view rest = after_blanks(line.substr(4));
      // Skips the real uid and the blanks after it. E.g. "Uid:\t1000\t0\t0\t0" leaves "0\t0\t0",
      // so the effective uid is 0. With no blank after the first field, min() yields an empty view
      // and parsing fails.
      rest = after_blanks(rest.substr(std::min(rest.size(), rest.find_first_of(" \t"))));
      unsigned long effective = 0;
      auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), effective);
      // The uid stays unset when no digits were read.
      if (error == std::errc() && end != rest.data()) status.effective_uid = static_cast<uid_t>(effective);
    }
    return false;
  });
  return status;
}

}  // namespace brenvia::platform::detail
