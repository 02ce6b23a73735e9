// Stands in for the Windows identity of a pipe peer or a process: the token's user SID
// (GetTokenInformation(TokenUser) + ConvertSidToStringSidW), the session id
// (GetNamedPipeClientSessionId, ProcessIdToSessionId) and the image path
// (QueryFullProcessImageNameW). Here: uid/gid/pid, /proc/<pid>/exe, and logind's session
// records. SYSTEM is uid 0 ("S-1-5-18"); another user is "S-1-22-1-<uid>". Cannot keep:
// Windows session numbers (only "session 0", "interactive" and "neither" are told apart),
// and the time between reading a pid and reading /proc/<pid> (a pid may be reused in
// between, as a Windows process id may between the two calls).
#pragma once

#include "agent-core/result.hpp"
#include "agent-platform/file_descriptor.hpp"
#include "agent-platform/file_stamp.hpp"
#include "agent-platform/platform_error.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brenvia::platform {

// The SID text of a uid: 0 → "S-1-5-18", any other → "S-1-22-1-<uid>".
std::string sid_text_for_uid(uid_t uid);
// The uid a SID text stands for: "S-1-5-18" → 0, "S-1-22-1-<uid>" → uid (decimal digits only);
// none for any other SID (a Windows account that has no Unix user here).
std::optional<uid_t> uid_for_sid_text(std::string_view sid);

// Where a peer runs, in the terms of the Windows checks.
enum class PeerSession {
  service,          // session 0: a service or system process outside any login session
  interactive,      // an interactive user's process
  non_interactive,  // neither (e.g. a user process outside a login session while logind runs)
};

// The facts the classification rests on (probe_session_facts gathers them).
struct SessionFacts {
  bool logind_present = false;        // <root>/run/systemd/seats exists
  bool in_login_session = false;      // the process sits in a logind session scope
  bool owns_active_session = false;   // the uid owns an active logind session
  bool no_login_account = false;      // "nobody", or an account whose login shell refuses logins
  friend bool operator==(const SessionFacts&, const SessionFacts&) = default;
};

// The one place of the session rule. An account nobody can log in to (no_login_account) is never
// interactive: daemons run under such uids at or above 1000 too, and "nobody" is 65534.
//   without logind (containers, CI): uid >= 1000 and not a no-login account → interactive, else
//   service;
//   with logind: the owner of an active session that is not a no-login account → interactive; uid 0,
//   a system uid below 1000 or a no-login account outside any login session → service; anything
//   else → non_interactive.
PeerSession classify_peer_session(uid_t uid, const SessionFacts& facts) noexcept;

// Gathers the facts for a process: logind's presence and its per-user record
// (<root>/run/systemd/users/<uid>, "STATE=active") under brenvia_root(); the session scope
// from /proc/<pid>/cgroup (a "session-<id>.scope" part); the account's login shell from the
// password database (login_shell_of). Unreadable records count as "no".
SessionFacts probe_session_facts(uid_t uid, pid_t pid);
// The same with the account's no-login status given: it belongs to the account, not to the session, so a
// caller that re-reads a peer's session often looks the account up once (the password database is the
// dear part of the probe).
SessionFacts probe_session_facts(uid_t uid, pid_t pid, bool no_login_account);

// One process's session, read again as often as a server asks (a kept connection re-checks its client
// before every request). What can change while the process lives is looked at on every read: whether
// logind runs (one stat), the process's session scope (its cgroup text, read once per read), and the
// owner's logind record, which costs one stat while its file stays the same and is parsed again when it
// changed (file_stamp.hpp). The account's no-login status is given: it is the account's, looked up once.
// The cgroup text is read through a descriptor opened at the first read, so it names this process for
// good: once the process has gone it reads as no session, never as the one of a process that got its pid.
class PeerSessionProbe {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  struct Reading {
    SessionFacts facts;
    // The process's logind session id, read whether logind runs or not.
    std::optional<std::string> login_session;
  };

  // `now` is the wall clock that file stamps are compared with.
  PeerSessionProbe(uid_t uid, pid_t pid, bool no_login_account, Clock now = &std::chrono::system_clock::now);

  uid_t uid() const noexcept { return uid_; }
  Reading read();

 private:
  bool owns_active_session();
  std::optional<std::string> read_login_session();

  uid_t uid_;
  pid_t pid_;
  bool no_login_account_;
  Clock now_;
  // logind's folder of seats and the owner's record, under the root as it was when the probe was made.
  std::filesystem::path seats_;
  StampedValue<bool>::Paths user_record_;
  UniqueFd cgroup_;
  StampedValue<bool> user_record_state_;
};

// The uid of "nobody", never an interactive user whatever its shell.
inline constexpr uid_t kNobodyUid = 65534;

// The login shell of an account from the password database (getpwuid_r); none when the uid has
// no entry or the lookup fails. An empty shell field means /bin/sh, as login reads it.
std::optional<std::string> login_shell_of(uid_t uid);

// Shells that refuse every login: nologin and false, in /usr/sbin, /sbin, /bin and /usr/bin.
bool is_no_login_shell(std::string_view shell) noexcept;

// "nobody", or an account whose shell refuses logins. A uid without a password entry is not
// counted as one (nothing says it cannot log in).
bool is_no_login_account(uid_t uid);

// The logind session id of a process, from /proc/<pid>/cgroup; none outside a session.
std::optional<std::string> login_session_of(pid_t pid);

// The executable of a process (/proc/<pid>/exe). A program file replaced or removed since
// the start reads with the kernel's " (deleted)" suffix. EACCES for another user's process
// unless the caller is root; ENOENT for a process that has gone.
Result<std::filesystem::path, PlatformError> process_executable(pid_t pid);

// The identity of the process at the other end of a local socket.
struct PeerIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
  // /proc/<pid>/exe, or none when it cannot be read (the Windows checks count that as "not
  // the expected program").
  std::optional<std::filesystem::path> executable;

  std::string sid_text() const { return sid_text_for_uid(uid); }
  // Reads logind's records at the time of the call (probe_session_facts).
  PeerSession session() const { return classify_peer_session(uid, probe_session_facts(uid, pid)); }
};

// Administrators: uid 0, or a member of the group "sudo" or "wheel" (password database).
bool is_administrator(uid_t uid);

// The user on whose behalf an elevated program runs (the Windows installer's session user): $PKEXEC_UID
// (set by pkexec), else $SUDO_UID (sudo), else the owner of this process's logind session
// (<root>/run/systemd/sessions/<id>, its UID= line). None when none of them names a uid.
std::optional<uid_t> elevating_user_uid();

// The range of ordinary accounts: UID_MIN and UID_MAX of <root>/etc/login.defs, 1000 and 60000 where
// the file or the key is missing or unreadable.
struct UidRange {
  uid_t first = 1000;
  uid_t last = 60000;
};
UidRange regular_uid_range();

}  // namespace brenvia::platform
