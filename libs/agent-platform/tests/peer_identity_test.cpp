#include "agent-platform/peer_identity.hpp"

#include "proc_text.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace brenvia::platform {
namespace {

namespace fs = std::filesystem;
using testing::EnvOverride;
using testing::TempDir;

TEST(PeerIdentity, SidTextOfUid) {
  EXPECT_EQ(sid_text_for_uid(0), "S-1-5-18");
  EXPECT_EQ(sid_text_for_uid(1000), "S-1-22-1-1000");
  EXPECT_EQ(sid_text_for_uid(4294967294u), "S-1-22-1-4294967294");
}

TEST(PeerIdentity, UidOfSidText) {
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
  EXPECT_EQ(uid_for_sid_text(sid_text_for_uid(4294967294u)), 4294967294u);
}

TEST(PeerIdentity, SessionRule) {
  struct Case {
    uid_t uid;
    SessionFacts facts;  // logind present, in a login session, owns an active session
    PeerSession expected;
  };
  using enum PeerSession;
  const Case cases[] = {
      // Without logind the uid alone decides.
      {0, {false, false, false}, service},
      {999, {false, false, false}, service},
      {1000, {false, false, false}, interactive},
      // With logind: the owner of an active session is interactive wherever its process runs.
      {1000, {true, true, true}, interactive},
      {1000, {true, false, true}, interactive},
      // System uids outside any session are services.
      {0, {true, false, false}, service},
      {113, {true, false, false}, service},
      // Everything else is neither.
      {1000, {true, false, false}, non_interactive},
      {1000, {true, true, false}, non_interactive},
      {0, {true, true, false}, non_interactive},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_peer_session(c.uid, c.facts), c.expected)
        << "uid " << c.uid << " logind " << c.facts.logind_present << " in session " << c.facts.in_login_session
        << " owns active " << c.facts.owns_active_session;
  }
}

TEST(PeerIdentity, FactsComeFromLogindRecordsUnderTheRoot) {
  TempDir root;
  EnvOverride env{{"BRENVIA_ROOT", root.path().string()}};
  EXPECT_EQ(probe_session_facts(1000, ::getpid()), (SessionFacts{false, false, false}));

  fs::create_directories(root.path() / "run/systemd/seats");
  fs::create_directories(root.path() / "run/systemd/users");
  std::ofstream(root.path() / "run/systemd/users/1000") << "# This is private data.\nNAME=clerk\nSTATE=active\n";
  std::ofstream(root.path() / "run/systemd/users/1001") << "NAME=other\nSTATE=online\n";
  SessionFacts active = probe_session_facts(1000, ::getpid());
  EXPECT_TRUE(active.logind_present);
  EXPECT_TRUE(active.owns_active_session);
  EXPECT_FALSE(probe_session_facts(1001, ::getpid()).owns_active_session);
  EXPECT_FALSE(probe_session_facts(1002, ::getpid()).owns_active_session);
}

TEST(PeerIdentity, SessionScopeInCgroupTexts) {
  struct Case {
    const char* text;
    std::optional<std::string> session;
  };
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
  auto status = detail::parse_proc_status("Name:\tvornhost\nUmask:\t0022\nUid:\t1000\t0\t0\t0\nGid:\t5\t5\t5\t5\n");
  EXPECT_EQ(status.name, "vornhost");
  EXPECT_EQ(status.effective_uid, uid_t{0});
  EXPECT_FALSE(detail::parse_proc_status("Name:\tx\nUid:\t1000\n").effective_uid);
}

TEST(PeerIdentity, ExecutableOfProcesses) {
  EXPECT_EQ(*process_executable(::getpid()), fs::read_symlink("/proc/self/exe"));
  auto gone = process_executable(0x3fffffff);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().errno_value, ENOENT);
}

TEST(PeerIdentity, AdministratorsAreRootAndSudoMembers) {
  EXPECT_TRUE(is_administrator(0));
  EXPECT_FALSE(is_administrator(65534));  // nobody
}

}  // namespace
}  // namespace brenvia::platform
