/*
 * Checks the machine print-profile file, which holds an applied version with its active profile
 * and an optional pending revision. It covers staging, promotion, activation, the size bound,
 * malformed files, stale temporaries, and the error codes MachineControlPrintProfiles reports.
 * Each fixture test seeds the file through put_machine_state or a staging call, then checks it
 * through machine_state(), the raw bytes or the storage's own reads. revision(version, expected,
 * queue) builds a revision whose expected value names the applied version it was built on, and
 * staging compares that with the stored applied and pending versions.
 */
#include "agent-windows/print_profile_storage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "peers/print_profile_storage_test_support.hpp"

namespace brenvia::windows {
namespace {

using testing::PrintProfileTest;
using testing::revision;
using Outcome = PendingRevisionOutcome;

// Reads the inode so a test can tell a file left in place from a replaced one; a failed stat is
// recorded as a test failure and the zeroed field is returned.
ino_t inode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

// The applied profile is revision applied's own profile on Applied-Queue, and the pending revision
// on Pending-Queue names expected as its baseline, so applied_with_pending(3, 5, 3) is a
// consistent state.
LocalPrintProfileStateV1 applied_with_pending(std::uint32_t applied, std::uint32_t pending, std::uint32_t expected) {
  LocalPrintProfileStateV1 state;
  state.applied_version = applied;
  state.active_profile = revision(applied, 0, "Applied-Queue").profile;
  state.pending_revision = revision(pending, expected, "Pending-Queue");
  return state;
}

TEST_F(PrintProfileTest, FirstRevisionIsStagedOnAnEmptyMachine) {
  // On an empty machine the first revision is stored even though it names baseline 99.
  EXPECT_EQ(storage_.store_pending_print_profile_revision(revision(7, 99)), Outcome::Stored);
  LocalPrintProfileStateV1 expected;
  expected.pending_revision = revision(7, 99);
  EXPECT_EQ(machine_state(), expected);
  // A pending revision alone means no applied version and no active profile.
  EXPECT_EQ(storage_.load_print_profile_state().value(), std::nullopt);
  EXPECT_EQ(storage_.read_active_print_profile().value(), std::nullopt);

  // The folder is secured like the credential folder; the file is written whole, compact.
  struct stat info {};
  ASSERT_EQ(::stat(machine_file().parent_path().c_str(), &info), 0);
  // Only the owner may read, write or list the folder.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Compact means the file equals serialize()'s output exactly, with no padding.
  EXPECT_EQ(testing::read_file(machine_file()), *expected.serialize());
}

TEST_F(PrintProfileTest, StagingTheSameRevisionAgainWritesNothing) {
  ASSERT_EQ(storage_.store_pending_print_profile_revision(revision(5, 0)), Outcome::Stored);
  const ino_t before = inode_of(machine_file());
  // Restaging an identical revision still answers Stored.
  EXPECT_EQ(storage_.store_pending_print_profile_revision(revision(5, 0)), Outcome::Stored);
  EXPECT_EQ(inode_of(machine_file()), before);  // every write replaces the file, so it was not written

  // A different profile under the same version, or an older version, is a conflict and leaves the
  // pending revision as it was.
  EXPECT_EQ(storage_.store_pending_print_profile_revision(revision(5, 0, "Other-Queue")), Outcome::PendingConflict);
  EXPECT_EQ(storage_.store_pending_print_profile_revision(revision(4, 0)), Outcome::PendingConflict);
  EXPECT_EQ(machine_state().pending_revision, revision(5, 0));
}

TEST_F(PrintProfileTest, NewerRevisionPromotesDropsOrRefusesThePendingOne) {
  struct Case {
    const char* what;
    std::uint32_t expected;
    Outcome outcome;
    std::optional<std::uint32_t> applied_after;
    std::optional<std::uint32_t> pending_after;
  };
  // With applied 3 and pending 5 built on 3, revision 6 built on 5 promotes 5 to applied and
  // stages 6. Built on 3, it replaces the pending 5 and 3 stays applied. Built on 4, it is refused
  // with nothing written.
  const Case cases[] = {
      {"built on the pending one", 5, Outcome::Stored, 5, 6},
      {"built on the applied one", 3, Outcome::Stored, 3, 6},
      {"built on neither", 4, Outcome::BaselineMismatch, 3, 5},
  };
  for (const Case& c : cases) {
    // Each case restarts from the same state.
    put_machine_state(applied_with_pending(3, 5, 3));
    const std::string before = testing::read_file(machine_file());
    EXPECT_EQ(storage_.store_pending_print_profile_revision(revision(6, c.expected)), c.outcome) << c.what;
    const LocalPrintProfileStateV1 after = machine_state();
    EXPECT_EQ(after.applied_version, c.applied_after) << c.what;
    // Compares only the pending version; a missing pending revision reads as nullopt.
    EXPECT_EQ(after.pending_revision ? std::optional(after.pending_revision->revision_version) : std::nullopt,
              c.pending_after)
        << c.what;
    if (c.outcome == Outcome::BaselineMismatch) {
      EXPECT_EQ(testing::read_file(machine_file()), before) << c.what;
    }
  }
  // The promoted revision's profile is the one in force.
  put_machine_state(applied_with_pending(3, 5, 3));
  // Promotion applies version 5 with the pending revision's Pending-Queue profile.
  ASSERT_EQ(storage_.store_pending_print_profile_revision(revision(6, 5)), Outcome::Stored);
  EXPECT_EQ(storage_.read_active_print_profile().value(),
            (ActivePrintProfile{5, revision(5, 3, "Pending-Queue").profile}));
}

TEST_F(PrintProfileTest, ActivationNeedsTheExactPendingVersion) {
  put_machine_state(applied_with_pending(3, 5, 3));
  const std::string before = testing::read_file(machine_file());
  // Activation fails for any version but the pending one and leaves the file untouched.
  auto wrong = storage_.activate_pending_print_profile(6);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), testing::failure_of("待应用的打印配置版本不存在。"));
  EXPECT_EQ(testing::read_file(machine_file()), before);

  // Activating 5 applies it and clears the pending revision, which is why the second activation of
  // 5 fails.
  ASSERT_TRUE(storage_.activate_pending_print_profile(5));
  EXPECT_EQ(storage_.load_print_profile_state().value(), 5u);
  EXPECT_FALSE(machine_state().pending_revision.has_value());
  EXPECT_EQ(storage_.read_active_print_profile().value(),
            (ActivePrintProfile{5, revision(5, 3, "Pending-Queue").profile}));
  EXPECT_EQ(storage_.activate_pending_print_profile(5).error(), testing::failure_of("待应用的打印配置版本不存在。"));
}

TEST_F(PrintProfileTest, HalfAnAppliedProfileIsReportedAndStillStagesAgainstItsVersion) {
  LocalPrintProfileStateV1 profile_only;
  profile_only.active_profile = revision(3, 0).profile;
  LocalPrintProfileStateV1 version_only;
  version_only.applied_version = 3;
  struct Case {
    const char* what;
    LocalPrintProfileStateV1 state;
    std::uint32_t baseline;  // the only expectedVersion staging accepts
  };
  // A profile without a version behaves as baseline 0, and a version without a profile as baseline
  // 3. Reading the active profile reports the inconsistency, yet staging accepts exactly that
  // baseline and refuses the next one.
  for (const Case& c : {Case{"profile without version", profile_only, 0}, Case{"version without profile", version_only, 3}}) {
    put_machine_state(c.state);
    EXPECT_EQ(storage_.read_active_print_profile().error(), testing::failure_of("本机打印配置版本和内容不一致。")) << c.what;
    EXPECT_EQ(storage_.store_pending_print_profile_revision(revision(9, c.baseline + 1)), Outcome::BaselineMismatch)
        << c.what;
    EXPECT_EQ(storage_.store_pending_print_profile_revision(revision(9, c.baseline)), Outcome::Stored) << c.what;
  }
}

TEST_F(PrintProfileTest, SizeLimitHoldsOnReadingAndWriting) {
  const std::string state = *LocalPrintProfileStateV1{}.serialize();
  std::filesystem::create_directories(machine_file().parent_path());
  // The smallest valid state padded with spaces to exactly kMaxPrintProfileBytes is accepted. One
  // more space makes both the direct read and the storage load fail with the size text.
  testing::write_file(machine_file(), state + std::string(kMaxPrintProfileBytes - state.size(), ' '));
  EXPECT_TRUE(read_print_profile_state(machine_file()));
  testing::write_file(machine_file(), state + std::string(kMaxPrintProfileBytes + 1 - state.size(), ' '));
  EXPECT_EQ(read_print_profile_state(machine_file()).error(), testing::failure_of("本机打印配置超过安全大小上限。"));
  EXPECT_EQ(storage_.load_print_profile_state().error(), testing::failure_of("本机打印配置超过安全大小上限。"));

  put_machine_state(applied_with_pending(3, 5, 3));
  const std::string before = testing::read_file(machine_file());
  // A queue name of kMaxPrintProfileBytes alone cannot fit in any serialized state. So staging
  // fails and a direct write reports the size text, both without touching the existing file.
  const auto huge = revision(6, 3, std::string(kMaxPrintProfileBytes, 'q'));
  EXPECT_EQ(storage_.store_pending_print_profile_revision(huge), Outcome::StorageFailed);
  LocalPrintProfileStateV1 too_big;
  too_big.pending_revision = huge;
  EXPECT_EQ(write_print_profile_state(machine_file(), too_big).error(), testing::failure_of("本机打印配置超过安全大小上限。"));
  EXPECT_EQ(testing::read_file(machine_file()), before);
}

TEST_F(PrintProfileTest, UnreadableFilesAndPaths) {
  std::filesystem::create_directories(machine_file().parent_path());
  // An empty file, an unknown key, trailing text and a negative version each give the same parse
  // text, and staging over them fails without rewriting the file.
  for (const char* text : {"", "{\"appliedVersion\":1,\"extra\":2}", "{} x", "{\"appliedVersion\":-1}"}) {
    testing::write_file(machine_file(), text);
    EXPECT_EQ(storage_.load_print_profile_state().error(), testing::failure_of("本机打印配置文件无效。")) << text;
    EXPECT_EQ(storage_.store_pending_print_profile_revision(revision(1, 0)), Outcome::StorageFailed) << text;
    EXPECT_EQ(testing::read_file(machine_file()), text);
  }
  // A relative path is refused before any file is touched.
  EXPECT_EQ(write_print_profile_state("active.json", LocalPrintProfileStateV1{}).error(),
            testing::failure_of("本机打印配置路径无效。"));
  auto missing_folder = write_print_profile_state(data_.path() / "no-such-folder" / "active.json", {});
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error().code, AgentErrorCode::LOCAL_CONFIGURATION_FAILED);
  // rfind from position 0 is a prefix test: the message starts with the temporary-file text and
  // then carries the system's detail.
  EXPECT_EQ(testing::text_of(missing_folder.error()).rfind("创建本机打印配置临时文件失败：", 0), 0u)
      << testing::text_of(missing_folder.error());

  // A link inside the secured folder stops every operation with the folder securing's text.
  std::filesystem::remove(machine_file());
  std::filesystem::create_symlink("/etc/hostname", machine_file().parent_path() / "stray-link");
  auto linked = storage_.load_print_profile_state();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), testing::failure_of("credential reparse points are not permitted"));
}

TEST_F(PrintProfileTest, AStaleTemporaryFileDoesNotBlockWrites) {
  ASSERT_EQ(storage_.store_pending_print_profile_revision(revision(1, 0)), Outcome::Stored);
  // A leftover file beside the machine file, named like a pending temporary and holding broken
  // JSON, is neither read nor removed. Activation and the next staging succeed, and it is still
  // there afterwards.
  const auto stale = machine_file().parent_path() / "active.json.4194304.0.pending";
  testing::write_file(stale, "{\"appliedVersion\":");
  ASSERT_TRUE(storage_.activate_pending_print_profile(1));
  EXPECT_EQ(storage_.store_pending_print_profile_revision(revision(2, 1)), Outcome::Stored);
  EXPECT_EQ(machine_state().applied_version, 1u);
  EXPECT_TRUE(std::filesystem::exists(stale));
}

TEST_F(PrintProfileTest, MachineControlOperationsCarryCodesNotTexts) {
  std::optional<std::string> problem;
  bool catalogue_fails = false;
  // The callback answers the catalogue check for each revision. An error from it becomes a bare
  // PRINTER_UNAVAILABLE, a returned problem name becomes a coded error carrying that name, and
  // nullopt lets the revision go on to storage.
  MachineControlPrintProfiles host(storage_, [&](const DevicePrintProfileRevisionV1&)
                                                 -> Result<std::optional<std::string>, AgentError> {
    if (catalogue_fails) return fail(testing::failure_of("EnumPrinters failed"));
    return problem;
  });

  catalogue_fails = true;
  EXPECT_EQ(host.apply_print_profile_revision(revision(1, 0)).error(), AgentError::of(AgentErrorCode::PRINTER_UNAVAILABLE));
  catalogue_fails = false;
  struct Case {
    const char* problem;
    AgentErrorCode code;
  };
  // Paper problems fold into PRINTER_UNAVAILABLE; profile and completion-mode problems fold into
  // INVALID_SERVER_RESPONSE.
  for (const Case& c : {Case{"PRINTER_UNAVAILABLE", AgentErrorCode::PRINTER_UNAVAILABLE},
                        Case{"PRINTER_PAPER_UNAVAILABLE", AgentErrorCode::PRINTER_UNAVAILABLE},
                        Case{"INVALID_PROFILE_REVISION", AgentErrorCode::INVALID_SERVER_RESPONSE},
                        Case{"UNSUPPORTED_COMPLETION_MODE", AgentErrorCode::INVALID_SERVER_RESPONSE}}) {
    problem = c.problem;
    EXPECT_EQ(host.apply_print_profile_revision(revision(1, 0)).error(), AgentError::with_message(c.code, c.problem));
  }
  // None of the rejected revisions reached storage.
  EXPECT_FALSE(std::filesystem::exists(machine_file()));

  problem.reset();
  ASSERT_TRUE(host.apply_print_profile_revision(revision(5, 0)));
  const auto staging = [](const char* text) {
    return AgentError::with_message(AgentErrorCode::LOCAL_CONFIGURATION_FAILED, text);
  };
  // Staging outcomes come back as LOCAL_CONFIGURATION_FAILED with the outcome's code name as
  // message; here version 4 is older than pending 5.
  EXPECT_EQ(host.apply_print_profile_revision(revision(4, 0)).error(), staging("PRINT_PROFILE_PENDING_CONFLICT"));
  ASSERT_TRUE(host.activate_pending_print_profile(5));
  // Revision 6 names baseline 4, but 5 is now applied.
  EXPECT_EQ(host.apply_print_profile_revision(revision(6, 4)).error(), staging("PRINT_PROFILE_BASELINE_MISMATCH"));
  // A failed activation and failing reads carry the code only, without the storage's own text.
  EXPECT_EQ(host.activate_pending_print_profile(6).error(), AgentError::of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));
  EXPECT_EQ(host.load_print_profile_state().value(), 5u);
  EXPECT_EQ(host.read_active_print_profile().value()->applied_version, 5u);

  testing::write_file(machine_file(), "not json");
  // A corrupt file makes staging report the storage-failed name and the reads a bare code.
  EXPECT_EQ(host.apply_print_profile_revision(revision(6, 5)).error(), staging("PRINT_PROFILE_STORAGE_FAILED"));
  EXPECT_EQ(host.load_print_profile_state().error(), AgentError::of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));
  EXPECT_EQ(host.read_active_print_profile().error(), AgentError::of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED));
}

}  // namespace
}  // namespace brenvia::windows
