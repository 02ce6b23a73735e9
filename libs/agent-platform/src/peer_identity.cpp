/*
 * Maps uids to and from Windows-style identifier texts, decides whether a peer process runs as a
 * service, an interactive person or neither, and answers account questions from the password and
 * group databases, logind's files under /run/systemd, /proc and /etc/login.defs. The
 * classification is split in two: probing gathers SessionFacts from the file system, and
 * classify_peer_session turns those facts into a verdict without touching anything.
 * PeerSessionProbe repeats the probe for one peer: it keeps the peer's cgroup file open between
 * reads and reuses the user record's last verdict while the record's file stamp is unchanged.
 * elevating_user_uid and regular_uid_range read the process's environment, its logind session
 * record and login.defs.
 */
#include "agent-platform/peer_identity.hpp"

#include "agent-platform/atomic_file.hpp"
#include "agent-platform/paths.hpp"
#include "proc_text.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvia::platform {
namespace {

namespace fs = std::filesystem;

// Uids below this count as system accounts in classify_peer_session, whatever the account's shell.
constexpr uid_t kFirstRegularUid = 1000;
// Upper bound on each small text file read here (cgroup, logind records, login.defs), both through
// read_whole_file and in read_login_session's growing buffer.
constexpr std::size_t kSmallFileCap = 64 * 1024;

std::string proc_path(pid_t pid, std::string_view entry) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(entry);
}

// logind keeps one record per uid, named by the decimal uid, e.g. uid 1000 →
// /run/systemd/users/1000 under system_path.
fs::path user_record_path(uid_t uid) { return system_path("/run/systemd/users") / std::to_string(uid); }

// logind's per-user record holds "STATE=active" while the user has an active session.
bool says_active(std::string_view record) { return detail::has_line(record, "STATE=active"); }

// An unreadable or missing record counts as not active.
bool user_record_says_active(uid_t uid) {
  auto record = read_whole_file(user_record_path(uid), {kSmallFileCap, false});
  return record && says_active(*record);
}

fs::path seats_path() { return system_path("/run/systemd/seats"); }

// The seats folder existing as a directory is the test for logind running; anything else, a
// missing path or a file, means no logind.
bool logind_present(const fs::path& seats) {
  struct stat info {};
  return ::stat(seats.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// One account's entry of the password database, with the buffer its texts live in.
struct PasswordEntry {
  // getpwuid_r fills `entry` and points `user` at it; its text fields point into `buffer`, so the
  // buffer must live as long as any use of `user`.
  passwd entry{};
  passwd* user = nullptr;
  std::vector<char> buffer;

  // False when the uid has no entry or the lookup fails.
  bool find(uid_t uid) {
    // sysconf may give -1 (no fixed limit), in which case the search starts at 16384 bytes.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    buffer.resize(size > 0 ? static_cast<std::size_t>(size) : 16384);
    while (true) {
      int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &user);
      // ERANGE means the buffer was too small: it doubles until it reaches 1 MiB, and past that
      // ERANGE is returned as a failure.
      if (rc == ERANGE && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
        continue;
      }
      if (rc == EINTR) continue;
      // A zero return with a null `user` means the uid simply has no entry.
      return rc == 0 && user != nullptr;
    }
  }
};

}  // namespace

// uid 0 has its own fixed text; any other uid is the prefix plus its decimal value, e.g. 1000 →
// S-1-22-1-1000. uid_for_sid_text is the inverse.
std::string sid_text_for_uid(uid_t uid) {
  if (uid == 0) return "S-1-5-18";
  return "S-1-22-1-" + std::to_string(uid);
}

// Accepts only the exact texts sid_text_for_uid makes: "S-1-22-1-" with nothing after it, trailing
// characters ("S-1-22-1-12x"), a sign, or a value too large for uid_t all give nullopt.
std::optional<uid_t> uid_for_sid_text(std::string_view sid) {
  if (sid == "S-1-5-18") return uid_t{0};
  constexpr std::string_view kUserPrefix = "S-1-22-1-";
  if (sid.substr(0, kUserPrefix.size()) != kUserPrefix) return std::nullopt;
  const std::string_view digits = sid.substr(kUserPrefix.size());
  uid_t uid = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return uid;
}

// Without logind, only the account kind decides: uid 33 → service, uid 1000 with a login shell →
// interactive. With logind, uid 1000 with no active session and a process outside any login
// session falls through to non_interactive, as it is not a system account.
PeerSession classify_peer_session(uid_t uid, const SessionFacts& facts) noexcept {
  const bool system_account = uid < kFirstRegularUid || facts.no_login_account;
  if (!facts.logind_present) return system_account ? PeerSession::service : PeerSession::interactive;
  // A no-login account may own a logind session (a lingering user manager, su into a daemon's
  // account): that still does not make a person of it.
  if (facts.owns_active_session && !facts.no_login_account) return PeerSession::interactive;
  // A system account's process inside a login session (su, sudo from a terminal) is
  // non_interactive rather than service.
  if (!facts.in_login_session && system_account) return PeerSession::service;
  return PeerSession::non_interactive;
}

// None when /proc/<pid>/cgroup cannot be read (the process is gone, or access is refused) or when
// session_from_cgroup finds no session in it.
std::optional<std::string> login_session_of(pid_t pid) {
  auto cgroups = read_whole_file(proc_path(pid, "cgroup"), {kSmallFileCap, false});
  if (!cgroups) return std::nullopt;
  return detail::session_from_cgroup(*cgroups);
}

// Looks the account's shell up on every call; the three-argument form lets a caller that already
// knows pass it in.
SessionFacts probe_session_facts(uid_t uid, pid_t pid) { return probe_session_facts(uid, pid, is_no_login_account(uid)); }

SessionFacts probe_session_facts(uid_t uid, pid_t pid, bool no_login_account) {
  SessionFacts facts;
  facts.logind_present = logind_present(seats_path());
  facts.no_login_account = no_login_account;
  // Without logind the two session facts stay as SessionFacts initializes them, which
  // classify_peer_session does not read in that case.
  if (!facts.logind_present) return facts;
  facts.in_login_session = login_session_of(pid).has_value();
  facts.owns_active_session = user_record_says_active(uid);
  return facts;
}

// Paths are computed once here; the cgroup descriptor is opened lazily on the first read.
PeerSessionProbe::PeerSessionProbe(uid_t uid, pid_t pid, bool no_login_account, Clock now)
    : uid_(uid),
      pid_(pid),
      no_login_account_(no_login_account),
      now_(std::move(now)),
      seats_(seats_path()),
      user_record_{user_record_path(uid)} {}

// The login session is read before the logind test, so reading.login_session is filled even where
// logind is absent and the facts ignore it.
PeerSessionProbe::Reading PeerSessionProbe::read() {
  Reading reading;
  reading.login_session = read_login_session();
  reading.facts.no_login_account = no_login_account_;
  reading.facts.logind_present = logind_present(seats_);
  if (!reading.facts.logind_present) return reading;
  reading.facts.in_login_session = reading.login_session.has_value();
  reading.facts.owns_active_session = owns_active_session();
  return reading;
}

// Unreadable: none, as login_session_of. Each read starts the kernel's text anew at offset 0.
std::optional<std::string> PeerSessionProbe::read_login_session() {
  // The descriptor stays open for later reads; only a failed open leaves it empty so the next read
  // tries again.
  if (!cgroup_) {
    cgroup_.reset(::open(proc_path(pid_, "cgroup").c_str(), O_RDONLY | O_CLOEXEC));
    if (!cgroup_) return std::nullopt;
  }
  // Starts at 4096 bytes and doubles while a read fills the buffer: 4096 → 8192 → … → 65536, and a
  // text filling 65536 bytes gives nullopt instead of growing further.
  std::string text(4096, '\0');
  std::size_t filled = 0;
  while (true) {
    if (filled == text.size()) {
      if (text.size() >= kSmallFileCap) return std::nullopt;
      text.resize(text.size() * 2);
    }
    // pread at `filled` reads the rest of the text without moving a shared file offset, so each
    // call starts from the kernel's fresh text at offset 0.
    const ssize_t got = ::pread(cgroup_.get(), text.data() + filled, text.size() - filled, static_cast<off_t>(filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
    // The kernel makes the whole text at once and hands out all that fits: a short read was the end.
    if (filled < text.size()) break;
  }
  text.resize(filled);
  return detail::session_from_cgroup(text);
}

// Unreadable, absent or not: "no", and nothing is kept, so the next read looks again.
bool PeerSessionProbe::owns_active_session() {
  // Taken before the file is looked at, so the time kept with the verdict is no later than the
  // read it came from.
  const auto read_began = now_();
  auto stamp = read_file_stamp(user_record_[0]);
  // `!stamp` is a failed stat, `!*stamp` an absent file; either drops the kept verdict.
  if (!stamp || !*stamp) {
    user_record_state_.forget();
    return false;
  }
  // A kept verdict for the same stamp is reused without reading the record again.
  if (const bool* active = user_record_state_.find(user_record_, {**stamp})) return *active;
  auto record = read_whole_file(user_record_[0], {kSmallFileCap, false});
  if (!record) {
    user_record_state_.forget();
    return false;
  }
  const bool active = says_active(*record);
  user_record_state_.keep(user_record_, {**stamp}, read_began, active);
  return active;
}

// readlink does not add a terminating NUL, so the length it returns is used to build the path.
Result<fs::path, PlatformError> process_executable(pid_t pid) {
  std::string link = proc_path(pid, "exe");
  std::array<char, 4096> buffer{};
  ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (length < 0) return fail(last_error("read process executable"));
  // A link that fills the whole 4096-byte buffer may have been cut short, so it is reported as too
  // long instead of being returned truncated.
  if (static_cast<std::size_t>(length) == buffer.size()) return fail(PlatformError{ENAMETOOLONG, "read process executable"});
  return fs::path(std::string(buffer.data(), static_cast<std::size_t>(length)));
}

// None when the uid has no password entry or the lookup fails.
std::optional<std::string> login_shell_of(uid_t uid) {
  PasswordEntry entry;
  if (!entry.find(uid)) return std::nullopt;
  const char* shell = entry.user->pw_shell;
  // An empty shell field is taken as /bin/sh.
  if (shell == nullptr || *shell == '\0') return std::string("/bin/sh");
  return std::string(shell);
}

// Exact matches only: a shell at any other path, or with arguments, is not treated as refusing
// logins.
bool is_no_login_shell(std::string_view shell) noexcept {
  for (std::string_view refusing : {"/usr/sbin/nologin", "/sbin/nologin", "/bin/false", "/usr/bin/false",
                                    "/bin/nologin", "/usr/bin/nologin"}) {
    if (shell == refusing) return true;
  }
  return false;
}

// An account with no password entry has no shell, so it counts as an account that can log in.
bool is_no_login_account(uid_t uid) {
  if (uid == kNobodyUid) return true;
  auto shell = login_shell_of(uid);
  return shell && is_no_login_shell(*shell);
}

// Administrator means uid 0, or membership (primary or supplementary) in a group named sudo or
// wheel; a name missing from the group database is skipped.
bool is_administrator(uid_t uid) {
  if (uid == 0) return true;
  PasswordEntry entry;
  if (!entry.find(uid)) return false;
  const passwd* user = entry.user;
  // The first guess of 64 groups; when getgrouplist returns -1 it sets `count` to the number it
  // needs, and the second call uses a vector of that size.
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (::getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) return false;
  }
  groups.resize(static_cast<std::size_t>(count));
  for (const char* name : {"sudo", "wheel"}) {
    long group_size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    // A fresh buffer per group name, sized by sysconf or 16384 when sysconf gives no limit;
    // getgrnam_r returning ERANGE counts as group not found.
    std::vector<char> group_buffer(group_size > 0 ? static_cast<std::size_t>(group_size) : 16384);
    group group_entry{};
    group* found = nullptr;
    if (::getgrnam_r(name, &group_entry, group_buffer.data(), group_buffer.size(), &found) != 0 || found == nullptr) {
      continue;
    }
    for (gid_t gid : groups) {
      if (gid == found->gr_gid) return true;
    }
  }
  return false;
}

namespace {

// Same strict decimal rule as uid_for_sid_text: empty text, signs, trailing characters or overflow
// give nullopt.
std::optional<uid_t> parse_uid(std::string_view text) {
  uid_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Set but malformed gives nullopt, so the caller goes on to the next source.
std::optional<uid_t> uid_from_environment(const char* name) {
  const char* value = ::getenv(name);
  if (value == nullptr) return std::nullopt;
  return parse_uid(value);
}

}  // namespace

// Sources in order: PKEXEC_UID, then SUDO_UID, then the UID= line of the logind session record of
// this process.
std::optional<uid_t> elevating_user_uid() {
  if (auto uid = uid_from_environment("PKEXEC_UID")) return uid;
  if (auto uid = uid_from_environment("SUDO_UID")) return uid;
  auto session = login_session_of(::getpid());
  // The session name becomes a file name under /run/systemd/sessions, so only a plain name is
  // accepted.
  if (!session || !is_plain_file_name(*session)) return std::nullopt;
  auto record = read_whole_file(system_path("/run/systemd/sessions") / *session, {kSmallFileCap, false});
  if (!record) return std::nullopt;
  std::optional<uid_t> owner;
  detail::for_each_line(*record, [&](std::string_view line) {
    // A malformed UID= value resets owner to nullopt; the callback returns true once a UID= line
    // has parsed.
    if (line.starts_with("UID=")) owner = parse_uid(line.substr(4));
    return owner.has_value();
  });
  return owner;
}

// Fields not found in login.defs, or an unreadable file, keep UidRange's own defaults.
UidRange regular_uid_range() {
  UidRange range;
  auto text = read_whole_file(system_path("/etc/login.defs"), {kSmallFileCap, false});
  if (!text) return range;
  detail::for_each_line(*text, [&](std::string_view line) {
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) return false;
    line.remove_prefix(first);
    auto value_after = [&](std::string_view key) -> std::optional<uid_t> {
      // The key must be followed by a space or tab, so "UID_MAXIMUM 5" is not read as UID_MAX.
      if (!line.starts_with(key) || line.size() == key.size() || (line[key.size()] != ' ' && line[key.size()] != '\t')) {
        return std::nullopt;
      }
      std::string_view rest = line.substr(key.size());
      rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
      // The value ends at a space, tab or '#': "UID_MIN   1000  # first" gives 1000, and a later
      // line with the same key overrides an earlier one.
      rest = rest.substr(0, rest.find_first_of(" \t#"));
      return parse_uid(rest);
    };
    if (auto value = value_after("UID_MIN")) range.first = *value;
    if (auto value = value_after("UID_MAX")) range.last = *value;
    return false;
  });
  return range;
}

}  // namespace brenvia::platform
