/*
 * Checks the peer-identity helpers against fixed tables and against a throwaway system root: uids
 * to SID text and back, the session classification built from SessionFacts, which accounts nobody
 * logs in to, and the parsing of cgroup and /proc status text. BRENVIA_ROOT is pointed at a
 * TempDir, so the logind records under run/systemd are only the ones each test writes, and an
 * empty root stands for a machine without logind. PeerSessionProbe runs with an injected clock and
 * must notice every kind of change to a user record and agree with the one-shot
 * probe_session_facts. The remaining tests read the live system: the password database, /proc and
 * this process's pid.
 */
#include "agent-platform/peer_identity.hpp"

#include "proc_text.hpp"
#include "test_support.hpp"
#include "peers/system_accounts.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

#include <cstdlib>
#include <fstream>

namespace brenvia::platform {
namespace {

namespace fs = std::filesystem;
using testing::EnvOverride;
using testing::TempDir;

TEST(PeerIdentity, SidTextOfUid) {
  // Root is the only uid with its own form; every other uid, up to the top of the 32-bit range,
  // becomes the S-1-22-1- prefix followed by its decimal value.
  EXPECT_EQ(sid_text_for_uid(0), "S-1-5-18");
  EXPECT_EQ(sid_text_for_uid(1000), "S-1-22-1-1000");
  EXPECT_EQ(sid_text_for_uid(4294967294u), "S-1-22-1-4294967294");
}

TEST(PeerIdentity, UidOfSidText) {
  // Only plain decimal digits after the S-1-22-1- prefix are accepted: an empty tail, a sign,
  // trailing junk and a value that overflows 32 bits all give no uid, as does any other authority.
  const std::pair<const char*, std::optional<uid_t>> cases[] = {
      {"S-1-5-18", 0u},
      {"S-1-22-1-1000", 1000u},
      {"S-1-22-1-0", 0u},
      {"S-1-22-1-", std::nullopt},
      {"S-1-22-1-+5", std::nullopt},
      {"S-1-22-1-12x", std::nullopt},
      {"S-1-22-1-4294967296", std::nullopt},  // above 32 bits
      {"S-1-5-21-1-2-3-1001", std::nullopt},  // a Windows account without a Unix user
      {"", std::nullopt},
  };
  for (const auto& [sid, uid] : cases) EXPECT_EQ(uid_for_sid_text(sid), uid) << sid;
  // Round trip near the top of the range, so the parser must not lose the high bit or read the
  // value as signed.
  EXPECT_EQ(uid_for_sid_text(sid_text_for_uid(4294967294u)), 4294967294u);
}

TEST(PeerIdentity, SessionRule) {
  struct Case {
    uid_t uid;
    SessionFacts facts;  // logind present, in a login session, owns an active session, no-login account
    PeerSession expected;
  };
  using enum PeerSession;
  // Reading the table as a rule: without logind only the uid and the no-login flag count; with
  // logind, owning an active session makes a login account interactive, while being inside a login
  // session without owning an active one gives non_interactive even for uid 0. A no-login account
  // with an active session is non_interactive inside a login session ({65534, in session}) but a
  // service outside one ({1500, not in session}).
  const Case cases[] = {
      // Without logind the uid alone decides.
      {0, {false, false, false, false}, service},
      {999, {false, false, false, false}, service},
      {1000, {false, false, false, false}, interactive},
      // ... unless nobody can log in to the account ("nobody", a nologin shell).
      {65534, {false, false, false, true}, service},
      {1500, {false, false, false, true}, service},
      // With logind: the owner of an active session is interactive wherever its process runs.
      {1000, {true, true, true, false}, interactive},
      {1000, {true, false, true, false}, interactive},
      // ... but an account nobody logs in to never is, even with a session of its own.
      {65534, {true, true, true, true}, non_interactive},
      {1500, {true, false, true, true}, service},
      {65534, {true, false, false, true}, service},
      // System uids outside any session are services.
      {0, {true, false, false, false}, service},
      {113, {true, false, false, false}, service},
      // Everything else is neither.
      {1000, {true, false, false, false}, non_interactive},
      {1000, {true, true, false, false}, non_interactive},
      {0, {true, true, false, false}, non_interactive},
  };
  for (const Case& c : cases) {
    // The streamed text names every field, so a failing row can be told apart from the other rows
    // with the same uid.
    EXPECT_EQ(classify_peer_session(c.uid, c.facts), c.expected)
        << "uid " << c.uid << " logind " << c.facts.logind_present << " in session " << c.facts.in_login_session
        << " owns active " << c.facts.owns_active_session << " no-login " << c.facts.no_login_account;
  }
}

TEST(PeerIdentity, NoLoginShells) {
  // Only the exact paths in the table count as refusing a login; a bare name, a longer name with
  // the same prefix and the empty string do not.
  const std::pair<const char*, bool> cases[] = {
      {"/usr/sbin/nologin", true}, {"/sbin/nologin", true},  {"/bin/false", true},
      {"/usr/bin/false", true},    {"/bin/bash", false},     {"/bin/sh", false},
      {"/usr/bin/zsh", false},     {"/usr/sbin/nologin2", false}, {"nologin", false},
      {"", false},
  };
  for (const auto& [shell, refuses] : cases) EXPECT_EQ(is_no_login_shell(shell), refuses) << shell;
}

TEST(PeerIdentity, AccountsNobodyLogsInToAreNeverInteractive) {
  TempDir root;  // no logind records: the uid and the password database decide
  // The override lasts until env is destroyed at the end of the test, so later tests see the
  // original root.
  EnvOverride env{{"BRENVIA_ROOT", root.path().string()}};
  // "nobody" whatever its shell says.
  EXPECT_TRUE(is_no_login_account(kNobodyUid));
  EXPECT_TRUE(probe_session_facts(kNobodyUid, ::getpid()).no_login_account);
  // With no logind records the facts are all false except no_login_account, so the first table's
  // {false, false, false, true} row applies and gives service.
  EXPECT_EQ(classify_peer_session(kNobodyUid, probe_session_facts(kNobodyUid, ::getpid())), PeerSession::service);
  // root has a login shell.
  ASSERT_TRUE(login_shell_of(0));
  // The shell is read from the live password database, which must list a login shell for root for
  // this test to pass.
  EXPECT_FALSE(is_no_login_shell(*login_shell_of(0)));
  EXPECT_FALSE(is_no_login_account(0));

  // The checks above still run without root; only the part that creates real accounts is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "adding accounts needs root";
  struct Case {
    const char* shell;
    PeerSession expected;
  };
  const Case cases[] = {
      {"/usr/sbin/nologin", PeerSession::service},
      {"/bin/false", PeerSession::service},
      {"/bin/bash", PeerSession::interactive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    // Each iteration makes its own account with the shell under test, so one row's account never
    // carries over into the next.
    test_peers::TemporaryAccount account(c.shell, "brenvia-shell-");
    ASSERT_TRUE(account.created());
    const uid_t uid = account.uid();
    EXPECT_EQ(login_shell_of(uid), c.shell);
    // The result follows from the shell alone: the two refusing shells give service and bash gives
    // interactive, since the empty root supplies no logind facts.
    EXPECT_EQ(classify_peer_session(uid, probe_session_facts(uid, ::getpid())), c.expected);
  }
}

TEST(PeerIdentity, FactsComeFromLogindRecordsUnderTheRoot) {
  TempDir root;
  EnvOverride env{{"BRENVIA_ROOT", root.path().string()}};
  // The expected no_login_account comes from the same password-database lookup, so the line holds
  // whether or not uid 1000 exists on the machine.
  EXPECT_EQ(probe_session_facts(1000, ::getpid()), (SessionFacts{false, false, false, is_no_login_account(1000)}));

  // The seats directory is what makes logind count as present; the last test removes it to make
  // logind absent.
  fs::create_directories(root.path() / "run/systemd/seats");
  fs::create_directories(root.path() / "run/systemd/users");
  // The comment line ahead of the keys is skipped; only STATE=active makes 1000 the owner of an
  // active session.
  std::ofstream(root.path() / "run/systemd/users/1000") << "# This is private data.\nNAME=clerk\nSTATE=active\n";
  std::ofstream(root.path() / "run/systemd/users/1001") << "NAME=other\nSTATE=online\n";
  SessionFacts active = probe_session_facts(1000, ::getpid());
  EXPECT_TRUE(active.logind_present);
  EXPECT_TRUE(active.owns_active_session);
  // STATE=online is not enough, and uid 1002, which has no record at all, gets the same answer
  // rather than an error.
  EXPECT_FALSE(probe_session_facts(1001, ::getpid()).owns_active_session);
  EXPECT_FALSE(probe_session_facts(1002, ::getpid()).owns_active_session);
}

// A wall clock an hour ahead: every read is long after the files' last change, so the probe keeps what it
// read and only a changed stamp makes it read again.
std::chrono::system_clock::time_point an_hour_ahead() {
  return std::chrono::system_clock::now() + std::chrono::hours(1);
}

// Sets only the modification time, in nanoseconds since the epoch; for example 5'000'000'007
// becomes {5, 7}. UTIME_OMIT in the first slot leaves the access time as it is.
void set_modified_ns(const fs::path& path, std::int64_t modified_ns) {
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(modified_ns / 1'000'000'000),
                              static_cast<long>(modified_ns % 1'000'000'000)}};
  // Setting a time this way still moves the change time to now, which the test at 155 relies on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(PeerSessionProbe, RereadsTheUserRecordWhenItChangedAndSeesItGone) {
  TempDir root;
  EnvOverride env{{"BRENVIA_ROOT", root.path().string()}};
  fs::create_directories(root.path() / "run/systemd/seats");
  fs::create_directories(root.path() / "run/systemd/users");
  const fs::path record = root.path() / "run/systemd/users/1000";
  std::ofstream(record) << "STATE=active\n";

  // The third argument is the no-login flag given by the caller; false here, so it stays false in
  // every reading, even the final one.
  PeerSessionProbe probe(1000, ::getpid(), false, &an_hour_ahead);
  EXPECT_TRUE(probe.read().facts.owns_active_session);
  EXPECT_TRUE(probe.read().facts.owns_active_session);  // from what was kept

  // The same size, new content, the old modification time put back: the change time still tells.
  const std::int64_t modified_ns = (*read_file_stamp(record))->modified_ns;
  { std::ofstream(record, std::ios::trunc) << "STATE=online\n"; }
  set_modified_ns(record, modified_ns);
  EXPECT_FALSE(probe.read().facts.owns_active_session);

  // Replaced by a rename with a new modification time, as logind writes it.
  std::ofstream(root.path() / "run/systemd/users/.1000.new") << "STATE=active\n";
  // The rename puts a new file with a fresh modification time at the same path, as a writer
  // replacing the record whole would.
  fs::rename(root.path() / "run/systemd/users/.1000.new", record);
  EXPECT_TRUE(probe.read().facts.owns_active_session);

  fs::remove(record);
  // A record that has disappeared must be seen as gone, not answered from the earlier reading.
  EXPECT_FALSE(probe.read().facts.owns_active_session);
  std::ofstream(record) << "STATE=active\n";
  EXPECT_TRUE(probe.read().facts.owns_active_session);

  // logind gone: nothing of its records counts.
  fs::remove_all(root.path() / "run/systemd/seats");
  const PeerSessionProbe::Reading without = probe.read();
  EXPECT_EQ(without.facts, (SessionFacts{false, false, false, false}));
}

TEST(PeerSessionProbe, ReadsWhatTheOneShotProbeReads) {
  TempDir root;
  EnvOverride env{{"BRENVIA_ROOT", root.path().string()}};
  fs::create_directories(root.path() / "run/systemd/seats");
  fs::create_directories(root.path() / "run/systemd/users");
  std::ofstream(root.path() / "run/systemd/users/1000") << "NAME=clerk\nSTATE=active\n";
  for (uid_t uid : {1000u, 1001u}) {
    SCOPED_TRACE(uid);
    // The no-login flag is looked up the same way the one-shot probe looks it up, so the two can
    // agree field for field.
    PeerSessionProbe probe(uid, ::getpid(), is_no_login_account(uid));
    // The second pass is answered from what the probe kept, so it checks that a cached reading
    // matches a fresh one-shot read.
    for (int pass = 0; pass < 2; ++pass) {
      const PeerSessionProbe::Reading reading = probe.read();
      EXPECT_EQ(reading.facts, probe_session_facts(uid, ::getpid()));
      EXPECT_EQ(reading.login_session, login_session_of(::getpid()));
    }
  }
}

TEST(PeerIdentity, SessionScopeInCgroupTexts) {
  struct Case {
    const char* text;
    std::optional<std::string> session;
  };
  // The id is whatever follows session- in a session-<id>.scope component, in the unified 0:: line
  // or in a named systemd line; a scope under a user manager service, an empty id and text that is
  // not cgroup lines give nothing.
  const Case cases[] = {
      {"0::/user.slice/user-1000.slice/session-3.scope\n", "3"},
      {"12:pids:/\n1:name=systemd:/user.slice/user-1000.slice/session-c2.scope\n0::/\n", "c2"},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/x.scope\n", std::nullopt},
      {"0::/system.slice/brenvia.service\n", std::nullopt},
      {"0::/\n", std::nullopt},
      {"0::/session-.scope\n", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::session_from_cgroup(c.text), c.session) << c.text;
}

TEST(PeerIdentity, ProcStatusNameAndEffectiveUid) {
  // The Uid line lists real, effective, saved and filesystem ids in that order, so the effective
  // uid is the second field: 0 here, while the real uid is 1000.
  auto status = detail::parse_proc_status("Name:\tvornhost\nUmask:\t0022\nUid:\t1000\t0\t0\t0\nGid:\t5\t5\t5\t5\n");
  EXPECT_EQ(status.name, "vornhost");
  EXPECT_EQ(status.effective_uid, uid_t{0});
  // A Uid line with only one field has no effective uid, so the result is empty rather than a
  // guess.
  EXPECT_FALSE(detail::parse_proc_status("Name:\tx\nUid:\t1000\n").effective_uid);
}

TEST(PeerIdentity, ExecutableOfProcesses) {
  // The path must match the kernel's own link for this process.
  EXPECT_EQ(*process_executable(::getpid()), fs::read_symlink("/proc/self/exe"));
  // A pid this large is above anything the kernel gives out, so the lookup fails with ENOENT
  // instead of returning a path.
  auto gone = process_executable(0x3fffffff);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().errno_value, ENOENT);
}

TEST(PeerIdentity, AdministratorsAreRootAndSudoMembers) {
  // Only root and the nobody uid are checked, because this machine's sudo members are not known to
  // the test.
  EXPECT_TRUE(is_administrator(0));
  EXPECT_FALSE(is_administrator(65534));  // nobody
}

}  // namespace
}  // namespace brenvia::platform
